// The processors this process may run on.
#pragma once

#include <cstddef>

namespace postwick::platform {

// How many processors the affinity mask allows; 1 when it cannot be read.
std::size_t usableProcessors();

}  // namespace postwick::platform
