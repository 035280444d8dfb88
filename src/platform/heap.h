// The allocator's hold on memory the program has freed.
#pragma once

namespace postwick::platform {

// Hands the free pages of every heap back to the system, where the allocator keeps them
// otherwise; it takes a moment, so not for every free.
void returnFreeHeap();

}  // namespace postwick::platform
