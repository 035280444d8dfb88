// mingw-w64's C library has timespec, but its C++ library does not say so in std:: (no
// timespec_get), where the platform layer's file times name it.
#pragma once

#include <time.h>
#include <ctime>

namespace std {
using ::timespec;
}  // namespace std
