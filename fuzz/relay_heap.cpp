#include "relay_heap.h"

#include <pthread.h>
#include <sanitizer/allocator_interface.h>

#include <cstdlib>

namespace postwick::fuzz {
namespace {

// A relay holds a handful of blocks at a time; far more means something piles up.
constexpr std::size_t maxBlocks = 4096;

struct Block {
    const volatile void* at;
    std::size_t size;
};

Block blocks[maxBlocks];
std::size_t blockCount = 0;
std::size_t liveBytes = 0;
bool counting = false;
pthread_t fuzzingThread;

// libFuzzer's own threads allocate too; only the fuzzing thread runs the relay.
bool onFuzzingThread() {
    return pthread_equal(pthread_self(), fuzzingThread) != 0;
}

void onMalloc(const volatile void* at, std::size_t size) {
    if (!counting || at == nullptr || !onFuzzingThread()) return;
    if (blockCount == maxBlocks) __builtin_trap();  // thousands of live blocks in one relay
    blocks[blockCount++] = {at, size};
    liveBytes += size;
}

void onFree(const volatile void* at) {
    if (blockCount == 0 || at == nullptr || !onFuzzingThread()) return;
    // The newest blocks are the likeliest to go first.
    for (std::size_t i = blockCount; i-- > 0;) {
        if (blocks[i].at != at) continue;
        liveBytes -= blocks[i].size;
        blocks[i] = blocks[--blockCount];
        return;
    }
}

}  // namespace

void RelayHeap::install() {
    fuzzingThread = pthread_self();
    if (__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) == 0) std::abort();
}

RelayHeap::Scope::Scope(bool on) : outer_(counting) {
    counting = on;
}
RelayHeap::Scope::~Scope() {
    counting = outer_;
}

std::size_t RelayHeap::live() {
    return liveBytes;
}

void RelayHeap::reset() {
    blockCount = 0;
    liveBytes = 0;
    counting = false;
}

}  // namespace postwick::fuzz
