// Single-precision GEMM on 512-bit vectors: C is computed in register tiles
// of 14 rows by 32 columns (28 accumulators), from A packed in panels of 14
// rows and B packed in panels of 32 columns. The A panel of a tile row stays
// in the first-level cache while the B panels stream from the second level;
// threads take the blocks of a grid over C one at a time as they finish
// one (the last round of them in halves), each block packing its own
// panels; where op(B) is small enough, the threads instead pack it once
// together and share out the rows of C. Every element of C sums its
// products in the same order whatever the split, so results do not depend
// on the thread count.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <cblas.h>
#include <immintrin.h>

#include "common/parallel.hpp"
#include "cpu/kernels/gemm.hpp"

#define VYXL_AVX512 __attribute__((target("avx512f")))

namespace vyxl {
namespace lib {

namespace {

constexpr int MR = (int)sgemm_tile_rows, NR = (int)sgemm_group_cols;
// K block: a 14 x KC A panel (14 KiB) stays in the first-level cache.
constexpr int64_t KC = 256;
// Columns of B packed at once: a 256 x 512 B block of 512 KiB is read from
// the second-level cache for every tile row.
constexpr int64_t NC = 16 * NR;
// Up to this many columns of C (2 tile columns), rows of A are read in
// place: packing them would cost about as much as the two tiles that reuse
// each panel (measured 1.3x faster on 3136 x 64 x 576). Wider, rows read in
// place at a stride of a power of two evict each other from the
// first-level cache (2x slower on 3136 x 256 x 576).
constexpr int64_t direct_a_max_cols = 2 * NR;

struct tail_masks_t {
    __mmask16 lo, hi;
};

inline tail_masks_t tail_masks(int n) {
    const auto bits = [](int k) {
        return k <= 0 ? (__mmask16)0
                      : k >= 16 ? (__mmask16)0xffff
                                : (__mmask16)((1u << k) - 1);
    };
    return {bits(n), bits(n - 16)};
}

// C[R x 32] = alpha * sum_k a[k] b[k] + beta * C (C is not read when
// read_c is false). a holds R values per k (packed), or R rows of k values
// at stride lda (direct); b holds 32 values per k at stride ldb (NR when
// packed; the matrix's own rows when direct, read under the tail masks).
template <int R, bool direct_a, bool direct_b>
VYXL_AVX512 void tile(int64_t kc, const float *a, int64_t lda, const float *b,
        int64_t ldb, float *c, int64_t ldc, float alpha, float beta,
        bool read_c, tail_masks_t m) {
    __m512 x0[R], x1[R];
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
        x0[r] = _mm512_setzero_ps();
        x1[r] = _mm512_setzero_ps();
    }
    for (int64_t k = 0; k < kc; ++k) {
        __m512 b0, b1;
        if (direct_b) {
            b0 = _mm512_maskz_loadu_ps(m.lo, b);
            b1 = _mm512_maskz_loadu_ps(m.hi, b + 16);
        } else {
            b0 = _mm512_load_ps(b);
            b1 = _mm512_load_ps(b + 16);
        }
#pragma GCC unroll 14
        for (int r = 0; r < R; ++r) {
            const __m512 ar = _mm512_set1_ps(direct_a ? a[r * lda] : a[r]);
            x0[r] = _mm512_fmadd_ps(ar, b0, x0[r]);
            x1[r] = _mm512_fmadd_ps(ar, b1, x1[r]);
        }
        a += direct_a ? 1 : R;
        b += ldb;
    }
    const __m512 va = _mm512_set1_ps(alpha), vb = _mm512_set1_ps(beta);
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
        float *cr = c + r * ldc;
        __m512 y0 = _mm512_mul_ps(va, x0[r]), y1 = _mm512_mul_ps(va, x1[r]);
        if (read_c) {
            y0 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m.lo, cr), y0);
            y1 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m.hi, cr + 16), y1);
        }
        _mm512_mask_storeu_ps(cr, m.lo, y0);
        _mm512_mask_storeu_ps(cr + 16, m.hi, y1);
    }
}

using tile_f = void (*)(int64_t, const float *, int64_t, const float *,
        int64_t, float *, int64_t, float, float, bool, tail_masks_t);

template <bool da, bool db>
tile_f tile_for(int rows) {
    static const tile_f tiles[MR] = {tile<1, da, db>, tile<2, da, db>,
            tile<3, da, db>, tile<4, da, db>, tile<5, da, db>,
            tile<6, da, db>, tile<7, da, db>, tile<8, da, db>,
            tile<9, da, db>, tile<10, da, db>, tile<11, da, db>,
            tile<12, da, db>, tile<13, da, db>, tile<14, da, db>};
    return tiles[rows - 1];
}

