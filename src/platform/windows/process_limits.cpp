#include "platform/process_limits.h"

#include <windows.h>

#include <cstdint>

namespace postwick::platform {

// Sockets are handles, limited by memory alone; the C library's own descriptors are not
// used for them.
void raiseDescriptorLimit() {}

std::size_t descriptorLimit() {
    return SIZE_MAX;
}

// No crash dump offered to the user or sent off, which could hold the passwords.
std::error_code forbidCoreDumps() {
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    return {};
}

}  // namespace postwick::platform
