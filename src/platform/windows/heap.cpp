#include "platform/heap.h"

namespace postwick::platform {

// The Windows heap decommits freed pages of its own accord; nothing to trim by hand.
void returnFreeHeap() {}

}  // namespace postwick::platform
