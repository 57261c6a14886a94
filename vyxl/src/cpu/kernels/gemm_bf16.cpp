// Brain-float GEMM with f32 accumulation on the brain-float dot-product
// instruction (vdpbf16ps), which adds the products of one k pair to each
// f32 lane. What the instruction does, checked on the processor: the
// products are exact; the lane adds the product of the second element of
// the pair, then of the first, rounding each addition to nearest even; and
// it treats subnormal inputs (brain-float operands and the accumulator) as
// zero and flushes subnormal results to zero, whatever MXCSR says. So the
// sums are f32 sums in an order of their own, and only subnormals differ
// from an f32 accumulation: a product or partial sum below 2^-126 is lost
// (an absolute error of at most 2^-126 per k pair), and a subnormal
// operand counts as zero, which can change a result by any amount (2^-130
// times 2^100 is not small). The packing therefore looks for subnormal
// operands, and a product that has one is computed on the f32 path
// (operands converted exactly to f32, then sgemm), as it is below the
// brain-float level.
#include <algorithm>
#include <atomic>
#include <cstring>

#include <immintrin.h>

#include "common/parallel.hpp"
#include "cpu/cpu_isa.hpp"
#include "cpu/kernels/gemm.hpp"
#include "cpu/kernels/gemm_lowp.hpp"
#include "cpu/kernels/gemm_panels.hpp"

namespace vyxl {
namespace lib {

namespace {

using panels::MR;
using panels::NR;

template <int R>
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void ukernel(
        int64_t kc, const void *ap, const void *bp, void *accp, int64_t ldacc,
        bool first) {
    const int32_t *a = static_cast<const int32_t *>(ap);
    const __m512i *b = static_cast<const __m512i *>(bp);
    float *acc = static_cast<float *>(accp);
    __m512 c[R][4];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v)
            c[r][v] = first ? _mm512_setzero_ps()
                            : _mm512_load_ps(acc + r * ldacc + 16 * v);
    for (int64_t q = 0; q < kc; ++q) {
        const __m512bh b0 = (__m512bh)_mm512_load_si512(b);
        const __m512bh b1 = (__m512bh)_mm512_load_si512(b + 1);
        const __m512bh b2 = (__m512bh)_mm512_load_si512(b + 2);
        const __m512bh b3 = (__m512bh)_mm512_load_si512(b + 3);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m512bh av = (__m512bh)_mm512_set1_epi32(a[r]);
            c[r][0] = _mm512_dpbf16_ps(c[r][0], av, b0);
            c[r][1] = _mm512_dpbf16_ps(c[r][1], av, b1);
            c[r][2] = _mm512_dpbf16_ps(c[r][2], av, b2);
            c[r][3] = _mm512_dpbf16_ps(c[r][3], av, b3);
        }
        a += MR;
        b += 4;
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v)
            _mm512_store_ps(acc + r * ldacc + 16 * v, c[r][v]);
}

const panels::ukernels_t ukernels = {{ukernel<1>, ukernel<2>, ukernel<3>,
        ukernel<4>, ukernel<5>, ukernel<6>}};

// True when one of the n brain-floats at p is subnormal (exponent bits
// zero, fraction not).
__attribute__((target("avx512f,avx512bw"))) bool has_subnormal(
        const uint16_t *p, int64_t n) {
    const __m512i expo = _mm512_set1_epi16(0x7f80);
    const __m512i frac = _mm512_set1_epi16(0x007f);
    __mmask32 any = 0;
    for (int64_t i = 0; i < n; i += 32) {
        const __mmask32 m = n - i >= 32 ? ~(__mmask32)0
                                        : (((__mmask32)1 << (n - i)) - 1);
        const __m512i x = _mm512_maskz_loadu_epi16(m, p + i);
        any |= _mm512_testn_epi16_mask(x, expo) & _mm512_test_epi16_mask(x, frac);
    }
    return any != 0;
}

// Packs panel p of op(A) (M x K) as [pair][row][2], zeros past M and K.
void pack_a_panel(const uint16_t *A, int64_t lda, bool trans, int64_t M,
        int64_t K, int64_t kg, int64_t p, uint16_t *out) {
    uint16_t *o = out + p * kg * MR * 2;
    const int64_t rows = std::min<int64_t>(MR, M - p * MR);
    if (rows < MR || K % 2 != 0 || trans)
        std::memset(o, 0, (size_t)(kg * MR * 4));
    if (!trans) {
        for (int64_t r = 0; r < rows; ++r) {
            const uint16_t *row = A + (p * MR + r) * lda;
            int64_t q = 0;
            for (; 2 * q + 2 <= K; ++q)
                std::memcpy(o + (q * MR + r) * 2, row + 2 * q, 4);
            if (2 * q < K) o[(q * MR + r) * 2] = row[2 * q];
        }
        return;
    }
    for (int64_t k = 0; k < K; ++k) {
        const uint16_t *col = A + k * lda + p * MR;
        uint16_t *g = o + (k / 2) * MR * 2 + k % 2;
        for (int64_t r = 0; r < rows; ++r)
            g[r * 2] = col[r];
    }
}

// Packs panel p of op(B) (K x N) as [pair][column][2], zeros past N and K.
__attribute__((target("avx512f,avx512bw"))) void pack_b_panel(
        const uint16_t *B, int64_t ldb, bool trans, int64_t N, int64_t K,
        int64_t kg, int64_t p, uint16_t *out) {
    uint16_t *o = out + p * kg * NR * 2;
    const int64_t j0 = p * NR, cols = std::min<int64_t>(NR, N - j0);
    if (!trans) {
        // Two rows of 32 columns interleaved by 16-bit unpacks; vector
        // 2h + v of a group holds columns 32 h + 16 v .. + 15.
        __mmask32 m[2];
        for (int h = 0; h < 2; ++h) {
            const int64_t c = std::max<int64_t>(0, std::min<int64_t>(32, cols - 32 * h));
            m[h] = c == 32 ? ~(__mmask32)0 : (((__mmask32)1 << c) - 1);
        }
        const __m512i lo = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
        const __m512i hi = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
        for (int64_t q = 0; q < kg; ++q) {
            __m512i *g = (__m512i *)(o + q * NR * 2);
            for (int h = 0; h < 2; ++h) {
                const uint16_t *r0 = B + 2 * q * ldb + j0 + 32 * h;
                const __m512i x0 = _mm512_maskz_loadu_epi16(m[h], r0);
                const __m512i x1 = 2 * q + 1 < K
                        ? _mm512_maskz_loadu_epi16(m[h], r0 + ldb)
                        : _mm512_setzero_si512();
                const __m512i t0 = _mm512_unpacklo_epi16(x0, x1);
                const __m512i t1 = _mm512_unpackhi_epi16(x0, x1);
                _mm512_store_si512(g + 2 * h, _mm512_permutex2var_epi64(t0, lo, t1));
                _mm512_store_si512(g + 2 * h + 1, _mm512_permutex2var_epi64(t0, hi, t1));
            }
        }
        return;
    }
    std::memset(o, 0, (size_t)(kg * NR * 4));
    for (int64_t n = 0; n < cols; ++n) {
        const uint16_t *col = B + (j0 + n) * ldb;
        int64_t q = 0;
        for (; 2 * q + 2 <= K; ++q)
            std::memcpy(o + (q * NR + n) * 2, col + 2 * q, 4);
        if (2 * q < K) o[(q * NR + n) * 2] = col[2 * q];
    }
}

// A brain-float matrix of rows x cols at stride ld and its f32 copy at the
// same stride (the gaps between rows left as they are).
struct f32_copy_t {
    const uint16_t *x;
    int64_t rows, cols, ld;
    panels::buf_t buf;