tile_f tile_for(int rows, bool direct_a, bool direct_b) {
    if (direct_a)
        return direct_b ? tile_for<true, true>(rows)
                        : tile_for<true, false>(rows);
    return direct_b ? tile_for<false, true>(rows) : tile_for<false, false>(rows);
}

// The unmasked forms of these shuffles take their pass-through operand from
// an undefined vector, which the compiler reports as uninitialised; every
// lane is written, so any operand serves.
VYXL_AVX512 inline __m512 unpacklo(__m512 a, __m512 b) {
    return _mm512_mask_unpacklo_ps(a, 0xffff, a, b);
}
VYXL_AVX512 inline __m512 unpackhi(__m512 a, __m512 b) {
    return _mm512_mask_unpackhi_ps(a, 0xffff, a, b);
}
template <int imm>
VYXL_AVX512 inline __m512 shuffle128(__m512 a, __m512 b) {
    return _mm512_mask_shuffle_f32x4(a, 0xffff, a, b, imm);
}

// Transposes the 16 x 16 block held in r (r[i] is row i) into out
// (out[j] is column j).
VYXL_AVX512 inline void transpose16(const __m512 r[16], __m512 out[16]) {
    __m512 t[16], u[16];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = unpacklo(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = unpackhi(r[2 * i], r[2 * i + 1]);
    }
    // u[4i + q], lane L: rows 4i..4i+3 of column 4L + q.
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        u[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
        u[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0xee);
        u[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
        u[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xee);
    }
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        const __m512 e0 = shuffle128<0x88>(u[q], u[4 + q]);
        const __m512 e1 = shuffle128<0xdd>(u[q], u[4 + q]);
        const __m512 f0 = shuffle128<0x88>(u[8 + q], u[12 + q]);
        const __m512 f1 = shuffle128<0xdd>(u[8 + q], u[12 + q]);
        out[q] = shuffle128<0x88>(e0, f0);
        out[4 + q] = shuffle128<0x88>(e1, f1);
        out[8 + q] = shuffle128<0xdd>(e0, f0);
        out[12 + q] = shuffle128<0xdd>(e1, f1);
    }
}

inline __mmask16 first_lanes(int64_t n) {
    return n >= 16 ? (__mmask16)0xffff : (__mmask16)((1u << n) - 1);
}

// Columns k0.. of `rows` rows at stride ld (zero beyond rows and kc),
// transposed: out[k] holds the rows' values at column k0 + k.
VYXL_AVX512 inline void load_transposed(const float *src, int64_t ld,
        int rows, int64_t k0, int64_t kc, __m512 out[16]) {
    const __mmask16 mk = first_lanes(kc - k0);
    __m512 r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i)
        r[i] = i < rows ? _mm512_maskz_loadu_ps(mk, src + i * ld + k0)
                        : _mm512_setzero_ps();
    transpose16(r, out);
}

// mc x kc of op(A) into panels of up to MR rows, k-major in each panel.
VYXL_AVX512 void pack_a(bool ta, int64_t mc, int64_t kc, const float *A,
        int64_t lda, float *ap) {
    for (int64_t i0 = 0; i0 < mc; i0 += MR) {
        const int r = (int)std::min<int64_t>(MR, mc - i0);
        const __mmask16 mr = first_lanes(r);
        if (ta) {
            for (int64_t k = 0; k < kc; ++k)
                _mm512_mask_storeu_ps(ap + k * r, mr,
                        _mm512_maskz_loadu_ps(mr, A + k * lda + i0));
        } else {
            const float *src = A + i0 * lda;
            for (int64_t k0 = 0; k0 < kc; k0 += 16) {
                __m512 col[16];
                load_transposed(src, lda, r, k0, kc, col);
                const int n = (int)std::min<int64_t>(16, kc - k0);
                for (int k = 0; k < n; ++k)
                    _mm512_mask_storeu_ps(ap + (k0 + k) * r, mr, col[k]);
            }
        }
        ap += r * kc;
    }
}

