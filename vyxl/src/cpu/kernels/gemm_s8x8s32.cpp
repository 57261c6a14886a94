// Exact 8-bit integer GEMM. On VNNI it runs in gemm_s8x8s32_vnni.cpp;
// below, both operands are packed once as int16 with their offsets
// subtracted (|A - ao|, |B - bo| <= 255), pairs of k interleaved, so that
// one multiply-add of int16 pairs gives exact int32 partial sums. C is
// computed in cache-sized tiles spread over the threads.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <type_traits>

#include <immintrin.h>
#include <sys/mman.h>

#include "common/parallel.hpp"
#include "cpu/cpu_isa.hpp"
#include "cpu/kernels/gemm.hpp"
#include "cpu/kernels/gemm_s8x8s32_common.hpp"

namespace vyxl {
namespace lib {

namespace {

constexpr int MR = 6; // rows of a micro-tile
constexpr int NR = 16; // columns of a micro-tile
constexpr int64_t MB = 16 * MR; // rows of a thread tile
constexpr int64_t NB = 12 * NR; // columns of a thread tile
constexpr int64_t KPB = 256; // k pairs per cache block
constexpr int64_t TG = 5; // rows of thread tiles in one group of the tile order

struct aligned_free_t {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using abuf_t = std::unique_ptr<T[], aligned_free_t>;

// Packed operands of many megabytes are fresh memory at every call: on
// huge pages they fault in with a few hundred times fewer faults.
template <typename T>
abuf_t<T> alloc(size_t n) {
    constexpr size_t huge = size_t(2) << 20;
    const size_t align = n * sizeof(T) >= 4 * huge ? huge : 64;
    const size_t bytes = std::max(
            align, (n * sizeof(T) + align - 1) / align * align);
    T *p = static_cast<T *>(std::aligned_alloc(align, bytes));
    if (p && align == huge) madvise(p, bytes, MADV_HUGEPAGE);
    return abuf_t<T>(p);
}

// acc[MR][ldacc] += a-panel (kp pairs x MR) * b-panel (kp pairs x NR),
// the tile clipped to mr x nr.
using ukernel_f = void (*)(int64_t kp, const int16_t *a, const int16_t *b,
        int32_t *acc, int64_t ldacc, int mr, int nr);

void ukernel_ref(int64_t kp, const int16_t *a, const int16_t *b, int32_t *acc,
        int64_t ldacc, int mr, int nr) {
    // Sums wrap modulo 2^32, as the vector kernels' do: unsigned
    // arithmetic, where a signed overflow would be undefined.
    uint32_t c[MR][NR] = {};
    for (int64_t k = 0; k < kp; ++k) {
        for (int m = 0; m < MR; ++m) {
            const int32_t a0 = a[2 * m], a1 = a[2 * m + 1];
            for (int n = 0; n < NR; ++n)
                c[m][n] += (uint32_t)(a0 * b[2 * n])
                        + (uint32_t)(a1 * b[2 * n + 1]);
        }
        a += 2 * MR;
        b += 2 * NR;
    }
    for (int m = 0; m < mr; ++m)
        for (int n = 0; n < nr; ++n)
            acc[m * ldacc + n]
                    = (int32_t)((uint32_t)acc[m * ldacc + n] + c[m][n]);
}

// One row of the micro-tile: c0, c1 += (a pair, broadcast) * (b0, b1).
__attribute__((target("avx2"), always_inline)) inline void ukernel_row(
        const int16_t *a, __m256i b0, __m256i b1, __m256i &c0, __m256i &c1) {
    int32_t pair;
    std::memcpy(&pair, a, sizeof(pair));
    const __m256i av = _mm256_set1_epi32(pair);
    c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(av, b0));
    c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(av, b1));
}

// The twelve accumulators are named variables rather than an array, so
// that they stay in registers through the k loop (an array of them was
// partly kept on the stack, a load and a store per k step each).
__attribute__((target("avx2"))) void ukernel_avx2(int64_t kp,
        const int16_t *a, const int16_t *b, int32_t *acc, int64_t ldacc,
        int mr, int nr) {
    static_assert(MR == 6 && NR == 16, "the kernel is written for 6 x 16");
    __m256i c00 = _mm256_setzero_si256(), c01 = c00, c10 = c00, c11 = c00,
            c20 = c00, c21 = c00, c30 = c00, c31 = c00, c40 = c00,
            c41 = c00, c50 = c00, c51 = c00;
    for (int64_t k = 0; k < kp; ++k) {
        const __m256i b0 = _mm256_loadu_si256((const __m256i *)b);
        const __m256i b1 = _mm256_loadu_si256((const __m256i *)(b + 16));
        ukernel_row(a, b0, b1, c00, c01);
        ukernel_row(a + 2, b0, b1, c10, c11);
        ukernel_row(a + 4, b0, b1, c20, c21);
        ukernel_row(a + 6, b0, b1, c30, c31);
        ukernel_row(a + 8, b0, b1, c40, c41);
        ukernel_row(a + 10, b0, b1, c50, c51);
        a += 2 * MR;
        b += 2 * NR;
    }
    const __m256i c[MR][2] = {{c00, c01}, {c10, c11}, {c20, c21},
            {c30, c31}, {c40, c41}, {c50, c51}};
    if (nr == NR) {
        for (int m = 0; m < mr; ++m) {
            __m256i *p0 = (__m256i *)(acc + m * ldacc);
            __m256i *p1 = (__m256i *)(acc + m * ldacc + 8);
            _mm256_storeu_si256(p0, _mm256_add_epi32(_mm256_loadu_si256(p0), c[m][0]));
            _mm256_storeu_si256(p1, _mm256_add_epi32(_mm256_loadu_si256(p1), c[m][1]));
        }
        return;
    }
    alignas(32) int32_t t[MR][NR];
    for (int m = 0; m < MR; ++m) {
        _mm256_store_si256((__m256i *)&t[m][0], c[m][0]);
        _mm256_store_si256((__m256i *)&t[m][8], c[m][1]);
    }
    for (int m = 0; m < mr; ++m)
        for (int n = 0; n < nr; ++n)
            acc[m * ldacc + n] = (int32_t)(
                    (uint32_t)acc[m * ldacc + n] + (uint32_t)t[m][n]);
}

// AVX2 within the instruction-set limit.
ukernel_f pick_ukernel() {
    return mayiuse(cpu_isa_t::avx2) ? ukernel_avx2 : ukernel_ref;
}

// Sixteen 8-bit values widened to int16 less off.
template <typename T>
__attribute__((target("avx2"), always_inline)) inline __m256i load_widened(
        const T *p, __m256i off) {
    const __m128i x = _mm_loadu_si128((const __m128i *)p);
    return _mm256_sub_epi16(std::is_signed<T>::value
                    ? _mm256_cvtepi8_epi16(x)
                    : _mm256_cvtepu8_epi16(x),
            off);
}

// Transposes eight rows of eight int16 pairs (32-bit units): v[c] gets
// pair c of rows 0 to 7.
__attribute__((target("avx2"), always_inline)) inline void transpose_pairs(
        const __m256i r[8], __m256i v[8]) {
    __m256i t[8], u[8];
    // In each 128-bit lane, t[2i], t[2i + 1]: pairs 0-1 and 2-3 of the
    // lane's four (0-3, 4-7) of rows 2i and 2i + 1.
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // u[4q + c]: pair c (low lane) and c + 4 (high lane) of rows 4q to
    // 4q + 3.
    for (int q = 0; q < 2; ++q) {
        const __m256i *x = t + 4 * q;
        u[4 * q] = _mm256_unpacklo_epi64(x[0], x[2]);
        u[4 * q + 1] = _mm256_unpackhi_epi64(x[0], x[2]);
        u[4 * q + 2] = _mm256_unpacklo_epi64(x[1], x[3]);
        u[4 * q + 3] = _mm256_unpackhi_epi64(x[1], x[3]);
    }
    for (int c = 0; c < 4; ++c) {
        v[c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x20);
        v[c + 4] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x31);
    }
}

// Eight k pairs of a whole panel of A stored by rows, through a
// transposition of eight rows whose last 8 - MR are zero and not stored.
template <typename TA>
__attribute__((target("avx2"))) void pack_a_block(const TA *A, int64_t lda,
        int32_t ao, int16_t *o) {
    static_assert(MR == 6, "a stored pair holds rows 0-3, then rows 4-5");
    const __m256i off = _mm256_set1_epi16((int16_t)ao);
    __m256i r[8], v[8];
    for (int m = 0; m < 8; ++m)
        r[m] = m < MR ? load_widened(A + m * lda, off)
                      : _mm256_setzero_si256();
    transpose_pairs(r, v);
    for (int c = 0; c < 8; ++c) {
        int16_t *d = o + c * 2 * MR;
        _mm_storeu_si128((__m128i *)d, _mm256_castsi256_si128(v[c]));
        _mm_storel_epi64(
                (__m128i *)(d + 8), _mm256_extracti128_si256(v[c], 1));
    }
}

// Packs op(A) - ao: panels of MR rows, each [kp][MR][2].
template <typename TA>
void pack_a(const TA *A, int64_t lda, bool trans, int32_t ao, int64_t M,
        int64_t K, int64_t K2, int16_t *out) {
    const int64_t np = (M + MR - 1) / MR;
    const bool avx2 = mayiuse(cpu_isa_t::avx2);
    parallel_for(np, [&](int64_t p) {
        int16_t *o = out + p * K2 * 2 * MR;
        int64_t kp0 = 0; // pairs packed by the whole-panel paths
        if (!trans && p * MR + MR <= M) {
            const TA *a = A + p * MR * lda;
            if (avx2) {
                for (; 2 * (kp0 + 8) <= K; kp0 += 8)
                    pack_a_block(a + 2 * kp0, lda, ao, o + kp0 * 2 * MR);
            } else if (K % 2 == 0) {
                for (int m = 0; m < MR; ++m) {
                    const TA *row = a + m * lda;
                    for (int64_t kp = 0; kp < K2; ++kp) {
                        o[(kp * MR + m) * 2] = (int16_t)(row[2 * kp] - ao);
                        o[(kp * MR + m) * 2 + 1]
                                = (int16_t)(row[2 * kp + 1] - ao);
                    }
                }
                return;
            }
        }
        for (int64_t kp = kp0; kp < K2; ++kp)
            for (int m = 0; m < MR; ++m)
                for (int e = 0; e < 2; ++e) {
                    const int64_t i = p * MR + m, k = 2 * kp + e;
                    int16_t v = 0;
                    if (i < M && k < K)
                        v = (int16_t)((int32_t)(trans ? A[k * lda + i]
                                                      : A[i * lda + k])
                                - ao);
                    o[(kp * MR + m) * 2 + e] = v;
                }
    });
}

// One k pair of a whole panel of B stored by rows: rows r0 and r1
// interleaved and widened to int16 less bo.
__attribute__((target("avx2"))) void pack_b_rows(
        const int8_t *r0, const int8_t *r1, int32_t bo, int16_t *o) {
    static_assert(NR == 16, "a panel row is one 16-byte vector");
    const __m128i x0 = _mm_loadu_si128((const __m128i *)r0);
    const __m128i x1 = _mm_loadu_si128((const __m128i *)r1);
    const __m256i off = _mm256_set1_epi16((int16_t)bo);
    _mm256_storeu_si256((__m256i *)o,
            _mm256_sub_epi16(
                    _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x0, x1)), off));
    _mm256_storeu_si256((__m256i *)(o + NR),
            _mm256_sub_epi16(
                    _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(x0, x1)), off));
}

