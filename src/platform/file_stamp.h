// What one stat() says of a file: enough to tell that it is still the file that was read.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>

namespace postwick::platform {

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

// One stat() of the path, symlinks followed.
FileStamp stampOf(const std::filesystem::path& file);
// Of a file already open: the one read, whatever the path names by now.
FileStamp stampOfOpen(int descriptor);

bool isRegularFile(const FileStamp& stamp);

// The clock that file times come from: the kernel's coarse wall clock.
std::timespec fileClockNow();

}  // namespace postwick::platform
