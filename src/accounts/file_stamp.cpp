#include "file_stamp.h"

#include <algorithm>
#include <cerrno>

namespace postwick::accounts {

namespace {

bool sameTime(const std::timespec& a, const std::timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::int64_t nanoseconds(const std::timespec& t) {
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
    if (error != 0 || other.error != 0) return error == other.error;
    return device == other.device && inode == other.inode && size == other.size &&
           mode == other.mode && owner == other.owner && group == other.group &&
           sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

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

FileStamp stampOf(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        FileStamp failed;
        failed.error = errno != 0 ? errno : EIO;
        return failed;
    }
    return stampOf(info);
}

std::timespec fileClockNow() {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool settled(const FileStamp& stamp, std::timespec readAt) {
    if (stamp.error != 0) return true;  // any file that appears has a stamp of its own
    const auto latest = std::max(nanoseconds(stamp.modified), nanoseconds(stamp.changed));
    const bool wholeSeconds = stamp.modified.tv_nsec == 0 && stamp.changed.tv_nsec == 0;
    // A millisecond covers file systems that round to less than that (NTFS: 100 ns).
    const std::int64_t grain = wholeSeconds ? 2'000'000'000 : 1'000'000;
    return nanoseconds(readAt) > latest + grain;
}

}  // namespace postwick::accounts
