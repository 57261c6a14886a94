// The recurrent forward pass. Each direction runs its layers bottom up;
// a layer takes its input product for all iterations in one GEMM, then per
// iteration the recurrent product and the cell's element-wise step: on the
// gate-grouped GEMM (512-bit or AVX2) all the steps run in one parallel
// region, from weights packed once per layer, each thread running the cell
// on the columns it computed. States live in slots: slot 0 (left to right)
// or T + 1 (right to left) holds the initial state, slot t + 1 the output
// of iteration t. A layer reads its whole initial state before writing its
// final one, so the final state may share memory with the initial one.
#include <cmath>

#include "cpu/kernels/gemm.hpp"
#include "cpu/rnn/rnn_cells.hpp"
#include "cpu/rnn/rnn_exec.hpp"
#include "cpu/rnn/rnn_io.hpp"
#include "cpu/rnn/rnn_phases.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

namespace {

// The f32 pass: states, gates and weights of every (layer, direction).
struct f32_pass_t {
    // The constructor fills these views once, and every layer then reads them. Apart from a
    // weights tensor reached directly, they point into the workspace or the scratchpad, so the
    // pass owns no memory.
    const bufs_t &b;
    const conf_t &c;
    wmat_t wl, wi, wp;
    float *H, *C, *GT, *HT, *WHB, *S, *RH, *WPK;
    const float *bias, *peep;
    const float *x;
    dim_t x_ld;
    bool ok = true; // the f32 products allocate nothing

    explicit f32_pass_t(const bufs_t &bb) : b(bb), c(bb.c) {
        const plan_t &p = c.plan;
        const dim_t GD = c.G * c.DHC;
        wmat_init(wl, b, weights_layer, p.wl, c.SLC, GD, true);
        wmat_init(wi, b, weights_iter, p.wi, c.SIC, GD, true);
        wmat_init(wp, b, weights_projection, p.wp, c.DHC, c.DIC, true);
        H = b.at<float>(p.h);
        C = b.at<float>(p.c);
        GT = b.at<float>(p.gates);
        HT = b.at<float>(p.ht);
        WHB = b.at<float>(p.whb);
        S = b.at<float>(p.lbr_s);
        RH = b.at<float>(p.rh);
        // The packed panels are read with aligned loads; a user's
        // scratchpad may start anywhere.
        WPK = b.at<float>(p.wpk);
        // Rounds up to the next multiple of 64: address 130 becomes 192, while 128 stays 128. The
        // start can move by up to 63 bytes, so the region needs that much room beyond the packed
        // panels.
        if (WPK)
            WPK = reinterpret_cast<float *>(
                    (reinterpret_cast<uintptr_t>(WPK) + 63) / 64 * 64);
        bias = load_small(b, rnn::bias, p.bias);
        peep = load_small(b, weights_peephole, p.peep);
        x = layer_input<float>(b, x_ld);
    }

    // The slots of one layer and direction follow each other in memory, N rows apiece. So h(l, d,
    // 1) is also the start of a [T*N][ldh] matrix of outputs in time order, whichever way the
    // direction runs.
    float *h(dim_t l, dim_t d, dim_t s) const {
        return b.state(H, c.ldh, l, d, s);
    }
    float *cs(dim_t l, dim_t d, dim_t s) const {
        return b.state(C, c.DHC, l, d, s);
    }

