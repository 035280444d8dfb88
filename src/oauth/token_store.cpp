#include "token_store.h"

#include <sodium.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "accounts/base64.h"
#include "accounts/file_lines.h"
#include "local_password.h"
#include "platform/replace_file.h"

namespace postwick::oauth {

namespace {

constexpr std::string_view firstLine = "postwick oauth2 token store 1";
// A file cut short anywhere lacks it, even where what is left still parses.
constexpr std::string_view lastLine = "end";

constexpr std::string_view machineKind = "machine";

// Binds the sealed token to its account, and to the kind of key: a file copied under
// another name, or told to be the other kind, does not open.
std::string associatedData(std::string_view account, StoreKeyKind kind) {
    return (kind == StoreKeyKind::machine ? "postwick refresh token, machine key, "
                                          : "postwick refresh token ") +
           std::string(account);
}

}  // namespace

std::filesystem::path tokenDirectoryBeside(const std::filesystem::path& accountsFile) {
    return accountsFile.parent_path() / "tokens";
}

std::filesystem::path tokenFileOf(const std::filesystem::path& directory,
                                  std::string_view account) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string name;
    for (const char c : account) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '@' || byte == '_' ||
                           byte == '-' || (byte == '.' && !name.empty());
        if (plain) {
            name += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
        } else {
            name += '%';
            name += hex[byte >> 4];
            name += hex[byte & 15];
        }
    }
    return directory / (name + ".token");
}

