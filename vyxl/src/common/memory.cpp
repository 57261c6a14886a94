// Memories: a descriptor over a buffer that is the caller's, the library's
// own (zero-filled) or not yet given. The padded area of a blocked layout
// is zeroed whenever a buffer is bound.
#include <new>
#include <sys/mman.h>

#include "memory_desc.hpp"
#include "objects.hpp"
#include "vyxl_internal.hpp"

namespace {

using namespace vyxl::lib;

// Owned buffers carry a header in the 64 bytes below the data that records
// how they were obtained. Large ones are fresh anonymous mappings, whose
// pages are zero and cost nothing until touched; small ones come from the
// heap and are cleared here.
constexpr size_t header_bytes = 64;
constexpr size_t page = 4096;
constexpr size_t mapped_threshold = size_t(1) << 20;

struct owned_header_t {
    size_t mapped_bytes; // 0 for a heap block
};

owned_header_t *header_of(void *data) {
    return reinterpret_cast<owned_header_t *>(
            static_cast<char *>(data) - header_bytes);
}

void *alloc_zeroed(size_t size) {
    if (size >= mapped_threshold) {
        if (size > SIZE_MAX - page) return nullptr;
        const size_t bytes = size + page;
        void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        char *data = static_cast<char *>(base) + page;
        header_of(data)->mapped_bytes = bytes;
        return data;
    }
    char *base = static_cast<char *>(vyxl::impl::malloc(
            size + header_bytes, static_cast<int>(header_bytes)));
    if (!base) return nullptr;
    char *data = base + header_bytes;
    std::memset(data, 0, size);
    header_of(data)->mapped_bytes = 0;
    return data;
}

void free_owned(void *data) {
    if (!data) return;
    const size_t mapped = header_of(data)->mapped_bytes;
    if (mapped)
        munmap(static_cast<char *>(data) - page, mapped);
    else
        vyxl::impl::free(static_cast<char *>(data) - header_bytes);
}

void release_buffer(vyxl_memory *m) {
    if (m->owns_handle) free_owned(m->handle);
    m->handle = nullptr;
    m->owns_handle = false;
}

void zero_padding(const vyxl_memory *m) {
    if (m->handle && md_has_padding(m->md)) md_zero_pad(m->md, m->handle);
}

} // namespace

extern "C" {

vyxl_status_t vyxl_memory_create(vyxl_memory_t *memory,
        const vyxl_memory_desc_t *memory_desc, vyxl_engine_t engine,
        void *handle) {
    if (!memory || !memory_desc || !engine) return vyxl_invalid_arguments;
    const md_t &md = *memory_desc;
    // A descriptor without dimensions (the zero one included) describes an
    // empty memory; any other needs a fixed, concrete layout.
    if (!md_valid(md)) return vyxl_invalid_arguments;
    if (md.ndims > 0
            && (md_is_any(md) || md.format_kind != vyxl_blocked
                    || md_has_runtime(md)))
        return vyxl_invalid_arguments;
    vyxl_memory *m = new (std::nothrow) vyxl_memory;
    if (!m) return vyxl_out_of_memory;
    m->engine = *engine;
    m->md = md;
    if (handle == VYXL_MEMORY_ALLOCATE) {
        m->handle = alloc_zeroed(md_size(md));
        if (!m->handle) {
            delete m;
            return vyxl_out_of_memory;
        }
        m->owns_handle = true;
    } else {
        m->handle = handle;
        zero_padding(m);
    }
    *memory = m;
    return vyxl_success;
}

vyxl_status_t vyxl_memory_get_memory_desc(
        const_vyxl_memory_t memory, const vyxl_memory_desc_t **memory_desc) {
    if (!memory || !memory_desc) return vyxl_invalid_arguments;
    *memory_desc = &memory->md;
    return vyxl_success;
}

vyxl_status_t vyxl_memory_get_engine(
        const_vyxl_memory_t memory, vyxl_engine_t *engine) {
    if (!memory || !engine) return vyxl_invalid_arguments;
    *engine = const_cast<vyxl_engine *>(&memory->engine);
    return vyxl_success;
}

vyxl_status_t vyxl_memory_map_data(const_vyxl_memory_t memory, void **mapped_ptr) {
    if (!memory || !mapped_ptr) return vyxl_invalid_arguments;
    *mapped_ptr = memory->handle;
    return vyxl_success;
}

vyxl_status_t vyxl_memory_unmap_data(const_vyxl_memory_t memory, void *) {
    return memory ? vyxl_success : vyxl_invalid_arguments;
}

vyxl_status_t vyxl_memory_get_data_handle(const_vyxl_memory_t memory, void **handle) {
    if (!memory || !handle) return vyxl_invalid_arguments;
    *handle = memory->handle;
    return vyxl_success;
}

vyxl_status_t vyxl_memory_set_data_handle_v2(
        vyxl_memory_t memory, void *handle, vyxl_stream_t) {
    if (!memory || handle == VYXL_MEMORY_ALLOCATE) return vyxl_invalid_arguments;
    if (handle != memory->handle) {
        release_buffer(memory);
        memory->handle = handle;
    }
    zero_padding(memory);
    return vyxl_success;
}

vyxl_status_t vyxl_memory_set_data_handle(vyxl_memory_t memory, void *handle) {
    return vyxl_memory_set_data_handle_v2(memory, handle, nullptr);
}

vyxl_status_t vyxl_memory_destroy(vyxl_memory_t memory) {
    if (!memory) return vyxl_success;
    release_buffer(memory);
    delete memory;
    return vyxl_success;
}

} // extern "C"
