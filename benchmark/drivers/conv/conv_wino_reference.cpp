// Winograd reference: F(4x4, 3x3) for forward and backward data, F(3x3, 4x4)
// for the weight gradient, each as 36 matrix products between tile
// transforms, in single precision on plain f32 buffers.
#include <algorithm>

#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "core/utils.hpp"
#include "drivers/conv/conv.hpp"

namespace conv {

namespace {

// Kernel transform for the points 0, 5/8, -5/8, 3/2, -3/2 and infinity. Within a finite row each
// entry is the previous one times the point: -2048/2975 * 5/8 = -256/595, and again * 5/8 =
// -32/119. The scale factors that make the transforms invert each other sit here, so G, trans_I_1d
// and trans_O_1d can only be changed together.
const float G[6][3] = {{256.f / 225.f, 0.f, 0.f},
        {-2048.f / 2975.f, -256.f / 595.f, -32.f / 119.f},
        {-2048.f / 2975.f, 256.f / 595.f, -32.f / 119.f},
        {128.f / 1071.f, 64.f / 357.f, 32.f / 119.f},
        {128.f / 1071.f, -64.f / 357.f, 32.f / 119.f}, {0.f, 0.f, 1.f}};
// The same rows as G extended by the cube of each point, for a kernel of four taps: -32/119 * 5/8
// = -20/119. The infinity row picks the highest tap, which is now the fourth.
const float G4[6][4] = {{256.f / 225.f, 0.f, 0.f, 0.f},
        {-2048.f / 2975.f, -256.f / 595.f, -32.f / 119.f, -20.f / 119.f},
        {-2048.f / 2975.f, 256.f / 595.f, -32.f / 119.f, 20.f / 119.f},
        {128.f / 1071.f, 64.f / 357.f, 32.f / 119.f, 48.f / 119.f},
        {128.f / 1071.f, -64.f / 357.f, 32.f / 119.f, -48.f / 119.f},
        {0.f, 0.f, 0.f, 1.f}};
// Each finite column holds 1, p and p squared for its point p, for example 1, 3/2, 9/4. The
// infinity column contributes to the last output only.
const float A3T[3][6] = {{1.f, 1.f, 1.f, 1.f, 1.f, 0.f},
        {0.f, 5.f / 8.f, -5.f / 8.f, 3.f / 2.f, -3.f / 2.f, 0.f},
        {0.f, 25.f / 64.f, 25.f / 64.f, 9.f / 4.f, 9.f / 4.f, 1.f}};

// Input transform of one line of six. Points of opposite sign share an even part (a1, a3) and an
// odd part (b1, b3), so each pair is one sum and one difference. The constants are products of the
// squared points: 225/256 = 25/64 * 9/4 and 169/64 = 25/64 + 9/4.
void trans_I_1d(const float d[6], float t[6]) {
    t[0] = (225.f / 256.f * d[0] + d[4]) - 169.f / 64.f * d[2];
    const float a1 = d[4] - 9.f / 4.f * d[2], b1 = 5.f / 8.f * (d[3] - 9.f / 4.f * d[1]);
    t[1] = a1 + b1;
    t[2] = a1 - b1;
    const float a3 = d[4] - 25.f / 64.f * d[2],
                b3 = 3.f / 2.f * (d[3] - 25.f / 64.f * d[1]);
    t[3] = a3 + b3;
    t[4] = a3 - b3;
    t[5] = (225.f / 256.f * d[1] + d[5]) - 169.f / 64.f * d[3];
}

// Output transform from six products to four points, weighting each finite product by powers 0 to
// 3 of its point. Traced with the other transforms, a unit at d[2] and kernel {0, 0, 1} give m[1]
// = m[2] = 72/119 and m[3] = m[4] = -12.5/119. Then o[0] = 2 * 59.5 / 119 = 1 and the others are
// 0, so o[i] is the sum of d[i + k] * f[k].
void trans_O_1d(const float m[6], float o[4]) {
    o[0] = ((m[1] + m[2]) + (m[3] + m[4])) + m[0];
    o[1] = 3.f / 2.f * (m[3] - m[4]) + 5.f / 8.f * (m[1] - m[2]);
    o[2] = 9.f / 4.f * (m[3] + m[4]) + 25.f / 64.f * (m[1] + m[2]);
    o[3] = m[5] + (27.f / 8.f * (m[3] - m[4]) + 125.f / 512.f * (m[1] - m[2]));
}

const char *fwd_sig = "void conv::compute_wino_ref_fwd(const conv::prb_t *, "
                      "vyx_mem_t &, vyx_mem_t &, vyx_mem_t &, vyx_mem_t &)";
const char *bwd_d_sig = "void conv::compute_wino_ref_bwd_d(const conv::prb_t "
                        "*, vyx_mem_t &, vyx_mem_t &, vyx_mem_t &, vyx_mem_t &)";
const char *bwd_w_sig = "void conv::compute_wino_ref_bwd_w(const conv::prb_t "
                        "*, vyx_mem_t &, vyx_mem_t &, vyx_mem_t &, vyx_mem_t &)";

// Shared start of the three references. alpha and out_dim must be set before init_scratchpad,
// which rejects any other pair and sizes the buffers from them. The kernel checks are needed
// because the transforms index exactly three rows and columns.
void prologue(const prb_t *p, scratchpad_t &sp, const char *sig, int line) {
    sp.alpha = 6;
    sp.out_dim = 4;
    harness_check_fatal(sig, line, "init_scratchpad(p, sp)", init_scratchpad(p, sp));
    harness_check_fatal(sig, line + 9, "p->kh == 3 ? 0 : 1", p->kh == 3 ? 0 : 1);
    harness_check_fatal(sig, line + 10, "p->kw == 3 ? 0 : 1", p->kw == 3 ? 0 : 1);
}

// The 6x6 patch of tile (hb, wb) of a plane with bounds T, HP, L, WP.
void gather(const float *plane, int64_t W, int64_t hb, int64_t wb, int64_t T,
        int64_t HP, int64_t L, int64_t WP, float out[6][6]) {
    // Tiles start every 4 points but span 6, so neighbours overlap by 2. Coordinates count from
    // the padded origin, and whatever falls outside the bounds reads as zero, which covers both
    // padding and the overhang of the last tile. With T = 1 and HP = 9, tile 1 covers rows 4 to 9:
    // rows 4 to 8 read plane rows 3 to 7 and row 9 is zero.
    for (int j = 0; j < 6; ++j)
        for (int k = 0; k < 6; ++k) {
            const int64_t y = 4 * hb + j, x = 4 * wb + k;
            out[j][k] = (y >= T && y < HP && x >= L && x < WP)
                    ? plane[(y - T) * W + (x - L)]
                    : 0.f;
        }
}

} // namespace

// Allocates U for transformed weights, V for the source side and M for the destination side, each
// as 36 consecutive matrices, one per transformed point. The caller must set alpha and out_dim
// first and release the buffers with free_scratchpad.
int init_scratchpad(const prb_t *p, scratchpad_t &sp) {
    if (sp.out_dim != 4 || sp.alpha != 6) return FAIL;
    // Tiles are counted on the input size in every direction. ih = 14 gives 4 tiles covering 16
    // rows, and the loops that write or read real planes drop or zero the surplus.
    sp.h_tiles = div_up(p->ih, 4);
    sp.w_tiles = div_up(p->iw, sp.out_dim);
    const int64_t a2 = sp.alpha * sp.alpha;
    // P is the number of tiles over all images and serves as one matrix dimension, so a single
    // product per transformed point handles the entire batch.
    const int64_t P = p->mb * sp.h_tiles * sp.w_tiles;
    const size_t u = sizeof(float) * a2 * p->oc * p->ic,
                 v = sizeof(float) * a2 * p->ic * P,
                 m = sizeof(float) * a2 * p->oc * P;
    sp.U = (float *)zmalloc(u, 64);
    sp.V = (float *)zmalloc(v, 64);
    sp.M = (float *)zmalloc(m, 64);
    if (!sp.M || !sp.U || !sp.V) return FAIL;
    array_set(sp.U, u);
    array_set(sp.V, v);
    array_set(sp.M, m);
    return OK;
}

// Null pointers are passed over and the members are cleared afterwards, so a second call on the
// same scratchpad does nothing.
void free_scratchpad(scratchpad_t *sp) {
    if (sp->U) zfree(sp->U);
    if (sp->V) zfree(sp->V);
    if (sp->M) zfree(sp->M);
    sp->U = sp->V = sp->M = nullptr;
}

// The one-dimensional transform is applied to the columns and then to the rows of the
// intermediate. The intermediate is needed because each output depends on several inputs of its
// line.
void trans_I_4x4_3x3(float out[6][6], float in[6][6]) {
    float tmp[6][6];
    for (int k = 0; k < 6; ++k) {
        float d[6], t[6];
        for (int j = 0; j < 6; ++j)
            d[j] = in[j][k];
        trans_I_1d(d, t);
        for (int a = 0; a < 6; ++a)
            tmp[a][k] = t[a];
    }
    for (int a = 0; a < 6; ++a)
        trans_I_1d(tmp[a], out[a]);
}

// Computes G * in * G^T, growing 3x3 to 6x3 and then to 6x6.
void trans_W_4x4_3x3(float out[6][6], float in[3][3]) {
    float tmp[6][3];
    for (int a = 0; a < 6; ++a)
        for (int k = 0; k < 3; ++k)
            tmp[a][k] = G[a][0] * in[0][k] + G[a][1] * in[1][k]
                    + G[a][2] * in[2][k];
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b)
            out[a][b] = tmp[a][0] * G[b][0] + tmp[a][1] * G[b][1]
                    + tmp[a][2] * G[b][2];
}

