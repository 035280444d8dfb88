#include "platform/zero_copy.h"

namespace postwick::platform {

// No splice: the relays copy through user space.
bool hasZeroCopy() {
    return false;
}

std::optional<KernelPipe> openPipe(std::size_t) {
    return std::nullopt;
}

void closePipe(KernelPipe) {}

namespace {

Moved unsupported() {
    Moved moved;
    moved.error = std::make_error_code(std::errc::operation_not_supported);
    return moved;
}

}  // namespace

Moved moveIntoPipe(asio::ip::tcp::socket&, const KernelPipe&, std::size_t) {
    return unsupported();
}

Moved moveOutOfPipe(const KernelPipe&, asio::ip::tcp::socket&, std::size_t) {
    return unsupported();
}

std::size_t readPipe(const KernelPipe&, char*, std::size_t) {
    return 0;
}

}  // namespace postwick::platform
