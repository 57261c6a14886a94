// The exact 8-bit GEMM on VNNI. The instruction multiplies unsigned bytes
// of A with signed bytes of B and adds four products into each int32 lane,
// wrapping, so A is packed as unsigned (an s8 A shifted by 128: a + 128 =
// a ^ 0x80) and the zero points are applied afterwards through the row and
// column sums of the packed operands:
//   sum (a' - ao')(b - bo) = sum a'b - ao' colsum(b) - bo rowsum(a')
//                            + K ao' bo,
// ao' = ao (+ 128 for s8). Every term is taken modulo 2^32, so the result
// is the exact one, wrapped as the other forms wrap it.
#include <cstring>

#include <immintrin.h>

#include "common/parallel.hpp"
#include "cpu/kernels/gemm_panels.hpp"
#include "cpu/kernels/gemm_s8x8s32_common.hpp"

namespace vyxl {
namespace lib {

namespace {

using panels::MR;
using panels::NR;

template <int R>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void ukernel(
        int64_t kc, const void *ap, const void *bp, void *accp, int64_t ldacc,
        bool first) {
    const int32_t *a = static_cast<const int32_t *>(ap);
    const __m512i *b = static_cast<const __m512i *>(bp);
    int32_t *acc = static_cast<int32_t *>(accp);
    __m512i c[R][4];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v)
            c[r][v] = first ? _mm512_setzero_si512()
                            : _mm512_load_si512(acc + r * ldacc + 16 * v);
    for (int64_t q = 0; q < kc; ++q) {
        const __m512i b0 = _mm512_load_si512(b);
        const __m512i b1 = _mm512_load_si512(b + 1);
        const __m512i b2 = _mm512_load_si512(b + 2);
        const __m512i b3 = _mm512_load_si512(b + 3);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m512i av = _mm512_set1_epi32(a[r]);
            c[r][0] = _mm512_dpbusd_epi32(c[r][0], av, b0);
            c[r][1] = _mm512_dpbusd_epi32(c[r][1], av, b1);
            c[r][2] = _mm512_dpbusd_epi32(c[r][2], av, b2);
            c[r][3] = _mm512_dpbusd_epi32(c[r][3], av, b3);
        }
        a += MR;
        b += 4;
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v)
            _mm512_store_si512(acc + r * ldacc + 16 * v, c[r][v]);
}

const panels::ukernels_t ukernels = {{ukernel<1>, ukernel<2>, ukernel<3>,
        ukernel<4>, ukernel<5>, ukernel<6>}};

// Packs panel p of op(A) (M x K) as unsigned bytes a ^ flip ([group][row]
// [4]), zeros past M and K; rowsum[i] = sum of row i.
template <typename TA>
void pack_a_panel(const TA *A, int64_t lda, bool trans, uint8_t flip,
        int64_t M, int64_t K, int64_t kg, int64_t p, uint8_t *out,
        int32_t *rowsum) {
    uint8_t *o = out + p * kg * MR * 4;
    const int64_t rows = std::min<int64_t>(MR, M - p * MR);
    if (rows < MR || K % 4 != 0 || trans)
        std::memset(o, 0, (size_t)(kg * MR * 4));
    if (!trans) {
        const uint32_t flip4 = flip * 0x01010101u;
        for (int64_t r = 0; r < rows; ++r) {
            const uint8_t *row = (const uint8_t *)(A + (p * MR + r) * lda);
            int32_t sum = 0;
            for (int64_t k = 0; k < K; ++k)
                sum += row[k] ^ flip;
            rowsum[p * MR + r] = sum;
            int64_t q = 0;
            for (; 4 * q + 4 <= K; ++q) {
                uint32_t w;
                std::memcpy(&w, row + 4 * q, 4);
                w ^= flip4;
                std::memcpy(o + (q * MR + r) * 4, &w, 4);
            }
            for (int64_t k = 4 * q; k < K; ++k)
                o[(q * MR + r) * 4 + k % 4] = row[k] ^ flip;
        }
        return;
    }
    int32_t sum[MR] = {0};
    for (int64_t k = 0; k < K; ++k) {
        const uint8_t *col = (const uint8_t *)(A + k * lda + p * MR);
        uint8_t *g = o + (k / 4) * MR * 4 + k % 4;
        for (int64_t r = 0; r < rows; ++r) {
            const uint8_t v = col[r] ^ flip;
            g[r * 4] = v;
            sum[r] += v;
        }
    }
    for (int64_t r = 0; r < rows; ++r)
        rowsum[p * MR + r] = sum[r];
}

// Four rows of 64 bytes interleaved into the panel layout: column n of the
// result holds bytes n of rows 0..3 (16 columns a vector).
__attribute__((target("avx512f,avx512bw"))) inline void interleave4(
        __m512i r0, __m512i r1, __m512i r2, __m512i r3, __m512i *o) {
    const __m512i t0 = _mm512_unpacklo_epi8(r0, r1);
    const __m512i t1 = _mm512_unpackhi_epi8(r0, r1);
    const __m512i t2 = _mm512_unpacklo_epi8(r2, r3);
    const __m512i t3 = _mm512_unpackhi_epi8(r2, r3);
    // u_c, lane L: columns 16 L + 4 c .. + 3.
    const __m512i u0 = _mm512_unpacklo_epi16(t0, t2);
    const __m512i u1 = _mm512_unpackhi_epi16(t0, t2);
    const __m512i u2 = _mm512_unpacklo_epi16(t1, t3);
    const __m512i u3 = _mm512_unpackhi_epi16(t1, t3);
    // 4 x 4 transpose of 128-bit lanes: vector v takes lane v of u0..u3.
    const __m512i lo = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
    const __m512i hi = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
    const __m512i ev = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
    const __m512i od = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    const __m512i a = _mm512_permutex2var_epi64(u0, lo, u1);
    const __m512i b = _mm512_permutex2var_epi64(u0, hi, u1);
    const __m512i c = _mm512_permutex2var_epi64(u2, lo, u3);
    const __m512i d = _mm512_permutex2var_epi64(u2, hi, u3);
    _mm512_store_si512(o, _mm512_permutex2var_epi64(a, ev, c));
    _mm512_store_si512(o + 1, _mm512_permutex2var_epi64(a, od, c));
    _mm512_store_si512(o + 2, _mm512_permutex2var_epi64(b, ev, d));
    _mm512_store_si512(o + 3, _mm512_permutex2var_epi64(b, od, d));
}

// Packs panel p of op(B) (K x N, signed bytes; [group][column][4]), zeros
// past N and K; colsum[j] = sum of column j.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void pack_b_panel(
        const int8_t *B, int64_t ldb, bool trans, int64_t N, int64_t K,
        int64_t kg, int64_t p, int8_t *out, int32_t *colsum) {
    int8_t *o = out + p * kg * NR * 4;
    const int64_t j0 = p * NR, cols = std::min<int64_t>(NR, N - j0);
    if (!trans) {
        const __mmask64 m = cols == NR ? ~(__mmask64)0
                                       : (((__mmask64)1 << cols) - 1);
        __m512i s[4];
        for (int v = 0; v < 4; ++v)
            s[v] = _mm512_setzero_si512();
        const __m512i ones = _mm512_set1_epi8(1);
        for (int64_t q = 0; q < kg; ++q) {
            __m512i r[4];
            for (int e = 0; e < 4; ++e) {
                const int64_t k = 4 * q + e;
                r[e] = k < K ? _mm512_maskz_loadu_epi8(m, B + k * ldb + j0)
                             : _mm512_setzero_si512();
            }
            __m512i *g = (__m512i *)(o + q * NR * 4);
            interleave4(r[0], r[1], r[2], r[3], g);
            // Column sums: the four bytes of a column are one lane.
            for (int v = 0; v < 4; ++v)
                s[v] = _mm512_dpbusd_epi32(s[v], ones, g[v]);
        }
        alignas(64) int32_t t[NR];
        for (int v = 0; v < 4; ++v)
            _mm512_store_si512(t + 16 * v, s[v]);
        for (int64_t n = 0; n < cols; ++n)
            colsum[j0 + n] = t[n];
        return;
    }
    std::memset(o, 0, (size_t)(kg * NR * 4));
    for (int64_t n = 0; n < cols; ++n) {
        const int8_t *col = B + (j0 + n) * ldb;
        int32_t sum = 0;
        for (int64_t k = 0; k < K; ++k)
            sum += col[k];
        colsum[j0 + n] = sum;
        int64_t q = 0;
        for (; 4 * q + 4 <= K; ++q)
            std::memcpy(o + (q * NR + n) * 4, col + 4 * q, 4);
        for (int64_t k = 4 * q; k < K; ++k)
            o[(q * NR + n) * 4 + k % 4] = col[k];
    }
}

} // namespace

