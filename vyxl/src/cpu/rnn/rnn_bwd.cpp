// The recurrent backward pass over the forward-training workspace. Each
// direction runs its layers top down and its iterations against the
// forward order; per iteration the cell's element-wise step and the
// gradient of the previous state, per layer (for all iterations at once)
// the weight, bias and input gradients. Weight and bias gradients add to
// what their buffers hold. On the gate-grouped GEMM (512-bit or AVX2) the
// steps of an LSTM without projection or a vanilla cell run in one
// parallel region, from weights_iter packed once per layer: each step's
// state-gradient product, then the next step's cell on the columns the
// thread just computed. At AVX2 their weight and input gradients' products
// run on that kernel as well, so that no result depends on the thread
// count.
#include "common/parallel.hpp"
#include "cpu/kernels/gemm.hpp"
#include "cpu/rnn/rnn_cells.hpp"
#include "cpu/rnn/rnn_exec.hpp"
#include "cpu/rnn/rnn_io.hpp"
#include "cpu/rnn/rnn_phases.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

namespace {

struct bwd_pass_t {
    const bufs_t &b;
    const conf_t &c;
    wmat_t wl, wi, wp, dwl, dwi, dwp;
    float *H, *C, *GT, *HT, *WHB, *WPK, *WGK;
    float *B, *BR, *HR, *DL, *DH, *DC, *DHID, *DPROJ, *DHR, *DSRC;
    float *dbias, *dpeep;
    const float *peep, *x;
    dim_t x_ld;

    explicit bwd_pass_t(const bufs_t &bb) : b(bb), c(bb.c) {
        const plan_t &p = c.plan;
        const dim_t GD = c.G * c.DHC;
        wmat_init(wl, b, weights_layer, p.wl, c.SLC, GD, true);
        wmat_init(wi, b, weights_iter, p.wi, c.SIC, GD, true);
        wmat_init(wp, b, weights_projection, p.wp, c.DHC, c.DIC, true);
        wmat_init(dwl, b, diff(weights_layer), p.dwl, c.SLC, GD, true);
        wmat_init(dwi, b, diff(weights_iter), p.dwi, c.SIC, GD, true);
        wmat_init(dwp, b, diff(weights_projection), p.dwp, c.DHC, c.DIC, true);
        H = b.at<float>(p.h);
        C = b.at<float>(p.c);
        GT = b.at<float>(p.gates);
        HT = b.at<float>(p.ht);
        WHB = b.at<float>(p.whb);
        // Aligned for the packed panels' loads, as the forward's.
        WPK = b.at<float>(p.wpk);
        if (WPK)
            WPK = reinterpret_cast<float *>(
                    (reinterpret_cast<uintptr_t>(WPK) + 63) / 64 * 64);
        WGK = b.at<float>(p.wgk);
        if (WGK)
            WGK = reinterpret_cast<float *>(
                    (reinterpret_cast<uintptr_t>(WGK) + 63) / 64 * 64);
        B = b.at<float>(p.b);
        BR = b.at<float>(p.br);
        HR = b.at<float>(p.hr);
        DL = b.at<float>(p.dl);
        DH = b.at<float>(p.dh);
        DC = b.at<float>(p.dc);
        DHID = b.at<float>(p.dhid);
        DPROJ = b.at<float>(p.dproj);
        DHR = b.at<float>(p.dhr);
        DSRC = b.at<float>(p.dsrc);
        peep = load_small(b, weights_peephole, p.peep);
        dbias = load_small(b, diff(bias), p.dbias);
        dpeep = load_small(b, diff(weights_peephole), p.dpeep);
        x = layer_input<float>(b, x_ld);
    }

    float *h(dim_t l, dim_t d, dim_t s) const {
        return b.state(H, c.ldh, l, d, s);
    }
    float *cs(dim_t l, dim_t d, dim_t s) const {
        return b.state(C, c.DHC, l, d, s);
    }
    float *dl(dim_t l) const { return DL + (l % 2) * c.T * c.N * c.ldl; }
    float *dh(int i) const { return DH + i * c.N * c.ldh; }
    float *dc(int i) const { return DC + i * c.N * c.DHC; }
    float *mut(const wmat_t &m, dim_t l, dim_t d) const {
        return const_cast<float *>(m.get<const float>(l, d));
    }

