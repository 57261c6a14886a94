// Lowering of a harness attribute into a library primitive attribute,
// with the run-time inputs (output scales, binary post-op operands) that
// the lowering needs.
#ifndef HARNESS_ATTR_LOWERING_HPP
#define HARNESS_ATTR_LOWERING_HPP

#include <cstdint>
#include <map>

#include "core/harness_attr.hpp"
#include "vyxl.h"

struct attr_args_t {
    struct entry_t {
        const void *vals = nullptr;
        int64_t count = 1;
        int mask = -1; // -1: the mask of the policy
        bool runtime = false;
    };

    // Output scales under VYXL_ARG_ATTR_OUTPUT_SCALES; a present entry is
    // kept. OK.
    int prepare_output_scales(const attr_t &attr, const void *vals,
            int64_t count, int mask = -1);
    // The plain descriptor of every binary post-op's second source, dims
    // reduced by the entry's policy mask. OK, or FAIL after the library
    // error line.
    int prepare_binary_post_op_mds(
            const attr_t &attr, int ndims, const vyxl_dim_t *dims);

    // The entry of arg; a default entry when there is none.
    entry_t get(int arg) const;
    // The stored descriptor of arg; an all-zero one when there is none.
    vyxl_memory_desc_t get_md(int arg) const;

    std::map<int, entry_t> entries;
    std::map<int, vyxl_memory_desc_t> mds;
};

// A new library attribute carrying attr; the caller destroys it. Library
// failures are fatal.
vyxl_primitive_attr_t create_vyxl_attr(
        const attr_t &attr, const attr_args_t &attr_args);

#endif