// Columns are reduced first, from 6x6 to 4x6, and rows second, to 4x4.
void trans_O_4x4_3x3(float in[6][6], float out[4][4]) {
    float tmp[4][6];
    for (int k = 0; k < 6; ++k) {
        float m[6], o[4];
        for (int j = 0; j < 6; ++j)
            m[j] = in[j][k];
        trans_O_1d(m, o);
        for (int i = 0; i < 4; ++i)
            tmp[i][k] = o[i];
    }
    for (int i = 0; i < 4; ++i)
        trans_O_1d(tmp[i], out[i]);
}

// Computes G4 * in * G4^T. The parameter is declared 6x6, but only its top-left 4x4 corner is
// read.
void trans_W_3x3_4x4_wu(float out[6][6], float in[6][6]) {
    float tmp[6][4];
    for (int a = 0; a < 6; ++a)
        for (int k = 0; k < 4; ++k) {
            float s = 0;
            for (int j = 0; j < 4; ++j)
                s += G4[a][j] * in[j][k];
            tmp[a][k] = s;
        }
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b) {
            float s = 0;
            for (int k = 0; k < 4; ++k)
                s += tmp[a][k] * G4[b][k];
            out[a][b] = s;
        }
}

// Computes A3T * in * A3T^T, taking the 36 accumulated products to the nine weights of one channel
// pair.
void trans_O_3x3_4x4_wu(float in[6][6], float out[3][3]) {
    float tmp[3][6];
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 6; ++k) {
            float s = 0;
            for (int j = 0; j < 6; ++j)
                s += A3T[i][j] * in[j][k];
            tmp[i][k] = s;
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float s = 0;
            for (int k = 0; k < 6; ++k)
                s += tmp[i][k] * A3T[j][k];
            out[i][j] = s;
        }
}

