#include "machine_key.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "accounts/file_lines.h"
#include "local_password.h"
#include "platform/file_read.h"
#include "platform/key_file.h"

namespace postwick::oauth {

namespace {

const std::string credentialName = "the service's credential " + std::string(machineKeyCredential);

MachineKeyLoad failure(MachineKeyState state, std::string problem) {
    MachineKeyLoad load;
    load.state = state;
    load.problem = std::move(problem);
    return load;
}

std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Reads at most one byte more than a key, so that a long file is told as such.
MachineKeyLoad readKey(int fd, const std::string& named, std::uintmax_t fileSize) {
    MachineKeyLoad load;
    std::array<unsigned char, machineKeyBytes + 1> buffer{};
    std::size_t have = 0;
    while (have < buffer.size()) {
        const auto got = platform::readSome(fd, reinterpret_cast<char*>(buffer.data()) + have,
                                            buffer.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return failure(MachineKeyState::unreadable,
                           named + " cannot be read: " + std::strerror(errno));
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    const auto size = have <= machineKeyBytes ? have : static_cast<std::size_t>(fileSize);
    if (have != machineKeyBytes) {
        sodium_memzero(buffer.data(), buffer.size());
        return failure(MachineKeyState::wrongSize,
                       named + " holds " + std::to_string(size) + " bytes, not " +
                           std::to_string(machineKeyBytes) + ": make it anew");
    }
    load.state = MachineKeyState::loaded;
    load.key.emplace();
    std::copy(buffer.begin(), buffer.begin() + machineKeyBytes, load.key->bytes.begin());
    sodium_memzero(buffer.data(), buffer.size());
    return load;
}

// The unit's default for a key file that was missing ("none", not a key's 32 bytes).
bool isDefaultNone(const std::filesystem::path& credential) {
    const auto text = accounts::readFileText(credential);
    return text.state == accounts::FileState::read &&
           (text.text == "none" || text.text == "none\n");
}

}  // namespace

std::filesystem::path machineKeyFileBeside(const std::filesystem::path& accountsFile) {
    return accountsFile.parent_path() / "machine.key";
}

MachineKeyLoad loadMachineKey(const std::filesystem::path& keyFile) {
    startSodium();
    if (const char* directory = std::getenv("CREDENTIALS_DIRECTORY"); directory && *directory) {
        const auto path = std::filesystem::path(directory) / machineKeyCredential;
        const int fd = platform::openForReading(path);
        std::error_code error;
        const auto size = fd >= 0 ? std::filesystem::file_size(path, error) : 0;
        if (fd >= 0 && !error && size > 0) {
            // The service manager chose its mode and owner: the service's user alone.
            auto load = readKey(fd, credentialName, size);
            platform::closeFile(fd);
            if (load.key) load.source = credentialName;
            if (load.key || !isDefaultNone(path)) return load;
        } else if (fd >= 0) {
            platform::closeFile(fd);
        }
    }
    const std::string named = keyFile.string();
    const auto file = platform::openKeyFile(keyFile);
    switch (file.state) {
        case platform::KeyFileState::opened:
            break;
        case platform::KeyFileState::absent:
            return failure(MachineKeyState::absent,
                           "no machine key: neither " + credentialName + " nor " + named +
                               " is there (the package makes it at install)");
        case platform::KeyFileState::notAFile:
            return failure(MachineKeyState::unreadable, named + " is not a file");
        case platform::KeyFileState::otherOwner:
            return failure(MachineKeyState::tooOpen, named + " is owned by user " +
                                                         std::to_string(file.owner) +
                                                         ": it must be root's");
        case platform::KeyFileState::openToOthers:
            return failure(MachineKeyState::tooOpen,
                           named + " is open to others (mode " + octal(file.mode) +
                               "): chmod 0600 it, and consider the key seen");
        case platform::KeyFileState::unsupported:
            return failure(MachineKeyState::absent,
                           "no machine key: this system's key files are not checked yet, so "
                           "accounts that serve devices cannot be used here");
        case platform::KeyFileState::unreadable:
            return failure(MachineKeyState::unreadable,
                           named + " cannot be read: " + std::strerror(file.error));
    }
    const int fd = file.descriptor;
    auto load = readKey(fd, named, file.size);
    platform::closeFile(fd);
    if (load.key) load.source = named;
    return load;
}

}  // namespace postwick::oauth
