// The stream-attribute object: 16 bytes carrying the thread pool that a
// CPU stream is given. The object does not own the pool.
#include <new>

#include "common/objects.hpp"
#include "vyxl_internal.hpp"

// A field added or widened beyond 16 bytes stops the build here.
static_assert(sizeof(vyxl_stream_attr) == 16, "stream attributes are 16 bytes");

extern "C" {

vyxl_status_t vyxl_stream_attr_create(
        vyxl_stream_attr_t *attr, vyxl_engine_kind_t kind) {
    if (!attr) return vyxl_invalid_arguments;
    void *storage = vyxl::impl::malloc(sizeof(vyxl_stream_attr), 64);
    if (!storage) return vyxl_out_of_memory;
    vyxl_stream_attr *a = new (storage) vyxl_stream_attr;
    a->flag = 1;
    a->kind = kind;
    // Until a pool is set, vyxl_stream_attr_get_threadpool hands out this null and still reports
    // success.
    a->threadpool = nullptr;
    *attr = a;
    return vyxl_success;
}

vyxl_status_t vyxl_stream_attr_destroy(vyxl_stream_attr_t attr) {
    try {
        // The storage came from vyxl::impl::malloc, so it has to go back through the matching
        // free. A null attr is skipped and still reported as success.
        if (attr) vyxl::impl::free(attr);
    } catch (...) {
    }
    return vyxl_success;
}

vyxl_status_t vyxl_stream_attr_set_threadpool(
        vyxl_stream_attr_t attr, vyxl::threadpool_iface *threadpool) {
    if (!attr || attr->kind != vyxl_cpu) return vyxl_invalid_arguments;
    // The previous pointer is overwritten without releasing the pool it named, and passing null
    // clears the setting.
    attr->threadpool = threadpool;
    return vyxl_success;
}

vyxl_status_t vyxl_stream_attr_get_threadpool(
        vyxl_stream_attr_t attr, vyxl::threadpool_iface **threadpool) {
    if (!attr || !threadpool || attr->kind != vyxl_cpu)
        return vyxl_invalid_arguments;
    *threadpool = attr->threadpool;
    return vyxl_success;
}

} // extern "C"