// kc x nc of op(B) into panels of NR columns, zero beyond nc. Plain B is
// read row by row (each row once, in order), transposed B 16 columns by 16.
VYXL_AVX512 void pack_b(bool tb, int64_t kc, int64_t nc, const float *B,
        int64_t ldb, float *bp) {
    if (!tb) {
        // Rows a few ahead are asked for while one is copied: the copy
        // waits on memory otherwise.
        constexpr int64_t ahead = 4;
        for (int64_t k = 0; k < kc; ++k) {
            const float *src = B + k * ldb;
            float *dst = bp + k * NR;
            if (k + ahead < kc)
                for (int64_t j = 0; j < nc; j += 16)
                    _mm_prefetch(reinterpret_cast<const char *>(
                                         src + ahead * ldb + j),
                            _MM_HINT_T0);
            for (int64_t j0 = 0; j0 < nc; j0 += NR, dst += NR * kc) {
                const tail_masks_t m
                        = tail_masks((int)std::min<int64_t>(NR, nc - j0));
                _mm512_store_ps(dst, _mm512_maskz_loadu_ps(m.lo, src + j0));
                _mm512_store_ps(
                        dst + 16, _mm512_maskz_loadu_ps(m.hi, src + j0 + 16));
            }
        }
        return;
    }
    for (int64_t j0 = 0; j0 < nc; j0 += NR) {
        const int n = (int)std::min<int64_t>(NR, nc - j0);
        for (int h = 0; h < NR / 16; ++h) {
            const int rows = std::max(0, std::min(16, n - 16 * h));
            const float *src = B + (j0 + 16 * h) * ldb;
            for (int64_t k0 = 0; k0 < kc; k0 += 16) {
                __m512 col[16];
                load_transposed(src, ldb, rows, k0, kc, col);
                const int nk = (int)std::min<int64_t>(16, kc - k0);
                for (int k = 0; k < nk; ++k)
                    _mm512_store_ps(bp + (k0 + k) * NR + 16 * h, col[k]);
            }
        }
        bp += NR * kc;
    }
}

// Packing buffers of one thread, grown on demand and kept for the next call.
class pack_buffers_t {
public:
    ~pack_buffers_t() {
        std::free(a_);
        std::free(b_);
    }
    float *a(size_t n) { return get(a_, a_size_, n); }
    float *b(size_t n) { return get(b_, b_size_, n); }

private:
    static float *get(float *&p, size_t &size, size_t n) {
        if (n <= size) return p;
        std::free(p);
        size = 0;
        const size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
        p = static_cast<float *>(std::aligned_alloc(64, bytes));
        if (p == nullptr) throw std::bad_alloc();
        size = n;
        return p;
    }
    float *a_ = nullptr, *b_ = nullptr;
    size_t a_size_ = 0, b_size_ = 0;
};

// Blocks of up to this many rows that read the shared copy of B pack their
// A once for all column blocks (112 KiB a K block).
constexpr int64_t a_once_max_rows = 8 * MR;

// A of more bytes than this is read from memory rather than the caches.
constexpr double late_a_bytes = 32.0 * (1 << 20);

// True when some of the MR rows at stride ld (floats) start in the same
// set of the first-level cache (64 sets of 64-byte lines).
bool rows_collide(int64_t ld) {
    uint64_t sets = 0;
    for (int64_t r = 0; r < MR; ++r) {
        const uint64_t bit = uint64_t(1) << ((r * ld * 4 / 64) % 64);
        if (sets & bit) return true;
        sets |= bit;
    }
    return false;
}

// Operands read in place instead of packed, decided on the whole product
// so that no split of C makes them so: a single tile row uses each B panel
// once, and a few tile columns use each A panel only a few times.
struct direct_t {
    bool a, b;
    direct_t(bool ta, bool tb, int64_t M, int64_t N)
        : a(!ta && N <= direct_a_max_cols), b(!tb && M <= MR) {}
};

// A counter that the threads of a team update, on a cache line of its own.
struct alignas(64) counter_t {
    std::atomic<int64_t> n {0};
};

// op(B) packed whole, as the threads share it: K block pc (at pc * ld
// floats) holds the panels of all N columns, panel j at j * NR * kc.
// ready[kb * column blocks + jb] counts the packed panels of K block kb in
// column block jb (NC columns).
// A copy packed before the call (sgemm_gates_pack) has no counters: it is
// ready. j0 is the copy's column of the block's first column. A
// gate-grouped copy (gates > 0) maps its panel q to the NR columns of group
// q / gates of gate q % gates (gate k at column k * gate_cols of C, cut
// there).
struct shared_b_t {
    const float *p = nullptr;
    int64_t ld = 0;
    const counter_t *ready = nullptr;
    int64_t j0 = 0;
    int64_t gates = 0, gate_cols = 0;
};

