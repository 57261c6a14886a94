// Yardsticks for the vyxmark figures of scripts/bench, measured on the sizes
// of the figure they stand beside:
//   bench_yardstick sgemm TA TB M N K BATCH   OpenBLAS cblas_sgemm, row-major
//   bench_yardstick memcpy BYTES [BUDGET_MS]  parallel memory copy
// Each prints one line: "sgemm <GFLOP/s>" or "memcpy <ms> <GB/s of traffic>".
// The copy is the faster of a copy through the caches and one streamed past
// them (bench_copy.hpp), each timed as vyxmark times a problem in
// performance mode within the same budget (milliseconds, 500 by default):
// one run alone, then batches of runs back to back, the lowest mean time
// per run of a batch counting. A best single run of the copy against the
// driver's batch means reads a copy up to twice as fast on a machine whose
// threads lose whole scheduler ticks now and then, and its 64 MiB figure
// beside a row of a few MiB compares memory with the caches.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <cblas.h>
#include <omp.h>

#include "bench_copy.hpp"

namespace {

// Best time of f over at least min_reps runs and at least budget_s seconds,
// after one warm-up run.
double best_time(const std::function<void()> &f, int min_reps,
        double budget_s) {
    f();
    double best = 1e30, total = 0;
    for (int r = 0; r < min_reps || total < budget_s; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double t = std::chrono::duration<double>(
                std::chrono::steady_clock::now() - t0)
                                 .count();
        best = std::min(best, t);
        total += t;
    }
    return best;
}

// The per-run time of f as vyxmark's performance loop measures it (same
// statistic and budget): a first run alone, a batch of 4, then batches
// sized to a fifth of what remains of the budget, until the budget is
// spent.
double driver_time(const std::function<void()> &f, double budget_ms) {
    using clock = std::chrono::steady_clock;
    const int min_times = 5;
    double best = 1e30, sum = 0;
    int times = 0, b = 1;
    while (true) {
        const auto t0 = clock::now();
        for (int i = 0; i < b; ++i)
            f();
        const double ms = std::chrono::duration<double, std::milli>(
                clock::now() - t0)
                                  .count();
        best = std::min(best, ms / b);
        sum += ms;
        times += b;
        if (sum >= budget_ms && times >= min_times) break;
        if (times == 1)
            b = min_times - 1;
        else if (times == min_times) {
            const double q = best > 0 ? (budget_ms - sum) / best / 5 : 1e4;
            b = q < 1 ? 1 : q >= 1e4 ? 10000 : (int)q;
        }
    }
    return best * 1e-3;
}

bool read_size(const char *s, long &v) {
    char *end = nullptr;
    v = std::strtol(s, &end, 10);
    return end != s && *end == '\0' && v > 0;
}

bool read_trans(const char *s, CBLAS_TRANSPOSE &t) {
    if (std::strcmp(s, "N") == 0) t = CblasNoTrans;
    else if (std::strcmp(s, "T") == 0) t = CblasTrans;
    else return false;
    return true;
}

int usage() {
    std::fprintf(stderr,
            "usage: bench_yardstick sgemm N|T N|T M N K BATCH\n"
            "       bench_yardstick memcpy BYTES [BUDGET_MS]\n");
    return 2;
}

// A batch is timed two ways, one threaded OpenBLAS call per matrix in turn
// and one single-threaded call per matrix spread across the threads, and the
// faster counts.
int sgemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, long m, long n, long k,
        long batch) {
    std::vector<float> A((size_t)(batch * m * k)), B((size_t)(batch * k * n)),
            C((size_t)(batch * m * n));
    for (size_t i = 0; i < A.size(); ++i) A[i] = (float)(i % 17) * 0.01f;
    for (size_t i = 0; i < B.size(); ++i) B[i] = (float)(i % 13) * 0.02f;
    const long lda = ta == CblasNoTrans ? k : m;
    const long ldb = tb == CblasNoTrans ? n : k;
    const auto one = [&](long b) {
        cblas_sgemm(CblasRowMajor, ta, tb, (int)m, (int)n, (int)k, 1.f,
                A.data() + b * m * k, (int)lda, B.data() + b * k * n,
                (int)ldb, 0.f, C.data() + b * m * n, (int)n);
    };
    double t = best_time([&] {
        for (long b = 0; b < batch; ++b)
            one(b);
    }, 3, 0.5);
    if (batch > 1)
        t = std::min(t, best_time([&] {
#pragma omp parallel for schedule(static)
            for (long b = 0; b < batch; ++b)
                one(b);
        }, 3, 0.5));
    std::printf("sgemm %.2f\n", 2.0 * batch * m * n * k / t * 1e-9);
    return 0;
}

int memcpy_bench(long bytes, long budget_ms) {
    char *src = (char *)std::aligned_alloc(64, (size_t)(bytes + 63) / 64 * 64);
    char *dst = (char *)std::aligned_alloc(64, (size_t)(bytes + 63) / 64 * 64);
    if (!src || !dst) {
        std::fprintf(stderr, "bench_yardstick: out of memory\n");
        return 1;
    }
    // Distinct contents on every page, so that no layer below can share or
    // compress them.
#pragma omp parallel for schedule(static)
    for (long i = 0; i < bytes; ++i) {
        src[i] = (char)(i * 2654435761u >> 13);
        dst[i] = 0;
    }
    // The faster of the two kinds of copy (bench_copy.hpp), each timed as
    // vyxmark times a problem.
    const double t = std::min(driver_time([&] {
        bench_copy::parallel_copy(dst, src, (size_t)bytes, false);
    }, (double)budget_ms),
            driver_time([&] {
                bench_copy::parallel_copy(dst, src, (size_t)bytes, true);
            }, (double)budget_ms));
    std::printf("memcpy %.3f %.2f\n", t * 1e3, 2.0 * bytes / t * 1e-9);
    std::free(src);
    std::free(dst);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 8 && std::strcmp(argv[1], "sgemm") == 0) {
        CBLAS_TRANSPOSE ta, tb;
        long m, n, k, batch;
        if (!read_trans(argv[2], ta) || !read_trans(argv[3], tb)
                || !read_size(argv[4], m) || !read_size(argv[5], n)
                || !read_size(argv[6], k) || !read_size(argv[7], batch))
            return usage();
        return sgemm(ta, tb, m, n, k, batch);
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "memcpy") == 0) {
        long bytes, budget_ms = 500;
        if (!read_size(argv[2], bytes)
                || (argc == 4 && !read_size(argv[3], budget_ms)))
            return usage();
        return memcpy_bench(bytes, budget_ms);
    }
    return usage();
}
