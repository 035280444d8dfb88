// A listening port kept to this program: a restart binds it again at once, while a second
// program that asks for it is refused instead of taking part of its connections.
#pragma once

#include <cstdint>
#include <system_error>

namespace postwick::platform {

// Before bind(), on the socket's own handle.
std::error_code keepPortToItself(std::uintptr_t socket);

}  // namespace postwick::platform
