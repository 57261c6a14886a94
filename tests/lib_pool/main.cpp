// Test entry: --max-isa=<value> limits the instruction set before the
// library reads it, so that the narrower vector loops run on this machine
// too; the level in effect is printed, so that a limit the machine does
// not exceed is visible in the log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyxl.h"

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--max-isa=", 10) == 0) {
            const long v = std::strtol(argv[i] + 10, nullptr, 0);
            if (vyxl_set_max_cpu_isa((vyxl_cpu_isa_t)v) != vyxl_success) {
                std::fprintf(stderr, "cannot set the instruction-set limit %s\n",
                        argv[i] + 10);
                return 2;
            }
            std::printf("instruction-set limit %s, effective level 0x%x\n",
                    argv[i] + 10, (unsigned)vyxl_get_effective_cpu_isa());
        }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
