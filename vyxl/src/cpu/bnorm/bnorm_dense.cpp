// Batch normalization over the plain, channels-last and channel-blocked
// layouts. The forward statistics are sums of partial sums over pieces
// fixed by the shape alone (one run per image and channel, a block of rows,
// one image's block of channels), combined in piece order, so the threads
// only choose who computes which piece. The backward sums run per channel
// in element order, one addition after the other, like the reference they
// are checked against.
#include <atomic>
#include <cmath>
#include <vector>

#include "cpu/bnorm/bnorm_conf.hpp"
#include "cpu/bnorm/norm_kernels.hpp"
#include "cpu/bnorm/norm_parallel.hpp"

namespace vyxl {
namespace lib {

namespace {

// Channel c's scale, shift and reciprocal deviation from its mean and
// variance; zeros for the padded lanes of a block.
void set_affine(const bnorm_conf_t &c, const bnorm_io_t &io,
        const bn_params_t &p, dim_t ch, bool fwd) {
    if (ch >= c.C) {
        p.mean[ch] = p.var[ch] = p.rcp[ch] = p.gamma[ch] = 0.f;
        p.beta_or_dg[ch] = p.db[ch] = 0.f;
        return;
    }
    p.rcp[ch] = 1.f / std::sqrt(p.var[ch] + c.eps);
    p.gamma[ch] = io.ss ? io.ss[ch] : 1.f;
    if (fwd) p.beta_or_dg[ch] = io.ss ? io.ss[c.C + ch] : 0.f;
}

// Mean or variance of a channel from its partial sums, in piece order.
float combine(const float *part, dim_t n, dim_t stride, float L) {
    float s = 0.f;
    for (dim_t i = 0; i < n; ++i)
        s += part[i * stride];
    return L > 0.f ? s / L : 0.f;
}

void publish_stats(const bnorm_io_t &io, const bn_params_t &p, dim_t ch) {
    if (io.mean) io.mean[ch] = p.mean[ch];
    if (io.var) io.var[ch] = p.var[ch];
}

// A forward strip with a post-op chain: the normalized values go through
// an f32 buffer, the chain, then the conversion to the data type.
void fwd_strip_po(const norm_kernels_t &k, const bn_fwd_strip_t &s,
        const post_ops_exec_t &po) {
    constexpr dim_t chunk = 1024;
    float tmp[chunk];
    const int dt = s.bf16 ? vyxl_bf16 : vyxl_f32;
    for (dim_t r = 0; r < s.rows; ++r)
        for (dim_t j0 = 0; j0 < s.width; j0 += chunk) {
            const dim_t m = std::min(chunk, s.width - j0);
            const dim_t o = r * s.rs + j0;
            for (dim_t i = 0; i < m; ++i)
                tmp[i] = load_as_f32(dt, s.src, o + i);
            bn_fwd_strip_t t = s;
            t.src = tmp;
            t.dst = tmp;
            t.ws = s.ws ? s.ws + o : nullptr;
            t.rows = 1;
            t.rs = t.width = m;
            t.bf16 = false;
            t.nt = false;
            t.next = nullptr;
            if (!s.bcast) {
                t.mean += j0;
                t.rcp += j0;
                t.gamma += j0;
                t.beta += j0;
            }
            k.bn_fwd(t);
            for (dim_t i = 0; i < m; ++i)
                store_from_f32(dt, s.dst, o + i, po.apply(tmp[i], 0.f, nullptr));
        }
}

void run_fwd(const norm_kernels_t &k, const bnorm_io_t &io,
        const bn_fwd_strip_t &s) {
    if (io.po)
        fwd_strip_po(k, s, *io.po);
    else
        k.bn_fwd(s);
}

// Zeroes lanes [from, blk) of the `rows` rows of a block.
void zero_lanes(void *base, size_t esz, dim_t rows, dim_t blk, dim_t from) {
    char *b = static_cast<char *>(base);
    for (dim_t r = 0; r < rows; ++r)
        std::memset(b + (r * blk + from) * esz, 0, (blk - from) * esz);
}

// Whether the plain loops write their f32 outputs around the caches, for an
// execution on nthr threads that moves `tensors` of the data's size.
bool nt_out(const bnorm_conf_t &c, int tensors, int nthr) {
    return !c.bf16 && norm_nt_stores((double)c.N * c.C * c.SP * 4 * tensors, nthr);
}

struct fwd_ctx_t {
    const bnorm_conf_t &c;
    const bnorm_io_t &io;
    const bn_params_t p;
    const norm_kernels_t &k;
    const float L;

