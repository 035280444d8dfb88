// Text that reaches standard error, the window or the service manager. A peer's bytes are
// shown so that they can start no line that looks like the program's own and send no
// terminal a control.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace postwick::log {

// How much of a name a line shows.
inline constexpr std::size_t namesShown = 64;

// Bytes a peer sent, as a line may show them: printable ASCII as it is, a backslash
// doubled, every other byte "\xHH", so that no escape is ambiguous; past `shown` bytes
// they are cut and "..." says so.
std::string peerText(std::string_view bytes, std::size_t shown = namesShown);

// One line of the program's own words, whatever they took in: ASCII controls and the
// C1 controls of UTF-8 as "\xHH", all else (a path's backslash or its UTF-8) unchanged.
std::string oneLine(std::string_view text);

}  // namespace postwick::log