    // Layer l - 1 of the same direction has to be finished first, because its slots 1 to T are the
    // input here. When only two layers of states are kept, l and l - 1 fall on different halves by
    // parity, so writing this layer leaves its input intact.
    void layer(dim_t l, dim_t d) {
        const dim_t T = c.T, N = c.N, DHC = c.DHC, GD = c.G * DHC;
        const bool l2r = c.l2r(d);
        // For T = 3, a left-to-right pass starts from slot 0 and writes 1, 2, 3; a right-to-left
        // pass starts from slot 4 and writes 3, 2, 1.
        const dim_t s0 = l2r ? 0 : T + 1;
        load_state(b, src_iter, l, d, c.SIC, h(l, d, s0), c.ldh);
        if (c.lstm) load_state(b, src_iter_c, l, d, DHC, cs(l, d, s0), DHC);

        const float *bl = bias + (l * c.D + d) * c.GB * DHC;
        const float *pl = peep ? peep + (l * c.D + d) * 3 * DHC : nullptr;
        // Slot 0 of the lower layer is skipped: it belongs to the initial or unused state, and its
        // outputs begin at slot 1. Row t * N + n of A therefore matches the same row of the gates.
        const float *A = l == 0 ? x : h(l - 1, d, 1);
        const dim_t lda = l == 0 ? x_ld : c.ldh;
        const float *W_l = wl.get<const float>(l, d);
        const float *W_i = wi.get<const float>(l, d);
        float *g0 = b.step(GT, GD, l, d, 0);
        // The product is written with beta 0, which clears whatever the gate buffer held from an
        // earlier layer when one layer of gates is reused. An input width of zero goes to sgemm,
        // so the packed route sees only K > 0.
        if (c.packed_input && c.k_layer(l) > 0)
            input_product(A, lda, c.k_layer(l), W_l, g0);
        else
            sgemm(false, false, T * N, GD, c.k_layer(l), 1.f, A, lda, W_l,
                    wl.ld, 0.f, g0, GD);
        // Both routes expect the input product in the gates already and leave their outputs in the
        // same slots, so the code after them doesn't depend on the choice.
        if (c.packed_steps)
            packed_layer(l, d, bl, pl, W_i);
        else
            steps(l, d, bl, pl, W_i);
        // The last iteration is T - 1 from left to right and 0 from right to left, and its output
        // sits one slot further: T or 1.
        const dim_t e = l2r ? T : 1;
        store_state(b, dst_iter, l, d, c.DIC, h(l, d, e), c.ldh);
        if (c.lstm) store_state(b, dst_iter_c, l, d, DHC, cs(l, d, e), DHC);
    }

    // gates = A * W_l over all the layer's iterations, from W_l packed by
    // gates.
    void input_product(const float *A, dim_t lda, dim_t K, const float *W_l,
            float *gates) {
        const dim_t DHC = c.DHC;
        // The panels of weights_layer share WPK with those of weights_iter. This product must be
        // complete before packed_layer packs over them, and the input weights are packed anew for
        // each layer and direction.
        sgemm_gates_pack_any(false, K, c.G, DHC, W_l, wl.ld, WPK);
        product_t p;
        p.A = A;
        p.lda = lda;
        p.M = c.T * c.N;
        p.C = gates;
        p.ldc = c.G * DHC;
        run_products(&p, 1, K, WPK, c.G, DHC, 0.f);
    }

    // The buffers of the step-th iteration of layer l, direction d: its
    // time t, state slots and gate rows.
    struct step_t {
        // The initializers build on one another, so t, cur, prev and hp must stay declared in this
        // order. With T = 4 going right to left, step 0 gives t = 3, cur = 4 and prev = 5, the
        // initial slot; going left to right it gives t = 0, cur = 1 and prev = 0.
        dim_t t, cur, prev;
        const float *hp;
        float *g;
        blk_t gb, ho;
        cblk_t hpb;
        step_t(const f32_pass_t &f, dim_t l, dim_t d, dim_t step)
            : t(f.c.l2r(d) ? step : f.c.T - 1 - step)
            , cur(t + 1)
            , prev(f.c.l2r(d) ? t : t + 2)
            , hp(f.h(l, d, prev))
            , g(f.b.step(f.GT, f.c.G * f.c.DHC, l, d, t))
            , gb {g, f.c.G * f.c.DHC}
            , ho {f.h(l, d, cur), f.c.ldh}
            , hpb {hp, f.c.ldh} {}
    };

