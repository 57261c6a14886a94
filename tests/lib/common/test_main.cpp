// The entry of the library's unit tests. --max-isa=<level> (a name such as
// avx2, or a number) limits the instruction set before any case runs, so
// that the code paths of lower levels are tested on a machine with more.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "vyxl.h"

namespace {

struct isa_name_t {
    const char *name;
    vyxl_cpu_isa_t isa;
};

const isa_name_t isa_names[] = {
        {"sse41", vyxl_cpu_isa_sse41},
        {"avx", vyxl_cpu_isa_avx},
        {"avx2", vyxl_cpu_isa_avx2},
        {"avx512_core", vyxl_cpu_isa_avx512_core},
        {"avx512_core_vnni", vyxl_cpu_isa_avx512_core_vnni},
        {"avx512_core_bf16", vyxl_cpu_isa_avx512_core_bf16},
        {"all", vyxl_cpu_isa_all},
};

bool parse_isa(const char *text, vyxl_cpu_isa_t &isa) {
    for (const isa_name_t &n : isa_names)
        if (std::strcmp(text, n.name) == 0) {
            isa = n.isa;
            return true;
        }
    char *end = nullptr;
    const long v = std::strtol(text, &end, 0);
    if (end == text || *end != '\0') return false;
    isa = (vyxl_cpu_isa_t)v;
    return true;
}

const char *isa_name(vyxl_cpu_isa_t isa) {
    for (const isa_name_t &n : isa_names)
        if (n.isa == isa) return n.name;
    return "other";
}

// The processor's own answer, asked without the library (whose first
// read would fix the limit).
bool cpu_above_avx2() {
    return __builtin_cpu_supports("avx512f");
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strncmp(arg, "--max-isa=", 10) != 0) {
            std::fprintf(stderr, "unknown argument %s\n", arg);
            return 2;
        }
        vyxl_cpu_isa_t isa;
        if (!parse_isa(arg + 10, isa)
                || vyxl_set_max_cpu_isa(isa) != vyxl_success) {
            std::fprintf(stderr, "cannot set the instruction-set limit %s\n",
                    arg + 10);
            return 2;
        }
        const vyxl_cpu_isa_t effective = vyxl_get_effective_cpu_isa();
        std::printf("instruction-set limit %s: effective level %s (0x%x)\n",
                arg + 10, isa_name(effective), (unsigned)effective);
        if (isa == vyxl_cpu_isa_avx2 && !cpu_above_avx2())
            std::printf("this processor has nothing above AVX2: the limited "
                        "run is the same as the plain one\n");
    }
    return RUN_ALL_TESTS();
}
