// Mail of an exact size, made the same way by the upstream (for its mailboxes) and by the
// load tool (for what it sends): CRLF lines of letters, so no line starts with a dot and
// the text goes on the wire as it is.
#pragma once

#include <cstddef>
#include <string>

namespace postwick::bench {

// A message of exactly `size` bytes (at least 2) that ends with CRLF.
std::string messageText(std::size_t size);

// The message as sent after DATA: the text and the end-of-data line.
std::string dataBody(std::size_t size);

}  // namespace postwick::bench
