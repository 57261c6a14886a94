// Helpers of the older-generation tutorials: the engine choice with its
// standard-error texts, block copies between host buffers and library
// memories, and the entry that turns the tutorial's outcome into the exit
// status. Never included together with example_utils.hpp.
#ifndef OLDER_EXAMPLE_UTILS_HPP
#define OLDER_EXAMPLE_UTILS_HPP

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include "vyxl.hpp"

// The engine kind named by argv[1]; a bad command line or a missing GPU ends
// the program with status 1. Without an argument (argc below 2, also a start
// without a program name) the kind is the CPU.
inline vyxl::engine::kind parse_engine_kind(
        int argc, char **argv, int extra_args = 0) {
    if (argc < 2) return vyxl::engine::kind::cpu;

    if (argc <= extra_args + 2) {
        const std::string engine_kind_str = argv[1];
        if (engine_kind_str == "cpu") return vyxl::engine::kind::cpu;
        if (engine_kind_str == "gpu") {
            if (vyxl::engine::get_count(vyxl::engine::kind::gpu) == 0) {
                std::cerr << "Application couldn't find GPU, please run with "
                             "CPU instead. Thanks!\n";
                std::exit(1);
            }
            return vyxl::engine::kind::gpu;
        }
    }

    std::cerr << "Please run example like this" << argv[0] << " cpu|gpu"
              << (extra_args ? " [extra arguments]" : "") << "\n";
    std::exit(1);
}

namespace older_example_detail {

// The memory's buffer and byte size when it lives on a CPU engine, else null.
inline void *host_view(const vyxl::memory &mem, size_t &size) {
    vyxl::engine eng = mem.get_engine();
    size = mem.get_desc().get_size();
    if (eng.get_kind() != vyxl::engine::kind::cpu) return nullptr;
    return mem.get_data_handle();
}

} // namespace older_example_detail

inline void write_to_zelkvyx_memory(void *handle, vyxl::memory &mem) {
    size_t size = 0;
    void *dst = older_example_detail::host_view(mem, size);
    if (dst && size) std::memmove(dst, handle, size);
}

inline void read_from_zelkvyx_memory(void *handle, vyxl::memory &mem) {
    size_t size = 0;
    void *src = older_example_detail::host_view(mem, size);
    if (src && size) std::memmove(handle, src, size);
}

// Runs the tutorial: "Example passes" and status 0 on success; a library
// error gives status 1 and a thrown text status 2, both reported on standard
// error. Other exceptions are not caught.
inline int run_older_example(const std::function<void()> &tutorial) {
    try {
        tutorial();
    } catch (vyxl::error &e) {
        std::cerr << "Tarvo ZELK-VYX error: " << e.message << std::endl;
        std::cerr << "Error status: " << vyxl_status2str(e.status)
                  << std::endl;
        return 1;
    } catch (std::string &e) {
        std::cerr << "Error in the example: " << e << std::endl;
        return 2;
    }
    std::cout << "Example passes" << std::endl;
    return 0;
}

#endif