    // The top layer's incoming gradient: this direction's half of each
    // diff_dst_layer row for concat, the whole row otherwise.
    void seed_top(dim_t d) {
        const md_t &md = c.md[diff(dst_layer)];
        const void *src = b.a.mem[diff(dst_layer)];
        float *out = dl(c.L - 1);
        const dim_t c0 = c.direction == vyxl_bidirectional_concat ? d * c.DIC : 0;
        for_rows(c.T * c.N, c.DIC, [&](int64_t r) {
            const dim_t pos[3] = {r / c.N, r % c.N, c0};
            load_row(md, src, pos, c.DIC, out + r * c.ldl);
        });
    }

    // Column sums of an [rows][ld] block added into out[0..n).
    void add_colsums(const float *m, dim_t ld, dim_t rows, dim_t n,
            float *out) {
        parallel_range(n, [&](int64_t j0, int64_t j1) {
            for (dim_t r = 0; r < rows; ++r) {
                const float *row = m + r * ld;
                for (int64_t j = j0; j < j1; ++j)
                    out[j] += row[j];
            }
        }, 64);
    }

    void peephole_grads(dim_t l, dim_t d) {
        const dim_t DHC = c.DHC, rows = c.T * c.N;
        float *dp = dpeep + (l * c.D + d) * 3 * DHC;
        const float *cc = cs(l, d, 1), *cp = cs(l, d, c.l2r(d) ? 0 : 2);
        parallel_range(DHC, [&](int64_t j0, int64_t j1) {
            for (dim_t r = 0; r < rows; ++r)
                for (int64_t j = j0; j < j1; ++j)
                    dp[2 * DHC + j] += B[r * c.ldg + 3 * DHC + j] * cc[r * DHC + j];
            for (dim_t r = 0; r < rows; ++r)
                for (int64_t j = j0; j < j1; ++j) {
                    dp[j] += B[r * c.ldg + j] * cp[r * DHC + j];
                    dp[DHC + j] += B[r * c.ldg + DHC + j] * cp[r * DHC + j];
                }
        }, 64);
    }

    void layer(dim_t l, dim_t d) {
        const dim_t T = c.T, DHC = c.DHC;
        const float *W_i = wi.get<const float>(l, d);
        const float *pl = peep ? peep + (l * c.D + d) * 3 * DHC : nullptr;
        if (l == c.L - 1) seed_top(d);
        load_state(b, diff(dst_iter), l, d, c.DIC, dh(0), c.ldh);
        if (c.lstm) load_state(b, diff(dst_iter_c), l, d, DHC, dc(0), DHC);

        if (c.packed_bwd)
            packed_steps(l, d, pl, W_i);
        else
            steps(l, d, pl, W_i);
        // Both forms leave the state gradients in slot T % 2.
        const int last = (int)(T % 2);
        store_state(b, diff(src_iter), l, d, c.SIC, dh(last), c.ldh);
        if (c.lstm) store_state(b, diff(src_iter_c), l, d, DHC, dc(last), DHC);
        weights_grads(l, d);
        input_grad(l, d);
    }

