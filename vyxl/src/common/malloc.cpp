// Aligned allocation for programs and the library; never throws.
#include <cstdlib>

#include "vyxl_internal.hpp"

namespace vyxl {
namespace impl {

void *malloc(size_t size, int alignment) {
    if (alignment <= 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    size_t align = static_cast<size_t>(alignment);
    if (align < sizeof(void *)) align = sizeof(void *);
    void *p = nullptr;
    // A zero-byte request still gets a distinct, releasable block.
    if (posix_memalign(&p, align, size ? size : 1) != 0) return nullptr;
    return p;
}

void free(void *p) {
    std::free(p);
}

} // namespace impl
} // namespace vyxl