// Transforms source and weights, multiplies them per transformed point and transforms back. The
// parallel stages must run in this order, since each reads what the one before wrote; within a
// stage, every iteration writes its own elements.
void compute_wino_ref_fwd(const prb_t *p, vyx_mem_t &src_m, vyx_mem_t &wei_m,
        vyx_mem_t &bia_m, vyx_mem_t &dst_m) {
    scratchpad_t sp;
    prologue(p, sp, fwd_sig, 292);
    const float *src = (const float *)src_m, *wei = (const float *)wei_m,
                *bia = (const float *)bia_m;
    float *dst = (float *)dst_m;
    const int64_t IC = p->ic, OC = p->oc, MB = p->mb, HT = sp.h_tiles,
                  WT = sp.w_tiles, P = MB * HT * WT;
    // Source rows occupy T up to but not including HP in padded coordinates: ph = 1 and ih = 8
    // give rows 1 to 8, with row 0 as padding.
    const int64_t T = p->ph, HP = p->ih + p->ph, L = p->pw, WP = p->iw + p->pw;
    const bool with_bias = p->dir & DIR_FLAG_BIAS;

    vyxl::impl::parallel_nd(MB, IC, HT, WT,
            [&](int64_t n, int64_t c, int64_t hb, int64_t wb) {
                float in[6][6], out[6][6];
                gather(src + (n * IC + c) * p->id * p->ih * p->iw, p->iw, hb,
                        wb, T, HP, L, WP, in);
                trans_I_4x4_3x3(out, in);
                for (int a = 0; a < 6; ++a)
                    for (int b = 0; b < 6; ++b)
                        sp.V[(((a * 6 + b) * IC + c) * MB + n) * HT * WT
                                + hb * WT + wb]
                                = out[a][b];
            });
    vyxl::impl::parallel_nd(OC, IC, [&](int64_t o, int64_t c) {
        float F[3][3], out[6][6];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                F[i][j] = wei[((o * IC + c) * p->kd * p->kh + i) * p->kw + j];
        trans_W_4x4_3x3(out, F);
        for (int a = 0; a < 6; ++a)
            for (int b = 0; b < 6; ++b)
                sp.U[((a * 6 + b) * OC + o) * IC + c] = out[a][b];
    });
    vyxl::impl::parallel_nd(6, 6, [&](int64_t a, int64_t b) {
        const int64_t ab = a * 6 + b;
        // M (OC x P) += U (OC x IC) * V (IC x P), row-major. Beta is 1, so the product is added to
        // what init_scratchpad left in M. The 36 slices do not overlap, so they can run in
        // parallel.
        gemm("C", "N", "N", OC, P, IC, 1.f, sp.U + ab * OC * IC, IC,
                sp.V + ab * IC * P, P, 1.f, sp.M + ab * OC * P, P);
    });
    vyxl::impl::parallel_nd(OC, MB, HT, WT,
            [&](int64_t o, int64_t n, int64_t hb, int64_t wb) {
                float in[6][6], out[4][4];
                for (int a = 0; a < 6; ++a)
                    for (int b = 0; b < 6; ++b)
                        in[a][b] = sp.M[(((a * 6 + b) * OC + o) * MB + n) * HT
                                        * WT
                                + hb * WT + wb];
                trans_O_4x4_3x3(in, out);
                for (int i = 0; i < 4; ++i) {
                    const int64_t y = 4 * hb + i;
                    // The last tile may reach past the output. With oh = 14, tile 3 produces rows
                    // 12 to 15 and stops before row 14.
                    if (y >= p->oh) break;
                    for (int j = 0; j < 4; ++j) {
                        const int64_t x = 4 * wb + j;
                        if (x >= p->ow) break;
                        float &d = dst[((n * OC + o) * p->od * p->oh + y) * p->ow
                                + x];
                        // The bias is added before the post-ops, and d still holds the old
                        // destination value when they run, as a sum post-op requires. Storing v
                        // first would lose it.
                        float v = (with_bias ? bia[o] : 0.f) + out[i][j];
                        maybe_post_ops(p->attr, v, d, {});
                        d = v;
                    }
                }
            });
    free_scratchpad(&sp);
}