// Packs k pair kp of panel p of op(B) - bo: [NR][2], in vectors where
// avx2 allows.
void pack_b_pair(const int8_t *B, int64_t ldb, bool trans, int32_t bo,
        int64_t N, int64_t K, int64_t K2, int64_t p, int64_t kp, bool avx2,
        int16_t *out) {
    int16_t *o = out + (p * K2 + kp) * 2 * NR;
    const int64_t j0 = p * NR, k0 = 2 * kp;
    if (!trans && j0 + NR <= N && k0 + 1 < K) {
        const int8_t *r0 = B + k0 * ldb + j0, *r1 = r0 + ldb;
        if (avx2) {
            pack_b_rows(r0, r1, bo, o);
            return;
        }
        for (int n = 0; n < NR; ++n) {
            o[2 * n] = (int16_t)(r0[n] - bo);
            o[2 * n + 1] = (int16_t)(r1[n] - bo);
        }
        return;
    }
    for (int e = 0; e < 2; ++e) {
        const int64_t k = k0 + e;
        for (int n = 0; n < NR; ++n) {
            const int64_t j = j0 + n;
            int16_t v = 0;
            if (j < N && k < K)
                v = (int16_t)((int32_t)(trans ? B[j * ldb + k]
                                              : B[k * ldb + j])
                        - bo);
            o[n * 2 + e] = v;
        }
    }
}

