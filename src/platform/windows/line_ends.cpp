#include "platform/line_ends.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace postwick::platform {

// The console shows a lone LF as a line end as well.
void writeLineFeedsAlone() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace postwick::platform