// The data gradient is computed as a forward pass with roles exchanged: M carries the transformed
// diff_dst, V collects the result, and the weights are mirrored with their channel axes swapped.
void compute_wino_ref_bwd_d(const prb_t *p, vyx_mem_t &diff_src_m,
        vyx_mem_t &wei_m, vyx_mem_t &bia_m, vyx_mem_t &diff_dst_m) {
    scratchpad_t sp;
    prologue(p, sp, bwd_d_sig, 402);
    float *diff_src = (float *)diff_src_m;
    const float *wei = (const float *)wei_m, *bia = (const float *)bia_m,
                *diff_dst = (const float *)diff_dst_m;
    const int64_t IC = p->ic, OC = p->oc, MB = p->mb, HT = sp.h_tiles,
                  WT = sp.w_tiles, P = MB * HT * WT;
    // R is the right padding implied by the sizes, clamped at 0. With iw = 8, pw = 0 and ow = 6 it
    // is 6 - 8 - 0 + 2 = 0.
    const int64_t R = std::max<int64_t>(0, p->ow - p->iw - p->pw + 2);
    // The bounds place diff_dst inside the border that the transposed operation needs. For iw = 8,
    // ow = 6 and R = 0, L is 2 and WP is 8: two zero columns, then the six real ones. For ih = 8,
    // ph = 0 and oh = 6, T and HP are likewise 2 and 8.
    const int64_t T = p->ih + p->ph - p->oh, HP = p->ih + p->ph,
                  L = p->iw + R - p->ow, WP = p->iw + R;
    const bool with_bias = p->dir & DIR_FLAG_BIAS;

    vyxl::impl::parallel_nd(MB, OC, HT, WT,
            [&](int64_t n, int64_t o, int64_t hb, int64_t wb) {
                float in[6][6], out[6][6];
                gather(diff_dst + (n * OC + o) * p->od * p->oh * p->ow, p->ow,
                        hb, wb, T, HP, L, WP, in);
                trans_I_4x4_3x3(out, in);
                for (int a = 0; a < 6; ++a)
                    for (int b = 0; b < 6; ++b)
                        sp.M[(((a * 6 + b) * OC + o) * MB + n) * HT * WT
                                + hb * WT + wb]
                                = out[a][b];
            });
    vyxl::impl::parallel_nd(IC, OC, [&](int64_t c, int64_t o) {
        float F[3][3], out[6][6];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                F[i][j] = wei[((o * IC + c) * p->kd * p->kh + (2 - i)) * p->kw
                        + (2 - j)];
        trans_W_4x4_3x3(out, F);
        for (int a = 0; a < 6; ++a)
            for (int b = 0; b < 6; ++b)
                sp.U[((a * 6 + b) * IC + c) * OC + o] = out[a][b];
    });
    vyxl::impl::parallel_nd(6, 6, [&](int64_t a, int64_t b) {
        const int64_t ab = a * 6 + b;
        // V (IC x P) += U (IC x OC) * M (OC x P). U is stored with the input channel first here,
        // the opposite of the forward pass.
        gemm("C", "N", "N", IC, P, OC, 1.f, sp.U + ab * IC * OC, OC,
                sp.M + ab * OC * P, P, 1.f, sp.V + ab * IC * P, P);
    });
    vyxl::impl::parallel_nd(IC, MB, HT, WT,
            [&](int64_t c, int64_t n, int64_t hb, int64_t wb) {
                float in[6][6], out[4][4];
                for (int a = 0; a < 6; ++a)
                    for (int b = 0; b < 6; ++b)
                        in[a][b] = sp.V[(((a * 6 + b) * IC + c) * MB + n) * HT
                                        * WT
                                + hb * WT + wb];
                trans_O_4x4_3x3(in, out);
                for (int i = 0; i < 4; ++i) {
                    const int64_t y = 4 * hb + i;
                    // Output rows and columns are now those of the source, so ih and iw limit the
                    // partial tiles.
                    if (y >= p->ih) break;
                    for (int j = 0; j < 4; ++j) {
                        const int64_t x = 4 * wb + j;
                        if (x >= p->iw) break;
                        // When the direction carries the bias flag, the bias is indexed by c, the
                        // channel of the side written here.
                        diff_src[((n * IC + c) * p->id * p->ih + y) * p->iw + x]
                                = out[i][j] + (with_bias ? bia[c] : 0.f);
                    }
                }
            });
    free_scratchpad(&sp);
}

