// The machine key: 32 random bytes that only Postwick's service can read, for the
// token stores of accounts that serve devices (those cannot wait for a password). The
// service manager hands it over as the credential "machine-key" (LoadCredential= or
// LoadCredentialEncrypted=, in $CREDENTIALS_DIRECTORY); elsewhere, and for
// `postwick --authorize` run by root, it is a key file that root alone may read.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace postwick::oauth {

inline constexpr std::string_view machineKeyCredential = "machine-key";
inline constexpr std::size_t machineKeyBytes = 32;

struct MachineKey {
    std::array<unsigned char, machineKeyBytes> bytes{};
};

enum class MachineKeyState {
    loaded,
    absent,     // neither the credential nor the file
    wrongSize,  // not 32 bytes
    tooOpen,    // the file may be read or written by others than its owner, or is not root's
    unreadable  // permissions, I/O
};

struct MachineKeyLoad {
    MachineKeyState state = MachineKeyState::absent;
    std::optional<MachineKey> key;
    std::string source;   // where it came from, for a user
    std::string problem;  // when not loaded: what is wrong, naming the file
};

// "machine.key" beside the accounts file (/etc/postwick/machine.key when installed).
std::filesystem::path machineKeyFileBeside(const std::filesystem::path& accountsFile);

// The service's credential when the service manager gave one ("none", the unit's
// SetCredential= default when the key file was missing, and an empty one count as none),
// else `keyFile`, which must be owned by root (or by the user reading it) and closed to
// everyone else.
MachineKeyLoad loadMachineKey(const std::filesystem::path& keyFile);

}  // namespace postwick::oauth
