// Helpers shared by the examples and tutorials written against the class
// wrappers: the error-reporting runner, the engine choice from the command
// line and byte copies between host buffers and library memories.
#ifndef EXAMPLE_UTILS_HPP
#define EXAMPLE_UTILS_HPP

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <string>

#include "vyxl.hpp"

// Thrown by an example body when the library has no implementation for its
// problem; the runner counts it as a pass. The text is not copied: every
// throw site passes a string literal.
struct example_allows_unimplemented : public std::exception {
    example_allows_unimplemented(const char *message) noexcept
        : message(message) {}
    const char *what() const noexcept override { return message; }
    const char *message;
};

inline const char *engine_kind2str_upper(vyxl::engine::kind kind) {
    switch (kind) {
        case vyxl::engine::kind::cpu: return "CPU";
        case vyxl::engine::kind::gpu: return "GPU";
        default: return "<Unknown engine>";
    }
}

// Runs the example and prints its outcome; returns the exit status: 0 passed
// (also after an allowed unimplemented case), 1 library error, 2 any other
// standard exception.
inline int handle_example_errors(
        std::initializer_list<vyxl::engine::kind> engine_kinds,
        std::function<void()> example) {
    int exit_code = 0;
    try {
        example();
    } catch (example_allows_unimplemented &e) {
        std::cout << e.message << std::endl;
        exit_code = 0;
    } catch (vyxl::error &e) {
        std::cout << "solvyx error caught: " << std::endl
                  << "\tStatus: " << vyxl_status2str(e.status) << std::endl
                  << "\tMessage: " << e.what() << std::endl;
        exit_code = 1;
    } catch (std::exception &e) {
        std::cout << "Error in the example: " << e.what() << "." << std::endl;
        exit_code = 2;
    }

    std::string engine_kind_str;
    for (auto it = engine_kinds.begin(); it != engine_kinds.end(); ++it) {
        if (it != engine_kinds.begin()) engine_kind_str += "/";
        engine_kind_str += engine_kind2str_upper(*it);
    }

    std::cout << "Example " << (exit_code ? "failed" : "passed") << " on "
              << engine_kind_str << "." << std::endl;
    return exit_code;
}

inline int handle_example_errors(
        std::function<void(vyxl::engine::kind)> example,
        vyxl::engine::kind engine_kind) {
    return handle_example_errors(
            {engine_kind}, [&]() { example(engine_kind); });
}

inline int handle_example_errors(
        std::function<void(vyxl::engine::kind, int, char **)> example,
        vyxl::engine::kind engine_kind, int argc, char **argv) {
    return handle_example_errors(
            {engine_kind}, [&]() { example(engine_kind, argc, argv); });
}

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
                std::cout << "Could not find compatible GPU" << std::endl
                          << "Please run the example with CPU instead"
                          << std::endl;
                std::exit(1);
            }
            return vyxl::engine::kind::gpu;
        }
    }

    std::cout << "Inappropriate engine kind." << std::endl
              << "Please run the example like this: " << argv[0]
              << " [cpu|gpu]" << (extra_args ? " [extra arguments]" : "")
              << "." << std::endl;
    std::exit(1);
}

namespace example_detail {

// The memory's buffer and byte size when it lives on a CPU engine; null
// otherwise (other engines' buffers are not host addressable) and for a
// memory without a buffer.
inline uint8_t *host_view(const vyxl::memory &mem, size_t &size) {
    vyxl::engine eng = mem.get_engine();
    size = mem.get_desc().get_size();
    if (eng.get_kind() != vyxl::engine::kind::cpu) return nullptr;
    return static_cast<uint8_t *>(mem.get_data_handle());
}

} // namespace example_detail

// Copies the memory's size in bytes from the host buffer into the memory.
inline void write_to_vyxl_memory(void *handle, vyxl::memory &mem) {
    size_t size = 0;
    uint8_t *dst = example_detail::host_view(mem, size);
    if (!dst) return;
    const uint8_t *src = static_cast<const uint8_t *>(handle);
    for (size_t i = 0; i < size; ++i)
        dst[i] = src[i];
}

// Copies the memory's size in bytes from the memory into the host buffer.
inline void read_from_vyxl_memory(void *handle, vyxl::memory &mem) {
    size_t size = 0;
    const uint8_t *src = example_detail::host_view(mem, size);
    if (!src) return;
    uint8_t *dst = static_cast<uint8_t *>(handle);
    for (size_t i = 0; i < size; ++i)
        dst[i] = src[i];
}

inline vyxl::memory::dim product(const vyxl::memory::dims &dims) {
    vyxl::memory::dim result = 1;
    for (const auto d : dims)
        result *= d;
    return result;
}

#endif
