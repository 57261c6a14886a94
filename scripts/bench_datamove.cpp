// Throughput of the library's reorders against a parallel memory copy of
// the same 64 MiB source, and of vyxl_sgemm against OpenBLAS called directly,
// each yardstick measured in the same run. Built and run by scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <cblas.h>
#include <omp.h>

#include "vyxl.h"

namespace {

double seconds(const std::function<void()> &f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

// Best times of a figure and of its yardstick, run alternately so that both
// see the same machine load.
std::pair<double, double> best_pair(int reps, const std::function<void()> &f,
        const std::function<void()> &yardstick) {
    f();
    yardstick();
    double bf = 1e30, by = 1e30;
    for (int r = 0; r < reps; ++r) {
        bf = std::min(bf, seconds(f));
        by = std::min(by, seconds(yardstick));
    }
    return {bf, by};
}

void parallel_copy(char *dst, const char *src, size_t bytes) {
    const int64_t chunk = 1 << 16;
    const int64_t n = ((int64_t)bytes + chunk - 1) / chunk;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        const int64_t off = i * chunk;
        std::memcpy(dst + off, src + off,
                (size_t)std::min<int64_t>(chunk, (int64_t)bytes - off));
    }
}

void check(vyxl_status_t st, const char *what) {
    if (st != vyxl_success) {
        std::fprintf(stderr, "bench: %s failed (%s)\n", what,
                vyxl_status2str(st));
        std::exit(1);
    }
}

struct reorder_bench_t {
    vyxl_primitive_t prim = nullptr;
    vyxl_memory_t src = nullptr, dst = nullptr;
};

reorder_bench_t make_reorder(vyxl_engine_t eng, const vyxl_dims_t dims,
        int stag, int sdt, int dtag, int ddt, float scale, void *src_buf,
        void *dst_buf) {
    vyxl_memory_desc_t smd, dmd;
    check(vyxl_memory_desc_init_by_tag(&smd, 4, dims, (vyxl_data_type_t)sdt,
                  (vyxl_format_tag_t)stag),
            "source descriptor");
    check(vyxl_memory_desc_init_by_tag(&dmd, 4, dims, (vyxl_data_type_t)ddt,
                  (vyxl_format_tag_t)dtag),
            "destination descriptor");
    vyxl_primitive_attr_t attr;
    check(vyxl_primitive_attr_create(&attr), "attributes");
    if (scale != 1.f)
        check(vyxl_primitive_attr_set_output_scales(attr, 1, 0, &scale),
                "output scales");
    vyxl_primitive_desc_t pd;
    check(vyxl_reorder_primitive_desc_create(&pd, &smd, eng, &dmd, eng, attr),
            "reorder descriptor");
    reorder_bench_t r;
    check(vyxl_primitive_create(&r.prim, pd), "reorder primitive");
    check(vyxl_memory_create(&r.src, &smd, eng, src_buf), "source memory");
    check(vyxl_memory_create(&r.dst, &dmd, eng, dst_buf), "destination memory");
    vyxl_primitive_desc_destroy(pd);
    vyxl_primitive_attr_destroy(attr);
    return r;
}

void bench_sgemm(int n, int reps) {
    std::vector<float> A((size_t)n * n), B((size_t)n * n), C((size_t)n * n);
    for (size_t i = 0; i < A.size(); ++i) {
        A[i] = (float)(i % 17) * 0.01f;
        B[i] = (float)(i % 13) * 0.02f;
    }
    const double flops = 2.0 * n * n * (double)n;
    const auto t = best_pair(reps, [&] {
        check(vyxl_sgemm('N', 'N', n, n, n, 1.f, A.data(), n, B.data(), n,
                      0.f, C.data(), n),
                "vyxl_sgemm");
    }, [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.f,
                A.data(), n, B.data(), n, 0.f, C.data(), n);
    });
    const double t_lib = t.first, t_blas = t.second;
    std::printf("sgemm %d: vyxl_sgemm %.1f GFLOP/s, OpenBLAS %.1f GFLOP/s, "
                "ratio %.3f\n",
            n, flops / t_lib * 1e-9, flops / t_blas * 1e-9, t_blas / t_lib);
}

} // namespace

int main() {
    vyxl_engine_t eng;
    vyxl_stream_t strm;
    check(vyxl_engine_create(&eng, vyxl_cpu, 0), "engine");
    check(vyxl_stream_create(&strm, eng, vyxl_stream_default_flags), "stream");

    // 16 x 64 x 128 x 128 f32 = 64 MiB.
    const vyxl_dims_t dims = {16, 64, 128, 128};
    const size_t n = 16 * 64 * 128 * 128, bytes = n * sizeof(float);
    char *a = (char *)std::aligned_alloc(64, bytes);
    char *b = (char *)std::aligned_alloc(64, bytes);
    char *a2 = (char *)std::aligned_alloc(64, bytes);
    if (!a || !b || !a2) return 1;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < (int64_t)n; ++i) {
        ((float *)a)[i] = (float)(i % 251) * 0.5f - 60.f;
        ((float *)b)[i] = 0.f;
        ((float *)a2)[i] = 0.f;
    }
    const int reps = 10;
    const struct {
        const char *name;
        int stag, sdt, dtag, ddt;
        float scale;
    } cases[] = {
            {"f32 abcd -> aBcd16b", vyxl_abcd, vyxl_f32, vyxl_aBcd16b,
                    vyxl_f32, 1.f},
            {"f32 aBcd16b -> abcd", vyxl_aBcd16b, vyxl_f32, vyxl_abcd,
                    vyxl_f32, 1.f},
            {"f32 abcd -> s8 abcd, scale 0.5", vyxl_abcd, vyxl_f32, vyxl_abcd,
                    vyxl_s8, 0.5f},
            {"f32 abcd -> s8 aBcd16b, scale 0.5", vyxl_abcd, vyxl_f32,
                    vyxl_aBcd16b, vyxl_s8, 0.5f},
    };
    for (const auto &c : cases) {
        const reorder_bench_t r = make_reorder(eng, dims, c.stag, c.sdt, c.dtag,
                c.ddt, c.scale, a, b);
        const vyxl_exec_arg_t args[2] = {
                {VYXL_ARG_FROM, r.src}, {VYXL_ARG_TO, r.dst}};
        char *copy_dst = c.ddt == vyxl_f32 ? b : a2;
        const auto t = best_pair(reps, [&] {
            check(vyxl_primitive_execute(r.prim, strm, 2, args), "reorder");
        }, [&] { parallel_copy(copy_dst, a, bytes); });
        std::printf("reorder %-36s %6.2f ms, memcpy %6.2f ms (%.1f GB/s), "
                    "ratio %.2f\n",
                c.name, t.first * 1e3, t.second * 1e3,
                bytes / t.second * 1e-9, t.second / t.first);
        vyxl_primitive_destroy(r.prim);
        vyxl_memory_destroy(r.src);
        vyxl_memory_destroy(r.dst);
    }
    std::free(a);
    std::free(b);
    std::free(a2);

    bench_sgemm(1024, 20);
    bench_sgemm(4096, 5);

    vyxl_stream_destroy(strm);
    vyxl_engine_destroy(eng);
    return 0;
}
