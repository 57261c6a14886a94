// Streams. Execution is synchronous, so a stream only records its engine,
// its flags and the thread pool its attributes carried.
#include <new>

#include "objects.hpp"

extern "C" {

// Creates, waits on and destroys stream handles, writing the new handle to the caller only on
// success.
vyxl_status_t vyxl_stream_create_v2(vyxl_stream_t *stream, vyxl_engine_t engine,
        unsigned flags, const_vyxl_stream_attr_t attr) {
    if (!stream || !engine) return vyxl_invalid_arguments;
    const unsigned known = vyxl_stream_in_order | vyxl_stream_out_of_order;
    // A bit outside the two ordering flags is refused, though zero passes.
    if (flags & ~known) return vyxl_invalid_arguments;
    if (attr && attr->kind != engine->kind) return vyxl_invalid_arguments;
    vyxl_stream *s = new (std::nothrow) vyxl_stream;
    if (!s) return vyxl_out_of_memory;
    // The stream stores the engine's value, not the handle it was given.
    s->engine = *engine;
    s->flags = flags;
    // A thread pool is kept only for CPU engines; other kinds, or no attributes, leave it null.
    s->threadpool = attr && engine->kind == vyxl_cpu ? attr->threadpool : nullptr;
    *stream = s;
    return vyxl_success;
}

vyxl_status_t vyxl_stream_create(
        vyxl_stream_t *stream, vyxl_engine_t engine, unsigned flags) {
    return vyxl_stream_create_v2(stream, engine, flags, nullptr);
}

vyxl_status_t vyxl_stream_wait(vyxl_stream_t stream) {
    // There is no pending work, so only a null handle fails.
    return stream ? vyxl_success : vyxl_invalid_arguments;
}

vyxl_status_t vyxl_stream_destroy(vyxl_stream_t stream) {
    delete stream;
    return vyxl_success;
}

} // extern "C"