// Waits a little for the panels of one block of the shared copy; false
// when they are still being packed after that (their packer may have lost
// its core to other work), and the caller packs its own copy.
bool shared_block_ready(const counter_t &c, int64_t panels) {
    for (int spins = 0; spins < 2048; ++spins) {
        if (c.n.load(std::memory_order_acquire) >= panels) return true;
        _mm_pause();
    }
    return c.n.load(std::memory_order_acquire) >= panels;
}

// The whole blocked product for one block of C, on the calling thread;
// op(B) from the shared copy when sb holds one, else packed here.
void gemm_block(direct_t direct, bool ta, bool tb, int64_t M, int64_t N,
        int64_t K, float alpha, const float *A, int64_t lda, const float *B,
        int64_t ldb, float beta, float *C, int64_t ldc,
        shared_b_t sb = shared_b_t()) {
    static thread_local pack_buffers_t bufs;
    const bool direct_a = direct.a, direct_b = direct.b;
    const bool late_a = rows_collide(lda)
            && (double)M * (double)K * sizeof(float) > late_a_bytes;
    // One A panel at a time, packed just before its tiles: it stays in the
    // first-level cache and leaves the second to the B block. From the
    // shared copy of B, a block of few rows packs its A panels once for
    // every column block (the K blocks outside): they stay in the second
    // level, which the copy does not fill.
    const bool a_once = sb.p && !direct_a && N > NC && M <= a_once_max_rows;
    float *abuf = direct_a ? nullptr
                           : bufs.a((size_t)(a_once ? M : MR) * KC);
    float *bbuf = direct_b || sb.p ? nullptr
                           : bufs.b((size_t)((std::min(NC, N) + NR - 1) / NR)
                                   * NR * KC);
    const auto a_at = [&](int64_t i, int64_t k) {
        return ta ? A + k * lda + i : A + i * lda + k;
    };
    const int64_t n_blocks = (N + NC - 1) / NC, k_blocks = (K + KC - 1) / KC;
    for (int64_t step = 0; step < n_blocks * k_blocks; ++step) {
        const int64_t jb = a_once ? step % n_blocks : step / k_blocks;
        const int64_t jc = jb * NC,
                      pc = (a_once ? step / n_blocks : step % k_blocks) * KC;
        const int64_t nc = std::min(NC, N - jc);
        const int tiles_n = (int)((nc + NR - 1) / NR);
        const int64_t kc = std::min(KC, K - pc);
        const bool first = pc == 0;
        const float beta_k = first ? beta : 1.f;
        const bool read_c = !first || beta != 0.f;
        const float *bblk = bbuf;
        if (sb.p
                && (!sb.ready
                        || shared_block_ready(
                                sb.ready[pc / KC * n_blocks + jb], tiles_n))) {
            bblk = sb.p + pc * sb.ld + (sb.j0 + jc) * kc;
        } else if (!direct_b) {
            if (!bbuf)
                bblk = bbuf = bufs.b((size_t)((std::min(NC, N) + NR - 1) / NR)
                        * NR * KC);
            pack_b(tb, kc, nc, tb ? B + jc * ldb + pc : B + pc * ldb + jc,
                    ldb, bbuf);
        }
        for (int64_t ir = 0; ir < M; ir += MR) {
            const int r = (int)std::min<int64_t>(MR, M - ir);
            const float *ap = a_at(ir, pc);
            const bool packed_a = a_once && jb > 0;
            if (!direct_a) {
                float *panel = a_once ? abuf + ir * kc : abuf;
                if (!packed_a) pack_a(ta, r, kc, ap, lda, panel);
                ap = panel;
            }
            const int64_t ap_ld = direct_a ? lda : 0;
            // The cache lines of the next A panel (rows at stride lda,
            // or columns when ta), asked for a share per tile so that
            // the panel is near when it is packed. Rows that fall in
            // few sets of the first-level cache evict the B lines and
            // the panel the tiles read there (asking for the second
            // level only measured the same): where A comes from
            // memory, those are asked for over the last few tiles
            // only (one core: 2-5% faster at 4096, 3% at 4100; rows
            // spread over the sets are 1-5% faster asked for early,
            // and A held in the caches is no faster either way).
            const int next_r = direct_a
                    ? 0
                    : (int)std::max<int64_t>(
                            0, std::min<int64_t>(MR, M - ir - MR));
            const float *next_a = next_r > 0 ? a_at(ir + MR, pc) : A;
            const int64_t line_len
                    = ta ? (next_r * 4 + 63) / 64 + 1 : (kc * 4 + 63) / 64;
            const int64_t lines
                    = packed_a ? 0 : line_len * (ta ? kc : next_r);
            const int fetch_tiles
                    = late_a ? std::min(tiles_n, 4) : tiles_n;
            float *crow = C + ir * ldc;
            // Column of C of tile column jt (and its width in cols).
            const auto c_col = [&](int jt, int64_t &cols) {
                const int64_t j = jc + (int64_t)jt * NR;
                if (sb.gates == 0) {
                    cols = std::min<int64_t>(NR, nc - (int64_t)jt * NR);
                    return j;
                }
                const int64_t q = (sb.j0 + j) / NR;
                const int64_t g0 = q / sb.gates * NR;
                cols = std::min<int64_t>(NR, sb.gate_cols - g0);
                return q % sb.gates * sb.gate_cols + g0;
            };
            const tile_f t = tile_for(r, direct_a, direct_b);
            for (int jt = 0; jt < tiles_n; ++jt) {
                const int64_t jr = (int64_t)jt * NR;
                int64_t cols, next_cols;
                const int64_t cj = c_col(jt, cols);
                const int fj = jt - (tiles_n - fetch_tiles);
                for (int64_t l = lines * fj / fetch_tiles;
                        fj >= 0 && l < lines * (fj + 1) / fetch_tiles; ++l)
                    _mm_prefetch(reinterpret_cast<const char *>(
                                         next_a + l / line_len * lda)
                                    + l % line_len * 64,
                            _MM_HINT_T0);
                // The C tile after this one, read or written next, into
                // the second-level cache: its rows at a power-of-two
                // stride would evict each other from the first (10%
                // faster at 4096).
                const bool last = jt + 1 == tiles_n;
                if (!last || next_r > 0) {
                    const float *c_next = last
                            ? crow + MR * ldc + c_col(0, next_cols)
                            : crow + c_col(jt + 1, next_cols);
                    const int c_rows = last ? next_r : r;
                    for (int i = 0; i < c_rows; ++i) {
                        const char *line = reinterpret_cast<const char *>(
                                c_next + i * ldc);
                        _mm_prefetch(line, _MM_HINT_T1);
                        _mm_prefetch(line + 64, _MM_HINT_T1);
                    }
                }
                const tail_masks_t m = tail_masks((int)cols);
                if (direct_b)
                    t(kc, ap, ap_ld, B + pc * ldb + jc + jr, ldb,
                            crow + cj, ldc, alpha, beta_k, read_c, m);
                else
                    t(kc, ap, ap_ld, bblk + jr * kc, NR, crow + cj, ldc,
                            alpha, beta_k, read_c, m);
            }
        }
    }
}

