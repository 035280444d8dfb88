#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace postwick::platform {

namespace {

std::string reasonOf(int error) {
    return std::strerror(error);
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw std::runtime_error("cannot write " + path + ": " + reasonOf(errno));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Root (postwick --authorize) writes for the service's user: what it makes takes the
// owner of the directory it is made in.
void takeOwnerOf(const std::filesystem::path& directory, const std::string& made, int fd) {
    if (::geteuid() != 0) return;
    struct stat owner {};
    if (::stat(directory.c_str(), &owner) != 0 || owner.st_uid == 0) return;
    const int done = fd >= 0 ? ::fchown(fd, owner.st_uid, owner.st_gid)
                             : ::chown(made.c_str(), owner.st_uid, owner.st_gid);
    if (done != 0)
        throw std::runtime_error("cannot give " + made + " to user " +
                                 std::to_string(owner.st_uid) + ": " + reasonOf(errno));
}

}  // namespace

void replaceFile(const std::filesystem::path& path, std::string_view content) {
    // Of this process's own, so that two programs writing the same file never share one.
    const std::string temporary = path.string() + "." + std::to_string(::getpid()) + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + temporary + ": " + reasonOf(errno));
    try {
        takeOwnerOf(path.parent_path(), temporary, fd);
        writeAll(fd, content, temporary);
        if (::fsync(fd) != 0)
            throw std::runtime_error("cannot write " + temporary + ": " + reasonOf(errno));
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot replace " + path.string() + ": " + reasonOf(saved));
    }
    // The rename itself lasts only once the directory is on disk.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void makePrivateDirectory(const std::filesystem::path& directory) {
    std::error_code error;
    if (std::filesystem::is_directory(directory, error)) return;
    std::filesystem::create_directories(directory, error);
    if (error)
        throw std::runtime_error("cannot make " + directory.string() + ": " + error.message());
    ::chmod(directory.c_str(), 0700);
    takeOwnerOf(directory.parent_path(), directory.string(), -1);
}

}  // namespace postwick::platform
