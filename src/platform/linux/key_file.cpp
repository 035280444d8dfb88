#include "platform/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace postwick::platform {

KeyFile openKeyFile(const std::filesystem::path& file) {
    KeyFile key;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        key.state = errno == ENOENT ? KeyFileState::absent : KeyFileState::unreadable;
        key.error = errno;
        return key;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        key.state = KeyFileState::notAFile;
        return key;
    }
    key.owner = info.st_uid;
    key.mode = info.st_mode & 07777;
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        ::close(fd);
        key.state = KeyFileState::otherOwner;
        return key;
    }
    if ((info.st_mode & 077) != 0) {
        ::close(fd);
        key.state = KeyFileState::openToOthers;
        return key;
    }
    key.state = KeyFileState::opened;
    key.descriptor = fd;
    key.size = static_cast<std::uintmax_t>(info.st_size);
    return key;
}

}  // namespace postwick::platform
