// Reads a text file line by line, whichever editor wrote it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace postwick::accounts {

// Bytes taken from the file per read.
inline constexpr std::size_t lineReadChunk = 64 * 1024;

// Calls onLine with each line of the file, without its line end, in file order, until
// onLine returns true. LF, CR LF and a lone CR each end a line; a last line without a
// line end counts; a UTF-8 byte-order mark at the start is not part of the first line.
// False when the file is not there, is not a regular file, or cannot be opened or read
// to the end (lines already handed over stay handed over); never throws.
bool forEachLine(const std::filesystem::path& file,
                 const std::function<bool(std::string_view line)>& onLine);

}  // namespace postwick::accounts
