// A conformance-style program run by the runner tests: its cases report
// what the runner did before them.
#include <dirent.h>

#include <cfenv>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "vyxl_test_support.hpp"

namespace {

int count_threads() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Runs first: nothing may have touched the library, the floating-point
// state or the thread count before it.
TEST(Probe, UntouchedBeforeFirstCase) {
    EXPECT_EQ(count_threads(), 1) << "a thread was started before the cases";
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    // Any earlier library call may have read the instruction-set limit,
    // after which setting it is refused.
    EXPECT_EQ(vyxl_set_max_cpu_isa(vyxl_cpu_isa_all), vyxl_success);
}

TEST(Probe, Kind) {
    const char *expected = std::getenv("PROBE_EXPECTED_KIND");
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(static_cast<int>(get_test_engine_kind()), std::atoi(expected));
    EXPECT_EQ(get_test_engine_kind(), get_test_engine_kind());
}

TEST(Probe, EngineShared) {
    vyxl::engine a = get_test_engine();
    vyxl::engine b = get_test_engine();
    EXPECT_TRUE(a == b);
}

TEST(Probe, Fails) {
    FAIL() << "failing on purpose";
}

} // namespace
