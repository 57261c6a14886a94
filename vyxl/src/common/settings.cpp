// Status names, the version record and the process-wide settings that
// have no effect on results (verbosity, code-generation switches).
#include <atomic>

#include "vyxl.h"

namespace {

// Kept only: the library prints nothing at any level.
std::atomic<int> verbose_level {0};

constexpr vyxl_version_t version_record = {1, 0, 0, "N/A"};

} // namespace

extern "C" {

const char *vyxl_status2str(vyxl_status_t status) {
    switch (status) {
        case vyxl_success: return "success";
        case vyxl_out_of_memory: return "out_of_memory";
        case vyxl_invalid_arguments: return "invalid_arguments";
        case vyxl_unimplemented: return "unimplemented";
        case vyxl_iterator_ends: return "iterator_ends";
    }
    return "unknown";
}

const vyxl_version_t *vyxl_version(void) {
    return &version_record;
}

vyxl_status_t vyxl_set_verbose(int level) {
    verbose_level.store(level);
    return vyxl_success;
}

// This library generates no code at run time; the switches are accepted
// and ignored.
vyxl_status_t vyxl_set_jit_dump(int) {
    return vyxl_success;
}

vyxl_status_t vyxl_set_jit_profiling_flags(unsigned) {
    return vyxl_success;
}

vyxl_status_t vyxl_set_jit_profiling_jitdumpdir(const char *) {
    return vyxl_success;
}

} // extern "C"
