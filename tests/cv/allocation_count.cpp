// The replacement allocation functions live in a file of their own: seen
// inlined next to new-expressions, GCC takes their malloc/free pairing for a
// mismatch.
#include "allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace allocation_count {
void start() {
    allocations = 0;
    counting = true;
}
int stop() {
    counting = false;
    return allocations;
}
}  // namespace allocation_count