    fwd_ctx_t(const bnorm_conf_t &c, const bnorm_io_t &io)
        : c(c), io(io), p(c, io.scratch), k(norm_kernels()), L((float)c.L()) {}

    bn_fwd_strip_t strip(dim_t off, dim_t ch, dim_t rows, dim_t rs,
            dim_t width, bool bcast) const {
        bn_fwd_strip_t s;
        s.src = norm_elem(io.src, off, c.bf16);
        s.dst = norm_elem(io.dst, off, c.bf16);
        s.ws = io.ws ? io.ws + off : nullptr;
        s.rows = rows;
        s.rs = rs;
        s.width = width;
        s.mean = p.mean + ch;
        s.rcp = p.rcp + ch;
        s.gamma = p.gamma + ch;
        s.beta = p.beta_or_dg + ch;
        s.bcast = bcast;
        s.relu = c.relu;
        s.bf16 = c.bf16;
        return s;
    }

    // Statistics given: copies them and sets the channel parameters.
    void given_stats(int ithr, int nthr) const {
        norm_for(c.Cp, ithr, nthr, [&](dim_t ch) {
            if (ch < c.C) {
                p.mean[ch] = io.mean[ch];
                p.var[ch] = io.var[ch];
            }
            set_affine(c, io, p, ch, true);
        });
    }
};

// Plain layout: the partial sums are one per image and channel.
void fwd_plain(const fwd_ctx_t &x) {
    const auto &c = x.c;
    const auto &p = x.p;
    const dim_t N = c.N, C = c.C, SP = c.SP;
    const char *src = static_cast<const char *>(x.io.src);
    auto run = [&](dim_t n, dim_t ch) { return norm_elem(src, (n * C + ch) * SP, c.bf16); };
    // A channel's runs of all images, one call each pass.
    auto sums = [&](dim_t ch, const float *mean) {
        x.k.run_sums(run(0, ch), c.bf16, N, C * SP, SP, mean, p.partials + ch * N);
    };
    const int nthr = norm_threads(N * C, SP);
    const bool nt_stores = nt_out(c, 2, nthr);
    auto output = [&](dim_t ch, const void *next) {
        auto s = x.strip(ch * SP, ch, N, C * SP, SP, true);
        s.nt = nt_stores;
        s.next = next;
        run_fwd(x.k, x.io, s);
    };
    if (!c.global && (C % nthr == 0 || C >= 4 * nthr)) {
        // Whole channels per thread, where they share out evenly enough:
        // the three passes over a channel follow each other while it is in
        // cache. Where the (f32) outputs go around the caches, the sources
        // come from memory: an output pass then loads the thread's next
        // channel, so that its mean pass reads from L2 rather than wait on
        // memory, where runs are longer than the head that pass requests
        // ahead and the next channel fits in a 512 KiB L2 beside the current
        // one with room to spare (three channels within 384 KiB). With the
        // data in the caches, the loads slowed the output pass about as much
        // as they sped the mean pass.
        const dim_t run_bytes = SP * 4;
        const bool load_next = nt_stores && run_bytes > 1024
                && 3 * N * run_bytes <= (384 << 10);
        parallel(nthr, [&](int ithr, int nt) {
            int64_t s, e;
            balance211(C, nt, ithr, s, e);
            for (dim_t ch = s; ch < e; ++ch) {
                sums(ch, nullptr);
                p.mean[ch] = combine(p.partials + ch * N, N, 1, x.L);
                sums(ch, p.mean + ch);
                p.var[ch] = combine(p.partials + ch * N, N, 1, x.L);
                publish_stats(x.io, p, ch);
                set_affine(c, x.io, p, ch, true);
                output(ch, load_next && ch + 1 < e ? run(0, ch + 1) : nullptr);
            }
        });
        return;
    }
    // Otherwise pieces of one image and channel, in channel-major order so
    // that a thread's pieces mostly make whole channels; the pieces of one
    // channel go in one call.
    parallel(nthr, [&](int ithr, int nt) {
        if (c.global) {
            x.given_stats(ithr, nt);
        } else {
            norm_for_rows(C, N, ithr, nt, [&](dim_t ch, dim_t n0, dim_t n1) {
                x.k.run_sums(run(n0, ch), c.bf16, n1 - n0, C * SP, SP, nullptr,
                        p.partials + ch * N + n0);
            });
            norm_barrier(nt);
            norm_for(C, ithr, nt, [&](dim_t ch) {
                p.mean[ch] = combine(p.partials + ch * N, N, 1, x.L);
            });
            norm_barrier(nt);
            norm_for_rows(C, N, ithr, nt, [&](dim_t ch, dim_t n0, dim_t n1) {
                x.k.run_sums(run(n0, ch), c.bf16, n1 - n0, C * SP, SP,
                        p.mean + ch, p.partials + ch * N + n0);
            });
            norm_barrier(nt);
            norm_for(C, ithr, nt, [&](dim_t ch) {
                p.var[ch] = combine(p.partials + ch * N, N, 1, x.L);
                publish_stats(x.io, p, ch);
                set_affine(c, x.io, p, ch, true);
            });
        }
        norm_barrier(nt);
        norm_for_rows(C, N, ithr, nt, [&](dim_t ch, dim_t n0, dim_t n1) {
            auto s = x.strip((n0 * C + ch) * SP, ch, n1 - n0, C * SP, SP, true);
            s.nt = nt_stores;
            run_fwd(x.k, x.io, s);
        });
    });
}

// Channels-last layout (and plain without spatial sizes): the partial sums
// are one per block of c.rb rows.
void fwd_channels_last(const fwd_ctx_t &x) {
    const auto &c = x.c;
    const auto &p = x.p;
    const dim_t C = c.C, R = c.L(), rb = c.rb, nrb = c.nrb;
    auto rows = [&](dim_t b) { return std::min(rb, R - b * rb); };
    auto block_sums = [&](dim_t b, const float *mean) {
        float *part = p.partials + b * C;
        for (dim_t ch = 0; ch < C; ++ch)
            part[ch] = 0.f;
        x.k.strip_sum(norm_elem(x.io.src, b * rb * C, c.bf16), c.bf16, rows(b), C, C,
                mean, part);
    };
    const int nthr = norm_threads(nrb, rb * C);
    parallel(nthr, [&](int ithr, int nt) {
        if (c.global) {
            x.given_stats(ithr, nt);
        } else {
            norm_for(nrb, ithr, nt, [&](dim_t b) { block_sums(b, nullptr); });
            norm_barrier(nt);
            norm_for(C, ithr, nt, [&](dim_t ch) {
                p.mean[ch] = combine(p.partials + ch, nrb, C, x.L);
            });
            norm_barrier(nt);
            norm_for(nrb, ithr, nt, [&](dim_t b) { block_sums(b, p.mean); });
            norm_barrier(nt);
            norm_for(C, ithr, nt, [&](dim_t ch) {
                p.var[ch] = combine(p.partials + ch, nrb, C, x.L);
                publish_stats(x.io, p, ch);
                set_affine(c, x.io, p, ch, true);
            });
        }
        norm_barrier(nt);
        norm_for(nrb, ithr, nt, [&](dim_t b) {
            run_fwd(x.k, x.io, x.strip(b * rb * C, 0, rows(b), C, C, false));
        });
    });
}

// Channel-blocked layout: the partial sums are one per image and block.
void fwd_blocked(const fwd_ctx_t &x) {
    const auto &c = x.c;
    const auto &p = x.p;
    const dim_t N = c.N, C = c.C, Cp = c.Cp, SP = c.SP, blk = c.blk;
    const dim_t CB = Cp / blk;
    const size_t esz = c.bf16 ? 2 : 4;
    auto base = [&](dim_t n, dim_t cb) { return (n * CB + cb) * SP * blk; };
    auto block_sums = [&](dim_t u, const float *mean) {
        const dim_t cb = u / N, n = u % N;
        float *part = p.partials + n * Cp + cb * blk;
        for (dim_t l = 0; l < blk; ++l)
            part[l] = 0.f;
        x.k.strip_sum(norm_elem(x.io.src, base(n, cb), c.bf16), c.bf16, SP, blk, blk,
                mean ? mean + cb * blk : nullptr, part);
    };
    const int nthr = norm_threads(N * CB, SP * blk);
    parallel(nthr, [&](int ithr, int nt) {
        if (c.global) {
            x.given_stats(ithr, nt);
        } else {
            norm_for(N * CB, ithr, nt, [&](dim_t u) { block_sums(u, nullptr); });
            norm_barrier(nt);
            norm_for(Cp, ithr, nt, [&](dim_t ch) {
                if (ch < C) p.mean[ch] = combine(p.partials + ch, N, Cp, x.L);
                else p.mean[ch] = 0.f;
            });
            norm_barrier(nt);
            norm_for(N * CB, ithr, nt, [&](dim_t u) { block_sums(u, p.mean); });
            norm_barrier(nt);
            norm_for(Cp, ithr, nt, [&](dim_t ch) {
                if (ch < C) {
                    p.var[ch] = combine(p.partials + ch, N, Cp, x.L);
                    publish_stats(x.io, p, ch);
                }
                set_affine(c, x.io, p, ch, true);
            });
        }
        norm_barrier(nt);
        norm_for(N * CB, ithr, nt, [&](dim_t u) {
            const dim_t cb = u / N, n = u % N, off = base(n, cb);
            run_fwd(x.k, x.io, x.strip(off, cb * blk, SP, blk, blk, false));
            const dim_t valid = C - cb * blk;
            if (valid < blk) {
                zero_lanes(norm_elem(x.io.dst, off, c.bf16), esz, SP, blk, valid);
                if (x.io.ws) zero_lanes(x.io.ws + off, 1, SP, blk, valid);
            }
        });
    });
}

struct bwd_ctx_t {
    const bnorm_conf_t &c;
    const bnorm_io_t &io;
    const bn_params_t p;
    const norm_kernels_t &k;