// Time of one block of bm x bn per k step, in cycles at the multiply-add
// peak: the padded tiles plus the packing of A (once per column block) and
// of B, as measured (about one cycle per packed element of A and two per
// element of B, most of it waiting for memory).
double block_cost(direct_t direct, int64_t bm, int64_t bn) {
    const double tiles = (double)((bm + MR - 1) / MR * MR)
            * (double)((bn + NR - 1) / NR * NR) / 32.0;
    const double pack_a = direct.a
            ? 0.0
            : (double)bm * (double)((bn + NC - 1) / NC);
    const double pack_b = direct.b ? 0.0 : 2.0 * (double)bn;
    return tiles + pack_a + pack_b;
}

// Blocks of C that the threads take one at a time: tm x tn of them, split
// on tile boundaries.
struct grid_t {
    int tm = 1, tn = 1;
    double time = 0; // estimated, in the units of block_cost
    int blocks() const { return tm * tn; }
};

// The grid of least estimated time on nthr threads (each takes the next
// block as it finishes one); of grids within 2% of the best, the one of
// most blocks. The estimate allows a quarter of a block for the threads
// that others' work on the machine slows down, which the rest wait for at
// the end: on a shared 15-core machine at 4096 that takes the idle time
// from 23% to 15% for 3% more packing.
grid_t choose_grid(direct_t direct, int64_t M, int64_t N, int nthr) {
    constexpr double straggle = 0.25;
    // One thread gains nothing from blocks but more packing.
    if (nthr == 1) return {1, 1, block_cost(direct, M, N)};
    const int64_t mt = (M + MR - 1) / MR, nt = (N + NR - 1) / NR;
    const int max_blocks = 4 * nthr;
    struct cand_t {
        grid_t g;
        double time;
    };
    std::vector<cand_t> cands;
    double best = 0;
    for (int m = 1; m <= std::min<int64_t>(mt, max_blocks); ++m)
        for (int n = 1; m * n <= max_blocks && n <= nt; ++n) {
            const int64_t bm = std::min(M, (mt + m - 1) / m * MR);
            const int64_t bn = std::min(N, (nt + n - 1) / n * NR);
            const double rounds = (m * n + nthr - 1) / nthr + straggle;
            const double time = rounds * block_cost(direct, bm, bn);
            cands.push_back({{m, n, time}, time});
            if (cands.size() == 1 || time < best) best = time;
        }
    grid_t g;
    for (const cand_t &c : cands)
        if (c.time <= best * 1.02 && c.g.blocks() > g.blocks()) g = c.g;
    return g;
}