StoreRead readStore(const std::filesystem::path& path) {
    StoreRead read;
    const auto text = accounts::readFileText(path);
    const std::string named = "the token store " + path.string();
    if (text.state == accounts::FileState::missing) {
        read.problem = named + " is not there: no consent given yet";
        return read;
    }
    if (text.state != accounts::FileState::read) {
        read.state = StoreState::unreadable;
        read.problem = named + " cannot be read: " + std::strerror(text.error);
        return read;
    }
    read.stamp = text.stamp;
    std::map<std::string, std::string, std::less<>> fields;
    bool headed = false, wellFormed = true;
    accounts::forEachLineOf(text.text, [&](std::string_view line) {
        if (!headed) {
            headed = true;
            wellFormed = line == firstLine;
            return !wellFormed;
        }
        if (line == lastLine) return false;
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return !(wellFormed = false);
        fields.emplace(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
        return false;
    });
    const auto field = [&](std::string_view name) -> std::optional<std::string> {
        const auto found = fields.find(name);
        if (found == fields.end()) return std::nullopt;
        return found->second;
    };
    const auto decoded = [&](std::string_view name) -> std::optional<std::string> {
        const auto value = field(name);
        return value ? accounts::base64Decode(*value) : std::nullopt;
    };
    const auto number = [&](std::string_view name) -> std::optional<std::uint64_t> {
        const auto value = field(name);
        if (!value || value->empty() || value->size() > 19 ||
            value->find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoull(*value);
    };
    auto account = field("account");
    const auto kind = field("key");
    const bool machine = kind == machineKind;
    auto hash = machine ? std::optional<std::string>("") : field("password");
    auto salt = decoded("salt");
    auto nonce = decoded("nonce");
    auto sealed = decoded("refresh");
    const auto ops = number("opslimit");
    const auto mem = number("memlimit");
    const bool whole = text.text.ends_with("\n" + std::string(lastLine) + "\n");
    const bool derivation =
        machine ||
        (ops && mem && *ops >= crypto_pwhash_OPSLIMIT_MIN && *mem >= crypto_pwhash_MEMLIMIT_MIN &&
         *ops <= crypto_pwhash_OPSLIMIT_SENSITIVE && *mem <= crypto_pwhash_MEMLIMIT_SENSITIVE);
    if (!wellFormed || !whole || !account || (kind && !machine && *kind != "password") || !hash ||
        (!machine && !hash->starts_with("$argon2id$")) || !salt ||
        salt->size() != crypto_pwhash_SALTBYTES || !nonce ||
        nonce->size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES || !sealed ||
        sealed->size() <= crypto_aead_xchacha20poly1305_ietf_ABYTES || !derivation) {
        read.state = StoreState::damaged;
        read.problem = named + " is damaged (corrupted or cut short): consent must be given again";
        return read;
    }
    read.state = StoreState::ready;
    read.file =
        StoreFile{std::move(*account), machine ? StoreKeyKind::machine : StoreKeyKind::password,
                  std::move(*hash),    std::move(*salt),
                  machine ? 0 : *ops,  machine ? 0 : static_cast<std::size_t>(*mem),
                  std::move(*nonce),   std::move(*sealed)};
    return read;
}

namespace {

StoreKey derive(std::string_view password, std::string salt, std::uint64_t ops, std::size_t mem) {
    startSodium();
    StoreKey key;
    key.salt = std::move(salt);
    key.opslimit = ops;
    key.memlimit = mem;
    if (crypto_pwhash(key.bytes.data(), key.bytes.size(), password.data(), password.size(),
                      reinterpret_cast<const unsigned char*>(key.salt.data()), ops, mem,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("not enough memory to derive the token store's key");
    return key;
}

}  // namespace

StoreKey newStoreKey(std::string_view password) {
    startSodium();
    std::string salt(crypto_pwhash_SALTBYTES, '\0');
    randombytes_buf(salt.data(), salt.size());
    return derive(password, std::move(salt), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                  crypto_pwhash_MEMLIMIT_INTERACTIVE);
}

StoreKey storeKeyOf(const StoreFile& file, std::string_view password) {
    if (file.keyKind != StoreKeyKind::password) return StoreKey{};  // opens nothing
    return derive(password, file.salt, file.opslimit, file.memlimit);
}

namespace {

// A key of its own for each file, so that one file's key, were it seen, opens no other.
StoreKey deriveFromMachine(const MachineKey& machineKey, std::string salt) {
    startSodium();
    StoreKey key;
    key.kind = StoreKeyKind::machine;
    key.salt = std::move(salt);
    const std::string input = "postwick token store key " + key.salt;
    crypto_generichash(key.bytes.data(), key.bytes.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                       machineKey.bytes.data(), machineKey.bytes.size());
    return key;
}

}  // namespace

StoreKey machineStoreKey(const MachineKey& machineKey) {
    startSodium();
    std::string salt(crypto_pwhash_SALTBYTES, '\0');
    randombytes_buf(salt.data(), salt.size());
    return deriveFromMachine(machineKey, std::move(salt));
}

StoreKey storeKeyOf(const StoreFile& file, const MachineKey& machineKey) {
    if (file.keyKind != StoreKeyKind::machine) {
        StoreKey none;  // opens nothing
        none.kind = StoreKeyKind::machine;
        return none;
    }
    return deriveFromMachine(machineKey, file.salt);
}

std::optional<std::string> openRefreshToken(const StoreFile& file, const StoreKey& key) {
    startSodium();
    if (key.kind != file.keyKind || key.salt != file.salt) return std::nullopt;
    const auto aad = associatedData(file.account, file.keyKind);
    std::string token(file.sealedRefreshToken.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES,
                      '\0');
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(token.data()), &length, nullptr,
            reinterpret_cast<const unsigned char*>(file.sealedRefreshToken.data()),
            file.sealedRefreshToken.size(), reinterpret_cast<const unsigned char*>(aad.data()),
            aad.size(), reinterpret_cast<const unsigned char*>(file.nonce.data()),
            key.bytes.data()) != 0)
        return std::nullopt;
    token.resize(length);
    return token;
}

void writeStore(const std::filesystem::path& path, std::string_view account,
                const std::string& passwordHash, const StoreKey& key,
                std::string_view refreshToken) {
    startSodium();
    std::string nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    const auto aad = associatedData(account, key.kind);
    std::string sealed(refreshToken.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(sealed.data()), &length,
        reinterpret_cast<const unsigned char*>(refreshToken.data()), refreshToken.size(),
        reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr,
        reinterpret_cast<const unsigned char*>(nonce.data()), key.bytes.data());
    sealed.resize(length);

    std::string text(firstLine);
    text += "\naccount " + std::string(account);
    if (key.kind == StoreKeyKind::machine)
        text += "\nkey " + std::string(machineKind) + "\nsalt " + accounts::Base64Encode(key.salt);
    else
        text += "\npassword " + passwordHash + "\nsalt " + accounts::Base64Encode(key.salt) +
                "\nopslimit " + std::to_string(key.opslimit) + "\nmemlimit " +
                std::to_string(key.memlimit);
    text += "\nnonce " + accounts::Base64Encode(nonce) + "\nrefresh " +
            accounts::Base64Encode(sealed) + "\n" + std::string(lastLine) + "\n";

    // Through a file of the writer's own, so that --authorize and a running relay never
    // share one.
    platform::makePrivateDirectory(path.parent_path());
    platform::replaceFile(path, text);
}

}  // namespace postwick::oauth
