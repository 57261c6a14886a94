// The flat interface's engine, stream and memory objects.
#ifndef VYXL_LIB_OBJECTS_HPP
#define VYXL_LIB_OBJECTS_HPP

#include "utils.hpp"

// Every engine object is a view of the one process-wide CPU engine; objects
// that report an engine (memories, primitive descriptors) hold their own
// copy, so any destruction order is safe.
struct vyxl_engine {
    vyxl_engine_kind_t kind = vyxl_cpu;
    size_t index = 0;
};

// The stream-attribute object: 16 bytes, laid out as the entry points
// write it.
struct vyxl_stream_attr {
    unsigned char flag;
    int32_t kind;
    vyxl::threadpool_iface *threadpool;
};

// Streams are synchronous: execution finishes before execute returns.
struct vyxl_stream {
    vyxl_engine engine;
    unsigned flags = vyxl_stream_default_flags;
    vyxl::threadpool_iface *threadpool = nullptr; // kept, not used for work
};

struct vyxl_memory {
    vyxl_engine engine;
    vyxl_memory_desc_t md {};
    void *handle = nullptr;
    bool owns_handle = false;
};

#endif