// op(B) of at most this many bytes is packed once for all threads. Every
// thread reads the whole copy once per chunk of its rows, which the
// last-level cache (32 MiB) serves at this size; larger, from memory, it
// would read many times what the blocks of the grid pack.
constexpr double shared_b_max_bytes = 8.0 * (1 << 20);

// Time of the rows of C split evenly over nthr threads, each computing all
// the columns of its rows from one copy of op(B) that the threads pack
// together first: no panel of B packed twice and no block of work left
// over, for one pass over the threads' common copy (in the second-level
// cache a block at a time) and a wait for the packing. Same units as
// block_cost; the packing allows for its slowest share.
double shared_b_cost(direct_t direct, int64_t M, int64_t N, int nthr) {
    const int64_t rows = (M + nthr - 1) / nthr;
    direct_t own = direct;
    own.b = true;
    const double pack_b = 2.0 * (double)((N + NR - 1) / NR * NR) / nthr;
    return block_cost(own, rows, N) + 1.25 * pack_b;
}

// A thread's share of the rows of C, [front, back), which its owner takes
// from the front and other threads, once theirs is done, from the back.
struct alignas(64) row_share_t {
    std::atomic<uint64_t> range;
    static uint64_t pack(uint32_t front, uint32_t back) {
        return (uint64_t)back << 32 | front;
    }
    // Claims rows [r0, r1): the owner half of what is left (in whole tiles;
    // all of it when that is a few tiles), a thief one tile from the back.
    bool take(bool owner, int64_t &r0, int64_t &r1) {
        uint64_t cur = range.load(std::memory_order_relaxed);
        for (;;) {
            const uint32_t front = (uint32_t)cur, back = (uint32_t)(cur >> 32);
            if (front >= back) return false;
            const uint32_t left = back - front;
            uint32_t n = std::min<uint32_t>(left, MR);
            if (owner && left > 3 * MR)
                n = std::min(left, (left / 2 + MR - 1) / MR * MR);
            const uint64_t next = owner ? pack(front + n, back)
                                        : pack(front, back - n);
            if (range.compare_exchange_weak(cur, next,
                        std::memory_order_relaxed)) {
                r0 = owner ? front : back - n;
                r1 = owner ? front + n : back;
                return true;
            }
        }
    }
};

