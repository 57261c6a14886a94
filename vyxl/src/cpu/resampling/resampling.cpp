// Resampling primitives, nearest and linear over 1 to 3 spatial
// dimensions, forward and backward, f32 and bf16, any layout. Per spatial
// dimension with input size I and output size O, output position o reads
//   nearest: i = min(I - 1, floor((o + 0.5) * I / O));
//   linear: x = clamp((o + 0.5) * I / O - 0.5, 0, I - 1), weight 1 - w at
//   floor(x) and w = x - floor(x) at the next position (clamped);
// a point's weight is the product over the dimensions. Backward scatters
// each gradient into the same taps, one (minibatch, channel) plane per
// worker; sums and weight products are in double.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/memory_desc.hpp"
#include "common/parallel.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/pd_helpers.hpp"

namespace vyxl {
namespace lib {

namespace {

// Interpolates along the spatial axes with separable taps, so each dimension gets its own small
// table and the passes combine the three. Initialization settles the two layouts and registers the
// arguments by direction. Execution then builds the offset and tap tables, which the workers share
// read-only, and hands them to the forward or backward loop. The source is the input-sized side
// and the destination the output-sized side in both directions, so backward reads the destination
// gradient and writes the source gradient. Tensors with fewer spatial dimensions run through the
// same five-dimensional loops.
bool dt_ok(int dt) {
    return dt == vyxl_f32 || dt == vyxl_bf16;
}

// The taps of one output position along one dimension.
struct tap_t {
    // Only the first n entries of i and w count; nearest has n = 1 and fills the second with
    // zeros.
    dim_t i[2];
    float w[2];
    int n;
};

// Builds one entry per output position. For linear with I = 2 and O = 4, the clamped x values are
// 0, 0.25, 0.75 and 1, so output 1 reads inputs 0 and 1 with weights 0.75 and 0.25. An absent
// dimension has I = O = 1 and puts its full weight on position 0.
std::vector<tap_t> make_taps(bool linear, dim_t I, dim_t O) {
    std::vector<tap_t> taps(O);
    for (dim_t o = 0; o < O; ++o) {
        tap_t &t = taps[o];
        const double pos = (o + 0.5) * (double)I / (double)O;
        if (!linear) {
            // For I = 4 and O = 2, pos is 1 and 3, so inputs 1 and 3 are read. The minimum below
            // keeps the index in range should rounding lift pos to I.
            const dim_t i = (dim_t)std::floor(pos);
            t = {{i < I - 1 ? i : I - 1, 0}, {1.f, 0.f}, 1};
            continue;
        }
        double x = pos - 0.5;
        x = x < 0 ? 0 : x;
        x = x > (double)(I - 1) ? (double)(I - 1) : x;
        const dim_t i0 = (dim_t)std::floor(x);
        // At the upper edge x = I - 1, so both taps name the last input and w is 0; without the
        // limit the second index would lie outside the tensor.
        const dim_t i1 = i0 + 1 < I ? i0 + 1 : I - 1;
        const float w = (float)(x - (double)i0);
        t = {{i0, i1}, {1.f - w, w}, 2};
    }
    return taps;
}

// Offsets of every position of each of the five dimensions (minibatch,
// channels, depth, height, width) of a 3- to 5-D descriptor; an absent
// spatial dimension has the one position 0.
struct offsets_t {
    dim_t base;
    std::vector<dim_t> tab[5];
    dim_t dims[5];

    explicit offsets_t(const md_t &md) : base(md_base(md)) {
        for (int k = 0; k < 5; ++k) {
            // Spatial dimensions are aligned to the right: a 4-D tensor maps k = 3 and 4 to its
            // dimensions 2 and 3, while k = 2 gives d = 1. That is the channel dimension, so d < 2
            // marks a spatial dimension as absent.
            const int d = k < 2 ? k : md.ndims - 5 + k;
            const bool present = k < 2 || d >= 2;
            dims[k] = present ? md.dims[d] : 1;
            tab[k] = present ? md_dim_offsets(md, d, dims[k])
                             : std::vector<dim_t>(1, 0);
        }
    }
    // An element's offset is plane() plus at(). Only plane() includes base, so the two must be
    // added exactly once each.
    dim_t plane(dim_t n, dim_t c) const { return base + tab[0][n] + tab[1][c]; }
    dim_t at(dim_t d, dim_t h, dim_t w) const {
        return tab[2][d] + tab[3][h] + tab[4][w];
    }
};

// A settled "any" descriptor: the layout of ref (a plain, channels-last or
// channel-blocked one) on other spatial sizes, else plain.
md_t like(const md_t &ref, const md_t &any) {
    const int nd = any.ndims;
    // For a 4-D tensor sp is "cd", and the candidates become "abcd", "acdb", "aBcd8b" and
    // "aBcd16b".
    const std::string sp = std::string("cde").substr(0, nd - 2);
    const std::string names[] = {"ab" + sp, "a" + sp + "b", "aB" + sp + "8b",
            "aB" + sp + "16b"};
    md_t md = zero_md();
    for (const auto &name : names) {
        const int tag = tag_from_name(name.c_str());
        // The layout is carried over by tag because strides computed for ref's spatial sizes would
        // not suit the other side's sizes.
        if (tag && md_matches_tag(ref, tag)
                && md_init_by_tag(md, nd, any.dims, any.data_type, tag)
                        == vyxl_success)
            return md;
    }
    md_init_by_tag(md, nd, any.dims, any.data_type, plain_tag(nd));
    return md;
}

class resampling_pd_t : public pd_t {
public:
    resampling_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine)
        : pd_t(vyxl_resampling, &od, &attr, engine) {}

