#include "platform/file_read.h"

#include <fcntl.h>
#include <io.h>

namespace postwick::platform {

// Binary: the line reader sees the CR LF that the file holds. Not inherited by the
// programs the relay starts.
int openForReading(const std::filesystem::path& file) {
    return ::_wopen(file.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

long readSome(int descriptor, char* into, std::size_t size) {
    const auto most = static_cast<unsigned>(size > 0x7fffffffu ? 0x7fffffffu : size);
    return ::_read(descriptor, into, most);
}

void closeFile(int descriptor) {
    ::_close(descriptor);
}

}  // namespace postwick::platform
