// The older generation of the memory-format propagation tutorial: always on
// the CPU engine, other tensor shapes, its own error report.
#include "memory_format_propagation.hpp"
#include "older_example_utils.hpp"

void cpu_memory_format_propagation_tutorial() {
    run_memory_format_propagation(vyxl::engine::kind::cpu, {1, 256, 14, 14},
            {256, 256, 3, 3}, {1, 256, 14, 14});
}

// Command-line arguments are ignored.
int main() {
    return run_older_example(cpu_memory_format_propagation_tutorial);
}