    pd_t *clone() const override { return new resampling_pd_t(*this); }
    const char *name() const override { return "generic_resampling"; }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    bool fwd() const { return prop_kind() != vyxl_backward_data; }
    // The source side and the destination side of either direction.
    const md_t &src_md() const { return src_; }
    const md_t &dst_md() const { return dst_; }
    bool linear() const {
        return op_desc_.resampling.alg_kind == vyxl_resampling_linear;
    }

    status_t init(const pd_t *hint) {
        // The references below point into op_desc_, so settling a layout also updates the stored
        // operation descriptor.
        auto &d = op_desc_.resampling;
        md_t &src = fwd() ? d.src_desc : d.diff_src_desc;
        md_t &dst = fwd() ? d.dst_desc : d.diff_dst_desc;
        if (!fwd()) {
            // The forward hint gets the first say in backward; the rules that copy one side's
            // layout to the other apply to what is still open afterwards.
            settle_from_hint(src, hint, vyxl_resampling, VYXL_ARG_SRC);
            settle_from_hint(dst, hint, vyxl_resampling, VYXL_ARG_DST);
        }
        // The order matters: an open source follows a known destination, two open sides are
        // refused, and only then can an open destination rely on a settled source.
        if (md_is_any(src) && !md_is_any(dst)) src = like(dst, src);
        if (md_is_any(src)) return vyxl_unimplemented;
        if (md_is_any(dst)) dst = like(src, dst);
        for (const md_t *m : {&src, &dst})
            if (m->format_kind != vyxl_blocked || !md_usable(*m)
                    || !dt_ok(m->data_type))
                return vyxl_unimplemented;
        VYXL_CHECK(attr_check(attr_, accepted_attrs()));
        src_ = src;
        dst_ = dst;
        if (fwd()) {
            add_arg(VYXL_ARG_SRC, src, arg_usage_t::input);
            add_arg(VYXL_ARG_DST, dst, arg_usage_t::output);
        } else {
            add_arg(VYXL_ARG_DIFF_DST, dst, arg_usage_t::input);
            add_arg(VYXL_ARG_DIFF_SRC, src, arg_usage_t::output);
        }
        return vyxl_success;
    }

private:
    // No attribute in any direction.
    uint32_t accepted_attrs() const { return 0; }