    // The layer's steps on sgemm: per step the cell, then its products.
    void steps(dim_t l, dim_t d, const float *pl, const float *W_i) {
        const dim_t T = c.T, N = c.N, DHC = c.DHC, GD = c.G * DHC;
        const bool l2r = c.l2r(d);
        const float *dlin = dl(l);
        int cur_h = 0, cur_c = 0;
        for (dim_t step = 0; step < T; ++step) {
            const dim_t t = l2r ? T - 1 - step : step;
            const dim_t cur = t + 1, prev = l2r ? t : t + 2;
            const cblk_t dlt {dlin + t * N * c.ldl, c.ldl};
            const cblk_t di {dh(cur_h), c.ldh};
            float *dnext = dh(1 - cur_h);
            float *bt = B + t * N * GD;
            const cblk_t g {b.step(GT, GD, l, d, t), GD};
            const cblk_t hp {h(l, d, prev), c.ldh};
            if (c.vanilla) {
                vanilla_bwd(c, g, dlt, di, bt);
                sgemm(false, true, N, c.SIC, GD, 1.f, bt, GD, W_i, wi.ld, 0.f,
                        dnext, c.ldh);
            } else if (c.lstm) {
                cblk_t dhid {nullptr, 0};
                if (c.projection) {
                    float *dp = DPROJ + t * N * c.DIC;
                    for_rows(N, c.DIC, [&](int64_t i) {
                        for (dim_t k = 0; k < c.DIC; ++k)
                            dp[i * c.DIC + k] = dlt.row(i)[k] + di.row(i)[k];
                    });
                    sgemm(false, true, N, DHC, c.DIC, 1.f, dp, c.DIC,
                            wp.get<const float>(l, d), wp.ld, 0.f, DHID, DHC);
                    dhid = cblk_t {DHID, DHC};
                }
                lstm_bwd(c, g, pl, cblk_t {cs(l, d, prev), DHC},
                        cblk_t {cs(l, d, cur), DHC}, dhid, dlt, di,
                        cblk_t {dc(cur_c), DHC}, blk_t {dc(1 - cur_c), DHC},
                        bt);
                cur_c = 1 - cur_c;
                sgemm(false, true, N, c.SIC, GD, 1.f, bt, GD, W_i, wi.ld, 0.f,
                        dnext, c.ldh);
            } else if (c.gru) {
                gru_bwd_part1(c, g, hp, dlt, di, bt, blk_t {dnext, c.ldh});
                sgemm(false, true, N, c.SIC, DHC, 1.f, bt + 2 * DHC, GD,
                        W_i + 2 * DHC, wi.ld, 0.f, DHR, c.SIC);
                gru_bwd_part2(c, g, hp, cblk_t {DHR, c.SIC},
                        blk_t {dnext, c.ldh}, bt, HR + t * N * DHC);
                sgemm(false, true, N, c.SIC, 2 * DHC, 1.f, bt, GD, W_i, wi.ld,
                        1.f, dnext, c.ldh);
            } else {
                float *brt = BR + t * N * GD;
                lbr_bwd(c, g, hp, dlt, di, b.step(WHB, DHC, l, d, t), bt, brt,
                        blk_t {dnext, c.ldh});
                sgemm(false, true, N, c.SIC, GD, 1.f, brt, GD, W_i, wi.ld, 1.f,
                        dnext, c.ldh);
            }
            cur_h = 1 - cur_h;
        }
    }

    // The cell of the step-th iteration (backward order) on span sp, from
    // the state gradients in slot step % 2.
    void cell_step(dim_t l, dim_t d, const float *pl, dim_t step,
            span_t sp) const {
        const dim_t T = c.T, N = c.N, GD = c.G * c.DHC;
        const dim_t t = c.l2r(d) ? T - 1 - step : step;
        const dim_t cur = t + 1, prev = c.l2r(d) ? t : t + 2;
        const int i = (int)(step % 2);
        const cblk_t dlt {dl(l) + t * N * c.ldl, c.ldl};
        const cblk_t di {dh(i), c.ldh};
        const cblk_t g {b.step(GT, GD, l, d, t), GD};
        float *bt = B + t * N * c.ldg;
        if (c.vanilla) {
            vanilla_bwd_block(c, g, dlt, di, bt, c.ldg, sp);
            return;
        }
        lstm_bwd_block(c, g, pl, cblk_t {cs(l, d, prev), c.DHC},
                cblk_t {cs(l, d, cur), c.DHC}, cblk_t {nullptr, 0}, dlt, di,
                cblk_t {dc(i), c.DHC}, blk_t {dc(1 - i), c.DHC}, bt, c.ldg,
                sp);
    }

