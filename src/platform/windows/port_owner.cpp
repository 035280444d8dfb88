#include "platform/port_owner.h"

#include <winsock2.h>

namespace postwick::platform {

// Windows' SO_REUSEADDR would let another socket bind the port while this one listens;
// its connections in TIME_WAIT never stand in a new listener's way, so nothing is needed
// for a restart.
std::error_code keepPortToItself(std::uintptr_t socket) {
    const BOOL yes = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&yes), sizeof yes) != 0)
        return {::WSAGetLastError(), std::system_category()};
    return {};
}

}  // namespace postwick::platform
