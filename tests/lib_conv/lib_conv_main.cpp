// The runner of the convolution unit tests. --max-isa=<value> limits the
// instruction set before anything reads it, so that the refusals and paths
// of a lower level run on this machine too.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "vyxl.h"

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--max-isa=", 10) == 0
                && vyxl_set_max_cpu_isa(
                           (vyxl_cpu_isa_t)std::strtol(argv[i] + 10, nullptr, 0))
                        != vyxl_success) {
            std::fprintf(stderr, "cannot set the instruction-set limit %s\n",
                    argv[i] + 10);
            return 2;
        }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