// Eight k pairs of a whole panel of B stored transposed, whose NR rows
// hold the panel's columns with k along them: transpositions of eight rows
// of eight pairs each.
__attribute__((target("avx2"))) void pack_b_trans_block(const int8_t *B,
        int64_t ldb, int32_t bo, int16_t *o) {
    const __m256i off = _mm256_set1_epi16((int16_t)bo);
    for (int h = 0; h < NR / 8; ++h) {
        __m256i r[8], v[8];
        for (int n = 0; n < 8; ++n)
            r[n] = load_widened(B + (8 * h + n) * ldb, off);
        transpose_pairs(r, v);
        for (int c = 0; c < 8; ++c)
            _mm256_storeu_si256((__m256i *)(o + c * 2 * NR + 16 * h), v[c]);
    }
}

// Packs op(B) - bo: panels of NR columns, each [kp][NR][2]. Stored
// transposed, B is packed eight k pairs of a panel at a time, whole blocks
// by transposition within the instruction-set limit.
void pack_b(const int8_t *B, int64_t ldb, bool trans, int32_t bo, int64_t N,
        int64_t K, int64_t K2, int16_t *out) {
    const int64_t np = (N + NR - 1) / NR;
    const bool avx2 = mayiuse(cpu_isa_t::avx2);
    if (!trans || !avx2) {
        parallel_for(np * K2, [&](int64_t idx) {
            pack_b_pair(B, ldb, trans, bo, N, K, K2, idx / K2, idx % K2, avx2,
                    out);
        }, 64);
        return;
    }
    constexpr int64_t KPT = 8; // k pairs of a transposition block
    const int64_t nkb = (K2 + KPT - 1) / KPT;
    parallel_for(np * nkb, [&](int64_t idx) {
        const int64_t p = idx / nkb, kp0 = (idx % nkb) * KPT;
        if ((p + 1) * NR <= N && 2 * (kp0 + KPT) <= K) {
            pack_b_trans_block(B + p * NR * ldb + 2 * kp0, ldb, bo,
                    out + (p * K2 + kp0) * 2 * NR);
            return;
        }
        for (int64_t kp = kp0; kp < std::min(K2, kp0 + KPT); ++kp)
            pack_b_pair(B, ldb, trans, bo, N, K, K2, p, kp, avx2, out);
    }, 8);
}

