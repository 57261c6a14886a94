// How memory layouts propagate from a convolution whose layouts the library
// chooses into the max pooling that follows it, on the engine named on the
// command line.
#include "example_utils.hpp"
#include "memory_format_propagation.hpp"

void memory_format_propagation_tutorial(vyxl::engine::kind engine_kind) {
    run_memory_format_propagation(engine_kind, {1, 128, 14, 14},
            {256, 128, 3, 3}, {1, 256, 14, 14});
}

int main(int argc, char **argv) {
    return handle_example_errors(memory_format_propagation_tutorial,
            parse_engine_kind(argc, argv, 0));
}