    // The layer's steps as phases: the first step's cell, then per step
    // the product of its gate gradients with weights_iter transposed (the
    // next state gradient, slot (step + 1) % 2) and the next step's cell on
    // each finished piece. The last product is diff_src_iter's.
    void packed_steps(dim_t l, dim_t d, const float *pl, const float *W_i) {
        const dim_t T = c.T, N = c.N, GD = c.G * c.DHC;
        if (T == 0 || N == 0) return;
        sgemm_gates_pack_any(true, GD, 1, c.SIC, W_i, wi.ld, WPK);
        for_rows(N, GD, [&](int64_t r) {
            cell_step(l, d, pl, 0, span_t {r, r + 1, 0, c.DHC});
        });
        run_phases(T, N, [&](dim_t step, phase_t &ph) {
            const dim_t t = c.l2r(d) ? T - 1 - step : step;
            ph = phase_t();
            ph.A = B + t * N * c.ldg;
            ph.lda = c.ldg;
            ph.K = GD;
            ph.pk = WPK;
            ph.gates = 1;
            ph.cols = c.SIC;
            ph.beta = 0.f;
            ph.C = dh((int)((step + 1) % 2));
            ph.ldc = c.ldh;
            if (step + 1 < T)
                ph.cell = [this, l, d, pl, step](span_t sp) {
                    cell_step(l, d, pl, step + 1, sp);
                };
        });
    }

    // dW_l += X^T B and dW_i += HP^T B on the gate-grouped kernel, over
    // the layer's iterations in chunks of grad_rows rows of B: per chunk
    // B's rows packed (one gate of G * DHC columns) and the chunk of X and
    // HP transposed, then every piece of both products adds the chunk's
    // sums to the weight gradients.
    void packed_weights_grads(dim_t l, dim_t d, const float *X, dim_t ldx,
            const float *HP) {
        const dim_t TN = c.T * c.N, GD = c.G * c.DHC, k = c.k_layer(l);
        const dim_t R = std::min(grad_rows, TN);
        float *XT = WGK + sgemm_gates_packed_size(R, 1, GD);
        float *HPT = XT + R * k;
        product_t p[2];
        p[0].A = XT;
        p[0].lda = R;
        p[0].M = k;
        p[0].C = mut(dwl, l, d);
        p[0].ldc = dwl.ld;
        p[1].A = HPT;
        p[1].lda = R;
        p[1].M = c.SIC;
        p[1].C = mut(dwi, l, d);
        p[1].ldc = dwi.ld;
        for (dim_t r0 = 0; r0 < TN; r0 += R) {
            const dim_t kc = std::min(R, TN - r0);
            sgemm_gates_pack_any(
                    false, kc, 1, GD, B + r0 * c.ldg, c.ldg, WGK);
            transpose_rows(X + r0 * ldx, ldx, kc, k, XT, kc);
            transpose_rows(HP + r0 * c.ldh, c.ldh, kc, c.SIC, HPT, kc);
            p[0].lda = p[1].lda = kc;
            run_products(p, 2, kc, WGK, 1, GD, 1.f, 8);
        }
    }

    // out[j][r] = m[r][j] for rows [0, rows) and columns [0, cols) of m.
    static void transpose_rows(const float *m, dim_t ld, dim_t rows,
            dim_t cols, float *out, dim_t ldo) {
        constexpr dim_t w = 16;
        parallel_for((cols + w - 1) / w, [&](int64_t jb) {
            const dim_t j0 = jb * w, j1 = std::min(cols, j0 + w);
            for (dim_t r = 0; r < rows; ++r)
                for (dim_t j = j0; j < j1; ++j)
                    out[j * ldo + r] = m[r * ld + j];
        });
    }

