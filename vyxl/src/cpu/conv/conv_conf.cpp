// Frame shapes, tensor addressing tables, layout choices and attribute
// resolution shared by the convolution and deconvolution implementations.
#include "cpu/conv/conv_conf.hpp"

namespace vyxl {
namespace lib {

// Sizes are stored in frame terms, so a deconvolution from 8 source to 16 destination channels
// gets IC = 16 and OC = 8. The group count must be nonzero, since both channel counts are divided
// by it.
void conv_shape_init(
        conv_shape_t &s, const vyxl_convolution_desc_t &cd, bool deconv) {
    const bool bwd_d = cd.prop_kind == vyxl_backward_data;
    const bool bwd_w = cd.prop_kind == vyxl_backward_weights;
    // Backward passes describe their tensors in the diff_ fields, so each descriptor is picked by
    // direction before any size is read.
    const md_t &src = bwd_d ? cd.diff_src_desc : cd.src_desc;
    const md_t &wei = bwd_w ? cd.diff_weights_desc : cd.weights_desc;
    const md_t &dst = (bwd_d || bwd_w) ? cd.diff_dst_desc : cd.dst_desc;
    s = conv_shape_t();
    s.ndims = src.ndims;
    s.with_groups = wei.ndims == src.ndims + 1;
    s.G = s.with_groups ? wei.dims[0] : 1;
    s.MB = src.dims[0];
    const md_t &in = deconv ? dst : src;
    const md_t &out = deconv ? src : dst;
    s.IC = in.dims[1];
    s.OC = out.dims[1];
    s.ICG = s.IC / s.G;
    s.OCG = s.OC / s.G;
    const int sp = s.ndims - 2;
    const int w0 = s.with_groups ? 1 : 0;
    for (int i = 0; i < sp; ++i) {
        // Spatial dimensions are right-aligned: with two of them, i = 0, 1 fills slots 1, 2 and
        // depth keeps its neutral defaults.
        const int j = 3 - sp + i;
        s.I[j] = in.dims[2 + i];
        s.O[j] = out.dims[2 + i];
        s.K[j] = wei.dims[w0 + 2 + i];
        s.S[j] = cd.strides[i];
        // The descriptor counts a dense kernel as dilation 0, while conv_out_range needs the
        // distance between taps, here 1.
        s.D[j] = cd.dilates[i] + 1;
        s.P[j] = cd.padding[0][i];
    }
}

namespace {

// The offsets along dimension d, or a single 0 for an absent dimension.
std::vector<dim_t> dim_table(const md_t &md, int d) {
    return md_dim_offsets(md, d, d >= 0 && d < md.ndims ? md.dims[d] : 1);
}

} // namespace

data_view_t::data_view_t(const md_t &md)
    : ndims(md.ndims) {
    base = md_base(md);
    mb = dim_table(md, 0);
    c = dim_table(md, 1);
    const int sp = md.ndims - 2;
    // An absent dimension still gets a one-entry table, so sp_off can add d[0] and h[0] at every
    // rank.
    d = dim_table(md, sp == 3 ? 2 : -1);
    h = dim_table(md, sp >= 2 ? md.ndims - 2 : -1);
    w = dim_table(md, md.ndims - 1);
}

wei_view_t::wei_view_t(const md_t &md, int data_ndims, bool transposed) {
    base = md_base(md);
    const bool groups = md.ndims == data_ndims + 1;
    const int w0 = groups ? 1 : 0;
    g = dim_table(md, groups ? 0 : -1);
    oc = dim_table(md, transposed ? w0 + 1 : w0);
    ic = dim_table(md, transposed ? w0 : w0 + 1);
    const int sp = data_ndims - 2;
    kd = dim_table(md, sp == 3 ? w0 + 2 : -1);
    // Counting from the end finds the height axis with or without a leading group axis.
    kh = dim_table(md, sp >= 2 ? md.ndims - 2 : -1);
    kw = dim_table(md, md.ndims - 1);
}

int conv_data_tag(int ndims, int src_dt, dim_t cpg) {
    // Per data rank 3, 4, 5: channels-last, blocked by 16, blocked by 8.
    static const int tags[3][3] = {
        { vyxl_acb, vyxl_aBc16b, vyxl_aBc8b },
        { vyxl_acdb, vyxl_aBcd16b, vyxl_aBcd8b },
        { vyxl_acdeb, vyxl_aBcde16b, vyxl_aBcde8b },
    };
    if (ndims < 3 || ndims > 5) return plain_tag(ndims);
    const int *t = tags[ndims - 3];
    if (src_dt == vyxl_s8 || src_dt == vyxl_u8) return t[0];
    // The wider block is tried first: 32 channels per group give blocks of 16, 24 give blocks of
    // 8, and 20 stay plain.
    if (cpg % 16 == 0) return t[1];
    if (cpg % 8 == 0) return t[2];
    return plain_tag(ndims);
}

// The epilogue keeps raw pointers into these vectors, so q must outlive the loops that use it.
status_t quant_resolve(quant_t &q, const attr_t &attr, const exec_ctx_t &ctx) {
    VYXL_CHECK(exec_output_scales(attr, ctx, q.scales));
    VYXL_CHECK(exec_zero_points(attr, ctx, VYXL_ARG_SRC, q.src_zp));
    return exec_zero_points(attr, ctx, VYXL_ARG_DST, q.dst_zp);
}

void epilogue_set_bias(epilogue_t &ep, const md_t &bias_md, const void *bias) {
    // An early return leaves ep.bias as it was, null in a fresh epilogue.
    if (bias == nullptr || bias_md.ndims == 0) return;
    ep.bias = bias;
    ep.bias_dt = bias_md.data_type;
    ep.bias_off = dim_table(bias_md, 0);
    const dim_t base = md_base(bias_md);
    // The epilogue has no field for the base offset, so it is folded into each channel's entry.
    for (dim_t &o : ep.bias_off)
        o += base;
}

} // namespace lib
} // namespace vyxl
