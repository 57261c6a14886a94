// The blocking loop shared by the 512-bit low-precision GEMMs (8-bit on
// VNNI, brain-float on its dot-product instructions). Both operands are
// packed once into panels whose 4-byte groups hold the few k values that
// one dot-product lane sums (4 bytes of 8-bit values, 2 brain-floats):
//   A panel: MR rows, [group][row][4 bytes];
//   B panel: NR columns, [group][column][4 bytes].
// C is cut into tiles taken by the threads on demand; a tile sweeps the k
// groups in blocks, so that one B micro-panel (a block of groups by NR
// columns) stays in the first-level cache while the A panels of the tile
// stream past it, and accumulates in a per-thread buffer of 4-byte values
// that the caller's finish step turns into C.
#ifndef VYXL_CPU_KERNELS_GEMM_PANELS_HPP
#define VYXL_CPU_KERNELS_GEMM_PANELS_HPP

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "common/parallel.hpp"

namespace vyxl {
namespace lib {
namespace panels {

constexpr int MR = 6; // rows of a micro-tile
constexpr int NR = 64; // columns of a micro-tile (four 512-bit vectors)
constexpr int64_t KC = 128; // k groups per block: a 32 KiB B micro-panel

// acc[r][0..NR) = (first ? 0 : acc[r]) + sum over kc groups of the
// products of A panel row r with the B panel, for r < rows; acc rows are
// ldacc 4-byte values apart.
using ukernel_f = void (*)(int64_t kc, const void *a, const void *b,
        void *acc, int64_t ldacc, bool first);

// One micro-kernel per row count 1..MR (entry r - 1).
struct ukernels_t {
    ukernel_f rows[MR];
};

// Packing buffers: 64-byte aligned, contents undefined. Large ones are
// kept for reuse when released, so that repeated products do not map and
// fault in fresh pages for their panels every time.
char *acquire(size_t bytes);
void release(char *p);

struct release_t {
    void operator()(char *p) const { release(p); }
};
using buf_t = std::unique_ptr<char[], release_t>;

// A buffer of at least `bytes` bytes; null when it cannot be allocated.
inline buf_t alloc(size_t bytes) {
    return buf_t(acquire(bytes));
}

inline int64_t round_up(int64_t v, int64_t m) {
    return (v + m - 1) / m * m;
}

// Bytes of the packed panels of a matrix of `n` rows (A) or columns (B)
// over kg groups, and the offset of the panel holding row / column i.
inline size_t a_bytes(int64_t M, int64_t kg) {
    return (size_t)(round_up(M, MR) * kg * 4);
}
inline size_t b_bytes(int64_t N, int64_t kg) {
    return (size_t)(round_up(N, NR) * kg * 4);
}

// Tile sizes: about 192 x 256 for large products, smaller when that leaves
// too few tiles for the threads.
inline void tile_sizes(int64_t M, int64_t N, int nthr, int64_t &mb,
        int64_t &nb) {
    mb = std::min<int64_t>(32 * MR, round_up(M, MR));
    nb = std::min<int64_t>(4 * NR, round_up(N, NR));
    auto tiles = [&] { return ((M + mb - 1) / mb) * ((N + nb - 1) / nb); };
    while (tiles() < 2 * nthr && (mb > 4 * MR || nb > NR)) {
        if (mb > 4 * MR && (mb >= nb || nb <= NR))
            mb = round_up(mb / 2, MR);
        else
            nb = round_up(nb / 2, NR);
    }
}

// Calls f(i) for every i in [0, n) on all threads, each taking the next
// item when it is done with one: the packing of B panels (NR columns of
// every k) and A panels (MR rows) differ tenfold in size.
template <typename F>
void parallel_dynamic(int64_t n, const F &f) {
    if (n <= 0) return;
    std::atomic<int64_t> next(0);
    parallel((int)std::min<int64_t>(max_threads(), n), [&](int, int) {
        for (int64_t i = next++; i < n; i = next++)
            f(i);
    });
}

// Runs C = A B over the packed panels (kg groups; panels addressed as
// a_bytes / b_bytes lay them out) on all threads. finish(i0, j0, mb, nb,
// acc, ldacc) receives every tile's accumulators (acc[i * ldacc + j] for
// row i0 + i, column j0 + j). False when the per-thread buffers cannot be
// allocated.
template <typename finish_t>
bool run(const ukernels_t &uk, int64_t M, int64_t N, int64_t kg,
        const char *ap, const char *bp, const finish_t &finish) {
    if (M <= 0 || N <= 0) return true;
    const int nthr = max_threads();
    int64_t MB, NB;
    tile_sizes(M, N, nthr, MB, NB);
    const int64_t tm = (M + MB - 1) / MB, tn = (N + NB - 1) / NB;
    const int64_t ntiles = tm * tn;
    // K = 0 still runs one block, which clears the accumulators.
    const int64_t nblk = std::max<int64_t>(1, (kg + KC - 1) / KC);
    const int team = (int)std::min<int64_t>(nthr, ntiles);
    const size_t per = (size_t)(MB * NB * 4);
    buf_t accs = alloc(per * team);
    if (!accs) return false;
    std::atomic<int64_t> next(0);
    parallel(team, [&](int ithr, int) {
        char *acc = accs.get() + per * ithr;
        for (int64_t t = next++; t < ntiles; t = next++) {
            // Consecutive tiles share their columns, so the threads working
            // at one time read the same B panels.
            const int64_t i0 = (t % tm) * MB, j0 = (t / tm) * NB;
            const int64_t mb = std::min(MB, M - i0), nb = std::min(NB, N - j0);
            for (int64_t blk = 0; blk < nblk; ++blk) {
                const int64_t k0 = blk * KC, kc = std::min(KC, kg - k0);
                for (int64_t jr = 0; jr < nb; jr += NR) {
                    const char *b = bp + ((j0 + jr) * kg + k0 * NR) * 4;
                    for (int64_t ir = 0; ir < mb; ir += MR) {
                        const char *a = ap + ((i0 + ir) * kg + k0 * MR) * 4;
                        const int rows = (int)std::min<int64_t>(MR, mb - ir);
                        uk.rows[rows - 1](kc, a, b, acc + (ir * NB + jr) * 4,
                                NB, k0 == 0);
                    }
                }
            }
            finish(i0, j0, mb, nb, acc, NB);
        }
    });
    return true;
}

} // namespace panels
} // namespace lib
} // namespace vyxl

#endif