bool gemm_s8x8s32_vnni_tiles(bool a_is_signed, bool trans_a, bool trans_b,
        int64_t M, int64_t N, int64_t K, const void *A, int64_t lda,
        int32_t ao, const int8_t *B, int64_t ldb, int32_t bo,
        const gemm_tile_f<int32_t> &tile) {
    if (M <= 0 || N <= 0) return true;
    K = std::max<int64_t>(K, 0);
    const int64_t kg = (K + 3) / 4;
    panels::buf_t ap = panels::alloc(panels::a_bytes(M, kg));
    panels::buf_t bp = panels::alloc(panels::b_bytes(N, kg));
    panels::buf_t sums = panels::alloc(
            (size_t)(2 * (M + N)) * sizeof(int32_t));
    if (!ap || !bp || !sums) return false;
    int32_t *rowsum = (int32_t *)sums.get(), *colsum = rowsum + M;
    int32_t *row_add = colsum + N, *col_add = row_add + M;
    const uint8_t flip = a_is_signed ? 0x80 : 0;
    const int64_t npa = (M + MR - 1) / MR, npb = (N + NR - 1) / NR;
    // The larger B panels first.
    panels::parallel_dynamic(npa + npb, [&](int64_t p) {
        if (p < npb)
            pack_b_panel(B, ldb, trans_b, N, K, kg, p, (int8_t *)bp.get(),
                    colsum);
        else if (a_is_signed)
            pack_a_panel((const int8_t *)A, lda, trans_a, flip, M, K, kg,
                    p - npb, (uint8_t *)ap.get(), rowsum);
        else
            pack_a_panel((const uint8_t *)A, lda, trans_a, flip, M, K, kg,
                    p - npb, (uint8_t *)ap.get(), rowsum);
    });

    const uint32_t a_off = (uint32_t)ao + (a_is_signed ? 128u : 0u);
    const uint32_t b_off = (uint32_t)bo;
    const uint32_t both = (uint32_t)K * a_off * b_off;
    for (int64_t i = 0; i < M; ++i)
        row_add[i] = (int32_t)(both - b_off * (uint32_t)rowsum[i]);
    for (int64_t j = 0; j < N; ++j)
        col_add[j] = (int32_t)(0u - a_off * (uint32_t)colsum[j]);
    const bool corrected = a_off != 0 || b_off != 0;

    return panels::run(ukernels, M, N, kg, ap.get(), bp.get(),
            [&](int64_t i0, int64_t j0, int64_t mb, int64_t nb, char *accp,
                    int64_t ldacc) {
                int32_t *acc = (int32_t *)accp;
                for (int64_t i = 0; corrected && i < mb; ++i) {
                    uint32_t *a = (uint32_t *)(acc + i * ldacc);
                    const uint32_t ra = (uint32_t)row_add[i0 + i];
                    const int32_t *ca = col_add + j0;
                    for (int64_t j = 0; j < nb; ++j)
                        a[j] += ra + (uint32_t)ca[j];
                }
                tile(i0, j0, mb, nb, acc, ldacc);
            });
}

} // namespace lib
} // namespace vyxl
