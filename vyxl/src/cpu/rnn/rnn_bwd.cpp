// The recurrent backward pass over the forward-training workspace. Each
// direction runs its layers top down and its iterations against the
// forward order; per iteration the cell's element-wise step and the
// gradient of the previous state, per layer (for all iterations at once)
// the weight, bias and input gradients. Weight and bias gradients add to
// what their buffers hold. On the gate-grouped GEMM (512-bit or AVX2) the
// steps of an LSTM without projection or a vanilla cell run in one
// parallel region, from weights_iter packed once per layer: each step's
// state-gradient product, then the next step's cell on the columns the
// thread just computed; at AVX2 so do those of the GRUs and of the LSTM
// with projection, whose steps take two products. At AVX2 the weight and
// input gradients' products run on that kernel as well, so that no result
// depends on the thread count.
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

    // What the step-th iteration (backward order) of layer l, direction d
    // reads and writes: its time t, state slots, gradient slot i (the
    // state gradients in slot i, the outgoing ones in 1 - i), incoming
    // layer and state gradients, gates, previous state and gate gradients.
    struct step_at_t {
        dim_t t, cur, prev;
        int i;
        cblk_t dlt, di, g, hp;
        float *bt;
    };
    step_at_t step_at(dim_t l, dim_t d, dim_t step) const {
        const dim_t t = c.l2r(d) ? c.T - 1 - step : step;
        const dim_t prev = c.l2r(d) ? t : t + 2;
        const int i = (int)(step % 2);
        return {t, t + 1, prev, i, cblk_t {dl(l) + t * c.N * c.ldl, c.ldl},
                cblk_t {dh(i), c.ldh},
                cblk_t {b.step(GT, c.G * c.DHC, l, d, t), c.G * c.DHC},
                cblk_t {h(l, d, prev), c.ldh}, B + t * c.N * c.ldg};
    }

    // The element-wise work that opens the step-th iteration (backward
    // order) on span sp, from the state gradients in slot step % 2: the
    // whole cell, or GRU part 1, or (projection) the gradient of the
    // projected output.
    void open_step(dim_t l, dim_t d, const float *pl, dim_t step,
            span_t sp) const {
        const dim_t DHC = c.DHC;
        const step_at_t a = step_at(l, d, step);
        const blk_t dsi {dh(1 - a.i), c.ldh};
        if (c.vanilla) {
            vanilla_bwd_block(c, a.g, a.dlt, a.di, a.bt, c.ldg, sp);
        } else if (c.gru) {
            gru_bwd_part1_block(
                    c, a.g, a.hp, a.dlt, a.di, a.bt, c.ldg, dsi, sp);
        } else if (c.lbr) {
            lbr_bwd_block(c, a.g, a.hp, a.dlt, a.di,
                    b.step(WHB, DHC, l, d, a.t), a.bt,
                    BR + a.t * c.N * c.ldg, c.ldg, dsi, sp);
        } else if (c.projection) {
            float *dp = DPROJ + a.t * c.N * c.DIC;
            for (dim_t r = sp.r0; r < sp.r1; ++r)
                for (dim_t k = sp.j0; k < sp.j1; ++k)
                    dp[r * c.DIC + k] = a.dlt.row(r)[k] + a.di.row(r)[k];
        } else {
            lstm_bwd_block(c, a.g, pl, cblk_t {cs(l, d, a.prev), DHC},
                    cblk_t {cs(l, d, a.cur), DHC}, cblk_t {nullptr, 0},
                    a.dlt, a.di, cblk_t {dc(a.i), DHC},
                    blk_t {dc(1 - a.i), DHC}, a.bt, c.ldg, sp);
        }
    }

    // The rest of the element-wise work of a two-product step, after its
    // first product: GRU part 2 from DHR, or (projection) the LSTM cell
    // from the unprojected hidden value's gradient in DHID.
    void close_step(dim_t l, dim_t d, const float *pl, dim_t step,
            span_t sp) const {
        const dim_t DHC = c.DHC;
        const step_at_t a = step_at(l, d, step);
        if (c.gru) {
            gru_bwd_part2_block(c, a.g, a.hp, cblk_t {DHR, c.SIC},
                    blk_t {dh(1 - a.i), c.ldh}, a.bt, c.ldg,
                    HR + a.t * c.N * DHC, sp);
            return;
        }
        lstm_bwd_block(c, a.g, pl, cblk_t {cs(l, d, a.prev), DHC},
                cblk_t {cs(l, d, a.cur), DHC}, cblk_t {DHID, DHC}, a.dlt,
                a.di, cblk_t {dc(a.i), DHC}, blk_t {dc(1 - a.i), DHC}, a.bt,
                c.ldg, sp);
    }

    // The layer's steps as phases, from weights_iter^T packed once (and the
    // second product's weights after it): per step the product of its gate
    // gradients with weights_iter^T into the next state gradient (slot
    // (step + 1) % 2) and the next step's opening on each finished piece.
    // The GRU's step first takes dhr = b_c W_c^T and closes part 2 on each
    // piece, then adds [b_u b_r] [W_u W_r]^T to the direct part; the
    // linear-before-reset one adds br W_i^T to it. The projection's step
    // first takes dhid = dproj W_p^T and runs the LSTM cell on each piece.
    // The last product is diff_src_iter's.
    void packed_steps(dim_t l, dim_t d, const float *pl, const float *W_i) {
        const dim_t T = c.T, N = c.N, DHC = c.DHC, GD = c.G * DHC;
        if (T == 0 || N == 0) return;
        const bool two = c.gru || c.projection;
        float *pk_i = WPK, *pk_2 = nullptr;
        if (c.gru) {
            sgemm_gates_pack_any(true, DHC, 1, c.SIC, W_i + 2 * DHC, wi.ld,
                    WPK);
            pk_i = WPK + sgemm_gates_packed_size(DHC, 1, c.SIC);
            pk_2 = WPK;
            sgemm_gates_pack_any(
                    true, 2 * DHC, 1, c.SIC, W_i, wi.ld, pk_i);
        } else {
            sgemm_gates_pack_any(true, GD, 1, c.SIC, W_i, wi.ld, WPK);
            if (c.projection) {
                pk_2 = WPK + sgemm_gates_packed_size(GD, 1, c.SIC);
                sgemm_gates_pack_any(true, c.DIC, 1, DHC,
                        wp.get<const float>(l, d), wp.ld, pk_2);
            }
        }
        const dim_t open_cols = c.projection ? c.DIC : DHC;
        for_rows(N, GD, [&](int64_t r) {
            open_step(l, d, pl, 0, span_t {r, r + 1, 0, open_cols});
        });
        const dim_t per = two ? 2 : 1;
        run_phases(T * per, N, [&](dim_t p, phase_t &ph) {
            const dim_t step = p / per;
            const dim_t t = c.l2r(d) ? T - 1 - step : step;
            const float *bt = B + t * N * c.ldg;
            ph = phase_t();
            if (two && p % 2 == 0) {
                ph.A = c.gru ? bt + 2 * DHC : DPROJ + t * N * c.DIC;
                ph.lda = c.gru ? c.ldg : c.DIC;
                ph.K = c.gru ? DHC : c.DIC;
                ph.pk = pk_2;
                ph.cols = c.gru ? c.SIC : DHC;
                ph.beta = 0.f;
                ph.C = c.gru ? DHR : DHID;
                ph.ldc = c.gru ? c.SIC : DHC;
                ph.cell = [this, l, d, pl, step](span_t sp) {
                    close_step(l, d, pl, step, sp);
                };
                return;
            }
            ph.A = c.lbr ? BR + t * N * c.ldg : bt;
            ph.lda = c.ldg;
            ph.K = c.gru ? 2 * DHC : GD;
            ph.pk = pk_i;
            ph.cols = c.SIC;
            // The GRUs add to the direct part their openings wrote.
            ph.beta = c.gru || c.lbr ? 1.f : 0.f;
            ph.C = dh((int)((step + 1) % 2));
            ph.ldc = c.ldh;
            if (step + 1 < T)
                ph.cell = [this, l, d, pl, step](span_t sp) {
                    open_step(l, d, pl, step + 1, sp);
                };
        });
    }

    // dW_l += X^T B and dW_i += HP^T B on the gate-grouped kernel, over
    // the layer's iterations in chunks of grad_rows rows of B: per chunk
    // the chunk of X and HP transposed, then per part of the columns B's
    // rows packed (one gate) and every piece of its products adds the
    // chunk's sums to the weight gradients. The GRU's candidate columns
    // take HR (the reset states) for HP, the linear-before-reset dW_i
    // takes BR for B, and the projection adds dW_p += HT^T DPROJ.
    void packed_weights_grads(dim_t l, dim_t d, const float *X, dim_t ldx,
            const float *HP) {
        const dim_t TN = c.T * c.N, DHC = c.DHC, GD = c.G * DHC,
                    k = c.k_layer(l);
        const dim_t R = std::min(grad_rows, TN);
        float *XT = WGK + sgemm_gates_packed_size(R, 1, std::max(GD, c.DIC));
        float *HPT = XT + R * k;
        float *ET = HPT + R * c.SIC; // HR or HT transposed
        const float *E = c.gru ? HR
                : c.projection     ? b.step(HT, DHC, l, d, 0)
                                   : nullptr;
        const bool dwp_too = c.projection && c.has(diff(weights_projection));
        auto prod = [](const float *A, dim_t M, float *C, dim_t ldc) {
            product_t q;
            q.A = A;
            q.M = M;
            q.C = C;
            q.ldc = ldc;
            return q;
        };
        float *dWl = mut(dwl, l, d), *dWi = mut(dwi, l, d);
        for (dim_t r0 = 0; r0 < TN; r0 += R) {
            const dim_t kc = std::min(R, TN - r0);
            transpose_rows(X + r0 * ldx, ldx, kc, k, XT, kc);
            transpose_rows(HP + r0 * c.ldh, c.ldh, kc, c.SIC, HPT, kc);
            if (E && (c.gru || dwp_too))
                transpose_rows(E + r0 * DHC, DHC, kc, DHC, ET, kc);
            // Columns [0, cols) of src's chunk rows into each of q's n
            // products.
            auto part = [&](const float *src, dim_t ld, dim_t cols,
                                product_t *q, int n) {
                sgemm_gates_pack_any(false, kc, 1, cols, src + r0 * ld, ld,
                        WGK);
                for (int i = 0; i < n; ++i)
                    q[i].lda = kc;
                run_products(q, n, kc, WGK, 1, cols, 1.f, 8);
            };
            if (c.gru) {
                product_t q[2] = {prod(XT, k, dWl, dwl.ld),
                        prod(HPT, c.SIC, dWi, dwi.ld)};
                part(B, c.ldg, 2 * DHC, q, 2);
                product_t e[2] = {prod(XT, k, dWl + 2 * DHC, dwl.ld),
                        prod(ET, DHC, dWi + 2 * DHC, dwi.ld)};
                part(B + 2 * DHC, c.ldg, DHC, e, 2);
            } else if (c.lbr) {
                product_t q = prod(XT, k, dWl, dwl.ld);
                part(B, c.ldg, GD, &q, 1);
                product_t e = prod(HPT, c.SIC, dWi, dwi.ld);
                part(BR, c.ldg, GD, &e, 1);
            } else {
                product_t q[2] = {prod(XT, k, dWl, dwl.ld),
                        prod(HPT, c.SIC, dWi, dwi.ld)};
                part(B, c.ldg, GD, q, 2);
            }
            if (dwp_too) {
                product_t q = prod(ET, DHC, mut(dwp, l, d), dwp.ld);
                part(DPROJ, c.DIC, c.DIC, &q, 1);
            }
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
                        c.lbr ? BR : B, c.ldg, 1.f, dWi, dwi.ld);
            }
        }
        if (!c.packed_grads && c.projection
                && c.has(diff(weights_projection)))
            sgemm(true, false, DHC, c.DIC, TN, 1.f, b.step(HT, DHC, l, d, 0),
                    DHC, DPROJ, c.DIC, 1.f, mut(dwp, l, d), dwp.ld);
        float *db = dbias + (l * c.D + d) * c.GB * DHC;
        add_colsums(B, c.ldg, TN, GD, db);
        if (c.lbr) add_colsums(BR + 2 * DHC, c.ldg, TN, DHC, db + 3 * DHC);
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
