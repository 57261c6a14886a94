// Inner-product loops on the shared GEMM kernels.
#include "cpu/ip/ip_kernels.hpp"

#include <algorithm>
#include <functional>
#include <new>

#include "common/parallel.hpp"
#include "cpu/kernels/gemm.hpp"
#include "cpu/kernels/gemm_lowp.hpp"

namespace vyxl {
namespace lib {

namespace {

// Rows of a flat view placed at a constant stride of at least `cols`.
bool linear_rows(const mat_view_t &v, dim_t rows, dim_t cols, dim_t &ld) {
    if (rows <= 1) {
        ld = std::max<dim_t>(1, cols);
        return true;
    }
    ld = v.row[1];
    if (ld < cols || ld > INT32_MAX) return false;
    for (dim_t r = 2; r < rows; ++r)
        if (v.row[r] != r * ld) return false;
    return true;
}

// A matrix operand: in place (ptr, ld, trans) or a plain copy in buf.
struct operand_t {
    const void *ptr = nullptr;
    dim_t ld = 0;
    bool trans = false;
};

template <typename T>
const T *elem_ptr(const void *base, dim_t off) {
    return static_cast<const T *>(base) + off;
}

// Consecutive 64-byte-aligned pieces of the scratchpad; over a null base
// only their bytes are counted.
class carve_t {
public:
    explicit carve_t(void *base) : base_(static_cast<char *>(base)) {}
    template <typename T> T *take(dim_t n) {
        T *p = base_ ? reinterpret_cast<T *>(base_ + used_) : nullptr;
        used_ += ((size_t)n * sizeof(T) + 63) / 64 * 64;
        return p;
    }
    size_t used() const { return used_; }

private:
    char *base_;
    size_t used_ = 0;
};

// Brain-float rows of unit column stride convert as contiguous runs.
void gather_f32(const mat_view_t &v, int dt, const void *data, dim_t rows,
        dim_t cols, float *out) {
    const bool bf16_runs = dt == vyxl_bf16 && v.unit_col;
    parallel_for(rows, [&](int64_t r) {
        if (bf16_runs)
            bf16_to_f32(static_cast<const uint16_t *>(data) + v.base
                            + v.batch[0] + v.row[r],
                    cols, out + r * cols);
        else
            matrix_gather_f32(v, dt, data, 0, r, cols, out + r * cols);
    }, 4);
}

// A plain rows x cols copy of the raw elements of a view.
template <typename T, typename gather_t>
void gather_raw(const mat_view_t &v, const void *data, dim_t rows,
        dim_t cols, T *out, gather_t gather) {
    parallel_for(rows, [&](int64_t r) {
        gather(v, data, 0, r, cols, out + r * cols);
    }, 4);
}

// Whether the MB x OC destination (or its gradient) is read in place.
bool dst_in_place(const ip_problem_t &p, bool &trans, dim_t &ld) {
    return p.dst_md.data_type == vyxl_f32
            && plain_gemm_operand(p.dst_md, 0, 1, p.MB, p.OC, trans, ld);
}

// The destination (or its gradient) as a GEMM input: in place, or copied
// into a piece of cv.
operand_t dst_operand(const ip_problem_t &p, carve_t &cv) {
    operand_t o;
    if (dst_in_place(p, o.trans, o.ld)) {
        o.ptr = elem_ptr<float>(p.dst, mat_view_matmul(p.dst_md).base);
        return o;
    }
    float *buf = cv.take<float>(p.MB * p.OC);
    if (buf)
        gather_f32(mat_view_matmul(p.dst_md), p.dst_md.data_type, p.dst,
                p.MB, p.OC, buf);
    o.ptr = buf;
    o.ld = std::max<dim_t>(1, p.OC);
    return o;
}

// Whether the forward result is written into the destination in place.
bool fwd_result_in_place(const ip_problem_t &p, bool sum_post_op, dim_t &ldc) {
    bool tc = false;
    return p.dst_md.data_type == vyxl_f32 && !sum_post_op
            && plain_gemm_operand(p.dst_md, 0, 1, p.MB, p.OC, tc, ldc) && !tc;
}

// Brain-float operands go to the brain-float GEMM as they are.
bool fwd_bf16_native(const ip_problem_t &p) {
    return p.data_md.data_type == vyxl_bf16 && gemm_bf16_native();
}

bool fwd_direct(const ip_problem_t &p) {
    return (p.data_md.data_type != vyxl_bf16 || fwd_bf16_native(p))
            && ip_data_wei_direct(p.data_md, p.wei_md);
}

bool bwd_direct(const ip_problem_t &p) {
    return p.data_md.data_type == vyxl_f32 && p.wei_md.data_type == vyxl_f32
            && ip_data_wei_direct(p.data_md, p.wei_md);
}

// Writes a plain rows x cols f32 result into a tensor through its view.
void scatter(const mat_view_t &v, int dt, void *data, dim_t rows, dim_t cols,
        const float *src) {
    parallel_for(rows, [&](int64_t r) {
        const dim_t ro = v.base + v.row[r];
        for (dim_t c = 0; c < cols; ++c)
            store_from_f32(dt, data, ro + v.col[c], src[r * cols + c]);
    }, 4);
}

// C = op(A) op(B) for one product, on the tiled GEMM; row_done as there.
void gemm_tiled(bool ta, bool tb, dim_t M, dim_t N, dim_t K, const float *A,
        dim_t lda, const float *B, dim_t ldb, float *C, dim_t ldc,
        std::function<void(dim_t, dim_t, dim_t, dim_t)> row_done = nullptr) {
    batched_sgemm_t g;
    g.trans_a = ta;
    g.trans_b = tb;
    g.M = M;
    g.N = N;
    g.K = K;
    g.lda = lda;
    g.ldb = ldb;
    g.ldc = ldc;
    g.a = [A](dim_t) { return A; };
    g.w = [B](dim_t) { return B; };
    g.c = [C](dim_t) { return C; };
    g.row_done = std::move(row_done);
    matrix_sgemm_batched(g);
}

} // namespace

// Decided from the strides alone, without tables as long as the tensors:
// the descriptor of a problem too large to run must still be cheap to
// make. The flattened columns of a plain layout are the sums of
// index x stride over dims 1..; they are the same for both operands and
// fill [0, K) exactly when both share those strides and the strides,
// sorted, are dense (1, then each the product of the extents below it).
bool ip_data_wei_direct(const md_t &data_md, const md_t &wei_md) {
    const int nd = data_md.ndims;
    if (!md_is_plain(data_md) || !md_is_plain(wei_md) || wei_md.ndims != nd)
        return false;
    std::vector<int> cols;
    bool empty = false;
    for (int d = 1; d < nd; ++d) {
        if (data_md.dims[d] != wei_md.dims[d]) return false;
        empty = empty || data_md.dims[d] == 0;
        if (data_md.dims[d] > 1) cols.push_back(d);
    }
    // No column at all: both read the one column offset 0.
    if (empty) cols.clear();
    for (int d : cols)
        if (data_md.blocking.strides[d] != wei_md.blocking.strides[d])
            return false;
    const dim_t *st = data_md.blocking.strides;
    std::sort(cols.begin(), cols.end(),
            [&](int a, int b) { return st[a] < st[b]; });
    dim_t K = 1;
    for (int d : cols) {
        if (st[d] != K) return false;
        K *= data_md.dims[d];
    }
    auto rows_linear = [&](const md_t &md) {
        const dim_t ld = md.blocking.strides[0];
        return md.dims[0] <= 1 || (ld >= K && ld <= INT32_MAX);
    };
    return rows_linear(data_md) && rows_linear(wei_md);
}

size_t ip_scratchpad_size(const ip_problem_t &p, int prop, bool sum_post_op) {
    carve_t cv(nullptr);
    const dim_t MB = p.MB, OC = p.OC, K = p.K;
    bool trans = false;
    dim_t ld = 0;
    if (prop == vyxl_backward_data || prop == vyxl_backward_weights) {
        if (!dst_in_place(p, trans, ld)) cv.take<float>(MB * OC);
        if (!bwd_direct(p)) {
            cv.take<float>(prop == vyxl_backward_data ? OC * K : MB * K);
            cv.take<float>(prop == vyxl_backward_data ? MB * K : OC * K);
        }
        return cv.used();
    }
    // The low-precision GEMMs hand over their results tile by tile.
    const bool int8 = is_int8(p.data_md.data_type);
    const bool bf16 = fwd_bf16_native(p);
    if (!fwd_direct(p)) {
        if (int8) {
            cv.take<uint8_t>(MB * K);
            cv.take<uint8_t>(OC * K);
        } else if (bf16) {
            cv.take<uint16_t>(MB * K);
            cv.take<uint16_t>(OC * K);
        } else {
            cv.take<float>(MB * K);
            cv.take<float>(OC * K);
        }
    }
    if (!int8 && !bf16 && !fwd_result_in_place(p, sum_post_op, ld))
        cv.take<float>(MB * OC);
    return cv.used();
}

void ip_fwd(const ip_problem_t &p) {
    const dim_t MB = p.MB, OC = p.OC, K = p.K;
    if (MB == 0 || OC == 0) return;
    const matrix_epilogue_t &ep = p.ep;
    const int sdt = p.data_md.data_type;
    const mat_view_t sv = mat_view_flat(p.data_md), wv = mat_view_flat(p.wei_md);
    const bool direct = fwd_direct(p);
    carve_t cv(p.scratch);
    dim_t lda = std::max<dim_t>(1, K), ldw = lda;
    if (direct) {
        linear_rows(sv, MB, K, lda);
        linear_rows(wv, OC, K, ldw);
    }
    // The low-precision GEMMs finish each result tile as they compute it.
    auto finish_tile = [&](int64_t i0, int64_t j0, int64_t mb, int64_t nb,
                               const auto *acc, int64_t ldacc) {
        for (int64_t i = 0; i < mb; ++i)
            matrix_finish_row(ep, 0, i0 + i, j0, acc + i * ldacc, nb);
    };
    if (is_int8(sdt)) {
        const void *A, *W;
        if (direct) {
            A = elem_ptr<uint8_t>(p.data, sv.base);
            W = elem_ptr<uint8_t>(p.wei, wv.base);
        } else {
            uint8_t *abuf = cv.take<uint8_t>(MB * K);
            uint8_t *wbuf = cv.take<uint8_t>(OC * K);
            gather_raw(sv, p.data, MB, K, abuf, matrix_gather_i8);
            gather_raw(wv, p.wei, OC, K, wbuf, matrix_gather_i8);
            A = abuf;
            W = wbuf;
        }
        if (!gemm_s8x8s32_tiles(sdt == vyxl_s8, false, true, MB, OC, K, A,
                    lda, 0, static_cast<const int8_t *>(W), ldw, 0,
                    finish_tile))
            throw std::bad_alloc();
        return;
    }
    if (fwd_bf16_native(p)) {
        const uint16_t *A, *W;
        if (direct) {
            A = elem_ptr<uint16_t>(p.data, sv.base);
            W = elem_ptr<uint16_t>(p.wei, wv.base);
        } else {
            uint16_t *abuf = cv.take<uint16_t>(MB * K);
            uint16_t *wbuf = cv.take<uint16_t>(OC * K);
            gather_raw(sv, p.data, MB, K, abuf, matrix_gather_bf16);
            gather_raw(wv, p.wei, OC, K, wbuf, matrix_gather_bf16);
            A = abuf;
            W = wbuf;
        }
        if (!gemm_bf16bf16f32_tiles(false, true, MB, OC, K, A, lda, W, ldw,
                    finish_tile))
            throw std::bad_alloc();
        return;
    }
    const float *A, *W;
    if (direct) {
        A = elem_ptr<float>(p.data, sv.base);
        W = elem_ptr<float>(p.wei, wv.base);
    } else {
        float *abuf = cv.take<float>(MB * K);
        float *wbuf = cv.take<float>(OC * K);
        gather_f32(sv, sdt, p.data, MB, K, abuf);
        gather_f32(wv, p.wei_md.data_type, p.wei, OC, K, wbuf);
        A = abuf;
        W = wbuf;
    }
    dim_t ldc = 0;
    const bool c_direct = fwd_result_in_place(p, ep.has_sum(), ldc);
    float *C;
    if (c_direct) {
        C = static_cast<float *>(p.dst) + ep.dst_v.base;
    } else {
        C = cv.take<float>(MB * OC);
        ldc = OC;
    }
    std::function<void(dim_t, dim_t, dim_t, dim_t)> finish_row;
    if (!c_direct || !ep.trivial())
        finish_row = [&](dim_t, dim_t r, dim_t n0, dim_t n1) {
            matrix_finish_row(ep, 0, r, n0, C + r * ldc + n0, n1 - n0);
        };
    gemm_tiled(false, true, MB, OC, K, A, lda, W, ldw, C, ldc, finish_row);
}

void ip_bwd_d(const ip_problem_t &p) {
    const dim_t MB = p.MB, OC = p.OC, K = p.K;
    if (MB == 0 || K == 0) return;
    const mat_view_t sv = mat_view_flat(p.data_md), wv = mat_view_flat(p.wei_md);
    const bool direct = bwd_direct(p);
    carve_t cv(p.scratch);
    const operand_t D = dst_operand(p, cv);
    const float *W;
    dim_t ldw = std::max<dim_t>(1, K), ldc = ldw;
    float *C;
    if (direct) {
        linear_rows(wv, OC, K, ldw);
        linear_rows(sv, MB, K, ldc);
        W = elem_ptr<float>(p.wei, wv.base);
        C = static_cast<float *>(p.data) + sv.base;
    } else {
        float *wbuf = cv.take<float>(OC * K);
        gather_f32(wv, p.wei_md.data_type, p.wei, OC, K, wbuf);
        W = wbuf;
        C = cv.take<float>(MB * K);
    }
    gemm_tiled(D.trans, false, MB, K, OC, static_cast<const float *>(D.ptr),
            D.ld, W, ldw, C, ldc);
    if (!direct) scatter(sv, p.data_md.data_type, p.data, MB, K, C);
}

void ip_bwd_w(const ip_problem_t &p) {
    const dim_t MB = p.MB, OC = p.OC, K = p.K;
    if (OC == 0) return;
    const mat_view_t sv = mat_view_flat(p.data_md), wv = mat_view_flat(p.wei_md);
    const bool direct = bwd_direct(p);
    carve_t cv(p.scratch);
    const operand_t D = dst_operand(p, cv);
    const float *dd = static_cast<const float *>(D.ptr);
    if (K > 0) {
        const float *S;
        dim_t lds = std::max<dim_t>(1, K), ldc = lds;
        float *C;
        if (direct) {
            linear_rows(sv, MB, K, lds);
            linear_rows(wv, OC, K, ldc);
            S = elem_ptr<float>(p.data, sv.base);
            C = static_cast<float *>(p.wei) + wv.base;
        } else {
            float *sbuf = cv.take<float>(MB * K);
            gather_f32(sv, p.data_md.data_type, p.data, MB, K, sbuf);
            S = sbuf;
            C = cv.take<float>(OC * K);
        }
        gemm_tiled(!D.trans, false, OC, K, MB, dd, D.ld, S, lds, C, ldc);
        if (!direct) scatter(wv, p.wei_md.data_type, p.wei, OC, K, C);
    }
    if (p.bias == nullptr || md_is_zero(p.bias_md)) return;
    const mat_view_t bv = mat_view_vector(p.bias_md, 1);
    const int bdt = p.bias_md.data_type;
    if (D.trans) {
        parallel_for(OC, [&](int64_t o) {
            float s = 0.f;
            for (dim_t r = 0; r < MB; ++r)
                s += dd[o * D.ld + r];
            store_from_f32(bdt, p.bias, bv.base + bv.col[o], s);
        }, 64);
        return;
    }
    // Column sums row after row over each thread's columns: the same
    // order of additions as one column at a time, with contiguous reads.
    parallel_range(OC, [&](int64_t o0, int64_t o1) {
        std::vector<float> s((size_t)(o1 - o0), 0.f);
        for (dim_t r = 0; r < MB; ++r) {
            const float *row = dd + r * D.ld + o0;
            for (int64_t j = 0; j < o1 - o0; ++j)
                s[(size_t)j] += row[j];
        }
        for (int64_t o = o0; o < o1; ++o)
            store_from_f32(bdt, p.bias, bv.base + bv.col[o],
                    s[(size_t)(o - o0)]);
    }, 64);
}

} // namespace lib
} // namespace vyxl