template <typename TA>
bool gemm_int8(bool trans_a, bool trans_b, int64_t M, int64_t N, int64_t K,
        const TA *A, int64_t lda, int32_t ao, const int8_t *B, int64_t ldb,
        int32_t bo, const gemm_tile_f<int32_t> &tile) {
    if (M <= 0 || N <= 0) return true;
    const int64_t K2 = (std::max<int64_t>(K, 0) + 1) / 2;
    const int64_t mp = (M + MR - 1) / MR, np = (N + NR - 1) / NR;
    auto ap = alloc<int16_t>((size_t)(mp * K2 * 2 * MR));
    auto bp = alloc<int16_t>((size_t)(np * K2 * 2 * NR));
    if (!ap || !bp) return false;
    if (K2 > 0) {
        pack_a(A, lda, trans_a, ao, M, K, K2, ap.get());
        pack_b(B, ldb, trans_b, bo, N, K, K2, bp.get());
    }
    const ukernel_f uk = pick_ukernel();
    const int64_t tm = (M + MB - 1) / MB, tn = (N + NB - 1) / NB;
    const int64_t ntiles = tm * tn;
    // The threads claim tiles one at a time in an order that runs down
    // TG rows of tiles column by column, so that the tiles in work at one
    // time share a few stripes of the packed A and B, which then come from
    // the shared cache rather than from memory; claiming also evens out
    // threads that run slower.
    std::atomic<int64_t> next {0};
    parallel((int)std::min<int64_t>(max_threads(), ntiles), [&](int, int) {
        alignas(64) int32_t acc[MB * NB];
        claim_runs(next, ntiles, 1, [&](int64_t t, int64_t) {
            const int64_t g = t / (TG * tn), rows = std::min(TG, tm - g * TG);
            const int64_t in_g = t - g * TG * tn;
            const int64_t i0 = (g * TG + in_g % rows) * MB;
            const int64_t j0 = (in_g / rows) * NB;
            const int64_t mb = std::min(MB, M - i0), nb = std::min(NB, N - j0);
            std::memset(acc, 0, sizeof(acc));
            for (int64_t k0 = 0; k0 < K2; k0 += KPB) {
                const int64_t kb = std::min(KPB, K2 - k0);
                for (int64_t jn = 0; jn < nb; jn += NR) {
                    const int16_t *b = bp.get()
                            + (((j0 + jn) / NR) * K2 + k0) * 2 * NR;
                    for (int64_t im = 0; im < mb; im += MR) {
                        const int16_t *a = ap.get()
                                + (((i0 + im) / MR) * K2 + k0) * 2 * MR;
                        uk(kb, a, b, acc + im * NB + jn, NB,
                                (int)std::min<int64_t>(MR, mb - im),
                                (int)std::min<int64_t>(NR, nb - jn));
                    }
                }
            }
            tile(i0, j0, mb, nb, acc, NB);
        });
    });
    return true;
}

} // namespace

