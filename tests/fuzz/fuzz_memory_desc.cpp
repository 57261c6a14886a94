// The flat interface's descriptor functions fed arbitrary values: a short
// program of constructions (by tag, by strides, sub-memory, reshape,
// permutation), hand edits of any field and checks, over four descriptor
// slots. Whatever the library accepts must be consistent (its size, its
// equality with itself, memory creation), and a descriptor small enough is
// written and read through a reorder from and to a plain copy, so that an
// address outside its buffer is caught by the address sanitizer.
#include <cstdint>
#include <cstring>

#include "fuzz_input.hpp"
#include "vyxl.h"

namespace {

using md_t = vyxl_memory_desc_t;

struct env_t {
    vyxl_engine_t eng = nullptr;
    vyxl_stream_t strm = nullptr;
    env_t() {
        vyxl_engine_create(&eng, vyxl_cpu, 0);
        vyxl_stream_create(&strm, eng, vyxl_stream_default_flags);
    }
};

const env_t &env() {
    static const env_t *e = new env_t();
    return *e;
}

bool has_runtime(const md_t &md) {
    return vyxl_memory_desc_get_size(&md) == VYXL_RUNTIME_SIZE_VAL;
}

void reorder(const md_t &s, vyxl_memory_t sm, const md_t &d, vyxl_memory_t dm) {
    vyxl_primitive_desc_t pd = nullptr;
    if (vyxl_reorder_primitive_desc_create(&pd, &s, env().eng, &d, env().eng,
                nullptr)
            != vyxl_success)
        return;
    vyxl_primitive_t p = nullptr;
    if (vyxl_primitive_create(&p, pd) == vyxl_success) {
        const vyxl_exec_arg_t args[2]
                = {{VYXL_ARG_FROM, sm}, {VYXL_ARG_TO, dm}};
        FUZZ_CHECK(vyxl_primitive_execute(p, env().strm, 2, args)
                        == vyxl_success,
                "reorder over memories of its own descriptors");
        vyxl_primitive_destroy(p);
    }
    vyxl_primitive_desc_destroy(pd);
}

// Writes and reads every element of md through its own layout.
void touch(const md_t &md) {
    md_t plain;
    if (vyxl_memory_desc_init_by_strides(
                &plain, md.ndims, md.dims, (vyxl_data_type_t)md.data_type, nullptr)
            != vyxl_success)
        return;
    vyxl_memory_t a = nullptr, b = nullptr;
    if (vyxl_memory_create(&a, &md, env().eng, VYXL_MEMORY_ALLOCATE)
                    == vyxl_success
            && vyxl_memory_create(&b, &plain, env().eng, VYXL_MEMORY_ALLOCATE)
                    == vyxl_success) {
        reorder(plain, b, md, a);
        reorder(md, a, plain, b);
    }
    vyxl_memory_destroy(a);
    vyxl_memory_destroy(b);
}

// What must hold of every descriptor the library accepts.
void check_accepted(const md_t &md) {
    const size_t size = vyxl_memory_desc_get_size(&md);
    const md_t copy = md;
    FUZZ_CHECK(vyxl_memory_desc_equal(&md, &copy) == 1, "equal to its copy");
    vyxl_memory_t m = nullptr;
    const vyxl_status_t st = vyxl_memory_create(&m, &md, env().eng, nullptr);
    vyxl_memory_destroy(m);
    const bool fixed = md.format_kind == vyxl_blocked && !has_runtime(md);
    if (md.ndims > 0 && !fixed) {
        FUZZ_CHECK(st == vyxl_invalid_arguments, "status %d", (int)st);
        return;
    }
    FUZZ_CHECK(st == vyxl_success, "memory of an accepted descriptor: %d",
            (int)st);
    FUZZ_CHECK(size < (size_t(1) << 63), "size %zu", size);
    // Small enough to write through: its bytes, and its element count (a
    // zero stride maps many elements onto one).
    double elems = 1;
    for (int d = 0; d < md.ndims; ++d)
        elems *= (double)md.padded_dims[d];
    if (md.ndims > 0 && md.data_type != vyxl_data_type_undef && size > 0
            && size <= (size_t(1) << 16) && elems <= (1 << 16))
        touch(md);
}

void take_dims(fuzz_input_t &in, int64_t *dims) {
    for (int d = 0; d < VYXL_MAX_NDIMS; ++d)
        dims[d] = in.dim();
}

// One field of md set to a value of the input.
void edit(fuzz_input_t &in, md_t &md) {
    const unsigned field = in.below(10), d = in.below(VYXL_MAX_NDIMS);
    const int64_t v = in.dim();
    switch (field) {
        case 0: md.ndims = (int32_t)v; break;
        case 1: md.dims[d] = v; break;
        case 2: md.data_type = (int32_t)v; break;
        case 3: md.padded_dims[d] = v; break;
        case 4: md.padded_offsets[d] = v; break;
        case 5: md.offset0 = v; break;
        case 6: md.format_kind = (int32_t)v; break;
        case 7: md.blocking.strides[d] = v; break;
        case 8: md.blocking.inner_nblks = (int32_t)v; break;
        default:
            if (in.below(2))
                md.blocking.inner_blks[d] = v;
            else
                md.blocking.inner_idxs[d] = v;
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input_t in(data, size);
    md_t slot[4];
    std::memset(slot, 0, sizeof(slot));
    for (int step = 0; step < 16 && !in.empty(); ++step) {
        md_t &out = slot[in.below(4)];
        const md_t src = slot[in.below(4)];
        const int ndims = (int)in.below(15) - 1;
        // Every value the enumeration holds, named or not.
        const vyxl_data_type_t dt = (vyxl_data_type_t)in.below(8);
        int64_t a[VYXL_MAX_NDIMS], b[VYXL_MAX_NDIMS];
        md_t r;
        std::memset(&r, 0, sizeof(r));
        vyxl_status_t st = vyxl_invalid_arguments;
        switch (in.below(7)) {
            case 0:
                take_dims(in, a);
                st = vyxl_memory_desc_init_by_tag(&r, ndims, a, dt,
                        (vyxl_format_tag_t)in.take<uint8_t>());
                break;
            case 1:
                take_dims(in, a);
                take_dims(in, b);
                st = vyxl_memory_desc_init_by_strides(
                        &r, ndims, a, dt, in.below(4) ? b : nullptr);
                break;
            case 2:
                take_dims(in, a);
                take_dims(in, b);
                st = vyxl_memory_desc_init_submemory(&r, &src, a, b);
                if (st == vyxl_success) {
                    const size_t ps = vyxl_memory_desc_get_size(&src);
                    FUZZ_CHECK(vyxl_memory_desc_get_size(&r) <= ps,
                            "a sub-memory reaches beyond its parent");
                }
                break;
            case 3:
                take_dims(in, a);
                st = vyxl_memory_desc_reshape(&r, &src, ndims, a);
                break;
            case 4: {
                int perm[VYXL_MAX_NDIMS];
                for (int &p : perm)
                    p = (int)in.below(14) - 1;
                st = vyxl_memory_desc_permute_axes(&r, &src, perm);
                break;
            }
            case 5:
                edit(in, out);
                continue;
            default: {
                // Anything, hand-made or not: sized, compared and, when
                // memory creation accepts it, checked as accepted.
                const md_t &other = slot[in.below(4)];
                vyxl_memory_desc_get_size(&src);
                vyxl_memory_desc_equal(&src, &other);
                vyxl_memory_t m = nullptr;
                if (vyxl_memory_create(&m, &src, env().eng, nullptr)
                        == vyxl_success)
                    check_accepted(src);
                vyxl_memory_destroy(m);
                continue;
            }
        }
        if (st == vyxl_success) {
            check_accepted(r);
            out = r;
        }
    }
    return 0;
}