    // Hidden values before the projection of step t.
    float *proj_in(dim_t l, dim_t d, dim_t t) const {
        // Training keeps the unprojected values of every step, while inference reuses a single
        // [N][DHC] block. In inference the projection of a step must therefore be done before the
        // next step's cell overwrites the block. Null tells the callers that the cell writes
        // straight into the state slot.
        return c.projection ? (c.training ? b.step(HT, c.DHC, l, d, t) : HT)
                            : nullptr;
    }

    // The layer's steps from weights_iter (and weights_projection)
    // packed once, as phases: per step the gate product with the cell,
    // the GRU's candidate product, the projection.
    void packed_layer(dim_t l, dim_t d, const float *bl, const float *pl,
            const float *W_i) {
        const dim_t T = c.T, DHC = c.DHC, GD = c.G * DHC;
        // The GRU's candidate columns are packed apart from the first two gates because their
        // product takes the reset state, which exists only once those gates are computed.
        const dim_t pg = c.gru ? 2 : c.G;
        // The second set of panels starts where the first ends. It holds the GRU's candidate
        // weights or the projection weights, and part 1 of a step reads it.
        float *pk2 = WPK + sgemm_gates_packed_size(c.SIC, pg, DHC);
        sgemm_gates_pack_any(false, c.SIC, pg, DHC, W_i, wi.ld, WPK);
        if (c.gru)
            sgemm_gates_pack_any(
                    false, c.SIC, 1, DHC, W_i + 2 * DHC, wi.ld, pk2);
        if (c.projection)
            sgemm_gates_pack_any(false, DHC, 1, c.DIC,
                    wp.get<const float>(l, d), wp.ld, pk2);
        // A GRU or projection step takes two phases, so T = 3 gives six of them, and phase 3 is
        // part 1 of step 1. Phases must run in order, since each step reads the slot written by
        // the one before.
        const dim_t per_step = c.gru || c.projection ? 2 : 1;
        run_phases(T * per_step, c.N, [&](dim_t p, phase_t &ph) {
            const dim_t part = p % per_step;
            const step_t st(*this, l, d, p / per_step);
            const dim_t t = st.t, cur = st.cur, prev = st.prev;
            const float *hp = st.hp;
            float *g = st.g;
            const blk_t gb = st.gb, ho = st.ho;
            const cblk_t hpb = st.hpb;
            // Starts from defaults so that no cell or beta of an earlier phase stays behind: the
            // projection phase sets no cell, and the phases that add to the input sums leave beta
            // alone.
            ph = phase_t();
            ph.A = hp;
            ph.lda = c.ldh;
            ph.K = c.SIC;
            ph.pk = WPK;
            ph.gates = pg;
            ph.cols = DHC;
            ph.C = g;
            ph.ldc = GD;
            if (c.vanilla) {
                // The cell captures by value because the locals of this setup are gone by the time
                // it runs; the buffers behind the copied pointers last for the whole pass.
                ph.cell = [=](span_t sp) { vanilla_fwd_block(c, gb, bl, ho, sp); };
            } else if (c.lstm && part == 0) {
                float *ht = proj_in(l, d, t);
                const blk_t hout = ht ? blk_t {ht, DHC} : ho;
                const cblk_t cp {cs(l, d, prev), DHC};
                const blk_t co {cs(l, d, cur), DHC};
                ph.cell = [=](span_t sp) {
                    lstm_fwd_block(c, gb, bl, pl, cp, co, hout, sp);
                };
            } else if (c.lstm) {
                // The projection reads full rows of the hidden values, so the cell of part 0 must
                // have finished on every column first. Beta 0 replaces the old content of the
                // state slot, which may stem from another layer.
                ph.A = proj_in(l, d, t);
                ph.lda = ph.K = DHC;
                ph.pk = pk2;
                ph.gates = 1;
                ph.cols = c.DIC;
                ph.beta = 0.f;
                ph.C = ho.p;
                ph.ldc = c.ldh;
            } else if (c.gru && part == 0) {
                const blk_t rh {RH, c.ldh};
                ph.cell = [=](span_t sp) {
                    gru_fwd_part1_block(c, gb, bl, hpb, rh, sp);
                };
            } else if (c.gru) {
                // Each candidate sum reads a whole row of RH, whose columns were written by
                // different threads in part 0, so this phase can't start before that one has
                // ended. RH holds one step and is overwritten by the next.
                ph.A = RH;
                ph.pk = pk2;
                ph.gates = 1;
                ph.C = g + 2 * DHC;
                ph.cell = [=](span_t sp) {
                    gru_fwd_part2_block(c, gb, bl, hpb, ho, sp);
                };
            } else {
                float *whb = c.training ? b.step(WHB, DHC, l, d, t) : nullptr;
                const cblk_t sb {S, GD};
                // The recurrent products go to S instead of being added to the gates, since this
                // cell needs them apart from the input part. S is reused at every step, hence beta
                // 0.
                ph.beta = 0.f;
                ph.C = S;
                ph.cell = [=](span_t sp) {
                    lbr_fwd_block(c, gb, sb, bl, hpb, ho, whb, sp);
                };
            }
        });
    }

