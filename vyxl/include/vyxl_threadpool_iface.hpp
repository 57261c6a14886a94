// The thread-pool interface through which a stream (or a GEMM call) may be
// given the threads to run its parallel work on.
#ifndef VYXL_THREADPOOL_IFACE_HPP
#define VYXL_THREADPOOL_IFACE_HPP

#include <cstdint>
#include <functional>

namespace vyxl {

struct threadpool_iface {
    // Bit of get_flags(): parallel_for may return before the calls finish.
    static constexpr uint64_t ASYNCHRONOUS = 1;

    virtual int get_num_threads() const = 0;
    virtual bool get_in_parallel() const = 0;
    // Calls fn(i, n) once for every i in [0, n).
    virtual void parallel_for(int n, const std::function<void(int, int)> &fn) = 0;
    virtual uint64_t get_flags() const = 0;
    virtual ~threadpool_iface() {}
};

} // namespace vyxl

#endif
