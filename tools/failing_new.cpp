// A preloadable operator new that fails on request, so that the MemoryError
// paths of poly_grid_contains can run in a loop under the leak and reference
// count checks (tools/stress_calls.py). Only the single-object forms are
// replaced, the throwing and the nothrow one (std::stable_sort's buffer
// comes from the latter, and goes back through the plain delete); they
// allocate with malloc, so a sanitizer runtime loaded behind this library
// still sees and checks every block.
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> fail_size{0};
}

// The next operator new of exactly n bytes throws std::bad_alloc, once.
extern "C" void fail_next_new_of_size(std::size_t n) { fail_size = n; }

void *operator new(std::size_t n) {
    std::size_t want = n;
    if (n != 0 && fail_size.compare_exchange_strong(want, 0)) throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    return std::malloc(n ? n : 1);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
