#include "file_stamp.h"

namespace postwick::platform {
namespace {

bool sameTime(const std::timespec& a, const std::timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
    if (error != 0 || other.error != 0) return error == other.error;
    return device == other.device && inode == other.inode && size == other.size &&
           mode == other.mode && owner == other.owner && group == other.group &&
           sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

}  // namespace postwick::platform
