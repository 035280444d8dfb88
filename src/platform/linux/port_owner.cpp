#include "platform/port_owner.h"

#include <sys/socket.h>

#include <cerrno>

namespace postwick::platform {

// SO_REUSEADDR here only passes over the last run's connections in TIME_WAIT; without
// SO_REUSEPORT no other socket can listen on the port.
std::error_code keepPortToItself(std::uintptr_t socket) {
    const int yes = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
        return {errno, std::system_category()};
    return {};
}

}  // namespace postwick::platform
