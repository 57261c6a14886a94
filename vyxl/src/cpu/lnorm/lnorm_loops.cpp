// Layer normalization, row by row. The dense loops run the shared kernels
// over rows of contiguous columns; the generic ones address every element
// through the descriptor. The backward first finds each row's mean and
// reciprocal deviation, then the scale-shift gradient column by column
// (rows in order), then the source gradient row by row; at AVX2 the f32
// backward with the scale-shift gradient does the last two in one sweep
// over blocks of rows, on any team.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "common/memory_desc.hpp"
#include "cpu/bnorm/norm_kernels.hpp"
#include "cpu/bnorm/norm_parallel.hpp"
#include "cpu/cpu_isa.hpp"
#include "cpu/lnorm/lnorm_conf.hpp"
#include "cpu/kernels/post_ops.hpp"

namespace vyxl {
namespace lib {

namespace {

// The level whose kernel table is the AVX2 one, which the f32 rows of
// ln_rows_avx2.cpp serve.
bool avx2_level() {
    return mayiuse(cpu_isa_t::avx2) && !mayiuse(cpu_isa_t::avx512_core);
}

dim_t stat_off(const lnorm_conf_t &c, dim_t r) {
    return c.stat_plain ? r : md_off_l(c.stat, r);
}

// Offsets of (row, column) in one descriptor.
struct row_offsets_t {
    offset_table_t t;
    const md_t &md;
    explicit row_offsets_t(const md_t &md) : t(md), md(md) {}
    dim_t row(dim_t r) const {
        dim_t o = t.base;
        for (int d = md.ndims - 2; d >= 0; --d) {
            o += t.tab[d][(size_t)(r % md.dims[d])];
            r /= md.dims[d];
        }
        return o;
    }
    dim_t col(dim_t j) const { return t.tab[md.ndims - 1][(size_t)j]; }
};

// Row r's mean and reciprocal deviation.
void row_stat(const lnorm_conf_t &c, const lnorm_io_t &io, dim_t r, float &mu,
        float &rho) {
    const dim_t o = stat_off(c, r);
    mu = io.mean[o];
    rho = 1.f / std::sqrt(io.var[o] + c.eps);
}

// Each row's mean and reciprocal deviation, into the scratchpad.
void row_params(const lnorm_conf_t &c, const lnorm_io_t &io, int ithr,
        int nthr, float *mu, float *rho) {
    norm_for(c.N, ithr, nthr, [&](dim_t r) { row_stat(c, io, r, mu[r], rho[r]); });
}

// Columns per group of the column pass: as wide as the columns allow while
// every thread still gets a group. Only the speed depends on it.
dim_t col_group(dim_t cols, int nthr) {
    dim_t g = 64;
    while (g > 4 && (cols + g - 1) / g < nthr)
        g /= 2;
    return g;
}

// Row r of the backward for the row kernels, but for its statistics.
ln_row_t bwd_row(const lnorm_conf_t &c, const lnorm_io_t &io, dim_t r, bool nt_stores) {
    ln_row_t s {};
    s.src = norm_elem(io.src, r * c.rs, c.bf16);
    s.ddst = norm_elem(io.ddst, r * c.rs, c.bf16);
    s.dst = norm_elem(io.dsrc, r * c.rs, c.bf16);
    s.n = c.C;
    s.gamma = io.ss;
    s.c = (float)c.C;
    s.global = c.global;
    s.bf16 = c.bf16;
    s.nt = nt_stores;
    return s;
}

// The pairwise tree over the blocks' column sums: node (l, i) is the sum
// of blocks [i 2^l, (i + 1) 2^l) below nb, its two halves added, or its
// left half alone where the right one holds no block. Blocks pushed in
// order onto a stack whose sibling nodes are added as they meet, and the
// stack then added from its top down, give the root. A thread keeps the
// stack of its own blocks [s, e) at slots s, s + 1, ...: the node at
// position p starts at the thread's p-th block or later, so its slot is
// one of the thread's own.
struct node_stack_t {
    int lv[64];
    dim_t ix[64], where[64]; // where: the node's slot
    int n = 0;
    // Node (l, i) at position n (its slot set there beforehand); add(a, b)
    // adds the node at position b onto the one at a for each pair of
    // siblings that meets. `onto_top`: the node has already been added
    // onto the top (its left sibling).
    template <typename F>
    void push(int l, dim_t i, bool onto_top, F add) {
        if (onto_top) {
            ++lv[n - 1];
            ix[n - 1] /= 2;
        } else {
            lv[n] = l;
            ix[n++] = i;
        }
        while (n >= 2 && lv[n - 2] == lv[n - 1] && ix[n - 2] % 2 == 0
                && ix[n - 1] == ix[n - 2] + 1) {
            add(n - 2, n - 1);
            --n;
            ++lv[n - 1];
            ix[n - 1] /= 2;
        }
    }
};

// The f32 backward with the scale-shift gradient at AVX2 in one sweep over
// the data: each group of rows gets its rows' sums and the column sums
// from the same loads, then its dx, which finds the group in the caches
// and may then overwrite its inputs. The column sums go by blocks of
// c.sum_rows rows (a count the shape fixes), each block's from zero over
// its rows in order, and the blocks' sums add up in the tree above, so
// that every team size gets the same bits while each thread sweeps whole
// blocks of its own, keeping a few nodes' sums of 2C floats in the
// scratchpad. The threads' stacks then combine pairwise up a tree of
// threads, the second of two to end pushing the right one's nodes onto
// the left one's, so that no thread waits for another (on a busy host a
// barrier would wait for every thread the machine holds up once more).
void lnorm_bwd_blocks(const lnorm_conf_t &c, const lnorm_io_t &io, int nthr, bool nt_stores) {
    constexpr dim_t G = 8;
    const dim_t B = c.sum_rows, nb = (c.N + B - 1) / B, w = 2 * c.C;
    float *slot = io.scratch + 2 * c.N; // slot k at slot + w * k
    auto at = [&](dim_t k) { return slot + w * k; };
    const int team = std::min<int>(nthr, (int)nb);
    const auto add_w = [&](dim_t a, dim_t b) { lnorm_add_sums_avx2(at(a), at(b), w); };
    std::vector<node_stack_t> own((size_t)team);
    int levels = 1;
    while ((1 << levels) < team)
        ++levels;
    std::vector<std::atomic<int>> arrived((size_t)(levels * team));
    for (auto &a : arrived)
        a.store(0, std::memory_order_relaxed);
    // The nodes of r onto those of l.
    const auto merge = [&](node_stack_t &l, const node_stack_t &r) {
        for (int p = 0; p < r.n; ++p) {
            l.where[l.n] = r.where[p];
            l.push(r.lv[p], r.ix[p], false,
                    [&](int a, int b) { add_w(l.where[a], l.where[b]); });
        }
    };
    parallel(team, [&](int ithr, int nt) {
        int64_t s, e;
        balance211(nb, nt, ithr, s, e);
        // Every row's fields but its addresses and statistics, set once per
        // thread: each row is copied from it in place (a row built apart and
        // then copied read back its own narrow stores, a stall a row).
        const ln_row_t row0 = bwd_row(c, io, 0, nt_stores);
        node_stack_t &st = own[ithr];
        const auto add_slots = [&](int a, int b) { add_w(st.where[a], st.where[b]); };
        for (dim_t b = s; b < e; ++b) {
            // A block whose left sibling tops the stack goes onto it.
            const bool onto = b % 2 == 1 && b > s;
            float *dg = at(s + st.n), *db = dg + c.C;
            float *tg = onto ? at(s + st.n - 1) : nullptr;
            const dim_t r1 = std::min(c.N, (b + 1) * B);
            for (dim_t r0 = b * B; r0 < r1; r0 += G) {
                const int nr = (int)std::min(G, r1 - r0);
                ln_row_t rows[G];
                for (int i = 0; i < nr; ++i) {
                    ln_row_t &q = rows[i];
                    q = row0;
                    q.src = norm_elem(io.src, (r0 + i) * c.rs, false);
                    q.ddst = norm_elem(io.ddst, (r0 + i) * c.rs, false);
                    q.dst = norm_elem(io.dsrc, (r0 + i) * c.rs, false);
                    row_stat(c, io, r0 + i, q.mu, q.rho);
                }
                float acc[16] = {};
                float *to = r0 + G >= r1 ? tg : nullptr;
                lnorm_block_sweep_avx2(rows, nr, c.global ? nullptr : acc, dg, db,
                        r0 == b * B, to, to ? to + c.C : nullptr);
                lnorm_group_dx_avx2(rows, nr, acc);
            }
            st.where[st.n] = s + st.n;
            st.push(0, b, onto, add_slots);
        }
        int t = ithr;
        for (int h = 1, level = 0; h < nt; h *= 2, ++level) {
            const int left = t - t % (2 * h);
            if (left + h >= nt) continue;
            if (arrived[(size_t)(level * nt + left)].fetch_add(1, std::memory_order_acq_rel)
                    == 0)
                return;
            merge(own[left], own[left + h]);
            t = left;
        }
        node_stack_t &r = own[0];
        const auto add_all = [&](int a, int b) { add_w(r.where[a], r.where[b]); };
        for (int p = r.n - 2; p >= 0; --p)
            add_all(p, p + 1);
        const float *root = at(r.where[0]);
        for (dim_t j = 0; j < w; ++j)
            io.dss[j] = root[j];
    });
}

// Threads for the forward's rows: where the shared rule already takes at
// least half the threads, all of them (at most one a row). On 15 threads
// here the extra threads cost ~0.2 us each to start against ~0.4 us a row
// of 1024 columns: 384x1024 ran 1.07-1.13 times as fast on 15 as on 12.
// Smaller calls keep the rule: a team waits for its slowest thread, and on
// a loaded host calls that went from one or two threads to 15 waited a
// scheduler tick. Each row is computed alone, so the bits do not depend on
// the team.
int fwd_threads(const lnorm_conf_t &c) {
    const int nt = norm_threads(c.N, c.C), all = max_threads();
    return 2 * nt >= all ? (int)std::min<dim_t>(all, c.N) : nt;
}

} // namespace

dim_t lnorm_sum_block_rows(const lnorm_conf_t &c) {
    if (c.fwd || !c.dense || !c.diff_ss || c.bf16 || !avx2_level()) return 0;
    return (c.C > 2048 ? 8 : 16) * std::max<dim_t>(1, c.N / 4096);
}

void lnorm_fwd_dense(const lnorm_conf_t &c, const lnorm_io_t &io) {
    const auto &k = norm_kernels();
    const float C = (float)c.C;
    // At AVX2 the f32 rows' output pass requests the next row's lines.
    const bool own_f32 = !c.bf16 && avx2_level();
    parallel(fwd_threads(c), [&](int ithr, int nt) {
        int64_t r0, r1;
        balance211(c.N, nt, ithr, r0, r1);
        for (dim_t r = r0; r < r1; ++r) {
            const char *x = norm_elem(io.src, r * c.rs, c.bf16);
            const dim_t so = stat_off(c, r);
            float mean, var;
            if (c.global) {
                mean = io.mean[so];
                var = io.var[so];
            } else {
                float sum;
                k.run_sums(x, c.bf16, 1, c.C, c.C, nullptr, &sum);
                mean = sum / C;
                k.run_sums(x, c.bf16, 1, c.C, c.C, &mean, &sum);
                var = sum / C;
                io.mean[so] = mean;
                io.var[so] = var;
            }
            ln_row_t s {};
            s.src = x;
            s.dst = norm_elem(io.dst, r * c.rs, c.bf16);
            s.n = c.C;
            s.mu = mean;
            s.sigma = std::sqrt(var + c.eps);
            s.gamma = io.ss;
            s.beta = io.ss ? io.ss + c.C : nullptr;
            s.bf16 = c.bf16;
            if (own_f32) {
                const bool next = r + 1 < r1;
                lnorm_row_fwd_avx2(s, next ? (const float *)x + c.rs : nullptr,
                        next ? (float *)s.dst + c.rs : nullptr);
            } else {
                k.ln_row_fwd(s);
            }
        }
    });
    if (!c.global && md_has_padding(c.stat)) {
        md_zero_pad(c.stat, io.mean);
        md_zero_pad(c.stat, io.var);
    }
}

// The statistics, the column sums over each thread's share of the columns,
// then the source gradient of groups of rows.
void lnorm_bwd_dense(const lnorm_conf_t &c, const lnorm_io_t &io) {
    const auto &k = norm_kernels();
    // Below the 512-bit level each thread finds the statistics of the rows
    // it reads, and no barrier comes before the source gradient where it
    // overwrites no input.
    const bool below512 = !mayiuse(cpu_isa_t::avx512_core);
    const bool apart = below512 && io.dsrc != io.ddst && io.dsrc != io.src;
    float *mu = io.scratch, *rho = io.scratch + c.N;
    const int nthr = norm_threads(c.N, c.C);
    const dim_t g = col_group(c.C, nthr);
    const dim_t ng = (c.C + g - 1) / g;
    const bool nt_stores = !c.bf16 && norm_nt_stores((double)c.N * c.C * 4 * 3);
    if (c.sum_rows) {
        lnorm_bwd_blocks(c, io, nthr, nt_stores);
        return;
    }
    // Rows per block of the column sums: blocks pay where rows lie a
    // kilobyte or more apart, which the translation buffers feel; shorter
    // rows go at once.
    const dim_t rows_per = c.rs * (c.bf16 ? 2 : 4) >= 1024 ? k.ln_col_rows : c.N;
    dim_t rg = k.rows_at_once;
    while (rg > 1 && (c.N + rg - 1) / rg < 2 * nthr)
        rg /= 2;
    // Without a barrier, an execution that moves more than half of what
    // the caches keep (16 MiB; measured on an AVX2 machine of 32 MiB of L3)
    // goes in bands of rows, four groups a thread: the column sums of a
    // band, then its source gradient, which finds the band in the caches.
    // Each thread keeps its share of the columns in every band, so the
    // column sums still go over the rows in order.
    const dim_t band = apart && (double)c.N * c.rs * (c.bf16 ? 2 : 4) * 3 > 16.0 * (1 << 20)
            ? 4 * nthr * rg
            : c.N;
    parallel(nthr, [&](int ithr, int nt) {
        if (!below512) {
            row_params(c, io, ithr, nt, mu, rho);
            norm_barrier(nt);
        }
        for (dim_t b0 = 0; b0 < c.N; b0 += band) {
            const dim_t bn = std::min(band, c.N - b0);
            if (io.dss) {
                // Columns [j0, j0 + w), rows [r0, r0 + n) onto their sums
                // (below the 512-bit level, in blocks of the rows whose
                // statistics the thread holds).
                constexpr dim_t SB = 64;
                float smu[SB], srho[SB];
                auto cols_of = [&](dim_t j0, dim_t w, dim_t r0, dim_t n,
                                       const float *m, const float *p) {
                    ln_cols_t s {};
                    s.src = norm_elem(io.src, r0 * c.rs + j0, c.bf16);
                    s.ddst = norm_elem(io.ddst, r0 * c.rs + j0, c.bf16);
                    s.rows = n;
                    s.rs = c.rs;
                    s.width = w;
                    s.mu = m;
                    s.rho = p;
                    s.bf16 = c.bf16;
                    float *dg = io.dss + j0, *db = io.dss + c.C + j0;
                    if (r0 == 0)
                        for (dim_t j = 0; j < w; ++j)
                            dg[j] = db[j] = 0.f;
                    k.ln_col_reduce(s, dg, db);
                };
                auto cols = [&](dim_t j0, dim_t w, dim_t r0, dim_t n) {
                    if (!below512) {
                        cols_of(j0, w, r0, n, mu + r0, rho + r0);
                        return;
                    }
                    for (dim_t b = r0; b < r0 + n; b += SB) {
                        const dim_t nb = std::min(SB, r0 + n - b);
                        for (dim_t i = 0; i < nb; ++i)
                            row_stat(c, io, b + i, smu[i], srho[i]);
                        cols_of(j0, w, b, nb, smu, srho);
                    }
                };
                if (k.ln_col_rows > 0) {
                    // Each thread's share of the columns (in whole cache lines
                    // of f32 where there are enough for every thread), a block
                    // of rows at a time: the kernel's passes over a block find
                    // its rows in the caches and their pages in the translation
                    // buffers.
                    dim_t unit = 16;
                    while (unit > 4 && (c.C + unit - 1) / unit < nt)
                        unit /= 2;
                    int64_t j0, j1;
                    balance211((c.C + unit - 1) / unit, nt, ithr, j0, j1);
                    j0 *= unit;
                    j1 = std::min<dim_t>(j1 * unit, c.C);
                    for (dim_t r0 = b0; j0 < j1 && r0 < b0 + bn; r0 += rows_per)
                        cols(j0, j1 - j0, r0, std::min<dim_t>(rows_per, b0 + bn - r0));
                } else {
                    norm_for(ng, ithr, nt, [&](dim_t q) {
                        cols(q * g, std::min(g, c.C - q * g), b0, bn);
                    });
                }
                // The source gradient may overwrite the destination gradient.
                if (!apart) norm_barrier(nt);
            }
            // Groups of rows whose sums advance together: as many as the
            // kernels take, fewer where the threads would run short of groups.
            // Without a barrier before them, the groups' extra shares go to
            // the threads that had none of the columns'.
            const int share = apart ? (int)((nt - 1 - ithr + b0 / band) % nt) : ithr;
            norm_for((bn + rg - 1) / rg, share, nt, [&](dim_t q) {
                ln_row_t rows[16];
                const int nr = (int)std::min<dim_t>(rg, bn - rg * q);
                for (int i = 0; i < nr; ++i) {
                    const dim_t r = b0 + rg * q + i;
                    ln_row_t &s = rows[i];
                    s = bwd_row(c, io, r, nt_stores);
                    if (below512) {
                        row_stat(c, io, r, s.mu, s.rho);
                    } else {
                        s.mu = mu[r];
                        s.rho = rho[r];
                    }
                }
                k.ln_rows_bwd(rows, nr);
            });
        }
    });
}

void lnorm_fwd_generic(const lnorm_conf_t &c, const lnorm_io_t &io) {
    const row_offsets_t d(c.data);
    const int dt = c.data.data_type;
    const float C = (float)c.C;
    parallel(norm_threads(c.N, c.C), [&](int ithr, int nt) {
        norm_for(c.N, ithr, nt, [&](dim_t r) {
            const dim_t b = d.row(r), so = stat_off(c, r);
            auto x = [&](dim_t j) { return load_as_f32(dt, io.src, b + d.col(j)); };
            float mean, var;
            if (c.global) {
                mean = io.mean[so];
                var = io.var[so];
            } else {
                float s = 0.f;
                for (dim_t j = 0; j < c.C; ++j)
                    s += x(j);
                mean = s / C;
                s = 0.f;
                for (dim_t j = 0; j < c.C; ++j) {
                    const float v = x(j) - mean;
                    s += v * v;
                }
                var = s / C;
                io.mean[so] = mean;
                io.var[so] = var;
            }
            const float sigma = std::sqrt(var + c.eps);
            for (dim_t j = 0; j < c.C; ++j) {
                const float gm = io.ss ? io.ss[j] : 1.f;
                const float bt = io.ss ? io.ss[c.C + j] : 0.f;
                store_from_f32(dt, io.dst, b + d.col(j),
                        (gm / sigma) * (x(j) - mean) + bt);
            }
        });
    });
    if (md_has_padding(c.data)) md_zero_pad(c.data, io.dst);
    if (!c.global && md_has_padding(c.stat)) {
        md_zero_pad(c.stat, io.mean);
        md_zero_pad(c.stat, io.var);
    }
}

void lnorm_bwd_generic(const lnorm_conf_t &c, const lnorm_io_t &io) {
    const row_offsets_t d(c.data), g(c.diff);
    const int dt = c.data.data_type, gdt = c.diff.data_type;
    float *mu = io.scratch, *rho = io.scratch + c.N;
    const float C = (float)c.C;
    auto x = [&](dim_t b, dim_t j) { return load_as_f32(dt, io.src, b + d.col(j)); };
    auto dy = [&](dim_t b, dim_t j) { return load_as_f32(gdt, io.ddst, b + g.col(j)); };
    parallel(norm_threads(c.N, c.C), [&](int ithr, int nt) {
        row_params(c, io, ithr, nt, mu, rho);
        norm_barrier(nt);
        if (io.dss) {
            norm_for(c.C, ithr, nt, [&](dim_t j) {
                float dgm = 0.f, dbt = 0.f;
                for (dim_t r = 0; r < c.N; ++r) {
                    const float v = dy(g.row(r), j);
                    dgm += ((x(d.row(r), j) - mu[r]) * v) * rho[r];
                    dbt += v;
                }
                io.dss[j] = dgm;
                io.dss[c.C + j] = dbt;
            });
            norm_barrier(nt);
        }
        norm_for(c.N, ithr, nt, [&](dim_t r) {
            const dim_t bd = d.row(r), bg = g.row(r);
            auto gdy = [&](dim_t j) {
                return io.ss ? io.ss[j] * dy(bg, j) : dy(bg, j);
            };
            if (c.global) {
                for (dim_t j = 0; j < c.C; ++j)
                    store_from_f32(gdt, io.dsrc, bg + g.col(j), gdy(j) * rho[r]);
                return;
            }
            float sa = 0.f, sb = 0.f;
            for (dim_t j = 0; j < c.C; ++j) {
                sa += (x(bd, j) - mu[r]) * gdy(j);
                sb += gdy(j);
            }
            const float t = rho[r] * sa;
            for (dim_t j = 0; j < c.C; ++j) {
                const float v = (gdy(j)
                                        - (((x(bd, j) - mu[r]) * t) * rho[r] + sb)
                                                / C)
                        * rho[r];
                store_from_f32(gdt, io.dsrc, bg + g.col(j), v);
            }
        });
    });
    if (md_has_padding(c.diff)) md_zero_pad(c.diff, io.dsrc);
}

} // namespace lib
} // namespace vyxl
