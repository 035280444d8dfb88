// What one stat() says of a file: enough to tell that it is still the file that was read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>

namespace postwick::accounts {

struct FileStamp {
    int error = 0;  // errno of a stat that failed; then nothing below counts
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::uint32_t mode = 0;  // type and permission bits
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    // Modification and change time, to the nanosecond. The change time also moves with a
    // chmod, a chown and a copy that sets the modification time back (cp -p).
    std::timespec modified{};
    std::timespec changed{};

    bool operator==(const FileStamp& other) const;
};

FileStamp stampOf(const struct stat& info);
// One stat() of the path, symlinks followed.
FileStamp stampOf(const std::filesystem::path& file);

// The clock that file times come from: the kernel's coarse wall clock.
std::timespec fileClockNow();

// Whether a write after `readAt` would move the stamp. A write within the same tick of the
// file clock as the last one leaves the times as they were, so a file read too soon after
// it was written is not settled, and has to be read again at the next look. Times that
// end in zero nanoseconds come from a file system that keeps whole seconds (or two, FAT).
bool settled(const FileStamp& stamp, std::timespec readAt);

}  // namespace postwick::accounts
