// What one stat() says of a file, and when a file that was read counts as settled.
#pragma once

#include <ctime>

#include "platform/file_stamp.h"

namespace postwick::accounts {

using platform::FileStamp;
using platform::fileClockNow;
using platform::isRegularFile;
using platform::stampOf;

// Whether a write after `readAt` would move the stamp. A write within the same tick of the
// file clock as the last one leaves the times as they were, so a file read too soon after
// it was written is not settled, and has to be read again at the next look. Times that
// end in zero nanoseconds come from a file system that keeps whole seconds (or two, FAT).
bool settled(const FileStamp& stamp, std::timespec readAt);

}  // namespace postwick::accounts
