#include "machine_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "accounts/file_lines.h"
#include "local_password.h"

namespace postwick::oauth {

namespace {

const std::string credentialName = "the service's credential " + std::string(machineKeyCredential);

MachineKeyLoad failure(MachineKeyState state, std::string problem) {
    MachineKeyLoad load;
    load.state = state;
    load.problem = std::move(problem);
    return load;
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Reads at most one byte more than a key, so that a long file is told as such.
MachineKeyLoad readKey(int fd, const std::string& named, const struct stat& info) {
    MachineKeyLoad load;
    std::array<unsigned char, machineKeyBytes + 1> buffer{};
    std::size_t have = 0;
    while (have < buffer.size()) {
        const auto got = ::read(fd, buffer.data() + have, buffer.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return failure(MachineKeyState::unreadable,
                           named + " cannot be read: " + std::strerror(errno));
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    const auto size = have <= machineKeyBytes ? have : static_cast<std::size_t>(info.st_size);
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
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_size > 0) {
            // The service manager chose its mode and owner: the service's user alone.
            auto load = readKey(fd, credentialName, info);
            ::close(fd);
            if (load.key) load.source = credentialName;
            if (load.key || !isDefaultNone(path)) return load;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    const std::string named = keyFile.string();
    const int fd = ::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT)
        return failure(MachineKeyState::absent, "no machine key: neither " + credentialName +
                                                    " nor " + named +
                                                    " is there (the package makes it at install)");
    if (fd < 0)
        return failure(MachineKeyState::unreadable,
                       named + " cannot be read: " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return failure(MachineKeyState::unreadable, named + " is not a file");
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        ::close(fd);
        return failure(
            MachineKeyState::tooOpen,
            named + " is owned by user " + std::to_string(info.st_uid) + ": it must be root's");
    }
    if ((info.st_mode & 077) != 0) {
        ::close(fd);
        return failure(MachineKeyState::tooOpen, named + " is open to others (mode " +
                                                     octal(info.st_mode) +
                                                     "): chmod 0600 it, and consider the key seen");
    }
    auto load = readKey(fd, named, info);
    ::close(fd);
    if (load.key) load.source = named;
    return load;
}

}  // namespace postwick::oauth