// The rows of C split evenly over the team, op(B) packed once into bp by
// all of it (bp_ld floats per K block). The panels are taken one at a time
// from a counter and the rows in chunks, a thread's own first and then
// what others have left; a block of the copy still being packed when a
// thread needs it is packed again by that thread for itself. A thread
// that others' work on the machine holds up thus delays the rest by one
// chunk of rows at most, not its share nor a panel. Each row of C is
// computed by one thread in one order, then handed to done.
void gemm_shared_b(direct_t direct, bool ta, bool tb, int64_t M, int64_t N,
        int64_t K, float alpha, const float *A, int64_t lda, const float *B,
        int64_t ldb, float beta, float *C, int64_t ldc, int nthr, float *bp,
        int64_t bp_ld, const sgemm_done_t *done) {
    const int64_t nt = (N + NR - 1) / NR, panels = (K + KC - 1) / KC * nt;
    const int64_t n_blocks = (N + NC - 1) / NC;
    counter_t next_panel;
    std::vector<counter_t> ready((size_t)((K + KC - 1) / KC * n_blocks));
    std::vector<row_share_t> shares((size_t)nthr);
    for (int t = 0; t < nthr; ++t) {
        int64_t m0, m1;
        balance211(M, nthr, t, m0, m1);
        shares[(size_t)t].range.store(
                row_share_t::pack((uint32_t)m0, (uint32_t)m1));
    }
    const auto rows = [&](int64_t m0, int64_t m1) {
        const float *a = ta ? A + m0 : A + m0 * lda;
        float *c = C + m0 * ldc;
        try {
            gemm_block(direct, ta, tb, m1 - m0, N, K, alpha, a, lda, B, ldb,
                    beta, c, ldc, {bp, bp_ld, ready.data()});
        } catch (const std::bad_alloc &) {
            cblas_sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans,
                    tb ? CblasTrans : CblasNoTrans, (blasint)(m1 - m0),
                    (blasint)N, (blasint)K, alpha, a, (blasint)lda, B,
                    (blasint)ldb, beta, c, (blasint)ldc);
        }
        if (done) (*done)(m0, m1, 0, N);
    };
    parallel(nthr, [&](int ithr, int) {
        for (int64_t u; (u = next_panel.n.fetch_add(
                                 1, std::memory_order_relaxed))
                < panels;) {
            const int64_t pc = u / nt * KC, kc = std::min(KC, K - pc);
            const int64_t j0 = u % nt * NR;
            pack_b(tb, kc, std::min<int64_t>(NR, N - j0),
                    tb ? B + j0 * ldb + pc : B + pc * ldb + j0, ldb,
                    bp + pc * bp_ld + j0 * kc);
            ready[(size_t)(u / nt * n_blocks + j0 / NC)].n.fetch_add(
                    1, std::memory_order_release);
        }
        // A team smaller than asked leaves shares without owners: the
        // threads take those as others' rows.
        int64_t m0, m1;
        while (shares[(size_t)ithr].take(true, m0, m1))
            rows(m0, m1);
        for (int d = 1; d < nthr; ++d)
            while (shares[(size_t)((ithr + d) % nthr)].take(false, m0, m1))
                rows(m0, m1);
    });
}

} // namespace

void sgemm_avx512(bool trans_a, bool trans_b, int64_t M, int64_t N, int64_t K,
        float alpha, const float *A, int64_t lda, const float *B, int64_t ldb,
        float beta, float *C, int64_t ldc, const sgemm_done_t *done) {
    // A thread is worth starting for about 2^21 multiply-adds.
    const double work = (double)M * (double)N * (double)K;
    const int nthr = (int)std::max<double>(1.0,
            std::min<double>(max_threads(), work / (double)(1 << 21)));
    const direct_t direct(trans_a, trans_b, M, N);
    const grid_t g = choose_grid(direct, M, N, nthr);
    const int64_t bp_ld = (N + NR - 1) / NR * NR;
    // Shares of fewer rows end in tiles of few rows, which do as many loads
    // of B for fewer multiply-adds (128 x 1024 x 1024 on 4 threads, 32 rows
    // each: 0.8x the grid's time).
    if (nthr > 1 && !direct.b && M <= INT32_MAX && M >= 4 * MR * nthr
            && (double)K * (double)bp_ld * sizeof(float) <= shared_b_max_bytes
            && shared_b_cost(direct, M, N, nthr) < g.time) {
        // The caller's buffer: the team's threads only read it.
        static thread_local pack_buffers_t shared;
        float *bp = nullptr;
        try {
            bp = shared.b((size_t)(K * bp_ld));
        } catch (const std::bad_alloc &) {
        }
        if (bp) {
            gemm_shared_b(direct, trans_a, trans_b, M, N, K, alpha, A, lda, B,
                    ldb, beta, C, ldc, nthr, bp, bp_ld, done);
            return;
        }
    }
    const int64_t mt = (M + MR - 1) / MR, nt = (N + NR - 1) / NR;
    // The last round of blocks goes out in halves, and the final half of
    // that round in quarters: a thread that others' work slows down then
    // holds up the rest for less at the end.
    const int whole = g.blocks() >= 2 * nthr ? g.blocks() - nthr : g.blocks();
    const int quartered = (g.blocks() - whole) / 2;
    const int halved = g.blocks() - whole - quartered;
    const int items = whole + 2 * halved + 4 * quartered;
    std::atomic<int> next {0};
    // The team may be smaller than asked: threads take blocks in turn.
    parallel(std::min(nthr, g.blocks()), [&](int, int) {
        for (int item; (item = next.fetch_add(1, std::memory_order_relaxed))
                < items;) {
            int blk = item, piece = 0, pieces = 1;
            if (item >= whole + 2 * halved) {
                const int q = item - whole - 2 * halved;
                blk = whole + halved + q / 4;
                piece = q % 4;
                pieces = 4;
            } else if (item >= whole) {
                blk = whole + (item - whole) / 2;
                piece = (item - whole) % 2;
                pieces = 2;
            }
            int64_t m0, m1, n0, n1;
            balance211(mt, g.tm, blk / g.tn, m0, m1);
            balance211(nt, g.tn, blk % g.tn, n0, n1);
            for (int cut = pieces / 2; cut >= 1; cut /= 2) {
                // Halves on tile boundaries, cut the way that adds less
                // packing: across the columns each half packs the block's
                // A panels again, across the rows its B panels.
                const int64_t bm = (m1 - m0) * MR, bn = (n1 - n0) * NR;
                const bool by_cols = m1 - m0 < 2
                        || (n1 - n0 >= 2
                                && block_cost(direct, bm, bn / 2)
                                        <= block_cost(direct, bm / 2, bn));
                int64_t &lo = by_cols ? n0 : m0, &hi = by_cols ? n1 : m1;
                const int64_t mid = lo + (hi - lo) / 2;
                ((piece / cut) % 2 == 0 ? hi : lo) = mid;
            }
            m0 *= MR;
            m1 = std::min(M, m1 * MR);
            n0 *= NR;
            n1 = std::min(N, n1 * NR);
            if (m0 >= m1 || n0 >= n1) continue;
            const float *a = trans_a ? A + m0 : A + m0 * lda;
            const float *b = trans_b ? B + n0 * ldb : B + n0;
            float *c = C + m0 * ldc + n0;
            try {
                gemm_block(direct, trans_a, trans_b, m1 - m0, n1 - n0, K,
                        alpha, a, lda, b, ldb, beta, c, ldc);
            } catch (const std::bad_alloc &) {
                // No packing buffers: this block without them.
                cblas_sgemm(CblasRowMajor,
                        trans_a ? CblasTrans : CblasNoTrans,
                        trans_b ? CblasTrans : CblasNoTrans,
                        (blasint)(m1 - m0), (blasint)(n1 - n0), (blasint)K,
                        alpha, a, (blasint)lda, b, (blasint)ldb, beta, c,
                        (blasint)ldc);
            }
            if (done) (*done)(m0, m1, n0, n1);
        }
    });
}