    // The layer's steps on sgemm, a product then a cell pass.
    void steps(dim_t l, dim_t d, const float *bl, const float *pl,
            const float *W_i) {
        const dim_t T = c.T, N = c.N, DHC = c.DHC, GD = c.G * DHC;
        // Same order of work as packed_layer, with sgemm called once or twice per step. Iterations
        // stay sequential because each reads the previous slot.
        for (dim_t step = 0; step < T; ++step) {
            const step_t st(*this, l, d, step);
            const dim_t t = st.t, cur = st.cur, prev = st.prev;
            const float *hp = st.hp;
            float *g = st.g;
            const blk_t gb = st.gb, ho = st.ho;
            const cblk_t hpb = st.hpb;
            if (c.vanilla) {
                // Beta 1 adds the recurrent part to the input product that layer() left in the
                // gates.
                sgemm(false, false, N, GD, c.SIC, 1.f, hp, c.ldh, W_i, wi.ld,
                        1.f, g, GD);
                vanilla_fwd(c, gb, bl, ho);
            } else if (c.lstm) {
                sgemm(false, false, N, GD, c.SIC, 1.f, hp, c.ldh, W_i, wi.ld,
                        1.f, g, GD);
                float *ht = proj_in(l, d, t);
                const blk_t hout = ht ? blk_t {ht, DHC} : ho;
                lstm_fwd(c, gb, bl, pl, cblk_t {cs(l, d, prev), DHC},
                        blk_t {cs(l, d, cur), DHC}, hout);
                // Runs after the cell, which has just filled ht, and produces the DIC-wide state
                // that the next step and the next layer read.
                if (ht)
                    sgemm(false, false, N, c.DIC, DHC, 1.f, ht, DHC,
                            wp.get<const float>(l, d), wp.ld, 0.f, ho.p,
                            c.ldh);
            } else if (c.gru) {
                // With DHC = 8, this product covers gate columns 0 to 15. The one after part 1
                // covers columns 16 to 23 and takes RH in place of the previous state.
                sgemm(false, false, N, 2 * DHC, c.SIC, 1.f, hp, c.ldh, W_i,
                        wi.ld, 1.f, g, GD);
                gru_fwd_part1(c, gb, bl, hpb, blk_t {RH, c.ldh});
                sgemm(false, false, N, DHC, c.SIC, 1.f, RH, c.ldh,
                        W_i + 2 * DHC, wi.ld, 1.f, g + 2 * DHC, GD);
                gru_fwd_part2(c, gb, bl, hpb, ho);
            } else {
                sgemm(false, false, N, GD, c.SIC, 1.f, hp, c.ldh, W_i, wi.ld,
                        0.f, S, GD);
                float *whb = c.training ? b.step(WHB, DHC, l, d, t) : nullptr;
                lbr_fwd(c, gb, cblk_t {S, GD}, bl, hpb, ho, whb);
            }
        }
    }

