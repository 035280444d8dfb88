#include "platform/cpu_affinity.h"

#include <windows.h>

#include <bit>
#include <cstdint>

namespace postwick::platform {

std::size_t usableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
}

}  // namespace postwick::platform
