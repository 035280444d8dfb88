#include "platform/heap.h"

#include <malloc.h>

namespace postwick::platform {

// glibc gives back only the top of each arena on free, so what lies below a block still in
// use stays resident until trimmed; malloc_trim walks every arena, the threads' too.
void returnFreeHeap() {
    malloc_trim(0);
}

}  // namespace postwick::platform
