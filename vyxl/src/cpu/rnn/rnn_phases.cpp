// The phase runner of the recurrent layers' packed products.
#include "cpu/rnn/rnn_phases.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "common/parallel.hpp"
#include "cpu/kernels/gemm.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

namespace {

// A thread's pieces of one phase, [front, back), on a cache line of its
// own: its owner takes from the front, other threads from the back.
struct alignas(64) share_t {
    std::atomic<uint64_t> range {0};
    static uint64_t pack(uint32_t front, uint32_t back) {
        return (uint64_t)back << 32 | front;
    }
    // The owner takes the rest of a group it has begun, else half its
    // whole groups (at least one); a thief one piece.
    bool take(bool owner, int64_t mt, int64_t &u0, int64_t &u1) {
        uint64_t cur = range.load(std::memory_order_relaxed);
        for (;;) {
            const uint32_t front = (uint32_t)cur, back = (uint32_t)(cur >> 32);
            if (front >= back) return false;
            const int64_t left = back - front;
            int64_t n = 1;
            if (owner) {
                const int64_t to_group = (mt - front % mt) % mt;
                n = to_group > 0 ? std::min(left, to_group)
                        : left < mt ? left
                                    : std::max<int64_t>(1, left / mt / 2) * mt;
            }
            const uint64_t next = owner ? pack(front + (uint32_t)n, back)
                                        : pack(front, back - (uint32_t)n);
            if (range.compare_exchange_weak(
                        cur, next, std::memory_order_relaxed)) {
                u0 = owner ? front : back - n;
                u1 = owner ? front + n : back;
                return true;
            }
        }
    }
};

struct alignas(64) done_t {
    std::atomic<int64_t> n {0};
};

// Pieces [u0, u1) of a phase: part of one group, or whole groups in one
// product (which reads each row of A once for all of them).
void compute(const phase_t &ph, dim_t M, dim_t mt, int64_t u0, int64_t u1) {
    const dim_t rows = sgemm_gates_tile_rows();
    for (int64_t u = u0; u < u1;) {
        const dim_t g = u / mt, t0 = u % mt;
        const dim_t whole = t0 == 0 ? (u1 - u) / mt : 0;
        const dim_t t1 = whole ? mt : std::min<dim_t>(mt, t0 + (u1 - u));
        const dim_t g1 = g + std::max<dim_t>(1, whole);
        const dim_t r0 = t0 * rows, r1 = std::min<dim_t>(M, t1 * rows);
        sgemm_gates_any(r1 - r0, g, g1, ph.K, 1.f, ph.A + r0 * ph.lda,
                ph.lda, ph.pk, ph.gates, ph.cols, ph.beta, ph.C + r0 * ph.ldc,
                ph.ldc);
        if (ph.cell)
            ph.cell(span_t {r0, r1, g * sgemm_group_cols,
                    std::min<dim_t>(ph.cols, g1 * sgemm_group_cols)});
        u += (g1 - g - 1) * mt + t1 - t0;
    }
}

} // namespace

void run_phases(dim_t n, dim_t M,
        const std::function<void(dim_t p, phase_t &ph)> &get) {
    if (n <= 0 || M <= 0) return;
    const dim_t rows = sgemm_gates_tile_rows();
    const dim_t mt = (M + rows - 1) / rows;
    std::vector<int64_t> units((size_t)n);
    double work = 0;
    for (dim_t p = 0; p < n; ++p) {
        phase_t ph;
        get(p, ph);
        units[(size_t)p] = sgemm_gate_groups(ph.cols) * mt;
        work = std::max(work,
                (double)M * (double)(ph.gates * ph.cols) * (double)ph.K);
    }
    // A thread is worth starting for about 2^21 multiply-adds a phase.
    const int nthr = (int)std::max<double>(1.0,
            std::min<double>(max_threads(), work / (double)(1 << 21)));
    std::vector<share_t> shares((size_t)(n * nthr));
    std::vector<done_t> done((size_t)n);
    for (dim_t p = 0; p < n; ++p)
        for (int t = 0; t < nthr; ++t) {
            int64_t u0, u1;
            balance211(units[(size_t)p], nthr, t, u0, u1);
            shares[(size_t)(p * nthr + t)].range.store(
                    share_t::pack((uint32_t)u0, (uint32_t)u1));
        }
    // A team smaller than asked leaves shares without owners: the threads
    // take those as others' pieces.
    parallel(nthr, [&](int ithr, int) {
        phase_t ph;
        for (dim_t p = 0; p < n; ++p) {
            if (p > 0) {
                const int64_t want = units[(size_t)p - 1];
                for (int spins = 0;
                        done[(size_t)p - 1].n.load(std::memory_order_acquire)
                        < want;
                        ++spins) {
                    _mm_pause();
                    if (spins > 4096) std::this_thread::yield();
                }
            }
            get(p, ph);
            share_t *sp = &shares[(size_t)(p * nthr)];
            int64_t u0, u1;
            for (int d = 0; d < nthr; ++d) {
                share_t &s = sp[(ithr + d) % nthr];
                while (s.take(d == 0, mt, u0, u1)) {
                    compute(ph, M, mt, u0, u1);
                    done[(size_t)p].n.fetch_add(
                            u1 - u0, std::memory_order_release);
                }
            }
        }
    });
}

void run_products(const product_t *p, int n, dim_t K, const float *pk,
        dim_t gates, dim_t cols, float beta, dim_t run) {
    // 16 tile rows of A (96) and a K block of a group's panels fit the
    // second-level cache together.
    const dim_t rows = 16 * sgemm_avx2_tile_rows;
    std::vector<dim_t> first((size_t)n + 1, 0);
    for (int i = 0; i < n; ++i)
        first[(size_t)i + 1] = first[(size_t)i] + (p[i].M + rows - 1) / rows;
    const dim_t blocks = first[(size_t)n];
    const dim_t groups = sgemm_gate_groups(cols);
    run = std::max<dim_t>(1, std::min(run, groups));
    const dim_t pieces = blocks * ((groups + run - 1) / run);
    if (pieces <= 0 || K <= 0) return;
    const dim_t ld = gates * groups * sgemm_group_cols;
    std::atomic<int64_t> next {0};
    parallel((int)std::min<dim_t>(pieces, max_threads()), [&](int, int) {
        claim_runs(next, pieces, 1, [&](int64_t u0, int64_t) {
            const dim_t g0 = u0 / blocks * run, blk = u0 % blocks;
            const dim_t g1 = std::min(groups, g0 + run);
            const int i = (int)(std::upper_bound(first.begin(), first.end(),
                                        blk)
                    - first.begin() - 1);
            const product_t &q = p[i];
            const dim_t r0 = (blk - first[(size_t)i]) * rows;
            const dim_t r1 = std::min(q.M, r0 + rows);
            for (dim_t k0 = 0; k0 < K; k0 += sgemm_avx2_k_block)
                sgemm_gates_avx2(r1 - r0, g0, g1,
                        std::min(sgemm_avx2_k_block, K - k0), 1.f,
                        q.A + r0 * q.lda + k0, q.lda, pk + k0 * ld, gates,
                        cols, k0 == 0 ? beta : 1.f, q.C + r0 * q.ldc, q.ldc);
        });
    });
}

} // namespace rnn
} // namespace lib
} // namespace vyxl
