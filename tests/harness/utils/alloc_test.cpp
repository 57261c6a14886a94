// Allocation bounded by the machine's memory.
#include <cstdint>

#include <gtest/gtest.h>

#include "core/utils.hpp"

namespace {

// Checks which requests zmalloc_in_ram grants and which it refuses with null, one table row each.
struct alloc_case_t {
    const char *name;
    int64_t count;
    size_t elem_size;
    bool granted;
};

// The last count times 4 bytes is 2^64, which wraps to 0 in a 64-bit size_t and must still be
// refused.
const alloc_case_t alloc_cases[] = {
        {"empty", 0, 4, true},
        {"small", 16, 4, true},
        {"negative", -1, 4, false},
        {"beyond_ram", int64_t(1) << 50, 4, false},
        {"bytes_wrap_size_t", int64_t(1) << 62, 4, false},
};

TEST(Utils, AllocationWithinRam) {
    for (const auto &c : alloc_cases) {
        void *p = zmalloc_in_ram(c.count, c.elem_size, 64);
        EXPECT_EQ(p != nullptr, c.granted) << "row " << c.name;
        if (p) zfree(p);
    }
}

} // namespace
