// What the test implementations record of their executions.
#ifndef LIB_FRAMEWORK_TEST_IMPLS_HPP
#define LIB_FRAMEWORK_TEST_IMPLS_HPP

namespace test_impls {

// Scratchpad bytes every test eltwise implementation asks for.
constexpr unsigned long scratchpad_bytes = 64;
// The scratchpad pointer the last execution saw.
extern void *last_scratchpad;
// Number of test primitives alive (created and not yet destroyed).
extern int live_primitives;

} // namespace test_impls

#endif