    bwd_ctx_t(const bnorm_conf_t &c, const bnorm_io_t &io)
        : c(c), io(io), p(c, io.scratch), k(norm_kernels()) {}

    bn_bwd_strip_t strip(dim_t off, dim_t ch, dim_t rows, dim_t rs,
            dim_t width, bool bcast) const {
        bn_bwd_strip_t s;
        s.src = norm_elem(io.src, off, c.bf16);
        s.ddst = norm_elem(io.ddst, off, c.bf16);
        s.dsrc = norm_elem(io.dsrc, off, c.bf16);
        s.ws = io.ws ? io.ws + off : nullptr;
        s.rows = rows;
        s.rs = rs;
        s.width = width;
        s.mean = p.mean + ch;
        s.rcp = p.rcp + ch;
        s.gamma = p.gamma + ch;
        s.L = (float)c.L();
        s.bcast = bcast;
        s.global = c.global;
        s.bf16 = c.bf16;
        return s;
    }

    // Parameters of channels [c0, c1) (every channel by default), and
    // zeroed sums.
    void params(dim_t c0 = 0, dim_t c1 = -1) const {
        if (c1 < 0) c1 = c.Cp;
        for (dim_t ch = c0; ch < c1; ++ch) {
            if (ch < c.C) {
                p.mean[ch] = io.mean[ch];
                p.var[ch] = io.var[ch];
            }
            set_affine(c, io, p, ch, false);
            p.beta_or_dg[ch] = p.db[ch] = 0.f;
        }
    }