int64_t sgemm_gate_groups(int64_t gate_cols) {
    return (gate_cols + NR - 1) / NR;
}

size_t sgemm_gates_packed_size(int64_t K, int64_t gates, int64_t gate_cols) {
    return (size_t)(K * gates * sgemm_gate_groups(gate_cols) * NR);
}

void sgemm_gates_pack(bool trans_b, int64_t K, int64_t gates,
        int64_t gate_cols, const float *B, int64_t ldb, float *packed) {
    const int64_t panels = gates * sgemm_gate_groups(gate_cols);
    const int64_t ld = panels * NR, k_blocks = (K + KC - 1) / KC;
    parallel_for(k_blocks * panels, [&](int64_t u) {
        const int64_t pc = u / panels * KC, kc = std::min(KC, K - pc);
        const int64_t q = u % panels;
        const int64_t g0 = q / gates * NR;
        const int64_t j = q % gates * gate_cols + g0;
        pack_b(trans_b, kc, std::min<int64_t>(NR, gate_cols - g0),
                trans_b ? B + j * ldb + pc : B + pc * ldb + j, ldb,
                packed + pc * ld + q * NR * kc);
    }, 4);
}

void sgemm_gates(int64_t M, int64_t g0, int64_t g1, int64_t K, float alpha,
        const float *A, int64_t lda, const float *packed, int64_t gates,
        int64_t gate_cols, float beta, float *C, int64_t ldc) {
    if (M <= 0 || g0 >= g1 || K <= 0) return;
    const int64_t panels = gates * sgemm_gate_groups(gate_cols);
    direct_t direct(false, true, M, 0);
    direct.a = !rows_collide(lda);
    direct.b = false;
    shared_b_t sb;
    sb.p = packed;
    sb.ld = panels * NR;
    sb.j0 = g0 * gates * NR;
    sb.gates = gates;
    sb.gate_cols = gate_cols;
    gemm_block(direct, false, true, M, (g1 - g0) * gates * NR, K, alpha, A,
            lda, nullptr, 0, beta, C, ldc, sb);
}

} // namespace lib
} // namespace vyxl
