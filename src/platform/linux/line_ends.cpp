#include "platform/line_ends.h"

namespace postwick::platform {

void writeLineFeedsAlone() {}  // they always are

}  // namespace postwick::platform