    void publish(dim_t ch) const {
        if (io.dss && ch < c.C) {
            io.dss[ch] = p.beta_or_dg[ch];
            io.dss[c.C + ch] = p.db[ch];
        }
    }
};

// Lanes per group of the backward sums: as wide as the channels allow
// while every thread still gets a group. Only the speed depends on it.
dim_t group_width(dim_t lanes, int nthr) {
    dim_t g = 16;
    while (g > 4 && (lanes + g - 1) / g < nthr)
        g /= 2;
    return g;
}

// The source-gradient pass of the group of channels a thread has summed,
// open to the threads that have finished their own: its images, counted
// from the last, are claimed from the two ends of one word (the group + 1
// in bits 48-63, those left from lo, bits 0-23, to hi, bits 24-47). The
// owner goes from the last images back, as bn_data_runs_t does, where its
// caches still hold what its sums read last, taking half of what is left
// at a time (so that a pass nobody shares costs a few claims); the others
// take a few images at a time from the first on. The source gradient is
// element-wise, so who computes an image does not change a bit.
class shared_pass_t {
public:
    static constexpr dim_t max_groups = (1 << 16) - 1, max_images = (1 << 23) - 1;

    // The owner opens group q of n images, its sums and parameters set.
    void open(dim_t q, dim_t n) {
        w_.store(((uint64_t)(q + 1) << 48) | ((uint64_t)n << 24),
                std::memory_order_release);
    }
    // The owner's next images [from, to) (at least `least` of them where
    // so many are left), counted from the last; false where none is left.
    bool take_first(dim_t least, dim_t &from, dim_t &to) {
        uint64_t o = w_.load(std::memory_order_relaxed);
        for (;;) {
            const dim_t l = lo(o), left = hi(o) - l;
            if (left <= 0) return false;
            const dim_t n = std::min(left, std::max(least, left / 2));
            if (w_.compare_exchange_weak(o, o + (uint64_t)n,
                        std::memory_order_relaxed, std::memory_order_relaxed)) {
                from = l;
                to = l + n;
                return true;
            }
        }
    }
    // Another thread's: up to most(q) images [from, to) of the open group
    // q, counted from the last; false where none is left.
    template <typename F>
    bool take_last(const F &most, dim_t &q, dim_t &from, dim_t &to) {
        uint64_t o = w_.load(std::memory_order_acquire);
        for (;;) {
            q = (dim_t)(o >> 48) - 1;
            const dim_t h = hi(o);
            if (q < 0 || h <= lo(o)) return false;
            const dim_t n = std::min(most(q), h - lo(o));
            if (w_.compare_exchange_weak(o, o - ((uint64_t)n << 24),
                        std::memory_order_acquire, std::memory_order_acquire)) {
                from = h - n;
                to = h;
                return true;
            }
        }
    }

private:
    static dim_t lo(uint64_t w) { return (dim_t)(w & 0xffffff); }
    static dim_t hi(uint64_t w) { return (dim_t)((w >> 24) & 0xffffff); }
    alignas(64) std::atomic<uint64_t> w_ {0};
};

// Groups of channels whose sums interleave (up to the kernels' bn_runs),
// both passes over a group following each other. Each group's channel
// parameters are set by the thread that sums it, inside the team.
void bwd_plain(const bwd_ctx_t &x) {
    const auto &c = x.c;
    const auto &p = x.p;
    const dim_t N = c.N, C = c.C, SP = c.SP;
    const int nthr = norm_threads(C, N * SP);
    const bool nt_stores = nt_out(c, 3, nthr);
    auto sums = [&](dim_t c0, dim_t k) {
        x.params(c0, c0 + k);
        auto s = x.strip(c0 * SP, c0, N, C * SP, SP, true);
        s.runs = (int)k;
        s.run_stride = SP;
        x.k.bn_reduce(s, p.beta_or_dg + c0, p.db + c0);
        for (dim_t ch = c0; ch < c0 + k; ++ch)
            x.publish(ch);
    };
    // The source gradient of images [n0, n1) of the group's channels in one
    // call (where the sums take them in the lanes of one vector), the last
    // image first.
    auto data = [&](dim_t c0, dim_t k, dim_t n0, dim_t n1) {
        auto s = x.strip((n0 * C + c0) * SP, c0, n1 - n0, C * SP, SP, true);
        s.runs = (int)k;
        s.run_stride = SP;
        s.nt = nt_stores;
        x.k.bn_data(s, p.beta_or_dg + c0, p.db + c0);
    };
    if (x.k.bn_runs > 4) {
        // The sums run in the lanes of one vector, so a group takes about
        // as long whatever its size: each thread's share of the channels in
        // as few groups as the lanes allow, of even sizes. A group's source
        // and gradient stay within 4 MiB, so that the source gradient pass
        // finds more of them in the caches. Without a workspace, up to two
        // groups of a full vector also take the one channel more that the
        // kernels allow, whose additions are a chain of their own (a third
        // of a pass, where a pass of a few channels costs nearly a whole
        // one): 9 and 17 channels make one and two groups, not two and three.
        const dim_t chan_bytes
                = std::max<dim_t>(1, 2 * N * SP * (c.bf16 ? 2 : 4));
        const dim_t fit = (dim_t(4) << 20) / chan_bytes;
        const dim_t lanes = x.k.bn_runs - 1;
        const dim_t per_group = std::max<dim_t>(1, std::min<dim_t>(lanes, fit));
        auto groups = [&](dim_t n) {
            const dim_t ng = (n + per_group - 1) / per_group;
            const bool fold = !x.io.ws && ng > 1 && per_group == lanes && lanes < fit
                    && (ng - 1) * (lanes + 1) >= n && n - (ng - 1) * lanes <= 2;
            return fold ? ng - 1 : ng;
        };
        // Thread t's channels [s, e) in ng groups; group q's first channel
        // and size.
        struct share_t {
            int64_t s, e;
            dim_t ng;
        };
        auto share = [&](int t, int nt) {
            share_t r;
            balance211(C, nt, t, r.s, r.e);
            r.ng = groups(r.e - r.s);
            return r;
        };
        auto group = [&](const share_t &r, dim_t q, dim_t &c0, dim_t &k) {
            int64_t gs, ge;
            balance211(r.e - r.s, (int)r.ng, (int)q, gs, ge);
            c0 = r.s + gs;
            k = ge - gs;
        };
        // Whole channels per thread leave some threads a channel more than
        // others (256 channels on 15 threads: one thread 18, the others 17;
        // 128: 9 against 8; 64: 5 against 4), which sets the call's time.
        // The threads done with their own groups take pieces of about 4K
        // elements of the source gradient passes still open.
        auto piece = [&](dim_t k) { return std::max<dim_t>(1, 4096 / (k * SP)); };
        // Images [N - to, N - from) of the group.
        auto from_last = [&](dim_t c0, dim_t k, dim_t from, dim_t to) {
            data(c0, k, N - to, N - from);
        };
        const bool shared = nthr > 1 && N <= shared_pass_t::max_images
                && (C + nthr - 1) / nthr <= shared_pass_t::max_groups;
        std::vector<shared_pass_t> passes(shared ? nthr : 0);
        parallel(nthr, [&](int ithr, int nt) {
            const share_t me = share(ithr, nt);
            const bool share_out = shared && nt == nthr;
            for (dim_t q = 0; q < me.ng; ++q) {
                dim_t c0, k;
                group(me, q, c0, k);
                sums(c0, k);
                if (!share_out) {
                    data(c0, k, 0, N);
                    continue;
                }
                auto &pass = passes[ithr];
                pass.open(q, N);
                for (dim_t from, to; pass.take_first(piece(k), from, to);)
                    from_last(c0, k, from, to);
            }
            if (!share_out) return;
            // Then the others' open passes, until a round over them finds
            // none left. Waiting for a group still being summed would cost
            // a scheduler tick wherever its thread shares a core.
            for (bool took = true; took;) {
                took = false;
                for (int d = 1; d < nt; ++d) {
                    const int t = (ithr + d) % nt;
                    const share_t o = share(t, nt);
                    dim_t c0 = 0, k = 0;
                    auto most = [&](dim_t q) {
                        group(o, q, c0, k);
                        return piece(k);
                    };
                    for (dim_t q, from, to; passes[t].take_last(most, q, from, to); took = true)
                        from_last(c0, k, from, to);
                }
            }
        });
        return;
    }
    // Groups of up to four channels; a thread takes whole groups.
    const dim_t K = std::max<dim_t>(1, std::min<dim_t>(4, C / nthr));
    const dim_t ng = (C + K - 1) / K;
    parallel(nthr, [&](int ithr, int nt) {
        norm_for(ng, ithr, nt, [&](dim_t q) {
            const dim_t c0 = q * K, k = std::min(K, C - c0);
            sums(c0, k);
            for (dim_t ch = c0; ch < c0 + k; ++ch) {
                auto d = x.strip(ch * SP, ch, N, C * SP, SP, true);
                d.nt = nt_stores;
                x.k.bn_data(d, p.beta_or_dg + ch, p.db + ch);
            }
        });
    });
}

void bwd_channels_last(const bwd_ctx_t &x) {
    const auto &c = x.c;
    const auto &p = x.p;
    const dim_t C = c.C, R = c.L(), rb = c.rb, nrb = c.nrb;
    x.params();
    const int nthr = norm_threads(nrb, rb * C);
    const dim_t g = group_width(C, nthr);
    const dim_t ng = (C + g - 1) / g;
    parallel(nthr, [&](int ithr, int nt) {
        norm_for(ng, ithr, nt, [&](dim_t q) {
            const dim_t j0 = q * g;
            auto s = x.strip(j0, j0, R, C, std::min(g, C - j0), false);
            x.k.bn_reduce(s, p.beta_or_dg + j0, p.db + j0);
        });
        norm_barrier(nt);
        norm_for(C, ithr, nt, [&](dim_t ch) { x.publish(ch); });
        norm_for(nrb, ithr, nt, [&](dim_t b) {
            x.k.bn_data(x.strip(b * rb * C, 0, std::min(rb, R - b * rb), C, C,
                                false),
                    p.beta_or_dg, p.db);
        });
    });
}

void bwd_blocked(const bwd_ctx_t &x) {
    const auto &c = x.c;
    const auto &p = x.p;
    const dim_t N = c.N, C = c.C, SP = c.SP, blk = c.blk;
    const dim_t CB = c.Cp / blk;
    const size_t esz = c.bf16 ? 2 : 4;
    auto base = [&](dim_t n, dim_t cb) { return (n * CB + cb) * SP * blk; };
    x.params();
    const int nthr = norm_threads(N * CB, SP * blk);
    const dim_t g = std::min(blk, group_width(C, nthr));
    const dim_t gpb = blk / g; // groups per block
    parallel(nthr, [&](int ithr, int nt) {
        norm_for(CB * gpb, ithr, nt, [&](dim_t q) {
            const dim_t cb = q / gpb, l0 = (q % gpb) * g, ch = cb * blk + l0;
            if (ch >= C) return;
            const dim_t w = std::min(g, C - ch);
            for (dim_t n = 0; n < N; ++n)
                x.k.bn_reduce(x.strip(base(n, cb) + l0, ch, SP, blk, w, false),
                        p.beta_or_dg + ch, p.db + ch);
        });
        norm_barrier(nt);
        norm_for(C, ithr, nt, [&](dim_t ch) { x.publish(ch); });
        norm_for(N * CB, ithr, nt, [&](dim_t u) {
            const dim_t cb = u / N, n = u % N, off = base(n, cb);
            x.k.bn_data(x.strip(off, cb * blk, SP, blk, blk, false),
                    p.beta_or_dg + cb * blk, p.db + cb * blk);
            const dim_t valid = C - cb * blk;
            if (valid < blk)
                zero_lanes(norm_elem(x.io.dsrc, off, c.bf16), esz, SP, blk, valid);
        });
    });
}

} // namespace

void bnorm_fwd_dense(const bnorm_conf_t &c, const bnorm_io_t &io) {
    const fwd_ctx_t x(c, io);
    switch (c.layout) {
        case bn_layout_t::plain:
            if (c.SP == 1) fwd_channels_last(x);
            else fwd_plain(x);
            break;
        case bn_layout_t::channels_last: fwd_channels_last(x); break;
        case bn_layout_t::blocked: fwd_blocked(x); break;
        case bn_layout_t::generic: break;
    }
}

void bnorm_bwd_dense(const bnorm_conf_t &c, const bnorm_io_t &io) {
    const bwd_ctx_t x(c, io);
    switch (c.layout) {
        case bn_layout_t::plain:
            if (c.SP == 1) bwd_channels_last(x);
            else bwd_plain(x);
            break;
        case bn_layout_t::channels_last: bwd_channels_last(x); break;
        case bn_layout_t::blocked: bwd_blocked(x); break;
        case bn_layout_t::generic: break;
    }
}

} // namespace lib
} // namespace vyxl
