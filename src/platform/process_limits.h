// What the process may hold and what it may show of itself.
#pragma once

#include <cstddef>
#include <system_error>

namespace postwick::platform {

// The soft limit on open descriptors raised to the hard one, quietly.
void raiseDescriptorLimit();

// The descriptors the process may have open (the soft limit); SIZE_MAX where unbounded.
std::size_t descriptorLimit();

// No core file, and no debugger of the same user attached; the error when refused.
std::error_code forbidCoreDumps();

}  // namespace postwick::platform
