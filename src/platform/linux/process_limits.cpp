#include "platform/process_limits.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

namespace postwick::platform {

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::size_t descriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

// Not dumpable, the kernel writes no core and lets only root look inside.
std::error_code forbidCoreDumps() {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) return {};
    return std::error_code(errno, std::system_category());
}

}  // namespace postwick::platform
