// Reading a file through a descriptor of the C library, opened without waiting.
#pragma once

#include <cstddef>
#include <filesystem>

namespace postwick::platform {

// A descriptor for reading, or -1 with errno set. Never waits for a writer (a FIFO).
int openForReading(const std::filesystem::path& file);
// Bytes read, 0 at the end, -1 with errno set.
long readSome(int descriptor, char* into, std::size_t size);
void closeFile(int descriptor);

}  // namespace postwick::platform
