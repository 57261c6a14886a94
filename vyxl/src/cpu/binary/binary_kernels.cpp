// Binary element loops: a contiguous f32 body for the common dense case,
// converting loads and stores for other types, and the offset-table walk
// for any layout and broadcast.
#include "cpu/binary/binary_kernels.hpp"

#include <algorithm>

#include "common/parallel.hpp"

namespace vyxl {
namespace lib {

namespace {

// Computes the destination from two scaled sources, element by element, with the work split over
// threads. binary_dense uses one linear index for the buffers and cuts it into pieces of chunk
// elements; a piece goes through f32_body when the three types are f32 and there is no post-op
// chain, and otherwise through load, op, chain and store. binary_generic splits the logical index
// range instead, keeps a position per dimension and asks an offset table per tensor where that
// position lies.
constexpr int64_t chunk = 4096;

inline float op(int alg, float x, float y) {
    switch (alg) {
        case vyxl_binary_add: return x + y;
        case vyxl_binary_mul: return x * y;
        // With a NaN on either side the comparison is false and y is returned: max(NaN, 1) gives 1
        // but max(1, NaN) gives NaN. min and f32_body follow the same rule, so both paths pick the
        // same operand.
        case vyxl_binary_max: return x > y ? x : y;
        case vyxl_binary_min: return x < y ? x : y;
        default: return 0.f;
    }
}

// alg is a template argument, so the tests inside the loop are settled at compile time and an
// instance keeps one operation.
template <int alg>
void f32_body(const float *a, const float *b, bool b_scalar, float s0,
        float s1, float *d, int64_t n) {
    const float bs = b_scalar ? b[0] * s1 : 0.f;
    for (int64_t i = 0; i < n; ++i) {
        const float x = a[i] * s0;
        const float y = b_scalar ? bs : b[i] * s1;
        float v;
        if (alg == vyxl_binary_add)
            v = x + y;
        else if (alg == vyxl_binary_mul)
            v = x * y;
        else if (alg == vyxl_binary_max)
            v = x > y ? x : y;
        else
            v = x < y ? x : y;
        d[i] = v;
    }
}

} // namespace

void binary_dense(const binary_problem_t &p) {
    const int64_t total = md_nelems(p.dst_md);
    const bool b_scalar = md_nelems(p.src1_md) == 1;
    const bool all_f32 = p.src0_md.data_type == vyxl_f32
            && p.src1_md.data_type == vyxl_f32 && p.dst_md.data_type == vyxl_f32;
    const bool has_po = p.po && !p.po->empty();
    const int sum_dt = has_po && p.po->has_sum() ? p.po->sum_dt() : 0;
    // dense_binary refuses binary post-ops, so this loop hands the chain a zero position instead
    // of tracking one.
    const dim_t no_pos[VYXL_MAX_NDIMS] = {0};
    // Rounds up to whole pieces: 10000 elements make 3, of 4096, 4096 and 1808, and an empty
    // destination makes none.
    parallel_for((total + chunk - 1) / chunk, [&](int64_t c) {
        const int64_t off = c * chunk;
        const int64_t n = std::min(chunk, total - off);
        if (all_f32 && !has_po) {
            const float *a = static_cast<const float *>(p.src0) + off;
            const float *b = static_cast<const float *>(p.src1)
                    + (b_scalar ? 0 : off);
            float *d = static_cast<float *>(p.dst) + off;
            switch (p.alg) {
                case vyxl_binary_add:
                    f32_body<vyxl_binary_add>(a, b, b_scalar, p.scale0, p.scale1, d, n);
                    break;
                case vyxl_binary_mul:
                    f32_body<vyxl_binary_mul>(a, b, b_scalar, p.scale0, p.scale1, d, n);
                    break;
                case vyxl_binary_max:
                    f32_body<vyxl_binary_max>(a, b, b_scalar, p.scale0, p.scale1, d, n);
                    break;
                default:
                    f32_body<vyxl_binary_min>(a, b, b_scalar, p.scale0, p.scale1, d, n);
                    break;
            }
            return;
        }
        for (int64_t i = off; i < off + n; ++i) {
            const float x = load_as_f32(p.src0_md.data_type, p.src0, i) * p.scale0;
            const float y = load_as_f32(p.src1_md.data_type, p.src1,
                                    b_scalar ? 0 : i)
                    * p.scale1;
            float v = op(p.alg, x, y);
            if (has_po) {
                // The sum entry needs the value that the store below overwrites, read in the type
                // that entry gives.
                const float old = sum_dt ? load_as_f32(sum_dt, p.dst, i) : 0.f;
                v = p.po->apply(v, old, no_pos);
            }
            store_from_f32(p.dst_md.data_type, p.dst, i, v);
        }
    });
}

void binary_generic(const binary_problem_t &p) {
    const md_t &dmd = p.dst_md;
    const int nd = dmd.ndims;
    const int64_t total = md_nelems(dmd);
    // Leaves before the position arithmetic, where a dimension of 0 would be a divisor.
    if (total == 0) return;
    // Bit d marks a src1 dimension of size 1: dims 1x16x1x1 give binary 1101, leaving only
    // dimension 1 to follow the position.
    unsigned bcast = 0;
    for (int d = 0; d < nd; ++d)
        if (p.src1_md.dims[d] == 1) bcast |= 1u << d;
    const offset_table_t t0(p.src0_md), t1(p.src1_md, bcast, dmd.dims),
            td(dmd);
    const bool has_po = p.po && !p.po->empty();
    const int sum_dt = has_po && p.po->has_sum() ? p.po->sum_dt() : 0;
    const int dt0 = p.src0_md.data_type, dt1 = p.src1_md.data_type,
              ddt = dmd.data_type;
    parallel_range(total, [&](int64_t start, int64_t end) {
        dim_t pos[VYXL_MAX_NDIMS];
        dim_t r = start;
        // Splits the start index with the last dimension fastest: in 2x3x4, index 17 becomes
        // position (1, 1, 1), as 12 + 4 + 1.
        for (int k = nd - 1; k >= 0; --k) {
            pos[k] = r % dmd.dims[k];
            r /= dmd.dims[k];
        }
        for (int64_t l = start; l < end; ++l) {
            const float x = load_as_f32(dt0, p.src0, t0.off(pos)) * p.scale0;
            const float y = load_as_f32(dt1, p.src1, t1.off(pos)) * p.scale1;
            float v = op(p.alg, x, y);
            const dim_t doff = td.off(pos);
            if (has_po) {
                const float old = sum_dt ? load_as_f32(sum_dt, p.dst, doff) : 0.f;
                v = p.po->apply(v, old, pos);
            }
            store_from_f32(ddt, p.dst, doff, v);
            // Steps the position like an odometer, without divisions: in 2x3x4, (0, 2, 3) carries
            // twice and becomes (1, 0, 0).
            for (int k = nd - 1; k >= 0; --k) {
                if (++pos[k] < dmd.dims[k]) break;
                pos[k] = 0;
            }
        }
    }, chunk);
}

} // namespace lib
} // namespace vyxl
