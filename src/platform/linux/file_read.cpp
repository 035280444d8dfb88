#include "platform/file_read.h"

#include <fcntl.h>
#include <unistd.h>

namespace postwick::platform {

int openForReading(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

long readSome(int descriptor, char* into, std::size_t size) {
    return static_cast<long>(::read(descriptor, into, size));
}

void closeFile(int descriptor) {
    ::close(descriptor);
}

}  // namespace postwick::platform