    // dst_layer from the top layer's outputs of every direction.
    void output() {
        const dim_t L = c.L, DIC = c.DIC;
        const md_t &md = c.md[dst_layer];
        void *dst = b.a.mem[dst_layer];
        const bool sum = c.direction == vyxl_bidirectional_sum;
        // Row r stands for iteration r / N and batch entry r % N. Both directions store iteration
        // t in slot t + 1, so their outputs line up without reversing either. Unless they are
        // summed, direction d fills the channels from d * DIC.
        for_rows(c.T * c.N, c.D * DIC, [&](int64_t r) {
            const dim_t t = r / c.N, n = r % c.N;
            float tmp[256];
            for (dim_t d = 0; d < c.D; ++d) {
                const float *src = h(L - 1, d, t + 1) + n * c.ldh;
                if (!sum) {
                    const dim_t pos[3] = {t, n, d * DIC};
                    store_row(md, dst, pos, DIC, src);
                    continue;
                }
                // A sum is formed once, at d = 1, from both directions.
                if (d == 0) continue;
                const float *src0 = h(L - 1, 0, t + 1) + n * c.ldh;
                // The sum goes through a fixed stack buffer in pieces, so no row allocates: DIC =
                // 600 is stored as 256, 256 and 88 channels.
                for (dim_t k0 = 0; k0 < DIC; k0 += 256) {
                    const dim_t nk = std::min<dim_t>(256, DIC - k0);
                    for (dim_t k = 0; k < nk; ++k)
                        tmp[k] = src0[k0 + k] + src[k0 + k];
                    const dim_t pos[3] = {t, n, k0};
                    store_row(md, dst, pos, nk, tmp);
                }
            }
        });
    }
};

// The u8 LSTM: codes between steps and layers, s32 gate sums, f32 cell
// states, outputs as codes or de-quantized.
struct u8_pass_t {
    const bufs_t &b;
    const conf_t &c;
    wmat_t wl, wi;
    uint8_t *HQ;
    float *C;
    int32_t *ACC;
    // Writable, unlike in the f32 pass: compensate_bias changes this plain copy in place, once per
    // execution, and the user's tensor keeps its values.
    float *bias;
    const float *peep;
    const uint8_t *x;
    dim_t x_ld;
    bool ok = true;

    explicit u8_pass_t(const bufs_t &bb) : b(bb), c(bb.c) {
        const plan_t &p = c.plan;
        const dim_t GD = c.G * c.DHC;
        wmat_init(wl, b, weights_layer, p.wl, c.SLC, GD, true);
        wmat_init(wi, b, weights_iter, p.wi, c.SIC, GD, true);
        HQ = b.at<uint8_t>(p.hq);
        C = b.at<float>(p.c);
        ACC = b.at<int32_t>(p.acc);
        bias = load_small(b, rnn::bias, p.bias);
        peep = load_small(b, weights_peephole, p.peep);
        x = layer_input<uint8_t>(b, x_ld);
        // Must follow the loading of the weights and the bias, since it reads the former and
        // rewrites the latter; the layers rely on the result.
        compensate_bias();
    }

