// What the process may hold and what it may show of itself.
#pragma once

#include <system_error>

namespace postwick::platform {

// The soft limit on open descriptors raised to the hard one, quietly.
void raiseDescriptorLimit();

// No core file, and no debugger of the same user attached; the error when refused.
std::error_code forbidCoreDumps();

}  // namespace postwick::platform
