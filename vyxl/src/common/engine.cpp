// Engines: views of the one CPU engine of the process.
#include <new>

#include "objects.hpp"

extern "C" {

size_t vyxl_engine_get_count(vyxl_engine_kind_t kind) {
    return kind == vyxl_cpu ? 1 : 0;
}

// Each successful call allocates a new object that the caller owns and releases with
// vyxl_engine_destroy. On failure *engine is left untouched, and nothrow turns a failed allocation
// into a status.
vyxl_status_t vyxl_engine_create(
        vyxl_engine_t *engine, vyxl_engine_kind_t kind, size_t index) {
    if (!engine || kind != vyxl_cpu || index != 0) return vyxl_invalid_arguments;
    vyxl_engine *e = new (std::nothrow) vyxl_engine;
    if (!e) return vyxl_out_of_memory;
    e->kind = kind;
    e->index = index;
    *engine = e;
    return vyxl_success;
}

vyxl_status_t vyxl_engine_get_kind(vyxl_engine_t engine, vyxl_engine_kind_t *kind) {
    if (!engine || !kind) return vyxl_invalid_arguments;
    *kind = engine->kind;
    return vyxl_success;
}

vyxl_status_t vyxl_engine_destroy(vyxl_engine_t engine) {
    // Deleting null does nothing, so destroying a null engine succeeds.
    delete engine;
    return vyxl_success;
}

} // extern "C"
