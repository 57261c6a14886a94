// A conformance-style program linked with the runner and a counting
// stand-in of the library: its first case sees how many library calls
// the runner and the test support made before the cases.
#include <gtest/gtest.h>

#include "vyxl_test_support.hpp"

extern "C" long counting_library_calls(void);

namespace {

// Runs first: nothing may have called into the library before it (an
// engine, a query, the cache capacity, the instruction-set limit ...).
TEST(CountingProbe, NoLibraryCallBeforeFirstCase) {
    EXPECT_EQ(counting_library_calls(), 0)
            << "the library was called before the first case";
}

// The stand-in counts: the check above is not vacuous.
TEST(CountingProbe, StandInCounts) {
    const long before = counting_library_calls();
    vyxl_set_primitive_cache_capacity(1);
    EXPECT_EQ(counting_library_calls(), before + 1);
}

} // namespace
