// Matmul loops. f32 operands that the GEMM reads in place go to the
// batched tiled GEMM; with copies, and for the brain-float and 8-bit
// GEMMs (which finish each result tile as they compute it), batches run
// one after another with the GEMM using every thread, or, when they are
// many or small, side by side with one single-threaded GEMM each.
#include "cpu/matmul/matmul_kernels.hpp"

#include <algorithm>
#include <new>
#include <cstdlib>

#include "common/parallel.hpp"
#include "cpu/kernels/gemm.hpp"
#include "cpu/kernels/gemm_lowp.hpp"

namespace vyxl {
namespace lib {

namespace {

bool batches_in_parallel(const matmul_problem_t &p) {
    const double work = (double)p.M * (double)p.N * (double)p.K;
    return p.B > 1 && (p.B >= max_threads() || work <= (double)(1 << 21));
}

template <typename F>
void for_rows(dim_t M, bool inner_parallel, F f) {
    if (inner_parallel)
        parallel_for(M, f, 4);
    else
        for (dim_t m = 0; m < M; ++m)
            f(m);
}

template <typename F>
void for_batches(const matmul_problem_t &p, F one_batch) {
    if (batches_in_parallel(p)) {
        parallel_for(p.B, [&](int64_t b) { one_batch(b, false); });
    } else {
        for (dim_t b = 0; b < p.B; ++b)
            one_batch(b, true);
    }
}

// One GEMM operand of batch b: in place when its layout allows, else a
// plain row-major copy in buf.
struct f32_operand_t {
    const float *ptr;
    bool trans;
    dim_t ld;
};

f32_operand_t f32_operand(const md_t &md, const mat_view_t &v,
        const void *data, dim_t b, dim_t rows, dim_t cols, bool par,
        std::vector<float> &buf) {
    const int nd = md.ndims;
    f32_operand_t o;
    if (plain_gemm_operand(md, nd - 2, nd - 1, rows, cols, o.trans, o.ld)) {
        o.ptr = static_cast<const float *>(data) + v.base + v.batch[b];
        return o;
    }
    buf.resize((size_t)(rows * cols));
    float *out = buf.data();
    for_rows(rows, par, [&](dim_t r) {
        matrix_gather_f32(v, md.data_type, data, b, r, cols, out + r * cols);
    });
    o.ptr = out;
    o.trans = false;
    o.ld = std::max<dim_t>(1, cols);
    return o;
}

// An operand of the brain-float or 8-bit GEMM, in place or as a plain copy
// of its raw elements.
template <typename T>
struct raw_operand_t {
    const T *ptr;
    bool trans;
    dim_t ld;
};

template <typename T, typename gather_t>
raw_operand_t<T> raw_operand(const md_t &md, const mat_view_t &v,
        const void *data, dim_t b, dim_t rows, dim_t cols, bool par,
        std::vector<T> &buf, gather_t gather) {
    const int nd = md.ndims;
    raw_operand_t<T> o;
    if (plain_gemm_operand(md, nd - 2, nd - 1, rows, cols, o.trans, o.ld)) {
        o.ptr = static_cast<const T *>(data) + v.base + v.batch[b];
        return o;
    }
    buf.resize((size_t)(rows * cols));
    T *out = buf.data();
    for_rows(rows, par, [&](dim_t r) {
        gather(v, data, b, r, cols, out + r * cols);
    });
    o.ptr = out;
    o.trans = false;
    o.ld = std::max<dim_t>(1, cols);
    return o;
}

// Runs the epilogue over the rows of one result tile of batch b.
template <typename acc_t>
gemm_tile_f<acc_t> finish_tiles(const matrix_epilogue_t &ep, dim_t b) {
    return [&ep, b](int64_t i0, int64_t j0, int64_t mb, int64_t nb,
                   const acc_t *acc, int64_t ldacc) {
        for (int64_t i = 0; i < mb; ++i)
            matrix_finish_row(ep, b, i0 + i, j0, acc + i * ldacc, nb);
    };
}

// The packing of the integer GEMM holds |x - zero point| <= 255.
bool int8_zero_points_fit(const matmul_problem_t &p) {
    const int32_t a = p.q.src_zp, b = p.q.wei_zp;
    const bool a_ok = p.src.data_type == vyxl_u8 ? (a >= 0 && a <= 255)
                                                 : (a >= -128 && a <= 127);
    return a_ok && b >= -128 && b <= 127;
}

// The batches of a brain-float or 8-bit product: the operands of each
// (in place or copied) go to gemm(A, W, b), which finishes the result
// tiles itself; false from it means its buffers could not be allocated.
template <typename T, typename gather_t, typename gemm_t>
void lowp_batches(const matmul_problem_t &p, gather_t gather, gemm_t gemm) {
    if (p.M == 0 || p.N == 0) return;
    for_batches(p, [&](dim_t b, bool par) {
        std::vector<T> abuf, bbuf;
        raw_operand_t<T> A {nullptr, false, 1}, W {nullptr, false, 1};
        if (p.K > 0) {
            A = raw_operand(p.src, p.src_v, p.src_p, b, p.M, p.K, par, abuf,
                    gather);
            W = raw_operand(p.wei, p.wei_v, p.wei_p, b, p.K, p.N, par, bbuf,
                    gather);
        }
        if (!gemm(A, W, b)) throw std::bad_alloc();
    });
}

// Whether the GEMM writes the result straight into the destination (f32,
// row-major, no sum post-op), its rows ldc apart; the epilogue then runs
// on it in place.
bool dst_in_place(const matmul_problem_t &p, dim_t &ldc) {
    const int nd = p.dst.ndims;
    bool tc = false;
    return p.ep.dst_dt == vyxl_f32 && !p.ep.has_sum()
            && plain_gemm_operand(p.dst, nd - 2, nd - 1, p.M, p.N, tc, ldc)
            && !tc;
}

} // namespace

void matmul_gemm_f32(const matmul_problem_t &p) {
    const matrix_epilogue_t &ep = p.ep;
    const dim_t M = p.M, N = p.N, K = p.K;
    if (M == 0 || N == 0) return;
    const int nd = p.dst.ndims;
    dim_t ldc = 0;
    const bool c_direct = dst_in_place(p, ldc);
    batched_sgemm_t g;
    if (c_direct
            && plain_gemm_operand(p.src, nd - 2, nd - 1, M, K, g.trans_a, g.lda)
            && plain_gemm_operand(
                    p.wei, nd - 2, nd - 1, K, N, g.trans_b, g.ldb)) {
        const float *src = static_cast<const float *>(p.src_p) + p.src_v.base;
        const float *wei = static_cast<const float *>(p.wei_p) + p.wei_v.base;
        float *dst = static_cast<float *>(ep.dst) + ep.dst_v.base;
        g.B = p.B;
        g.M = M;
        g.N = N;
        g.K = K;
        g.ldc = ldc;
        g.a = [&](dim_t b) { return src + p.src_v.batch[b]; };
        g.w = [&](dim_t b) { return wei + p.wei_v.batch[b]; };
        g.c = [&](dim_t b) { return dst + ep.dst_v.batch[b]; };
        if (!ep.trivial())
            g.row_done = [&](dim_t b, dim_t m, dim_t n0, dim_t n1) {
                matrix_finish_row(ep, b, m, n0,
                        dst + ep.dst_v.batch[b] + m * ldc + n0, n1 - n0);
            };
        matrix_sgemm_batched(g);
        return;
    }
    for_batches(p, [&](dim_t b, bool par) {
        std::vector<float> abuf, bbuf, cbuf;
        const f32_operand_t A
                = f32_operand(p.src, p.src_v, p.src_p, b, M, K, par, abuf);
        const f32_operand_t W
                = f32_operand(p.wei, p.wei_v, p.wei_p, b, K, N, par, bbuf);
        float *C;
        dim_t ld = ldc;
        if (c_direct) {
            C = static_cast<float *>(ep.dst) + ep.dst_v.base
                    + ep.dst_v.batch[b];
        } else {
            cbuf.resize((size_t)(M * N));
            C = cbuf.data();
            ld = N;
        }
        sgemm(A.trans, W.trans, M, N, K, 1.f, A.ptr, A.ld, W.ptr, W.ld, 0.f,
                C, ld);
        if (c_direct && ep.trivial()) return;
        for_rows(M, par,
                [&](dim_t m) { matrix_finish_row(ep, b, m, C + m * ld, N); });
    });
}

void matmul_gemm_int8(const matmul_problem_t &p) {
    if (!int8_zero_points_fit(p)) {
        matmul_generic(p);
        return;
    }
    const bool a_signed = p.src.data_type == vyxl_s8;
    lowp_batches<uint8_t>(p, matrix_gather_i8,
            [&](const raw_operand_t<uint8_t> &A, const raw_operand_t<uint8_t> &W,
                    dim_t b) {
                return gemm_s8x8s32_tiles(a_signed, A.trans, W.trans, p.M, p.N,
                        p.K, A.ptr, A.ld, p.q.src_zp, (const int8_t *)W.ptr,
                        W.ld, p.q.wei_zp, finish_tiles<int32_t>(p.ep, b));
            });
}

void matmul_gemm_bf16(const matmul_problem_t &p) {
    const matrix_epilogue_t &ep = p.ep;
    // Without the brain-float instructions the product is sgemm's on f32
    // copies, which writes an f32 destination in place as the f32 matmul
    // does, rather than through tiles of a result of its own.
    dim_t ldc = 0;
    const bool c_direct = !gemm_bf16_native() && dst_in_place(p, ldc);
    lowp_batches<uint16_t>(p, matrix_gather_bf16,
            [&](const raw_operand_t<uint16_t> &A,
                    const raw_operand_t<uint16_t> &W, dim_t b) {
                if (!c_direct)
                    return gemm_bf16bf16f32_tiles(A.trans, W.trans, p.M, p.N,
                            p.K, A.ptr, A.ld, W.ptr, W.ld,
                            finish_tiles<float>(ep, b));
                float *C = static_cast<float *>(ep.dst) + ep.dst_v.base
                        + ep.dst_v.batch[b];
                if (!gemm_bf16bf16f32(A.trans, W.trans, p.M, p.N, p.K, A.ptr,
                            A.ld, W.ptr, W.ld, 0.f, C, ldc))
                    return false;
                if (!ep.trivial())
                    parallel_for(p.M, [&](int64_t m) {
                        matrix_finish_row(ep, b, m, C + m * ldc, p.N);
                    }, 4);
                return true;
            });
}

void matmul_generic(const matmul_problem_t &p) {
    const dim_t M = p.M, N = p.N, K = p.K;
    if (M == 0 || N == 0) return;
    const bool int8 = is_int8(p.src.data_type);
    const int sdt = p.src.data_type, wdt = p.wei.data_type;
    for (dim_t b = 0; b < p.B; ++b) {
        if (int8) {
            std::vector<int32_t> a((size_t)(M * K)), w((size_t)(K * N));
            parallel_for(M, [&](int64_t m) {
                for (dim_t k = 0; k < K; ++k)
                    a[m * K + k] = (int32_t)load_as_f32(
                                           sdt, p.src_p, p.src_v.off(b, m, k))
                            - p.q.src_zp;
            });
            parallel_for(K, [&](int64_t k) {
                for (dim_t n = 0; n < N; ++n)
                    w[k * N + n] = (int32_t)load_as_f32(
                                           wdt, p.wei_p, p.wei_v.off(b, k, n))
                            - p.q.wei_zp;
            });
            parallel(0, [&](int ithr, int nthr) {
                int64_t s, e;
                balance211(M, nthr, ithr, s, e);
                std::vector<int32_t> acc((size_t)N);
                for (int64_t m = s; m < e; ++m) {
                    std::fill(acc.begin(), acc.end(), 0);
                    for (dim_t k = 0; k < K; ++k) {
                        const int32_t av = a[m * K + k];
                        const int32_t *wr = w.data() + k * N;
                        for (dim_t n = 0; n < N; ++n)
                            acc[n] += av * wr[n];
                    }
                    matrix_finish_row(p.ep, b, m, acc.data(), N);
                }
            });
        } else {
            std::vector<float> a((size_t)(M * K)), w((size_t)(K * N));
            parallel_for(M, [&](int64_t m) {
                matrix_gather_f32(p.src_v, sdt, p.src_p, b, m, K, a.data() + m * K);
            });
            parallel_for(K, [&](int64_t k) {
                matrix_gather_f32(p.wei_v, wdt, p.wei_p, b, k, N, w.data() + k * N);
            });
            parallel(0, [&](int ithr, int nthr) {
                int64_t s, e;
                balance211(M, nthr, ithr, s, e);
                std::vector<float> acc((size_t)N);
                for (int64_t m = s; m < e; ++m) {
                    std::fill(acc.begin(), acc.end(), 0.f);
                    for (dim_t k = 0; k < K; ++k) {
                        const float av = a[m * K + k];
                        const float *wr = w.data() + k * N;
                        for (dim_t n = 0; n < N; ++n)
                            acc[n] += av * wr[n];
                    }
                    matrix_finish_row(p.ep, b, m, acc.data(), N);
                }
            });
        }
    }
}

} // namespace lib
} // namespace vyxl