// Each 4x4 block of diff_dst acts as a kernel slid over the matching 6x6 source patch, which
// yields a 3x3 contribution to the weights. Source patches are cut as in the forward pass.
void compute_wino_ref_bwd_w(const prb_t *p, vyx_mem_t &src_m,
        vyx_mem_t &diff_wei_m, vyx_mem_t &diff_bia_m, vyx_mem_t &diff_dst_m) {
    scratchpad_t sp;
    prologue(p, sp, bwd_w_sig, 510);
    const float *src = (const float *)src_m,
                *diff_dst = (const float *)diff_dst_m;
    float *diff_wei = (float *)diff_wei_m;
    const int64_t IC = p->ic, OC = p->oc, MB = p->mb, HT = sp.h_tiles,
                  WT = sp.w_tiles, P = MB * HT * WT;
    const int64_t T = p->ph, HP = p->ih + p->ph, L = p->pw, WP = p->iw + p->pw;

    vyxl::impl::parallel_nd(MB, HT, WT, IC,
            [&](int64_t n, int64_t hb, int64_t wb, int64_t c) {
                float in[6][6], out[6][6];
                gather(src + (n * IC + c) * p->id * p->ih * p->iw, p->iw, hb,
                        wb, T, HP, L, WP, in);
                trans_I_4x4_3x3(out, in);
                for (int a = 0; a < 6; ++a)
                    for (int b = 0; b < 6; ++b)
                        sp.V[(((a * 6 + b) * MB + n) * HT * WT + hb * WT + wb)
                                        * IC
                                + c]
                                = out[a][b];
            });
    vyxl::impl::parallel_nd(OC, MB, HT, WT,
            [&](int64_t o, int64_t n, int64_t hb, int64_t wb) {
                // The patch starts at zero because only the 4x4 corner is filled, and only where
                // it lies inside the output. The blocks do not overlap, so each gradient point
                // counts once: with oh = 6, tile 1 fills rows 4 and 5 and leaves its other two at
                // zero.
                float in[6][6] = {}, out[6][6];
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j) {
                        const int64_t y = 4 * hb + i, x = 4 * wb + j;
                        if (y < p->oh && x < p->ow)
                            in[i][j] = diff_dst[((n * OC + o) * p->od * p->oh + y)
                                            * p->ow
                                    + x];
                    }
                trans_W_3x3_4x4_wu(out, in);
                for (int a = 0; a < 6; ++a)
                    for (int b = 0; b < 6; ++b)
                        sp.M[(((a * 6 + b) * OC + o) * MB + n) * HT * WT
                                + hb * WT + wb]
                                = out[a][b];
            });
    vyxl::impl::parallel_nd(6, 6, [&](int64_t a, int64_t b) {
        const int64_t ab = a * 6 + b;
        // U (OC x IC) += M (OC x P) * V (P x IC). The inner dimension is P, so this one product
        // adds up all tiles of all images. As the output transform is linear, applying it once to
        // the sum replaces one transform per tile.
        gemm("C", "N", "N", OC, IC, P, 1.f, sp.M + ab * OC * P, P,
                sp.V + ab * IC * P, IC, 1.f, sp.U + ab * OC * IC, IC);
    });
    vyxl::impl::parallel_nd(OC, IC, [&](int64_t o, int64_t c) {
        float in[6][6], out[3][3];
        for (int a = 0; a < 6; ++a)
            for (int b = 0; b < 6; ++b)
                in[a][b] = sp.U[((a * 6 + b) * OC + o) * IC + c];
        trans_O_3x3_4x4_wu(in, out);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                diff_wei[((o * IC + c) * p->kd * p->kh + i) * p->kw + j]
                        = out[i][j];
    });
    free_scratchpad(&sp);
    // The bias gradient does not go through the transforms; it is computed from diff_dst alone, so
    // the scratchpad can be released first.
    if (p->dir & DIR_FLAG_BIAS) compute_ref_bwd_bias(p, diff_bia_m, diff_dst_m);
}

} // namespace conv
