// Register-blocked micro-kernels of the blocked direct convolution, built
// once per instruction-set level (blocked_conv_avx512.cpp, blocked_conv_avx2.cpp)
// from the bodies in blocked_conv_body.hpp. Tensors are channel-blocked:
// BO consecutive channels of one point are contiguous, and the kernel-ready
// weights hold, per block of kernel-output channels and block of
// kernel-input channels, for each tap, the input channels of the block, each
// followed by the BO output channels of the block.
#ifndef VYXL_CPU_CONV_BLOCKED_CONV_KERNELS_HPP
#define VYXL_CPU_CONV_BLOCKED_CONV_KERNELS_HPP

#include <cstdint>

namespace vyxl {
namespace lib {

using bconv_dim_t = int64_t;

// One forward tile: UR output points by NB vectors of output channels,
// summed over n_icb input-channel blocks, the rows of taps (src_row /
// wei_row: per row, the offsets added to src and wei) and the kw taps along
// the width. The points are W consecutive points of each of UR / W
// consecutive output rows (W = UR: one row): point u of the tile reads the
// input at src + (u / W) * src_rs + (u % W) * SOW, where SOW (the width
// stride times the input block) is fixed per kernel, and writes dst at
// (u / W) * dst_rs + (u % W) * BO.
struct bconv_fwd_call_t {
    const float *src = nullptr;
    const float *wei = nullptr;
    float *dst = nullptr;
    // Per channel of the tile, added at the end; null: none.
    const float *bias = nullptr;
    const bconv_dim_t *src_row = nullptr, *wei_row = nullptr;
    int nrows = 0;
    bconv_dim_t n_icb = 0, src_icb = 0, wei_icb = 0;
    bconv_dim_t kw = 0, src_kw = 0, wei_kw = 0;
    int bi = 0; // channels of an input block
    // Distance between output-channel blocks in the weights and in dst.
    bconv_dim_t wei_ocb = 0, dst_ocb = 0;
    // Distance between the tile's rows in src and in dst.
    bconv_dim_t src_rs = 0, dst_rs = 0;
    // The tile starts from dst's values (a later range of input blocks).
    bool load_dst = false;
    // The first tap along the width skips the first point of each row,
    // the last tap the last point (their input there is padding; kw > 1).
    bool skip_first = false, skip_last = false;
    // The weights are asked for ahead of their use (they come from beyond
    // the first-level cache).
    bool wei_ahead = false;
    // Not zero: while summing over an input block, the tile asks for the
    // input its points read this many elements further on (the next tile's,
    // which comes from memory) into the second-level cache.
    bconv_dim_t src_ahead = 0;
    // The sums go to dst past the caches (dst on a 64-byte boundary; the
    // caller fences before the results are read).
    bool stream = false;
    // Tiles across the rows of a plane (bconv_avx2_fwd_flat): per row of
    // taps, 0 where every point of the tile takes it, 1 where only the
    // points in the tile's first output row do, 2 where only the others.
    const bconv_dim_t *row_part = nullptr;
};

// One weight-gradient tile: A input channels of one input block by NB
// vectors of output channels for one tap, summed over nrows rows of npts
// points, added into dw (input channel a at dw + a * BO). Point p of a row
// reads the source at src + src_row[r] + p * src_pt and the destination
// gradient at dd + dd_row[r] + p * BO. Where pf_src (pf_dd) is not zero,
// each point also asks for the source (destination-gradient) point that
// many elements further on: the rows of the next chunk, which come from
// memory; where pf_next is not zero, the source point that many elements
// further on: the next tile's rows.
struct bconv_bwd_w_call_t {
    const float *src = nullptr;
    const float *dd = nullptr;
    float *dw = nullptr;
    const bconv_dim_t *src_row = nullptr, *dd_row = nullptr;
    int nrows = 0;
    bconv_dim_t npts = 0, src_pt = 0;
    bconv_dim_t dd_ocb = 0, dw_ocb = 0;
    bconv_dim_t pf_src = 0, pf_dd = 0, pf_next = 0;
    // Not set: the sums are stored over dw instead of added to it.
    bool add = true;
};

using bconv_fwd_ker_t = void (*)(const bconv_fwd_call_t &);
using bconv_bwd_w_ker_t = void (*)(const bconv_bwd_w_call_t &);

// What one level builds: its vector length, and per count of channel
// vectors nb (1, 2 or 4) the most points of a forward tile and the most
// input channels of a weight-gradient tile (0: that nb is not built).
// Forward tiles over several rows are built for rows of w points where
// 2 * w <= fwd_ur_max[nb], of up to bconv_rows_max rows and
// fwd_ur_max[nb] points.
// Rows of more than fwd_ur_max[nb] points, up to fwd_row_max[nb], also go
// in one forward tile of a whole row.
constexpr int bconv_rows_max = 4;
struct bconv_level_t {
    int vl = 0;
    int fwd_ur_max[5] = {};
    int bwd_w_a_max[5] = {};
    int fwd_row_max[5] = {};
};

// The kernels of a level for output blocks of bo channels, or null where
// that combination is not built; sow is 8, 16 or 32. A forward tile has ur
// points in rows of w (w >= ur: one row).
const bconv_level_t &bconv_avx512_level();
bconv_fwd_ker_t bconv_avx512_fwd(int bo, int sow, int nb, int ur, int w);
bconv_bwd_w_ker_t bconv_avx512_bwd_w(int bo, int nb, int a);
const bconv_level_t &bconv_avx2_level();
bconv_fwd_ker_t bconv_avx2_fwd(int bo, int sow, int nb, int ur, int w);
// Forward tiles of ur points by two vectors over output blocks of bo
// channels that run across the rows of a plane whose rows hold w points
// (dense rows, in the input and the output), from column c0 on, for a
// kernel of three taps along the width over one column of padding on
// either side: the points in the first column leave out the first tap,
// those in the last column the last (skip_first and skip_last are not
// read), and each row of taps goes to the points row_part names; null
// where not built.
bconv_fwd_ker_t bconv_avx2_fwd_flat(int bo, int sow, int w, int c0, int ur);
bconv_bwd_w_ker_t bconv_avx2_bwd_w(int bo, int nb, int a);

} // namespace lib
} // namespace vyxl

#endif
