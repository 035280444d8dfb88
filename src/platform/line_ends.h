// How the program's own lines end on its standard output and error.
#pragma once

namespace postwick::platform {

// LF alone, as the log readers and the scripts that start the program split them, where
// the C library would otherwise write CR LF. Before anything is written.
void writeLineFeedsAlone();

}  // namespace postwick::platform
