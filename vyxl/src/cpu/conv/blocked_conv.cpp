// Setup, weight repacking, work split and epilogue of the blocked direct
// convolution; the register tiles are in the level units.
#include "cpu/conv/blocked_conv.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <immintrin.h>

#include "common/parallel.hpp"
#include "common/work_team.hpp"
#include "cpu/conv/blocked_conv_kernels.hpp"
#include "cpu/cpu_isa.hpp"

namespace vyxl {
namespace lib {

namespace {

// Addressing of md when it is dense and blocked by 16 or 8 channels.
bool tensor_of(const md_t &md, bconv_tensor_t &t) {
    static const int tags[3][2] = {
        {vyxl_aBc16b, vyxl_aBc8b},
        {vyxl_aBcd16b, vyxl_aBcd8b},
        {vyxl_aBcde16b, vyxl_aBcde8b},
    };
    const int nd = md.ndims;
    if (nd < 3 || nd > 5 || md.padded_dims[1] != md.dims[1]) return false;
    for (int d = 0; d < nd; ++d)
        if (md.padded_offsets[d] != 0) return false;
    if (md_matches_tag(md, tags[nd - 3][0]))
        t.blk = 16;
    else if (md_matches_tag(md, tags[nd - 3][1]))
        t.blk = 8;
    else
        return false;
    const dim_t *st = md.blocking.strides;
    t.base = md_base(md);
    t.sn = st[0];
    t.scb = st[1];
    t.sd = nd == 5 ? st[2] : 0;
    t.sh = nd >= 4 ? st[nd - 2] : 0;
    t.sw = st[nd - 1];
    return t.sw == t.blk;
}

// The kernels of one level.
struct level_t {
    const bconv_level_t *l;
    bconv_fwd_ker_t (*fwd)(int, int, int, int, int);
    bconv_bwd_w_ker_t (*bwd_w)(int, int, int);
    // Tiles across the rows of a plane (null: none built).
    bconv_fwd_ker_t (*fwd_flat)(int, int, int, int, int);
};

level_t level_of(bool avx512) {
    if (avx512)
        return {&bconv_avx512_level(), bconv_avx512_fwd, bconv_avx512_bwd_w,
                nullptr};
    return {&bconv_avx2_level(), bconv_avx2_fwd, bconv_avx2_bwd_w,
            bconv_avx2_fwd_flat};
}

// Whether a tile of nb vectors over blocks of bo channels is built and
// divides the yc channels of a group.
bool nb_fits(const level_t &lv, const int *max, int nb, int bo, dim_t yc) {
    const int vl = lv.l->vl;
    return max[nb] > 0 && (nb * vl) % bo == 0 && yc % (nb * vl) == 0;
}

// Carves 64-byte aligned arrays out of one block of memory; without a
// block it only adds up their sizes.
class arena_t {
public:
    explicit arena_t(char *base = nullptr)
        : base_(base) {}
    template <typename T> T *take(size_t n) {
        const size_t at = used_;
        used_ += (n * sizeof(T) + 63) / 64 * 64;
        return base_ ? reinterpret_cast<T *>(base_ + at) : nullptr;
    }
    size_t used() const { return used_; }

private:
    char *base_;
    size_t used_ = 0;
};

// A forward pass of the frame: the kernel's input tensor `in` (xc channels
// per group) meets kernel-ready weights to give `out` (yc channels per
// group); spatial sizes, strides, dilations and begin paddings as in the
// forward convolution.
struct frame_t {
    dim_t G = 1, MB = 0, xc = 0, yc = 0;
    dim_t I[3]{1, 1, 1}, O[3]{1, 1, 1}, K[3]{1, 1, 1};
    dim_t S[3]{1, 1, 1}, D[3]{1, 1, 1}, P[3]{0, 0, 0};
    bconv_tensor_t in, out;
    const float *src = nullptr, *wei = nullptr;
    float *dst = nullptr;
    const float *bias = nullptr; // per output channel, f32; null: none
    // Set: outputs go through conv_finish (post-ops) instead of a plain
    // store; the bias is then conv_finish's.
    const conv_pass_t *finish = nullptr;
    // Set: backward by data with weights in the forward kernel layout,
    // which the plan may have each thread transpose block by block into a
    // buffer of its own for the range of blocks its tiles read next (wei
    // is then unused).
    const conv_pass_t *wei_fwd = nullptr;
};

// Forward tiling: nb vectors of output channels, ntw tiles along the
// width, or (h > 1, ntw 1) tiles of whole rows over up to h rows.
struct tiling_t {
    int nb = 0;
    dim_t ntw = 0;
    int h = 1;
};

// Groups of up to h rows a plane of O1 rows is cut into, of sizes
// differing by one at most.
dim_t row_groups(dim_t O1, int h) { return (O1 + h - 1) / h; }

tiling_t fwd_tiling(
        const level_t &lv, const frame_t &f, dim_t planes, int nthr) {
    const int vl = lv.l->vl;
    const dim_t OW = f.O[2], O1 = f.O[1];
    tiling_t best;
    double best_eff = -1;
    for (int nb : {4, 2, 1}) {
        const int urm = lv.l->fwd_ur_max[nb];
        if (!nb_fits(lv, lv.l->fwd_ur_max, nb, f.out.blk, f.yc)) continue;
        const dim_t noct = f.yc / (nb * vl);
        // Rows shorter than half the longest tile also go in tiles over
        // several rows, scored by the same rule: on one core rows of 2 and
        // 3 points by 4 vectors ran 1.1 to 1.4 times faster over two rows,
        // while rows of 7 stay one-row tiles of 4 vectors (14 points by 2
        // vectors over two rows, half the weight loads, ran 0.85 times as
        // fast: broadcasts cost more than weight loads).
        const int hmax = OW > 0 && 2 * OW <= urm
                ? (int)std::max<dim_t>(1,
                        std::min<dim_t>({(dim_t)bconv_rows_max, urm / OW, O1}))
                : 1;
        // A row a little longer than the longest tile goes whole into one
        // tile where the level builds it (one weight vector read from
        // memory by each multiply-add) instead of into two short tiles of
        // too few sums: at 256 bits, rows of 7 in tiles of 7 points by 2
        // vectors against 4 and 3 ran 1.07 to 1.18 times as fast on one
        // core and 1.10 to 1.22 on three (512 channels, minibatch 1 to 32,
        // forward and backward data), while in place of tiles of 5 and 6
        // points (rows of 28 and 56) they ran 0.85 to 0.87 times as fast.
        const int urw = OW > urm && OW <= lv.l->fwd_row_max[nb] ? (int)OW
                                                                : urm;
        for (int h = 1; h <= hmax; ++h) {
            const dim_t ntw = h > 1 ? 1 : (OW + urw - 1) / urw;
            const dim_t ngr = row_groups(O1, h);
            // Points of the average tile.
            const double ur = h > 1 ? (double)(O1 * OW) / (double)ngr
                                    : (double)((OW + ntw - 1) / ntw);
            const dim_t units = planes * ngr * noct;
            const dim_t rounds = (units + nthr - 1) / nthr;
            const double bal = (double)units / (double)(rounds * nthr);
            // A tile needs about ten independent sums to keep the
            // multiply-add units busy, and runs slower the more loads
            // (weight vectors and broadcasts) each multiply-add needs: on
            // one core 7 points by 4 vectors beat 14 by 2 by a few percent
            // and 28 by 1 by 10 to 30, more than an even share of the work
            // over the threads gains.
            const double acc = (double)nb * ur;
            const double loads = ((double)nb + ur) / acc;
            double eff = std::min(1.0, acc / 10.0)
                    * std::max(0.1, 1.0 - 0.15 * loads) * bal;
            if (eff > best_eff + 1e-9) {
                best_eff = eff;
                best.nb = nb;
                best.ntw = ntw;
                best.h = h;
            }
        }
    }
    return best;
}

// The share of nthr threads' time that units of equal work keep busy.
double thread_balance(dim_t units, int nthr) {
    const dim_t rounds = (units + nthr - 1) / nthr;
    return (double)units / (double)(rounds * nthr);
}

// Where whole rows (units of them) leave threads idle in the last round,
// rows are cut into this many width parts of equally many of their ntw
// whole tiles (the tiles stay as chosen); bal gets the balance then.
dim_t width_parts(dim_t units, dim_t ntw, int nthr, double &bal) {
    dim_t parts = 1;
    bal = thread_balance(units, nthr);
    for (dim_t p = 2; p <= ntw && bal < 0.99; ++p)
        if (ntw % p == 0 && thread_balance(units * p, nthr) > bal + 1e-9) {
            bal = thread_balance(units * p, nthr);
            parts = p;
        }
    return parts;
}

// A 1x1 convolution of unit strides without padding, whose planes are dense
// in both tensors, reads and writes each plane as one run of points: its
// rows may be regrouped into longer rows of any length that divides the
// plane, so that the tiles need not end with the rows (each point's sum
// stays the same). At 256 bits rows of 56 points went in tiles of 5 and 6
// points by two vectors, of 14 in tiles of 4 and 5; in rows of 196 and 28,
// nearly all tiles of 6 and all of 5.6 ran 1.03 to 1.07 times as fast on
// one core and 1.01 to 1.06 on three (1x1, 64 to 256 channels, minibatch 1
// and 32, forward). Rows that fit the longest whole-row tile keep their
// tiles; 512-bit tiles and outputs through the post-ops (which take each
// point's coordinates) keep the rows.
void regroup_plane(frame_t &f, const level_t &lv, int nthr) {
    const auto dense = [](const bconv_tensor_t &t, const dim_t *d) {
        return t.sh == d[2] * t.blk && (d[0] == 1 || t.sd == d[1] * t.sh);
    };
    for (int i = 0; i < 3; ++i)
        if (f.K[i] != 1 || f.S[i] != 1 || f.P[i] != 0 || f.I[i] != f.O[i])
            return;
    if (lv.l->vl != 8 || f.finish || !dense(f.in, f.I) || !dense(f.out, f.O))
        return;
    const dim_t OW = f.O[2], P = f.O[0] * f.O[1] * OW;
    const dim_t planes = f.MB * f.G;
    const tiling_t tl = fwd_tiling(lv, f, planes * f.O[0], nthr);
    const int urm = lv.l->fwd_ur_max[tl.nb];
    if (tl.h > 1 || tl.ntw < 1 || urm < 1) return;
    const dim_t noct = f.yc / (tl.nb * lv.l->vl);
    double bal0;
    const dim_t parts0
            = width_parts(planes * f.O[0] * f.O[1] * noct, tl.ntw, nthr, bal0);
    // Rows of up to 4 old rows, where the threads stay as busy and the
    // units they take hold no fewer points (each unit costs its own
    // set-up): on three threads, 14x14 planes in rows of 98 (two a plane)
    // ran 0.91 times as fast, in rows of 28 1.06 times.
    double best_ur = (double)OW / (double)tl.ntw;
    dim_t best_w = 0;
    for (dim_t w = OW + 1; w <= std::min<dim_t>(P, 4 * OW); ++w) {
        if (P % w != 0) continue;
        const dim_t ntw = (w + urm - 1) / urm;
        const double ur = (double)w / (double)ntw;
        if (ur <= best_ur + 1e-9) continue;
        double bal;
        const dim_t parts = width_parts(planes * (P / w) * noct, ntw, nthr, bal);
        if (bal < bal0 - 0.005 || w * parts0 < OW * parts) continue;
        best_ur = ur;
        best_w = w;
    }
    if (best_w == 0) return;
    const auto regroup = [&](bconv_tensor_t &t, dim_t *d) {
        d[0] = 1;
        d[1] = P / best_w;
        d[2] = best_w;
        t.sh = best_w * t.blk;
        t.sd = 0;
    };
    regroup(f.in, f.I);
    regroup(f.out, f.O);
}

constexpr size_t wei_chunk_bytes = 256 << 10;
constexpr size_t out_group_bytes = 96 << 10;
// Tensors above this size are taken to come from memory.
constexpr dim_t beyond_caches_bytes = 16 << 20;
// Weights of a tile up to this size stay in the first-level cache.
constexpr size_t wei_l1_bytes = 32 << 10;
// Weights of a tile up to this size stay in the second-level cache from
// one chunk of rows to the next; larger ones come again from beyond it for
// every chunk (and are transposed again, where the threads transpose them).
constexpr size_t wei_l2_bytes = 512 << 10;
constexpr dim_t chunk_ops_per_byte = 8;
// Teams from this size on store 256-bit outputs beyond the caches past them.
constexpr int stream_team_min = 4;

// How a frame is cut: output-channel tiles of nb vectors (nblk blocks),
// ntw width tiles with their kernels, ranges of cpc input blocks, groups of
// up to R rows, and whether input rows go through zero-padded copies (of
// wp columns) before the tiles read them.
struct frame_plan_t {
    int nthr = 0, nb = 0;
    // Tiles span up to H rows (H > 1: whole rows, one tile a row group);
    // a plane's rows go in gpp groups.
    int H = 1;
    dim_t gpp = 0;
    dim_t nblk = 0, noct = 0, units = 0, cpc = 0, R = 0;
    bool copy = false;
    // Tiles ask for the next tile's input ahead; they store past the
    // caches where they store the final sums.
    bool src_ahead = false, stream = false;
    // Tiles of a later output-channel tile leave out those requests where
    // the thread ran the same rows through the tile before.
    bool src_again = false;
    // Units run over the images inside each output-channel tile (its
    // weights then serve several images while in the caches), else over
    // the tiles inside each image.
    bool images_inner = false;
    // Units run over the output-channel tiles inside each row (the row's
    // input then serves every tile from the core's caches), else over the
    // rows inside each tile.
    bool tiles_inner = false;
    // Rows are cut into this many width parts of whole tiles.
    dim_t parts = 1;
    // Not 0: the tiles run across the rows of each plane, whose rows hold
    // this many points (a unit is then a plane, or a part of it, and t0
    // counts the plane's points).
    dim_t flat_w = 0;
    dim_t wp = 0, maxr = 0, cb_stride = 0;
    size_t cbuf_n = 0, obuf_n = 0; // floats per thread
    // Floats per thread of weights it transposes (0: the frame's weights
    // are kernel-ready).
    size_t wbuf_n = 0;
    std::vector<dim_t> t0;
    // Per width tile: 1, its first point reads only padding on the first
    // tap along the width; 2, its last point on the last tap (none for
    // tiles across rows, which leave out those taps themselves).
    std::vector<int> skip;
    std::vector<bconv_fwd_ker_t> ker;
    // H > 1: the tiles of groups of 1 to H rows.
    std::vector<bconv_fwd_ker_t> hker;
};

// How much faster the tiles across rows below run than the tiles of whole
// rows of 7 they replace, at an even balance: on 512 channels 7x7 (forward,
// 16-channel blocks, both plans in one process, calls alternating), 1.05
// to 1.10 times on one core, 1.01 to 1.06 on three.
constexpr double flat_gain = 1.05;

// Rows of 7 points (a row a little longer than the longest tile of two
// vectors) go in one tile of 7 points whose second weight vector each
// multiply-add reads from memory: 15 loads per 14 multiply-adds. Where a
// plane's rows are dense and its tiles read the tensor itself (2-D, unit
// strides, three taps along the width over one column of padding each
// side), tiles of 5 and 6 points may instead run across the rows, their
// weights in registers: each point leaves out the taps that its own row
// and column put in the padding, so it takes the same terms in the same
// order. A unit is then a plane (or a part of it). The count of those
// tiles per plane, or 0 where the frame keeps its rows.
dim_t flat_tiles(
        const frame_t &f, const level_t &lv, const tiling_t &tl, int nthr) {
    const int bi = f.in.blk, bo = f.out.blk, vl = lv.l->vl;
    const dim_t OW = f.O[2], plane = f.O[1] * OW;
    const int urm = lv.l->fwd_ur_max[2];
    if (!lv.fwd_flat || f.finish || tl.nb != 2 || tl.h != 1 || urm < 1)
        return 0;
    if (f.K[0] != 1 || f.O[0] != 1 || f.I[0] != 1 || f.S[1] != 1
            || f.S[2] != 1 || f.K[2] != 3 || f.P[2] != 1 || f.D[2] != 1
            || f.I[2] != OW || f.in.sh != OW * bi || f.out.sh != OW * bo)
        return 0;
    const dim_t ntf = (plane + urm - 1) / urm;
    for (dim_t t = 0; t < ntf; ++t) {
        const dim_t a = t * plane / ntf, b = (t + 1) * plane / ntf;
        if (!lv.fwd_flat(bo, bi, (int)OW, (int)(a % OW), (int)(b - a)))
            return 0;
    }
    const dim_t planes = f.MB * f.G * (f.yc / (tl.nb * vl));
    double bal_rows, bal_flat;
    width_parts(planes * f.O[1], tl.ntw, nthr, bal_rows);
    width_parts(planes, ntf, nthr, bal_flat);
    return flat_gain * bal_flat > bal_rows ? ntf : 0;
}

frame_plan_t plan_frame(const frame_t &f, const level_t &lv, int nthr) {
    frame_plan_t pl;
    const int bi = f.in.blk, bo = f.out.blk, vl = lv.l->vl;
    const dim_t xcb = f.xc / bi, ks = f.K[0] * f.K[1] * f.K[2];
    const dim_t OW = f.O[2];
    const tiling_t tl = fwd_tiling(lv, f, f.MB * f.G * f.O[0], nthr);
    const dim_t ntf = flat_tiles(f, lv, tl, nthr);
    pl.nb = tl.nb;
    pl.H = tl.h;
    pl.flat_w = ntf ? OW : 0;
    pl.gpp = ntf ? 1 : row_groups(f.O[1], tl.h);
    pl.nblk = tl.nb * vl / bo;
    pl.noct = f.yc / (tl.nb * vl);
    pl.units = f.MB * f.G * pl.noct * f.O[0] * pl.gpp;
    // Tiles of a unit and points of its output rows (rows, H > 1 groups
    // of rows, flat tiles a plane).
    const dim_t ntw = ntf ? ntf : tl.ntw;
    const dim_t unit_w = ntf ? f.O[1] * OW : OW;
    // Images inside tiles where a tile's weights outweigh an image's input.
    const dim_t tile_wei = pl.nblk * bo * f.xc * ks;
    const dim_t image_in = f.xc * f.I[0] * f.I[1] * f.I[2];
    pl.images_inner = pl.noct > 1 && f.MB > 1 && tile_wei > image_in;
    double bal;
    pl.parts = width_parts(pl.units, ntw, nthr, bal);
    pl.units *= pl.parts;
    pl.nthr = (int)std::max<dim_t>(1, std::min<dim_t>(nthr, pl.units));
    pl.cpc = std::max<dim_t>(1,
            std::min<dim_t>(xcb,
                    (dim_t)(wei_chunk_bytes
                            / (sizeof(float) * bi * ks * tl.nb * vl))));
    const dim_t in_bytes = (dim_t)sizeof(float) * f.MB * f.G * f.xc * f.I[0]
            * f.I[1] * f.I[2];
    // Tiles over several rows read each tap row at one distance from
    // the output row before: without copies the input rows must all be
    // there (no padding above or below).
    const bool rows_pad = f.P[1] > 0
            || (f.O[1] - 1) * f.S[1] - f.P[1] + (f.K[1] - 1) * f.D[1]
                    >= f.I[1];
    // The tiles leave out the first point's first tap and the last
    // point's last tap where those read padding; where no other tap does,
    // the tiles read the tensor itself along the width (a copy of rows in
    // the caches only costs time: 5 to 12% of minibatch-1 3x3 layers at 4
    // threads).
    const dim_t last_in
            = (OW - 1) * f.S[2] - f.P[2] + (f.K[2] - 1) * f.D[2];
    const bool width_pad = f.P[2] > 0 || last_in >= f.I[2];
    const bool edge_skips = f.K[2] > 1 && f.D[2] == 1 && f.P[2] <= 1
            && last_in <= f.I[2];
    pl.copy = (width_pad && !edge_skips) || (pl.H > 1 && rows_pad);
    // Tiles that read an input beyond the caches in place ask for the next
    // tile's input as they go: left to the hardware, the sixteen or more
    // runs a tile reads at once (one per input block) came from memory at
    // half the speed of the tiles (1x1 256 to 64 channels, 56x56,
    // minibatch 32: 0.5 of the one-core peak; with the requests 0.8, 1.6
    // times as fast at 4 threads, and faster than reading copies of the
    // rows, whose requests a row ahead, in bursts, stalled the core).
    pl.src_ahead = !pl.copy && pl.H == 1 && in_bytes > beyond_caches_bytes;
    // An input beyond the caches read in place, whose images are several
    // times a core's second-level cache, with all the weights small enough
    // to stay there: each row goes through every output-channel tile in
    // turn instead of each tile through every row, so that an image's
    // input comes from beyond the core's caches once, not once per tile
    // (1x1 256 to 64 channels, 56x56, minibatch 16 and 32: 1.04 to 1.05
    // times as fast on one core, 1.03 to 1.09 on three; images of 64
    // channels, which the second-level caches nearly hold, ran 0.95 times
    // as fast). Measured at 256 bits only, so taken there only.
    pl.tiles_inner = lv.l->vl == 8 && pl.noct > 1 && !pl.images_inner
            && !pl.copy
            && pl.cpc >= xcb && in_bytes > beyond_caches_bytes
            && (dim_t)sizeof(float) * image_in > 4 * (dim_t)wei_l2_bytes
            && sizeof(float) * (size_t)(f.yc * f.xc * ks) <= wei_l2_bytes / 2;
    // Where each row goes through every output-channel tile in turn, or
    // the rows of an image that the caches hold through each tile in turn,
    // the later tiles find the rows in the core's caches (the tile before
    // on this thread read them), and there the requests only cost: left
    // out, at 256 bits, 1x1 256 to 64 channels 56x56 (rows through the
    // tiles), minibatch 8 to 32, ran 1.02 to 1.04 times as fast on one
    // core and 1.01 to 1.07 on three, 1x1 64 to 256 channels minibatch 32
    // forward and backward data 1.02 to 1.08 on one and three, 3x3 64
    // channels 56x56 minibatch 32 1.01 to 1.02.
    pl.src_again = pl.src_ahead && lv.l->vl == 8 && pl.noct > 1
            && (pl.tiles_inner
                    || (!pl.images_inner
                            && (dim_t)sizeof(float) * image_in
                                    <= 4 * (dim_t)wei_l2_bytes));
    // Outputs beyond the caches go past them where a vector fills a cache
    // line: their lines are then not read from memory before being written
    // (1x1 64 to 256 channels, minibatch 32: 1.1 to 1.27 times as fast at
    // 4 threads); half lines at 256 bits ran 0.87 times as fast. At 256
    // bits a point's 16-channel block is one line, written whole by the
    // tile's two vector stores one after the other: so on teams of
    // stream_team_min threads or more, which share the memory's bandwidth
    // (the same layer 1.08 times as fast on 4 threads, 1.13 on 6, 1.09 on
    // 8, 1.05 on 15; 256 to 64 channels 1.02 to 1.04 on 15), while on
    // fewer it ran 0.98 times as fast.
    const dim_t out_bytes = (dim_t)sizeof(float) * f.MB * f.G * f.yc
            * f.O[0] * f.O[1] * f.O[2];
    const bool whole_lines = vl * sizeof(float) == 64
            || (vl == 8 && bo * sizeof(float) == 64
                    && pl.nthr >= stream_team_min);
    pl.stream = !f.finish && whole_lines && out_bytes > beyond_caches_bytes;
    pl.wp = (OW - 1) * f.S[2] + (f.K[2] - 1) * f.D[2] + 1;
    // Copies for tiles over several rows hold, per depth tap, the window
    // of input rows the group reads, in order.
    pl.maxr = f.K[0]
            * (pl.H > 1 ? (pl.H - 1) * f.S[1] + (f.K[1] - 1) * f.D[1] + 1
                        : f.K[1]);
    pl.cb_stride = pl.copy ? pl.maxr * pl.wp * bi : f.in.scb;
    pl.R = std::max<dim_t>(1,
            (dim_t)(out_group_bytes
                    / (sizeof(float) * unit_w * tl.nb * vl * pl.H)));
    pl.cbuf_n = pl.copy ? (size_t)(pl.cpc * pl.cb_stride) : 0;
    // A group of R rows' units may start inside a row.
    pl.obuf_n = f.finish ? (size_t)((pl.R + 1) * pl.H * pl.nblk * OW * bo)
                         : 0;
    // Weights in the forward kernel layout are transposed by each thread
    // for its tiles where that means a few ranges per thread (a group of
    // rows transposes all of its tile's): one copy of them all beforehand
    // goes out to memory and back, which at minibatch 1 took longer than
    // the convolution, while a thread's own transposes stay in its caches;
    // with many groups a thread (4 threads, 512 channels 7x7, minibatch
    // 32: 9 each) transposes more than that copy costs.
    if (f.wei_fwd && !pl.tiles_inner) {
        const dim_t share = (pl.units + pl.nthr - 1) / pl.nthr;
        const dim_t group
                = std::max<dim_t>(1, std::min<dim_t>(pl.R * pl.parts, share));
        const dim_t groups = (pl.units + group - 1) / group + pl.nthr;
        if (2 * groups <= 5 * (dim_t)pl.nthr)
            pl.wbuf_n = (size_t)(pl.nblk * pl.cpc * ks * bi * bo);
    }
    pl.t0.resize((size_t)ntw + 1);
    pl.ker.resize((size_t)ntw);
    for (dim_t t = 0; t <= ntw; ++t)
        pl.t0[t] = t * unit_w / ntw;
    const int sow = (int)(f.S[2] * bi);
    for (dim_t t = 0; t < ntw; ++t) {
        const int ur = (int)(pl.t0[t + 1] - pl.t0[t]);
        if (ntf) {
            // The kernel leaves out the edge taps of its points itself.
            pl.ker[t] = lv.fwd_flat(
                    bo, sow, (int)OW, (int)(pl.t0[t] % OW), ur);
            continue;
        }
        pl.ker[t] = lv.fwd(bo, sow, tl.nb, ur, ur);
        // Those multiply-adds with zeros are left out (a tenth of the work
        // of rows of 7 under a 3x3 kernel).
        const dim_t last_in = (pl.t0[t + 1] - 1) * f.S[2] - f.P[2]
                + (f.K[2] - 1) * f.D[2];
        const bool sk = f.K[2] > 1;
        pl.skip.push_back((sk && pl.t0[t] == 0 && f.P[2] > 0 ? 1 : 0)
                | (sk && last_in >= f.I[2] ? 2 : 0));
    }
    if (pl.H > 1)
        for (int h = 1; h <= pl.H; ++h)
            pl.hker.push_back(
                    lv.fwd(bo, sow, tl.nb, (int)(h * OW), (int)OW));
    return pl;
}

// The per-thread buffers of a plan. Each thread's buffers and row tables
// sit on cache lines of their own: a thread writes its tables for every
// output row, while the tiles of the others read theirs all the time.
struct frame_bufs_t {
    float *f = nullptr;
    dim_t *rows = nullptr;
    size_t f_stride = 0, rows_stride = 0;
    void take(arena_t &a, const frame_plan_t &pl) {
        f_stride = (pl.cbuf_n + pl.obuf_n + pl.wbuf_n + 15) / 16 * 16;
        f = a.take<float>(pl.nthr * f_stride);
        rows_stride = ((size_t)(5 * pl.maxr) + 7) / 8 * 8;
        rows = a.take<dim_t>(pl.nthr * rows_stride);
    }
};

void transpose_square(const float *in, float *out, int n, bool wide);

// Backward-by-data kernel weights of output blocks [ob, ob + nob) of group
// g (the convolution's input-channel blocks) by input blocks [cb, cb + ncb)
// (its output-channel blocks), from weights in the forward kernel layout
// with square blocks of blk channels: block (j, b) of out, all its taps,
// starts (j * stride + b) such blocks in; the taps run backwards, and each
// block is transposed.
void transpose_wei(const conv_pass_t &p, dim_t g, dim_t ob, dim_t nob,
        dim_t cb, dim_t ncb, dim_t stride, int blk, float *out) {
    const conv_shape_t &s = *p.s;
    const wei_view_t &wv = *p.wei_v;
    const float *w = static_cast<const float *>(p.wei);
    const dim_t ks = s.ksize(), bb = (dim_t)blk * blk;
    const bool wide = blk == 16 && mayiuse(cpu_isa_t::avx512_core);
    for (dim_t j = 0; j < nob; ++j)
        for (dim_t b = 0; b < ncb; ++b) {
            float *d = out + (j * stride + b) * ks * bb;
            const dim_t off = wv.oc[(cb + b) * blk] + wv.ic[(ob + j) * blk];
            for (dim_t k = 0; k < ks; ++k) {
                const dim_t kd = k / (s.K[1] * s.K[2]),
                            kh = k / s.K[2] % s.K[1], kw = k % s.K[2];
                transpose_square(w + wv.k_off(g, kd, kh, kw) + off,
                        d + (ks - 1 - k) * bb, blk, wide);
            }
        }
}

// Asks for the cache lines of input columns [c0, c1) of the input rows
// output row (n, rr) reads, in input blocks [cb0, cb0 + ncb) of group g,
// ahead of the tiles that read them: rows of distinct blocks lie far apart
// and the hardware's prefetchers miss most of them.
void prefetch_row(const frame_t &f, dim_t g, dim_t n, dim_t rr, dim_t cb0,
        dim_t ncb, dim_t c0, dim_t c1) {
    c0 = std::max<dim_t>(0, c0);
    c1 = std::min<dim_t>(f.I[2], c1);
    if (c0 >= c1) return;
    const int bi = f.in.blk;
    const dim_t xcb = f.xc / bi, od = rr / f.O[1], oh = rr % f.O[1];
    const dim_t line = 64 / sizeof(float);
    const float *in = f.src + f.in.base + n * f.in.sn
            + (g * xcb + cb0) * f.in.scb;
    for (dim_t kd = 0; kd < f.K[0]; ++kd) {
        const dim_t id = od * f.S[0] - f.P[0] + kd * f.D[0];
        if (id < 0 || id >= f.I[0]) continue;
        for (dim_t kh = 0; kh < f.K[1]; ++kh) {
            const dim_t ih = oh * f.S[1] - f.P[1] + kh * f.D[1];
            if (ih < 0 || ih >= f.I[1]) continue;
            const float *r = in + id * f.in.sd + ih * f.in.sh;
            for (dim_t b = 0; b < ncb; ++b) {
                const float *lo = r + b * f.in.scb + c0 * bi;
                const float *hi = r + b * f.in.scb + c1 * bi;
                for (const float *q = lo; q < hi; q += line)
                    __builtin_prefetch(q);
            }
        }
    }
}

// Threads take the frame's units in chunks: each from the front of its own
// even share first, then from the shares of the others, so that a thread
// the system deschedules or slows holds back only its current chunk, while
// on a quiet machine every thread keeps to its share (and the caches that
// hold it from the call before). A chunk is half of what is left of the
// share, up to the next boundary; the last four grains of a share go in
// halves down to `tail` units (no fewer left behind), so that threads that
// finish early take the end of a slower one's share (with only whole
// grains, a share of two grains went in two chunks and a thread on a core
// slowed by other work ended up to 30% after the others). A chunk depends
// only on where it starts: the chunks are the same whatever thread takes
// them.
class unit_shares_t {
public:
    // Boundaries: multiples of grain units from the start of a run of run
    // units, and the run's end.
    unit_shares_t(dim_t units, int nthr, dim_t run, dim_t grain, dim_t tail)
        : n_(std::max(1, nthr)), run_(std::max<dim_t>(1, run)),
          grain_(std::max<dim_t>(1, std::min(grain, run_))),
          tail_(std::max<dim_t>(1, tail)),
          s_(new share_t[n_]) {
        for (int i = 0; i < n_; ++i) {
            int64_t b, e;
            balance211(units, n_, i, b, e);
            s_[i].next.store(b, std::memory_order_relaxed);
            s_[i].end = e;
        }
    }
    // The next chunk [u0, u1) from share `from` or, when it is used up,
    // from the next shares in turn (`from` then names that share); false
    // when all are.
    bool take(int &from, dim_t &u0, dim_t &u1) {
        for (int tried = 0; tried < n_; ++tried, from = (from + 1) % n_) {
            share_t &sh = s_[from];
            dim_t at = sh.next.load(std::memory_order_relaxed), end = at;
            do {
                if (at >= sh.end) break;
                end = end_of(at, sh.end);
            } while (!sh.next.compare_exchange_weak(
                    at, end, std::memory_order_relaxed));
            if (at < sh.end) {
                u0 = at;
                u1 = end;
                return true;
            }
        }
        return false;
    }
    // Where the next chunk of share `from` likely starts; -1: none left.
    dim_t peek(int from) const {
        const dim_t at = s_[from].next.load(std::memory_order_relaxed);
        return at < s_[from].end ? at : -1;
    }

private:
    struct alignas(64) share_t {
        std::atomic<dim_t> next{0};
        dim_t end = 0;
    };
    dim_t end_of(dim_t at, dim_t share_end) const {
        const dim_t left = share_end - at;
        if (left <= 4 * grain_) {
            const dim_t c = std::max(tail_, (left + 1) / 2);
            return at + (left - c < tail_ ? left : c);
        }
        const dim_t want = at + (left + 1) / 2;
        const dim_t r = want / run_ * run_, o = want - r;
        const dim_t end = r
                + (o == 0 ? 0
                          : std::min(run_, (o + grain_ - 1) / grain_ * grain_));
        return std::min(share_end, end);
    }
    const int n_;
    const dim_t run_, grain_, tail_;
    std::unique_ptr<share_t[]> s_;
};

void run_frame(const frame_t &f, const level_t &lv, const frame_plan_t &pl,
        const frame_bufs_t &bufs) {
    if (pl.units == 0) return;
    const int bi = f.in.blk, bo = f.out.blk, vl = lv.l->vl;
    const dim_t xcb = f.xc / bi, ycb = f.yc / bo;
    const dim_t ks = f.K[0] * f.K[1] * f.K[2];
    const dim_t krow = f.K[2] * bi * bo, wicb = ks * bi * bo,
                wocb = xcb * wicb;
    // Units cover row groups (rows, H == 1) of the output planes.
    const dim_t rows = f.O[0] * pl.gpp, OW = f.O[2], gpp = pl.gpp;
    const int nb = pl.nb, H = pl.H;
    const dim_t nblk = pl.nblk, noct = pl.noct, units = pl.units;
    const dim_t cpc = pl.cpc, R = pl.R, wp = pl.wp, maxr = pl.maxr;
    const dim_t cb_stride = pl.cb_stride;
    const bool copy = pl.copy;
    const size_t cbuf_n = pl.cbuf_n;
    const std::vector<dim_t> &t0 = pl.t0;
    const std::vector<bconv_fwd_ker_t> &ker = pl.ker;
    const dim_t ntw = (dim_t)ker.size(), parts = pl.parts, fw = pl.flat_w;
    // Units are width parts of output rows; a run of them shares one
    // output-channel tile and, images inside tiles, its weights across
    // images too.
    const dim_t run = pl.tiles_inner
            ? parts
            : (pl.images_inner ? f.MB * rows : rows) * parts;
    struct unit_t {
        dim_t g, oct, n, rr, tb, te; // tiles [tb, te) of the row group
    };
    // The depth and first row of row group rr and its count of rows.
    const auto group_of = [&](dim_t rr, dim_t &od, dim_t &oh0, dim_t &h) {
        od = rr / gpp;
        const dim_t k = rr % gpp;
        oh0 = k * f.O[1] / gpp;
        h = (k + 1) * f.O[1] / gpp - oh0;
    };
    // Asks for the input a unit's tiles read, columns [c0, c1).
    const auto prefetch_unit = [&](const unit_t &x, dim_t cb0, dim_t ncb,
                                       dim_t c0, dim_t c1) {
        dim_t od, oh0, h;
        group_of(x.rr, od, oh0, h);
        for (dim_t oh = oh0; oh < oh0 + h; ++oh)
            prefetch_row(f, x.g, x.n, od * f.O[1] + oh, cb0, ncb, c0, c1);
    };
    const auto unit_of = [&](dim_t u) {
        unit_t x;
        const dim_t part = u % parts;
        x.tb = part * ntw / parts;
        x.te = (part + 1) * ntw / parts;
        u /= parts;
        if (pl.tiles_inner) {
            x.oct = u % noct, u /= noct;
            x.rr = u % rows, u /= rows;
            x.g = u % f.G, x.n = u / f.G;
            return x;
        }
        x.rr = u % rows;
        dim_t q = u / rows;
        if (pl.images_inner) {
            x.n = q % f.MB, q /= f.MB;
            x.oct = q % noct, x.g = q / noct;
        } else {
            x.oct = q % noct, q /= noct;
            x.g = q % f.G, x.n = q / f.G;
        }
        return x;
    };

    // Chunks keep whole groups of rows (the weights serve every row of a
    // group while in the caches) where that leaves enough chunks to share
    // out, and end in single units. Only weights that each chunk transposes
    // again, where they exceed the second-level cache, go in chunks that do
    // at least chunk_ops_per_byte (single rows of 7 points did 3.5). Just
    // reading them again from the shared cache costs about nothing: on a
    // minibatch-1 layer of 512 channels 7x7 the threads ran at speeds 1.5
    // times apart within one call, and with the last three rows of a share
    // kept together the call took 1.25 times as long on 15 threads (weights
    // that all stay in each core's caches ran as fast as the real ones).
    const dim_t grain = std::min<dim_t>(R * parts, units / (2 * pl.nthr));
    const bool single_units = !pl.wbuf_n
            || sizeof(float) * (size_t)(nblk * bo * f.xc * ks)
                    <= wei_l2_bytes;
    const dim_t unit_pts
            = std::max<dim_t>(1, (fw ? f.O[1] : H) * OW / parts);
    unit_shares_t shares(units, pl.nthr, run, grain,
            single_units ? 1
                   : (2 * chunk_ops_per_byte + unit_pts - 1) / unit_pts);
    // The shares leave no unit to a slot that never runs: the call ends
    // when the units are done, not when the last thread gets its core.
    work_team_parallel(pl.nthr, [&](int ithr) {
        float *cbuf = bufs.f + ithr * bufs.f_stride, *obuf = cbuf + cbuf_n;
        float *wbuf = obuf + pl.obuf_n;
        // The tile and first input block of the weights in wbuf (-1: none).
        dim_t w_ob = -1, w_cb = -1;
        dim_t *srow = bufs.rows + ithr * bufs.rows_stride, *wrow = srow + maxr;
        // Copied rows stay in their slots from one output row to the next
        // (which reads most of them again): per slot the input row and
        // block range it holds (-1: none), and whether the current row uses
        // it.
        dim_t *slot_key = wrow + maxr, *slot_use = slot_key + maxr;
        // Flat tiles: per row of taps, the points that take it.
        dim_t *prow = slot_use + maxr;
        std::fill(slot_key, slot_key + maxr, dim_t(-1));
        bconv_fwd_call_t c;
        c.src_row = srow;
        c.wei_row = wrow;
        c.bi = bi;
        c.kw = f.K[2];
        c.src_kw = f.D[2] * bi;
        c.wei_kw = bi * bo;
        c.wei_icb = wicb;
        c.wei_ocb = pl.wbuf_n ? cpc * wicb : wocb;
        c.src_icb = cb_stride;
        c.row_part = prow;
        // Chunk [u, u1) of share `from` runs in groups of rows [u, ue).
        int from = ithr;
        // The unit after the last one this thread ran (-1: none yet), and
        // the first of those it ran one after another up to there.
        dim_t after = -1, streak = 0;
        for (dim_t u = 0, u1 = 0; u < u1 || shares.take(from, u, u1);) {
            const dim_t ue = std::min<dim_t>(
                    std::min<dim_t>(u1, u + R * parts), (u / run + 1) * run);
            if (u != after) streak = u;
            const unit_t x0 = unit_of(u);
            const dim_t g = x0.g, oct = x0.oct;
            // This thread ran the group's rows through the output-channel
            // tile before (the run before), so they are in its caches.
            const bool src_seen = pl.src_again && oct > 0 && u - run >= streak;
            const dim_t ob0 = g * ycb + oct * nblk;
            for (dim_t cb0 = 0; cb0 < xcb; cb0 += cpc) {
                const dim_t ncb = std::min(cpc, xcb - cb0);
                const bool last = cb0 + ncb == xcb;
                c.n_icb = ncb;
                c.load_dst = cb0 > 0;
                c.wei_ahead = sizeof(float) * ncb * wicb * nblk > wei_l1_bytes;
                const bool stream_out = pl.stream && last;
                c.bias = last && f.bias && !f.finish
                        ? f.bias + g * f.yc + oct * nb * vl
                        : nullptr;
                if (!pl.wbuf_n) {
                    c.wei = f.wei + ob0 * wocb + cb0 * wicb;
                } else {
                    if (w_ob != ob0 || w_cb != cb0)
                        transpose_wei(*f.wei_fwd, g, ob0 - g * ycb, nblk, cb0,
                                ncb, cpc, bo, wbuf);
                    w_ob = ob0, w_cb = cb0;
                    c.wei = wbuf;
                }
                if (fw) {
                    // Tiles across the rows of planes: each tile in turn
                    // over the group's planes (its rows of taps are the
                    // same in every plane).
                    for (dim_t t = 0; t < ntw; ++t) {
                        // The rows of taps that the points of the tile's
                        // first and last output rows take.
                        const dim_t ra = t0[t] / fw, rb = (t0[t + 1] - 1) / fw;
                        int nr = 0;
                        for (dim_t kh = 0; kh < f.K[1]; ++kh) {
                            const dim_t d = kh * f.D[1] - f.P[1];
                            const bool ta = ra + d >= 0 && ra + d < f.I[1];
                            const bool tb = rb + d >= 0 && rb + d < f.I[1];
                            if (!ta && !tb) continue;
                            wrow[nr] = kh * krow;
                            srow[nr] = d * f.in.sh;
                            prow[nr++] = ta && tb ? 0 : ta ? 1 : 2;
                        }
                        c.nrows = nr;
                        c.src_ahead = 0;
                        c.dst_ocb = f.out.scb;
                        for (dim_t v = u; v < ue; ++v) {
                            const unit_t x = unit_of(v);
                            if (t < x.tb || t >= x.te) continue;
                            c.src = f.src + f.in.base + x.n * f.in.sn
                                    + (g * xcb + cb0) * f.in.scb
                                    + (t0[t] - f.P[2]) * bi;
                            c.dst = f.dst + f.out.base + x.n * f.out.sn
                                    + ob0 * f.out.scb + t0[t] * bo;
                            c.stream = stream_out
                                    && ((uintptr_t)c.dst & 63) == 0;
                            ker[t](c);
                        }
                    }
                    continue;
                }
                for (dim_t v = u; v < ue; ++v) {
                    const unit_t x = unit_of(v);
                    const dim_t n = x.n, rr = x.rr;
                    dim_t od, oh, h;
                    group_of(rr, od, oh, h);
                    const float *in_c = f.src + f.in.base + n * f.in.sn
                            + (g * xcb + cb0) * f.in.scb;
                    float *out_n = f.dst + f.out.base + n * f.out.sn
                            + ob0 * f.out.scb;
                    // The input the tiles read after this row's: the next
                    // row's in this range of blocks, the next range's
                    // first row, or the next run's.
                    unit_t nx{g, oct, -1, 0, 0, 0};
                    dim_t ncb0 = cb0, nncb = ncb;
                    if (v + 1 < ue) {
                        nx = unit_of(v + 1);
                    } else if (!last) {
                        nx = unit_of(u);
                        ncb0 = cb0 + ncb;
                        nncb = std::min(cpc, xcb - ncb0);
                    } else if (const dim_t nu
                               = ue < u1 ? ue : shares.peek(from);
                               nu >= 0) {
                        // The next group of this chunk or, likely, the
                        // next chunk's first.
                        nx = unit_of(nu);
                        ncb0 = 0;
                        nncb = std::min(cpc, xcb);
                    }
                    // Copies row (id, ih) of this range of blocks into d
                    // as the tiles read it, zeros in the padding (all
                    // zeros outside the input).
                    const auto copy_row = [&](float *d, dim_t id, dim_t ih) {
                        const dim_t lo = std::max<dim_t>(0, f.P[2]);
                        const dim_t hi = std::min<dim_t>(wp, f.I[2] + f.P[2]);
                        const bool in_rows = ih >= 0 && ih < f.I[1];
                        for (dim_t b = 0; b < ncb; ++b, d += cb_stride) {
                            if (hi <= lo || !in_rows) {
                                std::fill(d, d + wp * bi, 0.f);
                                continue;
                            }
                            const float *s = in_c + b * f.in.scb
                                    + id * f.in.sd + ih * f.in.sh;
                            std::fill(d, d + lo * bi, 0.f);
                            std::memcpy(d + lo * bi, s + (lo - f.P[2]) * bi,
                                    sizeof(float) * (hi - lo) * bi);
                            std::fill(d + hi * bi, d + wp * bi, 0.f);
                        }
                    };
                    int nr = 0;
                    if (H > 1) {
                        // Every tap row of the group at one distance from
                        // the row before: copies hold each depth tap's
                        // window of input rows in order.
                        const dim_t per_kd = maxr / f.K[0];
                        const dim_t ih0 = oh * f.S[1] - f.P[1];
                        const dim_t nwin
                                = (h - 1) * f.S[1] + (f.K[1] - 1) * f.D[1] + 1;
                        dim_t kdi = 0;
                        for (dim_t kd = 0; kd < f.K[0]; ++kd) {
                            const dim_t id
                                    = od * f.S[0] - f.P[0] + kd * f.D[0];
                            if (id < 0 || id >= f.I[0]) continue;
                            for (dim_t kh = 0; kh < f.K[1]; ++kh) {
                                wrow[nr] = (kd * f.K[1] + kh) * krow;
                                srow[nr++] = copy
                                        ? (kdi * per_kd + kh * f.D[1]) * wp
                                                * bi
                                        : id * f.in.sd
                                                + (ih0 + kh * f.D[1])
                                                        * f.in.sh;
                            }
                            for (dim_t j = 0; copy && j < nwin; ++j)
                                copy_row(cbuf + (kdi * per_kd + j) * wp * bi,
                                        id, ih0 + j);
                            ++kdi;
                        }
                        c.src_rs = f.S[1] * (copy ? wp * bi : f.in.sh);
                    }
                    for (dim_t kd = 0; H == 1 && kd < f.K[0]; ++kd) {
                        const dim_t id = od * f.S[0] - f.P[0] + kd * f.D[0];
                        if (id < 0 || id >= f.I[0]) continue;
                        for (dim_t kh = 0; kh < f.K[1]; ++kh) {
                            const dim_t ih
                                    = oh * f.S[1] - f.P[1] + kh * f.D[1];
                            if (ih < 0 || ih >= f.I[1]) continue;
                            const dim_t roff = id * f.in.sd + ih * f.in.sh;
                            wrow[nr] = (kd * f.K[1] + kh) * krow;
                            // Without copies srow holds the row's offset;
                            // with them, for now, its key.
                            srow[nr++] = copy
                                    ? (((g * f.MB + n) * f.I[0] + id) * f.I[1]
                                              + ih) * xcb
                                            + cb0
                                    : roff;
                        }
                    }
                    if (copy && H == 1) {
                        std::fill(slot_use, slot_use + maxr, dim_t(0));
                        // Rows already in a slot, then the others copied
                        // into slots no row of this one uses.
                        for (int i = 0; i < nr; ++i) {
                            const dim_t *k = std::find(
                                    slot_key, slot_key + maxr, srow[i]);
                            if (k == slot_key + maxr) continue;
                            slot_use[k - slot_key] = 1;
                            srow[i] = -1 - (k - slot_key);
                        }
                        dim_t free_slot = 0;
                        for (int i = 0; i < nr; ++i) {
                            if (srow[i] < 0) {
                                srow[i] = (-1 - srow[i]) * wp * bi;
                                continue;
                            }
                            while (slot_use[free_slot])
                                ++free_slot;
                            const dim_t key = srow[i];
                            slot_use[free_slot] = 1;
                            slot_key[free_slot] = key;
                            srow[i] = free_slot * wp * bi;
                            const dim_t ih = key / xcb % f.I[1],
                                        id = key / xcb / f.I[1] % f.I[0];
                            copy_row(cbuf + srow[i], id, ih);
                        }
                    }
                    c.nrows = nr;
                    const float *sbase
                            = copy ? cbuf : in_c - f.P[2] * bi;
                    float *obase;
                    if (f.finish) {
                        obase = obuf
                                + (v / parts - u / parts) * H * nblk * OW * bo;
                        c.dst_ocb = H * OW * bo;
                        c.dst_rs = OW * bo;
                    } else {
                        obase = out_n + od * f.out.sd + oh * f.out.sh;
                        c.dst_ocb = f.out.scb;
                        c.dst_rs = f.out.sh;
                    }
                    // The rows the next unit copies, asked for a slice
                    // with each tile; none where they are already copied
                    // (the same row's next part). Tiles that read the
                    // tensor itself do as well without.
                    const bool ahead = copy && nx.n >= 0
                            && !(nx.n == n && nx.rr == rr && nx.g == g
                                    && ncb0 == cb0);
                    const dim_t m = x.te - x.tb;
                    for (dim_t t = x.tb; t < x.te; ++t) {
                        if (ahead) {
                            const dim_t i = t - x.tb;
                            prefetch_unit(nx, ncb0, nncb, i * f.I[2] / m,
                                    (i + 1) * f.I[2] / m);
                        }
                        c.src = sbase + t0[t] * f.S[2] * bi;
                        c.dst = obase + t0[t] * bo;
                        c.src_ahead = pl.src_ahead && !src_seen
                                ? (t0[t + 1] - t0[t]) * f.S[2] * bi
                                : 0;
                        c.stream = stream_out
                                && ((uintptr_t)c.dst & 63) == 0;
                        c.skip_first = pl.skip[t] & 1;
                        c.skip_last = pl.skip[t] & 2;
                        (H > 1 ? pl.hker[h - 1] : ker[t])(c);
                    }
                }
            }
            if (f.finish) {
                for (dim_t v = u; v < ue; ++v) {
                    const unit_t x = unit_of(v);
                    const dim_t n = x.n;
                    dim_t od, oh0, h;
                    group_of(x.rr, od, oh0, h);
                    const dim_t out_off = f.out.base + n * f.out.sn
                            + ob0 * f.out.scb;
                    const float *ob = obuf
                            + (v / parts - u / parts) * H * nblk * OW * bo;
                    for (dim_t j = 0; j < nblk; ++j)
                        for (dim_t r = 0; r < h; ++r)
                            for (dim_t ow = t0[x.tb]; ow < t0[x.te]; ++ow) {
                                const dim_t oh = oh0 + r;
                                const float *o
                                        = ob + ((j * H + r) * OW + ow) * bo;
                                const dim_t off = out_off + j * f.out.scb
                                        + od * f.out.sd + oh * f.out.sh
                                        + ow * bo;
                                const dim_t c0
                                        = g * f.yc + (oct * nblk + j) * bo;
                                for (int e = 0; e < bo; ++e)
                                    conv_finish(*f.finish, o[e], n, c0 + e,
                                            od, oh, ow, off + e);
                            }
                }
            }
            u = after = ue;
        }
        // The streamed stores reach memory before the call returns.
        if (pl.stream) _mm_sfence();
    });
}

// out[c][r] = in[r][c] for a 16x16 row-major block in 512-bit registers:
// rows interleaved in pairs by elements, then by element pairs, then twice
// by 128-bit quarters. The 4x4 pieces below took as long as the kernels on
// minibatch-1 backward data, where each thread transposes the weights of
// its tiles.
__attribute__((target("avx512f"))) void transpose16(
        const float *in, float *out) {
    // The masked forms with every lane set: the plain ones draw a spurious
    // uninitialised-value warning from the compiler's headers.
    const __mmask16 all = 0xffff;
    __m512 r[16], t[16];
    for (int i = 0; i < 16; ++i)
        r[i] = _mm512_loadu_ps(in + 16 * i);
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_mask_unpacklo_ps(r[i], all, r[i], r[i + 1]);
        t[i + 1] = _mm512_mask_unpackhi_ps(r[i], all, r[i], r[i + 1]);
    }
    // r[4q + c]: rows 4q to 4q + 3 of columns c, c + 4, c + 8 and c + 12,
    // one a quarter.
    for (int q = 0; q < 16; q += 4)
        for (int h = 0; h < 2; ++h) {
            const __m512d a = _mm512_castps_pd(t[q + h]),
                          b = _mm512_castps_pd(t[q + h + 2]);
            r[q + 2 * h]
                    = _mm512_castpd_ps(_mm512_mask_unpacklo_pd(a, 0xff, a, b));
            r[q + 2 * h + 1]
                    = _mm512_castpd_ps(_mm512_mask_unpackhi_pd(a, 0xff, a, b));
        }
    // 0x88: quarters 0 and 2 of a, then of b; 0xdd: quarters 1 and 3.
    for (int c = 0; c < 4; ++c)
        for (int h = 0; h < 16; h += 8) {
            t[c + h] = _mm512_mask_shuffle_f32x4(
                    r[c + h], all, r[c + h], r[c + h + 4], 0x88);
            t[c + h + 4] = _mm512_mask_shuffle_f32x4(
                    r[c + h], all, r[c + h], r[c + h + 4], 0xdd);
        }
    for (int c = 0; c < 8; ++c) {
        _mm512_storeu_ps(out + 16 * c,
                _mm512_mask_shuffle_f32x4(t[c], all, t[c], t[c + 8], 0x88));
        _mm512_storeu_ps(out + 16 * (c + 8),
                _mm512_mask_shuffle_f32x4(t[c], all, t[c], t[c + 8], 0xdd));
    }
}

// out[c][r] = in[r][c] for a square row-major block of n rows (n a
// multiple of 4), in 4x4 pieces or, wide, n 16, in 512-bit registers.
void transpose_square(const float *in, float *out, int n, bool wide) {
    if (wide && n == 16) {
        transpose16(in, out);
        return;
    }
    for (int r = 0; r < n; r += 4)
        for (int c = 0; c < n; c += 4) {
            const float *i = in + r * n + c;
            __m128 a = _mm_loadu_ps(i), b = _mm_loadu_ps(i + n),
                   d = _mm_loadu_ps(i + 2 * n), e = _mm_loadu_ps(i + 3 * n);
            _MM_TRANSPOSE4_PS(a, b, d, e);
            float *o = out + c * n + r;
            _mm_storeu_ps(o, a);
            _mm_storeu_ps(o + n, b);
            _mm_storeu_ps(o + 2 * n, d);
            _mm_storeu_ps(o + 3 * n, e);
        }
}

// f(t) for the n weight blocks a frame's weights are repacked in, on the
// work team, in about four runs of neighbouring blocks a thread (the
// source streams from memory): an OpenMP region here sends the frame right
// after it to OpenMP's team, whose barriers wait for every thread
// (backward by data, 512 channels 7x7, minibatch 32, 15 threads on a busy
// machine: 15.9 ms a call against 5.2 on the work team; 83% of the time of
// such calls went to OpenMP's waits).
template <typename F>
void for_wei_blocks(dim_t n, const F &f) {
    work_team_for(n, f, std::max<dim_t>(1, n / (4 * max_threads())));
}

// Kernel-ready weights [g][x block][y block][taps][y][x]: x the kernel's
// output channels in blocks of bx, y its input channels in blocks of by.
// Backward by data x is the input channel and the taps run backwards.
// The weights are read through the offset tables (weights in the forward
// kernel layout need no packing forward, and backward by data go through
// transpose_wei).
void pack_wei(const conv_pass_t &p, bool bwd_d, int bx, int by, float *out) {
    const conv_shape_t &s = *p.s;
    const wei_view_t &wv = *p.wei_v;
    const float *w = static_cast<const float *>(p.wei);
    const dim_t xc = bwd_d ? s.ICG : s.OCG, yc = bwd_d ? s.OCG : s.ICG;
    const dim_t xb = xc / bx, yb = yc / by, ks = s.ksize();
    // Backward by data the blocks go in the order of the source (output
    // blocks outer, input blocks inner, taps ascending), which the memory
    // streams; the destination takes them in its own places.
    for_wei_blocks(s.G * xb * yb, [&](dim_t t) {
        dim_t i, j, g;
        if (bwd_d) {
            i = t % xb, j = t / xb % yb, g = t / xb / yb;
        } else {
            j = t % yb, i = t / yb % xb, g = t / yb / xb;
        }
        float *d = out + ((g * xb + i) * yb + j) * ks * by * bx;
        for (dim_t k = 0; k < ks; ++k) {
            const dim_t kd = k / (s.K[1] * s.K[2]), kh = k / s.K[2] % s.K[1],
                        kw = k % s.K[2];
            const float *src = w + wv.k_off(g, kd, kh, kw);
            // Backward by data the taps run backwards.
            float *dk = d + (bwd_d ? ks - 1 - k : k) * by * bx;
            for (dim_t y = 0; y < by; ++y)
                for (dim_t x = 0; x < bx; ++x) {
                    const dim_t xi = i * bx + x, yi = j * by + y;
                    const dim_t oc = bwd_d ? yi : xi, ic = bwd_d ? xi : yi;
                    dk[y * bx + x] = src[wv.oc[oc] + wv.ic[ic]];
                }
        }
    });
}

// The frame of a convolution's forward pass.
frame_t fwd_frame(const conv_shape_t &s) {
    frame_t f;
    f.G = s.G, f.MB = s.MB, f.xc = s.ICG, f.yc = s.OCG;
    for (int i = 0; i < 3; ++i) {
        f.I[i] = s.I[i], f.O[i] = s.O[i], f.K[i] = s.K[i];
        f.S[i] = s.S[i], f.D[i] = s.D[i], f.P[i] = s.P[i];
    }
    return f;
}

// The kernel layout of weights for blocks of blk channels, or plain.
int wei_tag(int wei_ndims, bool groups, int blk) {
    // Per data rank 3, 4, 5: blocks of 16, of 8.
    static const int plain[3][2] = {
        {vyxl_ABc16b16a, vyxl_ABc8b8a},
        {vyxl_ABcd16b16a, vyxl_ABcd8b8a},
        {vyxl_ABcde16b16a, vyxl_ABcde8b8a},
    };
    static const int grouped[3][2] = {
        {vyxl_aBCd16c16b, vyxl_aBCd8c8b},
        {vyxl_aBCde16c16b, vyxl_aBCde8c8b},
        {vyxl_format_tag_undef, vyxl_format_tag_undef},
    };
    const int nd = groups ? wei_ndims - 1 : wei_ndims;
    if (nd < 3 || nd > 5 || (blk != 16 && blk != 8))
        return plain_tag(wei_ndims);
    const int t = (groups ? grouped : plain)[nd - 3][blk == 16 ? 0 : 1];
    return t == vyxl_format_tag_undef ? plain_tag(wei_ndims) : t;
}

} // namespace

int blocked_conv_any_wei_tag(
        const md_t &src, const md_t &wei, const md_t &dst, bool groups) {
    bconv_tensor_t s, d;
    if (!tensor_of(src, s) || !tensor_of(dst, d) || s.blk != d.blk)
        return plain_tag(wei.ndims);
    return wei_tag(wei.ndims, groups, s.blk);
}

bool blocked_conv_init(bconv_conf_t &conf, const conv_shape_t &s, int prop,
        const md_t &src, const md_t &wei, const md_t &dst) {
    if (!mayiuse(cpu_isa_t::avx2)) return false;
    conf = bconv_conf_t();
    if (!tensor_of(src, conf.src) || !tensor_of(dst, conf.dst)) return false;
    const int bi = conf.src.blk, bo = conf.dst.blk;
    if (s.ICG % bi != 0 || s.OCG % bo != 0) return false;
    const bool bwd_d = prop == vyxl_backward_data;
    if (bwd_d) {
        for (int i = 0; i < 3; ++i)
            if (s.S[i] != 1) return false;
    } else if (s.S[2] != 1 && s.S[2] != 2) {
        return false;
    }
    // The channels the kernels' vectors run over.
    const int vec_blk = bwd_d ? bi : bo;
    conf.avx512 = mayiuse(cpu_isa_t::avx512_core) && vec_blk == 16;
    const int wtag = bi == bo ? wei_tag(wei.ndims, s.with_groups, bi)
                              : vyxl_format_tag_undef;
    conf.wei_native = wtag != plain_tag(wei.ndims)
            && wtag != vyxl_format_tag_undef && md_matches_tag(wei, wtag);
    for (int d = 0; conf.wei_native && d < wei.ndims; ++d)
        conf.wei_native = wei.padded_offsets[d] == 0;
    return true;
}

bconv_workspace_t::lease_t::lease_t(bconv_workspace_t &ws, size_t bytes) {
    if (ws.m_.try_lock()) {
        held_ = &ws;
        if (ws.size_ < bytes) {
            ws.buf_.reset();
            ws.size_ = 0;
            ws.buf_.reset(new char[bytes + 64]);
            ws.size_ = bytes;
        }
        p_ = ws.buf_.get();
    } else {
        own_.reset(new char[bytes + 64]);
        p_ = own_.get();
    }
    p_ += (64 - reinterpret_cast<uintptr_t>(p_) % 64) % 64;
}

bconv_workspace_t::lease_t::~lease_t() {
    if (held_) held_->m_.unlock();
}

namespace {

// What a frame's plan depends on: the thread count, the frame's shapes and
// tensor addressing, and whether its outputs go through the post-ops or
// its weights are transposed by the threads (its pointers change from one
// call to the next; the rest never does for one primitive).
struct frame_key_t {
    // 8 scalars, 6 triples of sizes, 2 tensors of 7 numbers.
    static constexpr int n = 8 + 6 * 3 + 2 * 7;
    dim_t v[n];
    frame_key_t(const frame_t &f, bool avx512, int nthr) {
        dim_t *p = v;
        for (dim_t x : {f.G, f.MB, f.xc, f.yc, (dim_t)avx512, (dim_t)nthr,
                     (dim_t)(f.finish != nullptr),
                     (dim_t)(f.wei_fwd != nullptr)})
            *p++ = x;
        for (const dim_t *d : {f.I, f.O, f.K, f.S, f.D, f.P})
            for (int i = 0; i < 3; ++i)
                *p++ = d[i];
        for (const bconv_tensor_t *t : {&f.in, &f.out})
            for (dim_t x : {t->base, t->sn, t->scb, t->sd, t->sh, t->sw,
                         (dim_t)t->blk})
                *p++ = x;
    }
    bool operator==(const frame_key_t &o) const {
        return std::equal(v, v + n, o.v);
    }
};

} // namespace

// A frame's plan and the frame's addressing and shapes as regrouped for it.
struct bconv_workspace_t::plan_t {
    frame_key_t key;
    bconv_tensor_t in, out;
    dim_t I[3], O[3];
    frame_plan_t pl;
    explicit plan_t(const frame_key_t &k) : key(k) {}
};

std::shared_ptr<const bconv_workspace_t::plan_t> bconv_workspace_t::plan() {
    std::lock_guard<std::mutex> g(plan_m_);
    return plan_;
}

void bconv_workspace_t::keep_plan(std::shared_ptr<const plan_t> p) {
    std::lock_guard<std::mutex> g(plan_m_);
    plan_ = std::move(p);
}

namespace {

// The plan of frame f on nthr threads: the one ws keeps where that was made
// for the same frame, else a new one, which ws keeps from then on.
std::shared_ptr<const bconv_workspace_t::plan_t> plan_of(
        bconv_workspace_t &ws, const frame_t &f, bool avx512, int nthr) {
    const frame_key_t key(f, avx512, nthr);
    std::shared_ptr<const bconv_workspace_t::plan_t> kept = ws.plan();
    if (kept && kept->key == key) return kept;
    const level_t lv = level_of(avx512);
    frame_t r = f;
    regroup_plane(r, lv, nthr);
    auto made = std::make_shared<bconv_workspace_t::plan_t>(key);
    made->in = r.in;
    made->out = r.out;
    std::copy(r.I, r.I + 3, made->I);
    std::copy(r.O, r.O + 3, made->O);
    made->pl = plan_frame(r, lv, nthr);
    ws.keep_plan(made);
    return made;
}

// Runs frame f with weights packed by pack (packed_n 0, or the threads
// transposing them: f.wei is used as it is) into a workspace that also
// holds the frame's buffers.
template <typename F>
void run_packed(frame_t &f, bool avx512, size_t packed_n, F pack,
        bconv_workspace_t &ws) {
    const level_t lv = level_of(avx512);
    // One plan per thread count: planning took the caller 1 to 5 us a call
    // before the team started, a few percent of a minibatch-1 layer on 15
    // threads.
    const std::shared_ptr<const bconv_workspace_t::plan_t> held
            = plan_of(ws, f, avx512, max_threads());
    f.in = held->in;
    f.out = held->out;
    std::copy(held->I, held->I + 3, f.I);
    std::copy(held->O, held->O + 3, f.O);
    const frame_plan_t &pl = held->pl;
    if (pl.wbuf_n > 0) packed_n = 0;
    frame_bufs_t bufs;
    arena_t sizes;
    sizes.take<float>(packed_n);
    bufs.take(sizes, pl);
    bconv_workspace_t::lease_t lease(ws, sizes.used());
    arena_t a(lease.data());
    float *packed = a.take<float>(packed_n);
    bufs.take(a, pl);
    if (packed_n > 0) {
        pack(packed);
        f.wei = packed;
    }
    run_frame(f, lv, pl, bufs);
}

} // namespace

void blocked_conv_fwd(
        const conv_pass_t &p, const bconv_conf_t &conf, bconv_workspace_t &ws) {
    const conv_shape_t &s = *p.s;
    frame_t f = fwd_frame(s);
    f.in = conf.src;
    f.out = conf.dst;
    f.src = static_cast<const float *>(p.in);
    f.dst = static_cast<float *>(p.out);
    f.wei = static_cast<const float *>(p.wei) + p.wei_v->base;
    const epilogue_t &ep = *p.ep;
    std::vector<float> bias;
    if (ep.po && !ep.po->empty()) {
        f.finish = &p;
    } else if (ep.bias) {
        bias.resize((size_t)s.OC);
        for (dim_t c = 0; c < s.OC; ++c)
            bias[c] = load_as_f32(ep.bias_dt, ep.bias, ep.bias_off[c]);
        f.bias = bias.data();
    }
    const size_t packed_n = conf.wei_native
            ? 0
            : (size_t)(s.G * s.OCG * s.ICG * s.ksize());
    run_packed(f, conf.avx512, packed_n,
            [&](float *w) {
                pack_wei(p, false, conf.dst.blk, conf.src.blk, w);
            },
            ws);
}

void blocked_conv_bwd_d(
        const conv_pass_t &p, const bconv_conf_t &conf, bconv_workspace_t &ws) {
    const conv_shape_t &s = *p.s;
    frame_t f;
    f.G = s.G, f.MB = s.MB, f.xc = s.OCG, f.yc = s.ICG;
    for (int i = 0; i < 3; ++i) {
        f.I[i] = s.O[i], f.O[i] = s.I[i], f.K[i] = s.K[i], f.D[i] = s.D[i];
        f.P[i] = (s.K[i] - 1) * s.D[i] - s.P[i];
    }
    f.in = conf.dst;
    f.out = conf.src;
    f.src = static_cast<const float *>(p.in);
    f.dst = static_cast<float *>(p.out);
    // Weights in the forward kernel layout: blocks transposed, by the
    // threads for their tiles or all beforehand, as the plan chooses.
    const int blk = conf.src.blk;
    if (conf.wei_native) f.wei_fwd = &p;
    const dim_t xb = s.ICG / blk, yb = s.OCG / blk,
                bsize = s.ksize() * blk * blk;
    run_packed(f, conf.avx512, (size_t)(s.G * s.OCG * s.ICG * s.ksize()),
            [&](float *w) {
                if (!conf.wei_native) {
                    pack_wei(p, true, blk, conf.dst.blk, w);
                    return;
                }
                for_wei_blocks(s.G * xb * yb, [&](dim_t t) {
                    transpose_wei(p, t / yb / xb, t / yb % xb, 1, t % yb, 1,
                            1, blk, w + t * bsize);
                });
            },
            ws);
}

namespace {

// Partial gradients of all threads stay within this size.
constexpr size_t partials_bytes = 16 << 20;
// Blocks of weight-gradient rows per thread, where their partials fit.
constexpr int pieces_per_thread = 4;
// Rows of a weight-gradient chunk: its destination-gradient rows of one
// tile stay in the first-level cache.
constexpr size_t bwd_w_chunk_bytes = 16 << 10;
// Output rows of at most this many points are short (below).
constexpr dim_t bwd_w_short_row = 8;
// Gradient tiles of one pass over a thread's rows: their sums stay in the
// second-level cache while the rows stream through (a gradient larger than
// that, re-read from memory for every chunk of rows, halved the speed).
constexpr size_t bwd_w_group_bytes = 512 << 10;
// Gradient tiles of one piece on several threads: the tiles of a pass stay
// in the second-level cache beside the rows of other threads' passes (at 4
// threads, pieces of 24 input-channel ranges of 512 channels 7x7 ran 1.1 to
// 1.15 times as fast as pieces of 38).
constexpr size_t bwd_w_piece_bytes = 256 << 10;
// Source rows of a chunk over all input blocks beyond which, at 256 bits,
// a tile goes through all its taps at once (below): 512 channels 7x7 at
// minibatch 32 (504 KiB) ran 1.07 to 1.16 times as fast on one core, 1.1
// on three and 1.1 to 1.3 on fifteen, 256 channels 14x14 (252 KiB) 1.01
// to 1.02 times on three; 64 channels 56x56 (56 KiB) and 128 channels
// 28x28 (126 KiB) 0.97 times, and 512 channels 7x7 at minibatch 1 (98
// KiB) 0.97 to 1.0 times.
constexpr size_t bwd_w_tile_taps_bytes = 192 << 10;

} // namespace

void blocked_conv_bwd_w(
        const conv_pass_t &p, const bconv_conf_t &conf, bconv_workspace_t &ws) {
    const conv_shape_t &s = *p.s;
    const level_t lv = level_of(conf.avx512);
    const bconv_tensor_t &st = conf.src, &dt = conf.dst;
    const int bi = st.blk, bo = dt.blk, vl = lv.l->vl;
    int nb = 0;
    for (int cand : {4, 2, 1})
        if (nb_fits(lv, lv.l->bwd_w_a_max, cand, bo, s.OCG)) {
            nb = cand;
            break;
        }
    const int amax = lv.l->bwd_w_a_max[nb];
    const int na = (bi + amax - 1) / amax;
    bconv_bwd_w_ker_t ker[16];
    int a0[17];
    for (int i = 0; i <= na; ++i)
        a0[i] = i * bi / na;
    for (int i = 0; i < na; ++i)
        ker[i] = lv.bwd_w(bo, nb, a0[i + 1] - a0[i]);

    const dim_t nblk = nb * vl / bo, noct = s.OCG / (nb * vl);
    const dim_t icb_n = s.ICG / bi, ocb_n = s.OCG / bo, ks = s.ksize();
    const dim_t wicb = ks * bi * bo, wocb = icb_n * wicb, wg = ocb_n * wocb;
    const dim_t wsize = s.G * wg;
    const size_t item_bytes = sizeof(float) * (size_t)(ks * bi * nb * vl) / na;
    // Work items: the input-channel ranges of every gradient tile, split
    // over threads in whole items (finer than tiles, for balance).
    const dim_t T = s.G * noct * icb_n * na, rows = s.MB * s.O[0] * s.O[1];
    // The work is cut into pm blocks of rows, each summed into a partial
    // of its own (or straight into the gradient), by pw ranges of items.
    // Where the partials are small, there are several blocks per thread,
    // taken as they come free: a thread slowed by other work on its core
    // takes fewer (on a shared machine the slowest of 14 equal shares ran
    // 1.6 times as long as the fastest). Every element of a partial is
    // summed by one piece in a fixed order, whichever thread takes it.
    const int nthr = max_threads();
    const dim_t pm_fit = std::max<dim_t>(
            1, (dim_t)(partials_bytes / (sizeof(float) * wsize)));
    // Blocks beyond one per thread only while their partials, summed at
    // the end, stay small beside the rows read (otherwise summing them
    // costs more than the balance gains: 128 channels 28x28 lost 9% at 4
    // threads with 4 blocks each).
    const size_t rows_bytes = sizeof(float) * (size_t)s.MB
            * (size_t)(s.G * s.ICG * s.I[0] * s.I[1] * s.I[2]
                    + s.G * s.OCG * s.O[0] * s.O[1] * s.O[2]);
    const dim_t pm_cheap = std::max<dim_t>(nthr,
            (dim_t)(rows_bytes / 4 / (sizeof(float) * wsize)));
    dim_t pm_want = nthr == 1 ? 1 : (dim_t)pieces_per_thread * nthr;
    const dim_t pm_most = std::min<dim_t>(pm_fit, pm_cheap);
    if (pm_most < pm_want && pm_most >= nthr)
        pm_want = pm_most / nthr * nthr;
    const int pm = (int)std::max<dim_t>(
            1, std::min<dim_t>({pm_want, pm_fit, rows}));
    // Where there are fewer blocks of rows than pieces wanted, each block's
    // items are cut into ranges, each one pass over the block's rows: at
    // least as many pieces as threads, at most bwd_w_piece_bytes of tiles a
    // piece, and pieces_per_thread a thread, in whole multiples of the
    // thread count. Cutting the items leaves every sum's order as it is.
    dim_t pw_n = std::max<dim_t>(1, nthr / pm);
    if (nthr > 1) {
        const dim_t by_bytes = (dim_t)(((size_t)T * item_bytes
                                               + bwd_w_piece_bytes - 1)
                / bwd_w_piece_bytes);
        const dim_t by_thr = ((dim_t)pieces_per_thread * nthr + pm - 1) / pm;
        pw_n = std::max<dim_t>({pw_n, by_bytes, by_thr});
        const dim_t n = pm * pw_n;
        if (n % nthr != 0) pw_n = ((n + nthr - 1) / nthr * nthr + pm - 1) / pm;
    }
    const int pw = (int)std::max<dim_t>(1, std::min<dim_t>(T, pw_n));
    const bool direct = pm == 1 && conf.wei_native;
    const dim_t R = std::max<dim_t>(1,
            std::min<dim_t>(rows,
                    (dim_t)(bwd_w_chunk_bytes
                            / (sizeof(float) * s.O[2] * nb * vl))));
    // At 256 bits, where a chunk's source rows over all input blocks
    // exceed bwd_w_tile_taps_bytes, each tile goes through all its taps
    // before the next tile starts (else all tiles go through each tap in
    // turn): the rows of its input block then come from the first-level
    // cache for every tap but the first, instead of from beyond the
    // second-level cache for each.
    const size_t chunk_src_bytes = sizeof(float) * (size_t)R
            * (size_t)(s.I[2] * s.G * s.ICG);
    const dim_t tstep
            = !conf.avx512 && chunk_src_bytes > bwd_w_tile_taps_bytes ? 1 : T;
    // At 256 bits, where a chunk's source rows over all input blocks take
    // more than twice the room of its destination-gradient rows over all
    // output tiles (a 1x1 layer that narrows its channels), the output
    // tiles of one input block follow each other: each block's source rows
    // are then read from beyond the caches once a chunk and stay in the
    // first-level cache for its other tiles, while the smaller
    // destination-gradient rows of all tiles stay in the second-level cache
    // (1x1 at minibatch 32: 256 to 64 channels 56x56 ran 1.03 times as
    // fast on one and on three cores, 1024 to 256 channels 14x14 1.06 times
    // on one). Which tile follows which leaves every sum as it is.
    const size_t chunk_dd_bytes = sizeof(float) * (size_t)R
            * (size_t)(s.O[2] * s.G * s.OCG);
    const bool oc_inner
            = !conf.avx512 && chunk_src_bytes > 2 * chunk_dd_bytes;
    struct tile_t {
        dim_t icb, oct, g;
    };
    const auto tile_of = [&](dim_t t) {
        const dim_t g = t / icb_n / noct, r = t % (icb_n * noct);
        return oc_inner ? tile_t {r / noct, r % noct, g}
                        : tile_t {r % icb_n, r / icb_n, g};
    };
    // Over short rows in several chunks each tile asks for the next tile's
    // source where the tiles take each tap in turn: runs of a few lines a
    // row, which the hardware does not fetch ahead in time (512 channels
    // 7x7 at minibatch 32 ran 1.04 to 1.06 times as fast with the requests
    // at one thread; rows of 14, 28 and 56 points 0.97 to 0.99 times, and
    // one chunk of 7x7 rows, at minibatch 1, 0.95 times). A tile through
    // all its taps runs as fast without them (0.98 to 1.02 times).
    const bool next_ahead
            = tstep > 1 && s.O[2] <= bwd_w_short_row && rows > R;
    const size_t acc_n = direct ? 0 : (size_t)(pm * wsize);
    // Per thread, the rows of a chunk for one row of taps, or for every
    // one where tiles go through all their taps at once.
    const bool hold = tstep < T;
    const dim_t kr = s.K[0] * s.K[1], held = hold ? kr : 1;
    const size_t rows_n = (size_t)(nthr * 2 * R * held);
    arena_t sizes;
    sizes.take<float>(acc_n);
    sizes.take<dim_t>(rows_n);
    // Each thread's tap flags on cache lines of their own: the threads
    // write them for every chunk of rows.
    const size_t seen_stride = ((size_t)ks + 63) / 64 * 64;
    sizes.take<char>(nthr * seen_stride);
    // And their counts of rows per row of taps, likewise.
    const size_t nrs_stride = ((size_t)kr + 15) / 16 * 16;
    sizes.take<int>(nthr * nrs_stride);
    bconv_workspace_t::lease_t lease(ws, sizes.used());
    arena_t ar(lease.data());
    float *acc = ar.take<float>(acc_n);
    dim_t *rowbuf = ar.take<dim_t>(rows_n);
    char *seenbuf = ar.take<char>(nthr * seen_stride);
    int *nrbuf = ar.take<int>(nthr * nrs_stride);
    if (direct) acc = static_cast<float *>(p.out) + p.wei_v->base;

    // Per tap along the width, the output points that reach the input.
    std::vector<dim_t> ows(2 * s.K[2]);
    for (dim_t kw = 0; kw < s.K[2]; ++kw)
        conv_out_range(s.I[2], s.O[2], kw, s.S[2], s.D[2], s.P[2],
                ows[2 * kw], ows[2 * kw + 1]);

    const float *in = static_cast<const float *>(p.in);
    const float *dd = static_cast<const float *>(p.wei);
    // Each thread first takes, in order, the pieces of a range of its own
    // (neighbouring pieces share rows, which then come from its caches),
    // then those left in the other threads' ranges, so that a thread slowed
    // by other work on its core takes fewer.
    struct alignas(64) take_t {
        std::atomic<int> next;
        int end;
    };
    std::vector<take_t> takes(nthr);
    for (int i = 0; i < nthr; ++i) {
        int64_t b, e;
        balance211((int64_t)pm * pw, nthr, i, b, e);
        takes[i].next.store((int)b, std::memory_order_relaxed);
        takes[i].end = (int)e;
    }
    // A slot that never runs leaves its range to the others' take(): the
    // call ends when the pieces are done.
    work_team_parallel(nthr, [&](int ithr) {
        const auto take = [&]() {
            for (int k = 0; k < nthr; ++k) {
                take_t &q = takes[(ithr + k) % nthr];
                if (q.next.load(std::memory_order_relaxed) >= q.end) continue;
                const int me = q.next.fetch_add(1, std::memory_order_relaxed);
                if (me < q.end) return me;
            }
            return -1;
        };
        dim_t *srow = rowbuf + ithr * 2 * R * held, *drow = srow + R * held;
        int *nrs = nrbuf + ithr * nrs_stride;
        // Per tap, whether the rows of this group have reached it yet: the
        // first to do so store their sums instead of adding them, so that
        // the gradient and the partials need no clearing beforehand.
        char *seen = seenbuf + ithr * seen_stride;
        for (int me; (me = take()) >= 0;) {
            const int im = me / pw, iw = me % pw;
            int64_t r0, r1, tb, te;
            balance211(rows, pm, im, r0, r1);
            balance211(T, pw, iw, tb, te);
            float *mine = acc + im * wsize;
            bconv_bwd_w_call_t c;
            c.src_pt = s.S[2] * st.sw;
            c.dd_ocb = dt.scb;
            c.dw_ocb = wocb;
            // The gradient of tile t at tap k.
            const auto tap_dw = [&](dim_t t, dim_t k) {
                const tile_t u = tile_of(t);
                return mine + u.g * wg + u.oct * nblk * wocb + u.icb * wicb
                        + k * bi * bo;
            };
            // One chunk of rows [rc, re) into the items [gb, ge).
            const auto sum_chunk = [&](dim_t rc, dim_t re, dim_t gb,
                                           dim_t ge) {
                // The next chunk's rows are asked for during the first tap
                // of the last row of taps (the source rows the next chunk
                // adds lie that far past these ones) where each of them
                // lies a fixed distance past a row of this one: a single
                // row, or both chunks in one plane.
                dim_t pf_src = 0, pf_dd = 0;
                const dim_t rn = std::min<dim_t>(r1, re + (re - rc));
                if (re < r1
                        && (re - rc == 1 || rc / s.O[1] == (rn - 1) / s.O[1])) {
                    const auto at = [&](dim_t rr, const bconv_tensor_t &t,
                                            dim_t d0, dim_t d1) {
                        return rr / s.O[1] / s.O[0] * t.sn
                                + (rr / s.O[1] % s.O[0] * d0) * t.sd
                                + (rr % s.O[1] * d1) * t.sh;
                    };
                    pf_src = at(re, st, s.S[0], s.S[1])
                            - at(rc, st, s.S[0], s.S[1]);
                    pf_dd = at(re, dt, 1, 1) - at(rc, dt, 1, 1);
                }
                // The rows of the chunk that reach row of taps q (kd, kh),
                // into list l.
                const auto fill = [&](dim_t q, dim_t l) {
                    const dim_t kd = q / s.K[1], kh = q % s.K[1];
                    dim_t *sr = srow + l * R, *dr = drow + l * R;
                    int nr = 0;
                    for (dim_t rr = rc; rr < re; ++rr) {
                        const dim_t oh = rr % s.O[1],
                                    od = rr / s.O[1] % s.O[0],
                                    n = rr / s.O[1] / s.O[0];
                        const dim_t id = od * s.S[0] - s.P[0] + kd * s.D[0];
                        const dim_t ih = oh * s.S[1] - s.P[1] + kh * s.D[1];
                        if (id < 0 || id >= s.I[0] || ih < 0 || ih >= s.I[1])
                            continue;
                        sr[nr] = n * st.sn + id * st.sd + ih * st.sh;
                        dr[nr] = n * dt.sn + od * dt.sd + oh * dt.sh;
                        ++nr;
                    }
                    nrs[q] = nr;
                };
                if (hold)
                    for (dim_t q = 0; q < kr; ++q)
                        fill(q, q);
                // The tiles go through the taps in blocks of tstep tiles.
                const dim_t t_end = (ge + na - 1) / na;
                for (dim_t bt = gb / na; bt < t_end; bt += tstep) {
                    const dim_t bte = std::min<dim_t>(t_end, bt + tstep);
                    for (dim_t q = 0; q < kr; ++q) {
                        const dim_t l = hold ? q : 0;
                        if (!hold) fill(q, 0);
                        if (nrs[q] == 0) continue;
                        c.nrows = nrs[q];
                        c.src_row = srow + l * R;
                        c.dd_row = drow + l * R;
                        const bool last_row = q == kr - 1;
                        dim_t ps = last_row ? pf_src : 0,
                              pd = last_row ? pf_dd : 0;
                        for (dim_t kw = 0; kw < s.K[2]; ++kw) {
                            const dim_t ow_s = ows[2 * kw],
                                        ow_e = ows[2 * kw + 1];
                            if (ow_s >= ow_e) continue;
                            c.npts = ow_e - ow_s;
                            const dim_t iw_s
                                    = ow_s * s.S[2] - s.P[2] + kw * s.D[2];
                            const dim_t k = q * s.K[2] + kw;
                            for (dim_t t = bt; t < bte; ++t) {
                                const tile_t u = tile_of(t);
                                const dim_t sb = u.g * icb_n + u.icb;
                                const float *sp = in + st.base + sb * st.scb
                                        + iw_s * st.sw;
                                c.dd = dd + dt.base
                                        + (u.g * ocb_n + u.oct * nblk)
                                                * dt.scb
                                        + ow_s * dt.sw;
                                float *dw = tap_dw(t, k);
                                const int ab = (int)std::max<dim_t>(
                                                  0, gb - t * na),
                                          ae = (int)std::min<dim_t>(
                                                  na, ge - t * na);
                                // Over short rows, the next tile's source
                                // is asked for during this tile's first
                                // item: it then comes from the first-level
                                // cache.
                                const bool more = (t + 1) * na < ge;
                                const tile_t u1 = tile_of(t + 1);
                                const dim_t sb1 = u1.g * icb_n + u1.icb;
                                const dim_t nxt = next_ahead && more
                                        ? (sb1 - sb) * st.scb
                                        : 0;
                                // The next chunk's rows: with the output
                                // tiles inner, the source rows of a block
                                // are asked for by its last tile and the
                                // destination-gradient rows by the last
                                // input block's tiles; else the source rows
                                // by every tile, the others by the first.
                                const bool src_last
                                        = !oc_inner || !more || sb1 != sb;
                                const bool dd_first = oc_inner
                                        ? (t + noct) * na >= ge
                                        : t * na + ab == gb;
                                for (int a = ab; a < ae; ++a) {
                                    c.pf_next = a == ab ? nxt : 0;
                                    c.src = sp + a0[a];
                                    c.dw = dw + a0[a] * bo;
                                    c.pf_src = a == ab && src_last ? ps : 0;
                                    c.pf_dd = a == ab && dd_first ? pd : 0;
                                    c.add = seen[k];
                                    ker[a](c);
                                }
                            }
                            ps = pd = 0;
                        }
                    }
                }
                for (dim_t q = 0; q < kr; ++q)
                    for (dim_t kw = 0; kw < s.K[2]; ++kw)
                        if (nrs[q] > 0 && ows[2 * kw] < ows[2 * kw + 1])
                            seen[q * s.K[2] + kw] = 1;
            };
            const dim_t ngrp = std::max<dim_t>(1,
                    (dim_t)(((size_t)(te - tb) * item_bytes
                                    + bwd_w_group_bytes - 1)
                            / bwd_w_group_bytes));
            for (dim_t gi = 0; gi < ngrp; ++gi) {
                int64_t gb, ge;
                balance211(te - tb, (int)ngrp, (int)gi, gb, ge);
                gb += tb, ge += tb;
                std::fill(seen, seen + ks, 0);
                for (dim_t rc = r0; rc < r1; rc += R)
                    sum_chunk(rc, std::min<dim_t>(r1, rc + R), gb, ge);
                // Taps no row reaches (all in the padding) are zero.
                for (dim_t k = 0; k < ks; ++k) {
                    if (seen[k]) continue;
                    for (dim_t it = gb; it < ge; ++it) {
                        const int a = (int)(it % na);
                        float *dw = tap_dw(it / na, k) + a0[a] * bo;
                        for (dim_t b = 0; b < nblk; ++b)
                            std::fill(dw + b * wocb,
                                    dw + b * wocb + (a0[a + 1] - a0[a]) * bo,
                                    0.f);
                    }
                }
            }
        }
    });
    if (direct) return;

    // Sum of the partials into the gradient's own layout.
    const wei_view_t &wv = *p.wei_v;
    float *out = static_cast<float *>(p.out);
    work_team_for(s.G * ocb_n * icb_n * ks, [&](dim_t t) {
        const dim_t k = t % ks, icb = t / ks % icb_n,
                    ocb = t / ks / icb_n % ocb_n,
                    g = t / ks / icb_n / ocb_n;
        const float *a = acc + t * bi * bo;
        const dim_t kd = k / (s.K[1] * s.K[2]), kh = k / s.K[2] % s.K[1],
                    kw = k % s.K[2];
        const dim_t base = wv.k_off(g, kd, kh, kw);
        // The partials of one block summed a whole block at a time, in
        // the same order for every element.
        const int n = bi * bo;
        float v[16 * 16];
        std::copy(a, a + n, v);
        for (int m = 1; m < pm; ++m) {
            const float *am = a + (size_t)m * wsize;
            for (int e = 0; e < n; ++e)
                v[e] += am[e];
        }
        if (conf.wei_native) {
            std::copy(v, v + n, out + wv.base + t * n);
            return;
        }
        for (int i = 0; i < bi; ++i)
            for (int o = 0; o < bo; ++o)
                out[base + wv.oc[ocb * bo + o] + wv.ic[icb * bi + i]]
                        = v[i * bo + o];
    }, 16);
}

} // namespace lib
} // namespace vyxl
