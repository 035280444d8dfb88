// Base64 with the standard alphabet and "=" padding, no line breaks (RFC 4648).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postwick::accounts {

// The Base64 text of the bytes; any length.
std::string Base64Encode(std::string_view bytes);

// The bytes of a Base64 text, or nullopt unless the text is canonical Base64: a length
// that is a multiple of four, padding only to complete the last group, and pad bits of
// zero, so that every byte string has exactly one text that decodes to it. Nothing is
// trimmed: blanks and line ends are the caller's to remove.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace postwick::accounts