    md_t src_ {}, dst_ {};
};

class resampling_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const resampling_pd_t *>(this->pd());
        const md_t &smd = pd->src_md(), &dmd = pd->dst_md();
        // Tested before the buffers, so an empty tensor needs no memory.
        if (md_nelems(smd) == 0 || md_nelems(dmd) == 0) return vyxl_success;
        const bool fwd = pd->fwd();
        const void *in = ctx.data(fwd ? VYXL_ARG_SRC : VYXL_ARG_DIFF_DST);
        void *out = ctx.data(fwd ? VYXL_ARG_DST : VYXL_ARG_DIFF_SRC);
        if (!in || !out) return vyxl_invalid_arguments;
        const offsets_t so(smd), dof(dmd);
        std::vector<tap_t> taps[3];
        // The tables go from input size to output size in either direction; backward uses them
        // unchanged, which makes it the transpose of forward.
        for (int k = 0; k < 3; ++k)
            taps[k] = make_taps(pd->linear(), so.dims[2 + k], dof.dims[2 + k]);
        if (fwd)
            forward(so, dof, taps, smd.data_type, dmd.data_type, in, out);
        else
            backward(so, dof, taps, smd.data_type, dmd.data_type, in, out);
        return vyxl_success;
    }

private:
    static void forward(const offsets_t &so, const offsets_t &dof,
            const std::vector<tap_t> *taps, int sdt, int ddt, const void *src,
            void *dst) {
        const dim_t OD = dof.dims[2], OH = dof.dims[3], OW = dof.dims[4];
        parallel_for(dof.dims[0] * dof.dims[1] * OD * OH, [&](dim_t it) {
            // A work item is one output row, numbered with height fastest, then depth, channel and
            // minibatch. With OH = 2, OD = 1 and 3 channels, item 5 is oh = 1, od = 0, c = 2, n =
            // 0.
            const dim_t oh = it % OH, od = it / OH % OD;
            const dim_t c = it / (OH * OD) % dof.dims[1];
            const dim_t n = it / (OH * OD * dof.dims[1]);
            // Minibatch and channel are not interpolated, so the same n and c select the plane on
            // both sides.
            const dim_t sbase = so.plane(n, c), dbase = dof.plane(n, c);
            const tap_t &td = taps[0][od], &th = taps[1][oh];
            for (dim_t ow = 0; ow < OW; ++ow) {
                const tap_t &tw = taps[2][ow];
                double v = 0;
                for (int a = 0; a < td.n; ++a)
                    for (int b = 0; b < th.n; ++b)
                        for (int e = 0; e < tw.n; ++e) {
                            // Casting the first factor makes the whole product double; without it
                            // the weights would multiply in float.
                            const double w = (double)td.w[a] * th.w[b]
                                    * tw.w[e];
                            v += w
                                    * load_as_f32(sdt, src,
                                            sbase
                                                    + so.at(td.i[a], th.i[b],
                                                            tw.i[e]));
                        }
                // Each output is rounded to its storage type once, after all taps are summed.
                store_from_f32(ddt, dst, dbase + dof.at(od, oh, ow), (float)v);
            }
        }, 4);
    }

    static void backward(const offsets_t &so, const offsets_t &dof,
            const std::vector<tap_t> *taps, int sdt, int ddt,
            const void *diff_dst, void *diff_src) {
        const dim_t ID = so.dims[2], IH = so.dims[3], IW = so.dims[4];
        const dim_t OD = dof.dims[2], OH = dof.dims[3], OW = dof.dims[4];
        // Several outputs can scatter into one input, so a plane is the unit of work: splitting it
        // further would let workers add to the same element.
        parallel_for(so.dims[0] * so.dims[1], [&](dim_t it) {
            const dim_t c = it % so.dims[1], n = it / so.dims[1];
            // Starting from zero also covers inputs that no output reads: nearest with I = 4 and O
            // = 2 touches 1 and 3, and inputs 0 and 2 get gradient 0.
            std::vector<double> acc(ID * IH * IW, 0.0);
            const dim_t dbase = dof.plane(n, c);
            for (dim_t od = 0; od < OD; ++od)
                for (dim_t oh = 0; oh < OH; ++oh)
                    for (dim_t ow = 0; ow < OW; ++ow) {
                        const double g = load_as_f32(ddt, diff_dst,
                                dbase + dof.at(od, oh, ow));
                        const tap_t &td = taps[0][od], &th = taps[1][oh],
                                    &tw = taps[2][ow];
                        for (int a = 0; a < td.n; ++a)
                            for (int b = 0; b < th.n; ++b)
                                for (int e = 0; e < tw.n; ++e) {
                                    const double w = (double)td.w[a]
                                            * th.w[b] * tw.w[e];
                                    // acc is dense in depth, height, width order whatever the
                                    // layout of diff_src: with IH = 4 and IW = 5, position (1, 2,
                                    // 3) is (1 * 4 + 2) * 5 + 3 = 33. The addition is needed even
                                    // within one output, as clamped taps can coincide.
                                    acc[(td.i[a] * IH + th.i[b]) * IW + tw.i[e]]
                                            += g * w;
                                }
                    }
            const dim_t sbase = so.plane(n, c);
            // Every position of the plane is stored, so diff_src is overwritten and its earlier
            // contents do not matter.
            for (dim_t d = 0; d < ID; ++d)
                for (dim_t h = 0; h < IH; ++h)
                    for (dim_t w = 0; w < IW; ++w)
                        store_from_f32(sdt, diff_src, sbase + so.at(d, h, w),
                                (float)acc[(d * IH + h) * IW + w]);
        });
    }
};

// Defined here because it needs the complete resampling_t, which itself uses the descriptor class.
status_t resampling_pd_t::create_primitive(
        std::shared_ptr<primitive_t> &p) const {
    return make_primitive<resampling_t>(p, *this);
}

} // namespace

status_t resampling_generic_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<resampling_pd_t>(pd, vyxl_resampling, od, attr, engine, hint);
}

} // namespace lib
} // namespace vyxl