    f32_copy_t(const uint16_t *x, int64_t rows, int64_t cols, int64_t ld)
        : x(x), rows(rows), cols(cols), ld(ld) {}
    int64_t size() const { return rows > 0 && cols > 0 ? rows * cols : 0; }
    // False when the copy cannot be allocated.
    bool alloc() {
        if (size() == 0) return true;
        buf = panels::alloc(sizeof(float) * (size_t)((rows - 1) * ld + cols));
        return buf != nullptr;
    }
    // Converts the elements [s, e) in row-major order.
    void convert(int64_t s, int64_t e) const {
        float *y = reinterpret_cast<float *>(buf.get());
        for (int64_t r = s / cols, c = s % cols; s < e; ++r, c = 0) {
            const int64_t n = std::min(cols - c, e - s);
            bf16_to_f32(x + r * ld + c, n, y + r * ld + c);
            s += n;
        }
    }
    const float *data() const {
        return reinterpret_cast<const float *>(buf.get());
    }
};

// The product on the f32 path: sgemm of both operands converted exactly,
// C = op(A) op(B) + beta * C as sgemm sums it. The conversion of both is
// one parallel loop, split evenly by elements so that each thread first
// touches its own part of the copies. False when the copies cannot be
// allocated (C is then untouched).
bool f32_gemm(bool trans_a, bool trans_b, int64_t M, int64_t N, int64_t K,
        const uint16_t *A, int64_t lda, const uint16_t *B, int64_t ldb,
        float beta, float *C, int64_t ldc) {
    K = std::max<int64_t>(K, 0);
    f32_copy_t a(A, trans_a ? K : M, trans_a ? M : K, lda);
    f32_copy_t b(B, trans_b ? N : K, trans_b ? K : N, ldb);
    if (!a.alloc() || !b.alloc()) return false;
    const int64_t na = a.size();
    parallel_range(na + b.size(), [&](int64_t s, int64_t e) {
        if (s < na) a.convert(s, std::min(e, na));
        if (e > na) b.convert(std::max(s, na) - na, e - na);
    }, 1 << 15);
    sgemm(trans_a, trans_b, M, N, K, 1.f, a.data(), lda, b.data(), ldb, beta,
            C, ldc);
    return true;
}

// The f32 path into a plain result, handed over in blocks of rows.
bool f32_tiles(bool trans_a, bool trans_b, int64_t M, int64_t N, int64_t K,
        const uint16_t *A, int64_t lda, const uint16_t *B, int64_t ldb,
        const gemm_tile_f<float> &tile) {
    panels::buf_t cb = panels::alloc(sizeof(float) * (size_t)(M * N));
    if (!cb) return false;
    float *c = reinterpret_cast<float *>(cb.get());
    if (!f32_gemm(trans_a, trans_b, M, N, K, A, lda, B, ldb, 0.f, c, N))
        return false;
    const int64_t rb = 16;
    parallel_for((M + rb - 1) / rb, [&](int64_t t) {
        const int64_t i0 = t * rb;
        tile(i0, 0, std::min(rb, M - i0), N, c + i0 * N, N);
    });
    return true;
}

} // namespace

