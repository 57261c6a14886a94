// Checks that the library's instruction-set limit is set once: a first
// setting is accepted, SSE4.1 stays usable under it, and once the limit has
// been read a second setting, even to the same value, is refused.
#include "cpu_isa_traits.hpp"
#include "vyxl_test_common.hpp"

namespace vyxl {

namespace {
status set_max_cpu_isa(cpu_isa isa) {
    return static_cast<status>(
            vyxl_set_max_cpu_isa(static_cast<vyxl_cpu_isa_t>(isa)));
}
} // namespace

TEST(isa_set_once_test, TestISASetOnce) {
    status st = set_max_cpu_isa(cpu_isa::sse41);
    ASSERT_TRUE(st == status::success || st == status::unimplemented);
    // This reads the limit: from here on it is fixed.
    ASSERT_TRUE(impl::cpu::x64::mayiuse(impl::cpu::x64::sse41));
    st = set_max_cpu_isa(cpu_isa::sse41);
    ASSERT_TRUE(st == status::invalid_arguments || st == status::unimplemented);
}

} // namespace vyxl