    // bias - sum(w) * shift / (scale * w_scale): the gate sums over codes
    // carry the shift once per input. The column sums run over blocks of
    // columns, adding whole row segments, so that the weights are read in
    // memory order.
    void compensate_bias() {
        const dim_t GD = c.G * c.DHC;
        const dim_t block = 256, blocks = (GD + block - 1) / block;
        parallel_for(c.L * c.D * blocks, [&](int64_t idx) {
            // Each index covers one block of columns of one (layer, direction), so threads write
            // disjoint parts of the bias. With GD = 600 there are three blocks, the last 88 wide,
            // and index 4 means the second matrix from column 256.
            const dim_t ld = idx / blocks, j0 = idx % blocks * block;
            const dim_t nj = std::min<dim_t>(block, GD - j0);
            const dim_t l = ld / c.D, d = ld % c.D;
            int32_t s[block] = {0};
            auto add_rows = [&](const wmat_t &w, dim_t rows) {
                const int8_t *W = w.get<const int8_t>(l, d) + j0;
                for (dim_t m = 0; m < rows; ++m)
                    for (dim_t j = 0; j < nj; ++j)
                        s[j] += W[m * w.ld + j];
            };
            add_rows(wi, c.SIC);
            add_rows(wl, c.SLC);
            for (dim_t j = 0; j < nj; ++j) {
                const dim_t col = j0 + j;
                // The scales hold either one common value or one per gate column; the clamp picks
                // entry 0 in the first case and entry col in the second.
                const float w = c.wscales[std::min<dim_t>(
                        col, c.wscales.size() - 1)];
                float &bv = bias[ld * c.GB * c.DHC + col];
                // With a column sum of 10, a shift of 128, a data scale of 2 and a weights scale
                // of 64, the bias drops by 10 * 128 / 128 = 10.
                bv = bv - (float)s[j] * c.data_shift / (c.data_scale * w);
            }
        });
    }

    uint8_t *h(dim_t l, dim_t d, dim_t s) const {
        return b.state(HQ, c.ldh, l, d, s);
    }
    float *cs(dim_t l, dim_t d, dim_t s) const {
        return b.state(C, c.DHC, l, d, s);
    }

    float deq(uint8_t q) const { return ((float)q - c.data_shift) / c.data_scale; }

    void layer(dim_t l, dim_t d) {
        const dim_t T = c.T, N = c.N, DHC = c.DHC, GD = c.G * DHC;
        const bool l2r = c.l2r(d);
        const dim_t s0 = l2r ? 0 : T + 1;
        uint8_t *h0 = h(l, d, s0);
        const bool have = c.has(src_iter) && b.a.mem[src_iter];
        // A missing initial state means the real value 0, whose code is the shift and not 0: with
        // a shift of 128 the rows are filled with 128.
        const uint8_t q0 = saturate_to_u8(0.f * c.data_scale + c.data_shift);
        for_rows(N, c.SIC, [&](int64_t i) {
            uint8_t *row = h0 + i * c.ldh;
            if (!have) {
                std::memset(row, q0, c.SIC);
                return;
            }
            const dim_t pos[4] = {l, d, i, 0};
            load_row_q(c.md[src_iter], b.a.mem[src_iter], pos, c.SIC,
                    c.data_scale, c.data_shift, row);
        });
        load_state(b, src_iter_c, l, d, DHC, cs(l, d, s0), DHC);

        const int32_t zero = 0;
        const uint8_t *A = l == 0 ? x : h(l - 1, d, 1);
        const dim_t lda = l == 0 ? x_ld : c.ldh;
        // The codes are passed with a zero offset although they carry the shift, because the bias
        // already makes up for it. A failed product clears ok, which stops the pass.
        ok = ok
                && gemm_s8x8s32(false, false, false, 'F', T * N, GD,
                        c.k_layer(l), 1.f, A, lda, 0,
                        wl.get<const int8_t>(l, d), wl.ld, 0, 0.f, ACC, GD,
                        &zero);
        const float *bl = bias + (l * c.D + d) * c.GB * DHC;
        const float *pl = peep ? peep + (l * c.D + d) * 3 * DHC : nullptr;
        for (dim_t step = 0; step < T && ok; ++step) {
            const dim_t t = l2r ? step : T - 1 - step;
            const dim_t cur = t + 1, prev = l2r ? t : t + 2;
            // Adds to the rows that the input product left for iteration t. ACC serves one layer
            // at a time, so its sums must be used up before the next layer starts.
            int32_t *acc = ACC + t * N * GD;
            ok = gemm_s8x8s32(false, false, false, 'F', N, GD, c.SIC, 1.f,
                    h(l, d, prev), c.ldh, 0, wi.get<const int8_t>(l, d),
                    wi.ld, 0, 1.f, acc, GD, &zero);
            lstm_fwd_u8(c, acc, bl, pl, cblk_t {cs(l, d, prev), DHC},
                    blk_t {cs(l, d, cur), DHC}, h(l, d, cur), c.ldh);
        }
        const dim_t e = l2r ? T : 1;
        if (c.has(dst_iter) && b.a.mem[dst_iter]) {
            const uint8_t *he = h(l, d, e);
            for_rows(N, c.DIC, [&](int64_t i) {
                std::vector<float> row(c.DIC);
                // A u8 destination gets the codes themselves, which a float holds exactly; other
                // types get real values.
                const bool codes = c.md[dst_iter].data_type == vyxl_u8;
                for (dim_t k = 0; k < c.DIC; ++k) {
                    const uint8_t q = he[i * c.ldh + k];
                    row[k] = codes ? (float)q : deq(q);
                }
                const dim_t pos[4] = {l, d, i, 0};
                store_row(c.md[dst_iter], b.a.mem[dst_iter], pos, c.DIC,
                        row.data());
            });
        }
        store_state(b, dst_iter_c, l, d, DHC, cs(l, d, e), DHC);
    }

