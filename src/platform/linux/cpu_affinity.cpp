#include "platform/cpu_affinity.h"

#include <sched.h>

namespace postwick::platform {

std::size_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace postwick::platform