    void weights_grads(dim_t l, dim_t d) {
        const dim_t TN = c.T * c.N, DHC = c.DHC, GD = c.G * DHC;
        const float *X = l == 0 ? x : h(l - 1, d, 1);
        const dim_t ldx = l == 0 ? x_ld : c.ldh;
        const float *HP = h(l, d, c.l2r(d) ? 0 : 2);
        float *dWi = mut(dwi, l, d);
        if (c.packed_grads) {
            packed_weights_grads(l, d, X, ldx, HP);
        } else {
            sgemm(true, false, c.k_layer(l), GD, TN, 1.f, X, ldx, B, c.ldg,
                    1.f, mut(dwl, l, d), dwl.ld);
            if (c.gru) {
                sgemm(true, false, c.SIC, 2 * DHC, TN, 1.f, HP, c.ldh, B,
                        c.ldg, 1.f, dWi, dwi.ld);
                sgemm(true, false, c.SIC, DHC, TN, 1.f, HR, DHC, B + 2 * DHC,
                        c.ldg, 1.f, dWi + 2 * DHC, dwi.ld);
            } else {
                sgemm(true, false, c.SIC, GD, TN, 1.f, HP, c.ldh,
                        c.lbr ? BR : B, c.lbr ? GD : c.ldg, 1.f, dWi, dwi.ld);
            }
        }
        if (c.projection && c.has(diff(weights_projection)))
            sgemm(true, false, DHC, c.DIC, TN, 1.f, b.step(HT, DHC, l, d, 0),
                    DHC, DPROJ, c.DIC, 1.f, mut(dwp, l, d), dwp.ld);
        float *db = dbias + (l * c.D + d) * c.GB * DHC;
        add_colsums(B, c.ldg, TN, GD, db);
        if (c.lbr) add_colsums(BR + 2 * DHC, GD, TN, DHC, db + 3 * DHC);
        if (c.peephole) peephole_grads(l, d);
    }

    // b * W_layer^T: the incoming gradient of the layer below, or (layer 0)
    // the network input's gradient summed over the directions.
    void input_grad(dim_t l, dim_t d) {
        const dim_t TN = c.T * c.N, GD = c.G * c.DHC;
        const float *W_l = wl.get<const float>(l, d);
        const dim_t k = c.k_layer(l);
        float *out = l == 0 ? DSRC : dl(l - 1);
        const dim_t ldo = l == 0 ? c.SLC : c.ldl;
        const float beta = l == 0 && d > 0 ? 1.f : 0.f;
        if (c.packed_grads) {
            // From W_l^T packed as the steps' W_i^T was.
            sgemm_gates_pack_any(true, GD, 1, k, W_l, wl.ld, WPK);
            product_t p;
            p.A = B;
            p.lda = c.ldg;
            p.M = TN;
            p.C = out;
            p.ldc = ldo;
            run_products(&p, 1, GD, WPK, 1, k, beta, 16);
        } else {
            sgemm(false, true, TN, k, GD, 1.f, B, c.ldg, W_l, wl.ld, beta,
                    out, ldo);
        }
        if (l == 0) return;
        if (k < c.DIC)
            for_rows(TN, c.DIC, [&](int64_t r) {
                std::memset(out + r * c.ldl + k, 0, (c.DIC - k) * sizeof(float));
            });
    }

    void finish() {
        const md_t &md = c.md[diff(src_layer)];
        void *dst = b.a.mem[diff(src_layer)];
        for_rows(c.T * c.N, c.SLC, [&](int64_t r) {
            const dim_t pos[3] = {r / c.N, r % c.N, 0};
            store_row(md, dst, pos, c.SLC, DSRC + r * c.SLC);
        });
        for (const auto &m : {std::make_pair(&dwl, diff(weights_layer)),
                     std::make_pair(&dwi, diff(weights_iter)),
                     std::make_pair(&dwp, diff(weights_projection))})
            if (m.first->md && !m.first->direct)
                scatter(*m.first->md, b.a.mem[m.second], m.first->base);
        for (const auto &m : {std::make_pair(dbias, diff(bias)),
                     std::make_pair(dpeep, diff(weights_peephole))})
            if (m.first && c.has(m.second))
                scatter(c.md[m.second], b.a.mem[m.second], m.first);
    }
};

} // namespace

status_t execute_bwd(const conf_t &c, const exec_args_t &a) {
    const bufs_t b(c, a);
    bwd_pass_t p(b);
    for (dim_t d = 0; d < c.D; ++d)
        for (dim_t l = c.L - 1; l >= 0; --l)
            p.layer(l, d);
    p.finish();
    return vyxl_success;
}

} // namespace rnn
} // namespace lib
} // namespace vyxl
