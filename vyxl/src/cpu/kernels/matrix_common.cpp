// Matrix views, scale and zero-point resolution, and the row epilogue of
// matmul and inner product.
#include "cpu/kernels/matrix_common.hpp"

#include <algorithm>

#include "common/parallel.hpp"
#include "cpu/kernels/cvt_avx512.hpp"
#include "cpu/kernels/gemm.hpp"
#include "cpu/kernels/matrix_finish_avx512.hpp"

namespace vyxl {
namespace lib {

namespace {

// The offsets of positions 0..size-1 of dimension d, as md_dim_offsets
// gives them; a dimension without inner blocks is one multiply a position
// (the general rule costs a walk over the whole layout for each).
std::vector<dim_t> dim_offsets(const md_t &md, int d, dim_t size) {
    // Blocked layouts and a d outside 0..ndims-1 need the general rule, since the stride multiply
    // below holds only for a plain dimension.
    if (!md_is_plain(md) || d < 0 || d >= md.ndims)
        return md_dim_offsets(md, d, size);
    // There is at least one entry, so a size of 0 still yields offset 0. Positions past md.dims[d]
    // keep offset 0, which broadcasts: a dimension of 1 asked for size 4 gives {0, 0, 0, 0}.
    std::vector<dim_t> t((size_t)std::max<dim_t>(1, size), 0);
    const dim_t n = std::min<dim_t>(md.dims[d], (dim_t)t.size());
    const dim_t stride = md.blocking.strides[d];
    for (dim_t i = 1; i < n; ++i)
        t[(size_t)i] = i * stride;
    return t;
}

// The offsets must be 0, 1, 2, ... counted from zero, which is stricter than unit_cols, where the
// run may start anywhere.
bool is_unit(const std::vector<dim_t> &col) {
    bool unit = true;
    for (size_t c = 0; c < col.size(); ++c)
        unit &= col[c] == (dim_t)c;
    return unit;
}

// Counts elements, not bytes, and leaves out the column offset, which the caller adds.
inline dim_t bias_off(const matrix_epilogue_t &ep, dim_t b, dim_t r) {
    return ep.bias_v.base + ep.bias_v.batch[b] + ep.bias_v.row[r];
}

// True when the n column offsets are consecutive.
bool unit_cols(const dim_t *col, dim_t n) {
    // Compared with col[0], so a tile inside a row qualifies: offsets 32, 33, 34 pass, while a
    // broadcast 0, 0, 0 fails.
    bool unit = true;
    for (dim_t j = 0; j < n; ++j)
        unit &= col[j] == col[0] + j;
    return unit;
}

// acc[0] belongs to column j0 of row r. The scalar paths compute (acc + bias) * scale, then
// post-ops, then the zero point, and then store; changing that order changes the results.
template <typename acc_t>
void finish_row_impl(const matrix_epilogue_t &ep, dim_t b, dim_t r,
        dim_t j0, const acc_t *acc, dim_t N) {
    const dim_t drow = ep.dst_v.base + ep.dst_v.batch[b] + ep.dst_v.row[r];
    const dim_t *dcol = ep.dst_v.col.data() + j0;
    const dim_t brow = ep.bias ? bias_off(ep, b, r) : 0;
    const dim_t *bcol = ep.bias_v.col.data() + j0;
    // Per-column scales are shifted to j0 so that they are indexed like acc; a common scale stays
    // at element 0, and null means no scaling.
    const float *sc = ep.scales && ep.per_col_scale ? ep.scales + j0 : ep.scales;
    const bool pc = ep.per_col_scale;
    // The vector path needs at least 16 adjacent columns in both destination and bias. The scan
    // after unit_col admits a tile whose own columns are adjacent although those of the whole view
    // are not; a bias broadcast over the columns fails it and takes a scalar loop.
    if (!ep.has_post_ops() && N >= 16 && cvt512::usable()
            && (ep.dst_v.unit_col || unit_cols(dcol, N))
            && (!ep.bias || ep.bias_v.unit_col || unit_cols(bcol, N))) {
        row_finish_t f;
        if (ep.bias)
            f.bias = static_cast<const char *>(ep.bias)
                    + (brow + bcol[0]) * (dim_t)dt_size(ep.bias_dt);
        f.bias_dt = ep.bias_dt;
        f.scales = sc;
        f.per_col = pc;
        f.has_zp = ep.dst_zp != 0;
        f.zp = (float)ep.dst_zp;
        // Offsets are in elements, so they are multiplied by the type size before being added to a
        // char pointer.
        f.dst = static_cast<char *>(ep.dst)
                + (drow + dcol[0]) * (dim_t)dt_size(ep.dst_dt);
        f.dst_dt = ep.dst_dt;
        finish_row_avx512(f, acc, N);
        return;
    }
    // With an f32 destination, no post-ops and no zero point, the value can be stored directly
    // without a type conversion.
    if (!ep.has_post_ops() && ep.dst_dt == vyxl_f32 && ep.dst_zp == 0) {
        float *d = static_cast<float *>(ep.dst);
        if (ep.bias && ep.bias_dt == vyxl_f32) {
            const float *bs = static_cast<const float *>(ep.bias) + brow;
            for (dim_t j = 0; j < N; ++j) {
                float v = (float)acc[j] + bs[bcol[j]];
                if (sc) v = v * sc[pc ? j : 0];
                d[drow + dcol[j]] = v;
            }
            return;
        }
        for (dim_t j = 0; j < N; ++j) {
            float v = (float)acc[j];
            if (ep.bias) v = v + load_as_f32(ep.bias_dt, ep.bias, brow + bcol[j]);
            if (sc) v = v * sc[pc ? j : 0];
            d[drow + dcol[j]] = v;
        }
        return;
    }
    // A sum_dt of 0 means the old destination value is not read; otherwise it is read as type
    // sum_dt, which is passed separately from dst_dt.
    const int sum_dt = ep.has_sum() ? ep.po->sum_dt() : 0;
    const float zp = (float)ep.dst_zp;
    dim_t pos[3] = {0, 0, 0};
    // jpos points at the column coordinate, the only one that changes along the row: pos is (b, r,
    // column) for three dimensions and (r, column) otherwise.
    dim_t *jpos = ep.dst_ndims == 3 ? &pos[2] : &pos[1];
    if (ep.dst_ndims == 3) {
        pos[0] = b;
        pos[1] = r;
    } else {
        pos[0] = r;
    }
    for (dim_t j = 0; j < N; ++j) {
        const dim_t off = drow + dcol[j];
        float v = (float)acc[j];
        if (ep.bias) v = v + load_as_f32(ep.bias_dt, ep.bias, brow + bcol[j]);
        if (sc) v = v * sc[pc ? j : 0];
        if (ep.has_post_ops()) {
            // The old value has to be loaded before the store below overwrites the same element.
            const float old = sum_dt ? load_as_f32(sum_dt, ep.dst, off) : 0.f;
            *jpos = j0 + j;
            v = ep.po->apply(v, old, pos);
        }
        // The zero point comes after the post-ops, so they work on values without the shift.
        if (ep.dst_zp != 0) v = v + zp;
        store_from_f32(ep.dst_dt, ep.dst, off, v);
    }
}

} // namespace

// md needs at least two dimensions. When range is given it can only enlarge a dimension, and the
// added positions get offset 0 in a plain layout, so a size-1 dimension repeats its single
// element.
mat_view_t mat_view_matmul(const md_t &md, const dim_t *range) {
    mat_view_t v;
    const int nd = md.ndims;
    v.base = md_base(md);
    auto rng = [&](int d) {
        return range ? std::max(range[d], md.dims[d]) : md.dims[d];
    };
    if (nd == 3) v.batch = dim_offsets(md, 0, rng(0));
    v.row = dim_offsets(md, nd - 2, rng(nd - 2));
    v.col = dim_offsets(md, nd - 1, rng(nd - 1));
    v.unit_col = is_unit(v.col);
    return v;
}

// Dimension 0 gives the rows and all the others are flattened into columns, the last one running
// fastest. For a plain 2 x 3 x 4 tensor with strides 12, 4, 1, column 5 is index (1, 1) at offset
// 4 + 1 = 5.
mat_view_t mat_view_flat(const md_t &md) {
    mat_view_t v;
    const int nd = md.ndims;
    v.base = md_base(md);
    v.row = dim_offsets(md, 0, md.dims[0]);
    dim_t cols = 1;
    for (int d = 1; d < nd; ++d)
        cols *= md.dims[d];
    v.col.assign((size_t)std::max<dim_t>(1, cols), 0);
    std::vector<std::vector<dim_t>> t(nd);
    for (int d = 1; d < nd; ++d)
        t[d] = dim_offsets(md, d, md.dims[d]);
    dim_t idx[VYXL_MAX_NDIMS] = {0};
    for (dim_t c = 0; c < cols; ++c) {
        dim_t o = 0;
        for (int d = 1; d < nd; ++d)
            o += t[d][idx[d]];
        v.col[(size_t)c] = o;
        // Advance the index like an odometer: with trailing sizes 3 and 4, (0, 3) wraps its last
        // digit and carries to (1, 0).
        for (int d = nd - 1; d >= 1; --d) {
            if (++idx[d] < md.dims[d]) break;
            idx[d] = 0;
        }
    }
    v.unit_col = is_unit(v.col);
    return v;
}

// Every row has offset 0, so all rows see the same vector, as a bias shared by the rows does.
mat_view_t mat_view_vector(const md_t &md, dim_t rows) {
    mat_view_t v;
    v.base = md_base(md);
    v.row.assign((size_t)std::max<dim_t>(1, rows), 0);
    v.col = dim_offsets(md, 0, md.dims[0]);
    v.unit_col = is_unit(v.col);
    return v;
}

// trans and ld are meaningful only when the result is true. For 3 x 5, strides 8 and 1 give trans
// = false, ld = 8; strides 1 and 4 give trans = true, ld = 4. Strides too small to keep rows or
// columns apart are refused.
bool plain_gemm_operand(const md_t &md, int row_dim, int col_dim,
        dim_t rows, dim_t cols, bool &trans, dim_t &ld) {
    if (!md_is_plain(md)) return false;
    const dim_t sr = md.blocking.strides[row_dim];
    const dim_t sc = md.blocking.strides[col_dim];
    const dim_t limit = INT32_MAX;
    if ((sc == 1 || cols == 1) && (rows == 1 || sr >= cols)) {
        trans = false;
        // A single row never steps by its stride, which may be smaller than cols, so ld is set to
        // a value that is large enough.
        ld = rows == 1 ? std::max<dim_t>(cols, 1) : sr;
        return ld <= limit;
    }
    if ((sr == 1 || rows == 1) && (cols == 1 || sc >= rows)) {
        trans = true;
        ld = cols == 1 ? std::max<dim_t>(rows, 1) : sc;
        return ld <= limit;
    }
    return false;
}

namespace {

// The GEMM's own threading shares its packed panels between threads and
// wins on products that are large in every dimension; the library's own
// kernel on any single product (slices packed op(B) once per slice: 20%
// more work on 128 x 4096 x 4096).
bool blas_threads_better(const batched_sgemm_t &g) {
    if (g.B == 1 && sgemm_splits_any_shape()) return true;
    const dim_t big = 256;
    // The product is formed in double so that it cannot overflow an integer. 512 x 512 x 1024 just
    // reaches 2^28, while 300 x 300 x 300 does not.
    return g.M > big && g.N > big && g.K > big
            && (double)g.M * (double)g.N * (double)g.K >= (double)(1 << 28);
}

// Threads for the tiles: about 2 MFLOP each at least.
int tile_threads(const batched_sgemm_t &g) {
    // K = 0 counts as 1. One 128 x 128 x 128 product is 2^22 operations, hence two threads at
    // most.
    const double flops = 2.0 * (double)g.B * (double)g.M * (double)g.N
            * (double)std::max<dim_t>(1, g.K);
    const double per_thread = (double)(1 << 21);
    return (int)std::max<double>(
            1, std::min<double>(max_threads(), flops / per_thread));
}

// Rows of C are split first (whole rows keep every write contiguous and
// every thread's share of op(B) whole); the columns, in steps of 16, only
// when there are too few rows for the threads.
void tile_grid(dim_t R, dim_t N, int nthr, int &tm, int &tn) {
    // R counts the rows of all batches together. For R = 128, N = 256 and 8 threads, a = 1 allows
    // b = 4 (64 columns each), a = 2 also allows b = 4 and uses all 8, and a = 3 stops the search,
    // so the grid is 2 x 4.
    const dim_t min_rows = 64, min_cols = 64;
    tm = 1;
    tn = 1;
    int best_used = 0;
    for (int a = 1; a <= nthr; ++a) {
        if (a > 1 && R / a < min_rows) break;
        int b = nthr / a;
        while (b > 1 && N / b < min_cols)
            --b;
        // On a tie the larger a wins, which prefers splitting rows.
        if (a * b > best_used || (a * b == best_used && a > tm)) {
            best_used = a * b;
            tm = a;
            tn = b;
        }
    }
}

} // namespace

// With tiles, row_done is called from several threads at once, and one row may arrive in several
// column pieces, so the callback must allow both.
void matrix_sgemm_batched(const batched_sgemm_t &g) {
    const dim_t B = g.B, M = g.M, N = g.N, K = g.K;
    if (B <= 0 || M <= 0 || N <= 0) return;
    // The pieces of C that a GEMM call finishes, relative to its own
    // block at (m0, n0) of batch b, go to row_done row by row.
    auto one = [&](dim_t b, dim_t m0, dim_t m1, dim_t n0, dim_t n1) {
        // In a transposed operand row m0 of op(A) is a column of the stored matrix, so the step is
        // m0 elements instead of m0 * lda; op(B) mirrors this for n0.
        const float *a = g.a(b) + (g.trans_a ? m0 : m0 * g.lda);
        const float *w = g.w(b) + (g.trans_b ? n0 * g.ldb : n0);
        float *c = g.c(b) + m0 * g.ldc + n0;
        if (!g.row_done) {
            sgemm(g.trans_a, g.trans_b, m1 - m0, n1 - n0, K, 1.f, a, g.lda,
                    w, g.ldb, 0.f, c, g.ldc);
            return;
        }
        sgemm(g.trans_a, g.trans_b, m1 - m0, n1 - n0, K, 1.f, a, g.lda, w,
                g.ldb, 0.f, c, g.ldc,
                [&](int64_t i0, int64_t i1, int64_t j0, int64_t j1) {
                    for (int64_t i = i0; i < i1; ++i)
                        g.row_done(b, m0 + i, n0 + j0, n0 + j1);
                });
    };
    const int nthr = tile_threads(g);
    if (nthr == 1 || blas_threads_better(g)) {
        for (dim_t b = 0; b < B; ++b)
            one(b, 0, M, 0, N);
        return;
    }
    int tm, tn;
    tile_grid(B * M, N, nthr, tm, tn);
    // Splitting whole blocks of 16 keeps tile borders on multiples of 16. N = 100 gives 7 blocks,
    // the last clipped to columns 96 to 99.
    const dim_t col_blocks = (N + 15) / 16;
    const int ntiles = tm * tn;
    parallel(ntiles, [&](int ithr, int nt) {
        // Stepping by nt covers every tile even when fewer threads run than there are tiles.
        for (int t = ithr; t < ntiles; t += nt) {
            int64_t r0, r1, c0, c1;
            balance211(B * M, tm, t / tn, r0, r1);
            balance211(col_blocks, tn, t % tn, c0, c1);
            const dim_t n0 = c0 * 16, n1 = std::min<dim_t>(N, c1 * 16);
            if (n0 >= n1) continue;
            // A tile's row range may cross batches, but one() handles a single batch, so it is cut
            // at multiples of M. With M = 100, rows 150 to 249 become rows 50 to 99 of batch 1 and
            // 0 to 49 of batch 2.
            for (dim_t r = r0; r < r1;) {
                const dim_t b = r / M, m0 = r % M;
                const dim_t m1 = std::min<dim_t>(M, m0 + (r1 - r));
                one(b, m0, m1, n0, n1);
                r += m1 - m0;
            }
        }
    });
}

status_t matrix_check_oscales(
        const scales_t &os, int col_mask, dim_t n_cols) {
    if (os.is_default()) return vyxl_success;
    if (os.mask != 0 && os.mask != col_mask) return vyxl_unimplemented;
    // Runtime values are not known yet; matrix_quant_resolve checks their count at execution.
    if (os.runtime) return vyxl_success;
    const dim_t n = (dim_t)os.values.size();
    // A single value passes with either mask; several need a nonzero mask and one value per
    // column, unless the column count is itself known only at run time.
    if (n != 1 && (os.mask == 0 || (!is_runtime(n_cols) && n != n_cols)))
        return vyxl_unimplemented;
    return vyxl_success;
}

status_t matrix_check_zero_points(const attr_t &attr) {
    for (const auto &z : attr.zero_points)
        if (!z.second.is_default() && !z.second.runtime
                && z.second.values.size() != 1)
            return vyxl_unimplemented;
    return vyxl_success;
}

status_t matrix_quant_resolve(matrix_quant_t &q, const attr_t &attr,
        const exec_ctx_t &ctx, dim_t n_cols) {
    // Start from defaults so that nothing from an earlier use of q remains. An error return can
    // leave q partly filled.
    q = matrix_quant_t();
    VYXL_CHECK(exec_output_scales(attr, ctx, q.scales));
    const dim_t n = (dim_t)q.scales.size();
    if (n > 1 && (attr.output_scales.mask == 0 || n != n_cols))
        return vyxl_invalid_arguments;
    auto zp = [&](int arg, int32_t &out) -> status_t {
        std::vector<int32_t> v;
        VYXL_CHECK(exec_zero_points(attr, ctx, arg, v));
        if (v.size() > 1) return vyxl_invalid_arguments;
        // An empty list leaves the default zero point in place.
        if (!v.empty()) out = v[0];
        return vyxl_success;
    };
    VYXL_CHECK(zp(VYXL_ARG_SRC, q.src_zp));
    VYXL_CHECK(zp(VYXL_ARG_WEIGHTS, q.wei_zp));
    VYXL_CHECK(zp(VYXL_ARG_DST, q.dst_zp));
    return vyxl_success;
}

void matrix_finish_row(const matrix_epilogue_t &ep, dim_t b, dim_t r,
        const float *acc, dim_t N) {
    finish_row_impl(ep, b, r, 0, acc, N);
}

// The scalar paths convert each int32 to float, so magnitudes above 2^24 may round: 16777217
// becomes 16777216.
void matrix_finish_row(const matrix_epilogue_t &ep, dim_t b, dim_t r,
        const int32_t *acc, dim_t N) {
    finish_row_impl(ep, b, r, 0, acc, N);
}

// acc and n describe only the piece starting at column j0, while per-column scales and post-op
// positions still follow the full row.
void matrix_finish_row(const matrix_epilogue_t &ep, dim_t b, dim_t r,
        dim_t j0, const float *acc, dim_t n) {
    finish_row_impl(ep, b, r, j0, acc, n);
}

void matrix_finish_row(const matrix_epilogue_t &ep, dim_t b, dim_t r,
        dim_t j0, const int32_t *acc, dim_t n) {
    finish_row_impl(ep, b, r, j0, acc, n);
}

void matrix_gather_f32(const mat_view_t &v, int dt, const void *data,
        dim_t b, dim_t r, dim_t cols, float *out) {
    const dim_t *col = v.col.data();
    const dim_t ro = v.base + v.batch[b] + v.row[r];
    if (dt != vyxl_f32) {
        for (dim_t c = 0; c < cols; ++c)
            out[c] = load_as_f32(dt, data, ro + col[c]);
        return;
    }
    const float *s = static_cast<const float *>(data) + ro;
    bool unit = true;
    // The scan is skipped when the whole view is already known to be adjacent; otherwise only the
    // first cols offsets matter. They must start at 0 because the copy starts at s.
    for (dim_t c = 0; c < cols && unit && !v.unit_col; ++c)
        unit = col[c] == c;
    if (unit) {
        if (cols > 0) std::memcpy(out, s, sizeof(float) * cols);
        return;
    }
    for (dim_t c = 0; c < cols; ++c)
        out[c] = s[col[c]];
}

// The 16-bit patterns are copied unchanged, so data must hold 16-bit elements.
void matrix_gather_bf16(const mat_view_t &v, const void *data, dim_t b,
        dim_t r, dim_t cols, uint16_t *out) {
    const uint16_t *s = static_cast<const uint16_t *>(data) + v.base
            + v.batch[b] + v.row[r];
    const dim_t *col = v.col.data();
    for (dim_t c = 0; c < cols; ++c)
        out[c] = s[col[c]];
}

// Bytes are copied without regard to sign: an s8 value of -1 arrives as 255, and the caller has to
// keep track of the signedness.
void matrix_gather_i8(const mat_view_t &v, const void *data, dim_t b,
        dim_t r, dim_t cols, uint8_t *out) {
    const uint8_t *s = static_cast<const uint8_t *>(data) + v.base
            + v.batch[b] + v.row[r];
    const dim_t *col = v.col.data();
    for (dim_t c = 0; c < cols; ++c)
        out[c] = s[col[c]];
}

} // namespace lib
} // namespace vyxl