void bf16_to_f32(const uint16_t *x, int64_t n, float *y) {
    // Shifted as integers, which the compiler turns into vector code.
    uint32_t *u = reinterpret_cast<uint32_t *>(y);
    for (int64_t i = 0; i < n; ++i)
        u[i] = (uint32_t)x[i] << 16;
}

bool gemm_bf16_native() {
    return mayiuse(cpu_isa_t::avx512_core_bf16);
}

bool gemm_bf16bf16f32_tiles(bool trans_a, bool trans_b, int64_t M, int64_t N,
        int64_t K, const uint16_t *A, int64_t lda, const uint16_t *B,
        int64_t ldb, const gemm_tile_f<float> &tile) {
    if (M <= 0 || N <= 0) return true;
    K = std::max<int64_t>(K, 0);
    if (!gemm_bf16_native())
        return f32_tiles(trans_a, trans_b, M, N, K, A, lda, B, ldb, tile);
    const int64_t kg = (K + 1) / 2;
    panels::buf_t ap = panels::alloc(panels::a_bytes(M, kg));
    panels::buf_t bp = panels::alloc(panels::b_bytes(N, kg));
    if (!ap || !bp) return false;
    uint16_t *pa = (uint16_t *)ap.get(), *pb = (uint16_t *)bp.get();
    const int64_t npa = (M + MR - 1) / MR, npb = (N + NR - 1) / NR;
    std::atomic<bool> subnormal(false);
    // The larger B panels first.
    panels::parallel_dynamic(npa + npb, [&](int64_t p) {
        bool s;
        if (p < npb) {
            pack_b_panel(B, ldb, trans_b, N, K, kg, p, pb);
            s = has_subnormal(pb + p * kg * NR * 2, kg * NR * 2);
        } else {
            pack_a_panel(A, lda, trans_a, M, K, kg, p - npb, pa);
            s = has_subnormal(pa + (p - npb) * kg * MR * 2, kg * MR * 2);
        }
        if (s) subnormal = true;
    });
    if (subnormal)
        return f32_tiles(trans_a, trans_b, M, N, K, A, lda, B, ldb, tile);
    return panels::run(ukernels, M, N, kg, ap.get(), bp.get(),
            [&](int64_t i0, int64_t j0, int64_t mb, int64_t nb, char *acc,
                    int64_t ldacc) {
                tile(i0, j0, mb, nb, (const float *)acc, ldacc);
            });
}

bool gemm_bf16bf16f32(bool trans_a, bool trans_b, int64_t M, int64_t N,
        int64_t K, const uint16_t *A, int64_t lda, const uint16_t *B,
        int64_t ldb, float beta, float *C, int64_t ldc) {
    // sgemm writes the sums straight into C; with beta it would add
    // beta * C before them, so those go through the tiles.
    if (!gemm_bf16_native() && beta == 0.f) {
        if (M <= 0 || N <= 0) return true;
        return f32_gemm(
                trans_a, trans_b, M, N, K, A, lda, B, ldb, 0.f, C, ldc);
    }
    return gemm_bf16bf16f32_tiles(trans_a, trans_b, M, N, K, A, lda, B, ldb,
            [&](int64_t i0, int64_t j0, int64_t mb, int64_t nb,
                    const float *acc, int64_t ldacc) {
                for (int64_t i = 0; i < mb; ++i) {
                    float *c = C + (i0 + i) * ldc + j0;
                    const float *a = acc + i * ldacc;
                    if (beta == 0.f)
                        std::memcpy(c, a, sizeof(float) * nb);
                    else
                        for (int64_t j = 0; j < nb; ++j)
                            c[j] = a[j] + beta * c[j];
                }
            });
}

} // namespace lib
} // namespace vyxl
