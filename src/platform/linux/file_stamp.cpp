#include "platform/file_stamp.h"

#include <sys/stat.h>

#include <cerrno>

namespace postwick::platform {
namespace {

FileStamp stampOf(const struct stat& info) {
    FileStamp stamp;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.mode = info.st_mode;
    stamp.owner = info.st_uid;
    stamp.group = info.st_gid;
    stamp.modified = info.st_mtim;
    stamp.changed = info.st_ctim;
    return stamp;
}

FileStamp failed() {
    FileStamp stamp;
    stamp.error = errno != 0 ? errno : EIO;
    return stamp;
}

}  // namespace

FileStamp stampOf(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return failed();
    return stampOf(info);
}

FileStamp stampOfOpen(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return failed();
    return stampOf(info);
}

bool isRegularFile(const FileStamp& stamp) {
    return stamp.error == 0 && S_ISREG(stamp.mode);
}

std::timespec fileClockNow() {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

}  // namespace postwick::platform