    // Codes of the top layer: copied, summed (saturating for a u8
    // destination, de-quantized with twice the shift for f32) or
    // de-quantized.
    void output() {
        const dim_t DIC = c.DIC;
        const md_t &md = c.md[dst_layer];
        void *dst = b.a.mem[dst_layer];
        const bool sum = c.direction == vyxl_bidirectional_sum;
        const bool codes = md.data_type == vyxl_u8;
        for_rows(c.T * c.N, c.D * DIC, [&](int64_t r) {
            const dim_t t = r / c.N, n = r % c.N;
            std::vector<float> row(DIC);
            for (dim_t d = 0; d < c.D; ++d) {
                const uint8_t *q = h(c.L - 1, d, t + 1) + n * c.ldh;
                if (sum && d == 0) continue;
                const uint8_t *q0 = h(c.L - 1, 0, t + 1) + n * c.ldh;
                for (dim_t k = 0; k < DIC; ++k) {
                    if (!sum) {
                        row[k] = codes ? (float)q[k] : deq(q[k]);
                        continue;
                    }
                    const float s = (float)q0[k] + (float)q[k];
                    // Codes 200 and 100 give 300, stored as 255. For f32 with shift 128 and scale
                    // 2, codes 130 and 132 give (262 - 256) / 2 = 3, the same as 1 + 2
                    // de-quantized apart.
                    row[k] = codes ? std::min(s, 255.f)
                                   : (s - 2 * c.data_shift) / c.data_scale;
                }
                const dim_t pos[3] = {t, n, sum ? 0 : d * DIC};
                store_row(md, dst, pos, DIC, row.data());
            }
        });
    }
};

template <typename pass_t>
status_t run(const bufs_t &b) {
    pass_t p(b);
    // A direction climbs all its layers before the next one starts. State slots are separate per
    // direction, so the top layer's outputs of both are still there for output(), even when only
    // two layers are kept.
    for (dim_t d = 0; d < b.c.D && p.ok; ++d)
        for (dim_t l = 0; l < b.c.L && p.ok; ++l)
            p.layer(l, d);
    // The destination layer is written only after every layer has succeeded.
    if (!p.ok) return vyxl_out_of_memory;
    p.output();
    return vyxl_success;
}

} // namespace

status_t execute_fwd(const conf_t &c, const exec_args_t &a) {
    const bufs_t b(c, a);
    return c.int8 ? run<u8_pass_t>(b) : run<f32_pass_t>(b);
}

} // namespace rnn
} // namespace lib
} // namespace vyxl
