// Linked beside a conformance program to run it as on a machine with fewer
// instruction sets: sets the library's limit to VYXL_TEST_START_ISA while
// the program starts, before any case can read the limit.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vyxl.h"

namespace {

[[noreturn]] void fail(const char *what, const char *value) {
    std::fprintf(stderr, "error: %s: '%s'\n", what, value);
    std::exit(1);
}

struct start_isa_limit_t {
    start_isa_limit_t() {
        const char *value = std::getenv("VYXL_TEST_START_ISA");
        if (value == nullptr) fail("VYXL_TEST_START_ISA is not set", "");
        char *end = nullptr;
        errno = 0;
        const long isa = std::strtol(value, &end, 0);
        if (errno || end == value || *end != '\0')
            fail("bad value of VYXL_TEST_START_ISA", value);
        if (vyxl_set_max_cpu_isa(static_cast<vyxl_cpu_isa_t>(isa))
                != vyxl_success)
            fail("the library refused the instruction-set limit", value);
    }
} start_isa_limit;

} // namespace
