// The token store: one file per OAuth2 account, mode 0600, replaced atomically. It holds
// the hash of the account's local password and the refresh token, encrypted
// (XChaCha20-Poly1305) with a key derived from that password (argon2id, a salt of the
// file's own): a copy of the file without the password gives no token, and no key lies
// anywhere. The access token is never written.
//
//   postwick oauth2 token store 1
//   account alice
//   password $argon2id$...
//   salt / opslimit / memlimit   the key's derivation
//   nonce / refresh              Base64
//   end
//
// The store of an account that serves devices is sealed with a key derived from the
// machine key and the file's salt instead; it holds no password and says so:
//
//   postwick oauth2 token store 1
//   account scanner
//   key machine
//   salt / nonce / refresh
//   end
//
// A file without a "key" line is a password's, as all were before devices were served.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/file_stamp.h"
#include "machine_key.h"

namespace postwick::oauth {

// The directory of the accounts' token files when the state directory is not given:
// "tokens" beside the accounts file.
std::filesystem::path tokenDirectoryBeside(const std::filesystem::path& accountsFile);

// The account's file in that directory; names are kept to letters, digits and ".@_-",
// other bytes written as %XX, so that no name leaves the directory.
std::filesystem::path tokenFileOf(const std::filesystem::path& directory, std::string_view account);

// What a file's refresh token is sealed with.
enum class StoreKeyKind {
    password,  // the account's local password
    machine    // the machine key: an account that serves devices
};

// What a store file says without its key.
struct StoreFile {
    std::string account;
    StoreKeyKind keyKind = StoreKeyKind::password;
    std::string passwordHash;  // empty in a machine key's file
    std::string salt;          // raw bytes
    std::uint64_t opslimit = 0;
    std::size_t memlimit = 0;
    std::string nonce;
    std::string sealedRefreshToken;
};

enum class StoreState {
    ready,
    missing,    // no consent given yet
    damaged,    // corrupted or truncated: consent again
    unreadable  // permissions, I/O
};

struct StoreRead {
    StoreState state = StoreState::missing;
    std::string problem;  // for a user: which file, what is wrong
    StoreFile file;
    accounts::FileStamp stamp;  // of what was read
};

StoreRead readStore(const std::filesystem::path& path);

// The key derived from the local password (or the machine key) and the file's salt;
// held in memory only.
struct StoreKey {
    StoreKeyKind kind = StoreKeyKind::password;
    std::array<unsigned char, 32> bytes{};
    std::string salt;
    std::uint64_t opslimit = 0;  // a password's derivation only
    std::size_t memlimit = 0;
};

// A new key, of a fresh salt, for a store about to be made. Throws std::runtime_error.
StoreKey newStoreKey(std::string_view password);
// The key of an existing file. Throws std::runtime_error.
StoreKey storeKeyOf(const StoreFile& file, std::string_view password);
// The same for stores sealed by the machine key.
StoreKey machineStoreKey(const MachineKey& machineKey);
StoreKey storeKeyOf(const StoreFile& file, const MachineKey& machineKey);

// The refresh token; nullopt when the key is not the file's (the wrong password, or a
// file changed by someone without it).
std::optional<std::string> openRefreshToken(const StoreFile& file, const StoreKey& key);

// Writes the file anew: write to a temporary file beside it, fsync, rename, fsync the
// directory. The directory is made (0700) when missing. `passwordHash` is left out of
// a machine key's file. Written by root, the file (and a directory made for it) takes
// the owner of the directory it is made in. Throws std::runtime_error.
void writeStore(const std::filesystem::path& path, std::string_view account,
                const std::string& passwordHash, const StoreKey& key,
                std::string_view refreshToken);

}  // namespace postwick::oauth
