#include "file_stamp.h"

#include <algorithm>
#include <cstdint>

namespace postwick::accounts {

namespace {

std::int64_t nanoseconds(const std::timespec& t) {
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

bool settled(const FileStamp& stamp, std::timespec readAt) {
    if (stamp.error != 0) return true;  // any file that appears has a stamp of its own
    const auto latest = std::max(nanoseconds(stamp.modified), nanoseconds(stamp.changed));
    const bool wholeSeconds = stamp.modified.tv_nsec == 0 && stamp.changed.tv_nsec == 0;
    // A millisecond covers file systems that round to less than that (NTFS: 100 ns).
    const std::int64_t grain = wholeSeconds ? 2'000'000'000 : 1'000'000;
    return nanoseconds(readAt) > latest + grain;
}

}  // namespace postwick::accounts