bool gemm_s8x8s32_tiles(bool a_is_signed, bool trans_a, bool trans_b,
        int64_t M, int64_t N, int64_t K, const void *A, int64_t lda,
        int32_t ao, const int8_t *B, int64_t ldb, int32_t bo,
        const gemm_tile_f<int32_t> &tile) {
    if (mayiuse(cpu_isa_t::avx512_core_vnni))
        return gemm_s8x8s32_vnni_tiles(a_is_signed, trans_a, trans_b, M, N, K,
                A, lda, ao, B, ldb, bo, tile);
    if (a_is_signed)
        return gemm_int8(trans_a, trans_b, M, N, K, (const int8_t *)A, lda, ao,
                B, ldb, bo, tile);
    return gemm_int8(trans_a, trans_b, M, N, K, (const uint8_t *)A, lda, ao, B,
            ldb, bo, tile);
}

bool gemm_s8x8s32(bool a_is_signed, bool trans_a, bool trans_b, char offsetc,
        int64_t M, int64_t N, int64_t K, float alpha, const void *A,
        int64_t lda, int32_t ao, const int8_t *B, int64_t ldb, int32_t bo,
        float beta, int32_t *C, int64_t ldc, const int32_t *co) {
    if (offsetc >= 'a' && offsetc <= 'z') offsetc = (char)(offsetc - 'a' + 'A');
    return gemm_s8x8s32_tiles(a_is_signed, trans_a, trans_b, M, N, K, A, lda,
            ao, B, ldb, bo,
            [&](int64_t i0, int64_t j0, int64_t mb, int64_t nb,
                    const int32_t *acc, int64_t ldacc) {
                int8_update_c(acc, ldacc, i0, j0, mb, nb, alpha, beta, C, ldc,
                        offsetc, co);
            });
}

} // namespace lib
} // namespace vyxl
