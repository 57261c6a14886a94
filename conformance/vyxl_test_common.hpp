// Helpers shared by the conformance programs: engine-kind names, the
// expected-failure protocol, the mapping guard, the stream factory, the
// physical offset of a logical element and the zero-padding walk.
#ifndef CONFORMANCE_VYXL_TEST_COMMON_HPP
#define CONFORMANCE_VYXL_TEST_COMMON_HPP

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vyxl.h"
#include "vyxl.hpp"
#include "vyxl_test_support.hpp"

inline std::string to_string(vyxl_engine_kind_t kind) {
    std::stringstream ss;
    if (kind == vyxl_cpu)
        ss << "cpu";
    else if (kind == vyxl_gpu)
        ss << "gpu";
    else
        ss << "unknown";
    return ss.str();
}

namespace vyxl {
namespace impl {

// A read-only view of one memory descriptor; the descriptor must outlive it.
struct memory_desc_wrapper {
    explicit memory_desc_wrapper(const vyxl_memory_desc_t &md) : md_(&md) {}

    // The physical element offset of logical element `l_offset`, counted
    // over the padded dimensions when `is_pos_padded`, else over the
    // dimensions and shifted by the padded offsets.
    int64_t off_l(int64_t l_offset, bool is_pos_padded = false) const {
        const vyxl_memory_desc_t &md = *md_;
        const int nd = md.ndims;
        int64_t pos[VYXL_MAX_NDIMS] = {0};
        for (int d = nd - 1; d >= 0; --d) {
            const int64_t extent
                    = is_pos_padded ? md.padded_dims[d] : md.dims[d];
            if (extent > 0) {
                pos[d] = l_offset % extent;
                l_offset /= extent;
            }
        }
        if (!is_pos_padded)
            for (int d = 0; d < nd; ++d)
                pos[d] += md.padded_offsets[d];

        int64_t offset = md.offset0;
        int64_t blk_stride = 1;
        for (int i = md.blocking.inner_nblks - 1; i >= 0; --i) {
            const int d = static_cast<int>(md.blocking.inner_idxs[i]);
            const int64_t b = md.blocking.inner_blks[i];
            offset += (pos[d] % b) * blk_stride;
            pos[d] /= b;
            blk_stride *= b;
        }
        for (int d = 0; d < nd; ++d)
            offset += pos[d] * md.blocking.strides[d];
        return offset;
    }

private:
    const vyxl_memory_desc_t *md_;
};

} // namespace impl
} // namespace vyxl

// Runs `f`; returns true when it failed as allowed, false when it succeeded
// and no failure was expected, and throws otherwise.
template <typename F>
bool catch_expected_failures(const F &f, bool expect_to_fail,
        vyxl_status_t expected_status, bool ignore_unimplemented) {
    try {
        f();
    } catch (const vyxl::error &e) {
        if (expect_to_fail && e.status == expected_status) return true;
        if (ignore_unimplemented && e.status == vyxl_unimplemented) {
            std::cout << "[  UNIMPL  ] "
                      << "Implementation not found" << std::endl;
            return true;
        }
        if (expect_to_fail)
            std::cout << "expect failure status mismatch: expect("
                      << vyxl_status2str(expected_status) << ") get("
                      << vyxl_status2str(e.status) << "). Re-throwing...\n";
        throw e;
    }
    if (expect_to_fail) {
        std::cout << "expect failure with status("
                  << vyxl_status2str(expected_status) << "), "
                  << "but operation succeed. Throwing an exception...\n";
        throw std::exception();
    }
    return false;
}

// Keeps a memory mapped for exactly its own lifetime. A failed unmap cannot
// leave the destructor: it is printed with its status and recorded as a
// non-fatal failure of the running case.
template <typename T>
class mapped_ptr_t {
public:
    explicit mapped_ptr_t(const vyxl::memory &mem)
        : mem_(&mem), ptr_(mem.map_data<T>()) {}
    ~mapped_ptr_t() {
        if (!mem_ || !ptr_) return;
        try {
            mem_->unmap_data(ptr_);
        } catch (const vyxl::error &e) {
            std::fprintf(stderr, "could not unmap memory object data: %s\n",
                    vyxl_status2str(e.status));
            ADD_FAILURE() << "could not unmap memory object data: "
                          << vyxl_status2str(e.status);
        }
    }
    mapped_ptr_t(const mapped_ptr_t &) = delete;
    mapped_ptr_t &operator=(const mapped_ptr_t &) = delete;

    operator T *() { return ptr_; }
    operator const T *() const { return ptr_; }

private:
    const vyxl::memory *mem_;
    T *ptr_;
};

// A stream on `e`; a CPU stream gets the test thread pool.
inline vyxl::stream make_stream(vyxl::engine e,
        vyxl::stream::flags flags = vyxl::stream::flags::default_flags) {
    if (e.get_kind() == vyxl::engine::kind::cpu) {
        vyxl::stream_attr attr(vyxl::engine::kind::cpu);
        attr.set_threadpool(vyxl::testing::get_threadpool());
        return vyxl::stream(e, flags, attr);
    }
    return vyxl::stream(e, flags, vyxl::stream_attr());
}

// With `set_zero`, writes zeros into the padding of `mem`; otherwise asserts
// that every padding element is zero.
template <typename T>
void check_zero_tail(int set_zero, const vyxl::memory &mem) {
    mapped_ptr_t<T> p(mem);
    const vyxl::memory::desc desc = mem.get_desc();
    const vyxl_memory_desc_t &md = desc.data;
    const vyxl::impl::memory_desc_wrapper mdw(md);

    const int n = md.ndims;
    if (n <= 0) return;
    int64_t P[VYXL_MAX_NDIMS], S[VYXL_MAX_NDIMS], idx[VYXL_MAX_NDIMS];
    int64_t total = 1;
    bool has_tail = false;
    for (int j = 0; j < n; ++j) {
        P[j] = md.padded_dims[n - 1 - j];
        S[j] = j == 0 ? 1 : S[j - 1] * md.padded_dims[n - j];
        total *= P[j];
        if (md.dims[n - 1 - j] != md.padded_dims[n - 1 - j]) has_tail = true;
        idx[j] = 0;
    }
    if (!has_tail || total <= 0) return;

    for (int64_t k = 0; k < total; ++k) {
        int64_t off = 0;
        bool in_padding = false;
        for (int j = 0; j < n; ++j) {
            off += idx[j] * S[j];
            if (idx[j] >= md.dims[n - 1 - j]) in_padding = true;
        }
        if (in_padding) {
            const int64_t blk = mdw.off_l(off, true);
            if (set_zero) {
                p[blk] = T(0);
            } else {
                ASSERT_EQ(static_cast<double>(p[blk]), 0.0)
                        << " blk_off = " << blk << "off = " << off;
            }
        }
        for (int j = 0; j < n; ++j) {
            if (++idx[j] < P[j]) break;
            idx[j] = 0;
        }
    }
}

#endif
