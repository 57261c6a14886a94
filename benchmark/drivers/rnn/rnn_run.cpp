// The recurrent run unit: the memory descriptors of a problem, the
// primitive descriptors (a backward problem runs the forward-training
// primitive first to fill the workspace), fills, the references and the
// comparison of every output, and doit.
#include <cstdio>
#include <sstream>

#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_parallel.hpp"
#include "core/run_road.hpp"
#include "drivers/rnn/rnn.hpp"
#include "vyxl_internal.hpp"

namespace rnn {

namespace {

// Passed to library_check, library_check_fatal and end_init_pd as the function a failed descriptor
// step is reported under. It is a literal, so changing the parameters of init_pd does not change
// it.
const char *init_pd_sig = "int rnn::init_pd(vyxl_engine_t, const rnn::prb_t "
                          "*, vyxl_primitive_desc_t &, res_t *, dir_t, "
                          "const_vyxl_primitive_desc_t)";
const char *doit_sig = "int rnn::doit(const rnn::prb_t &, res_t *)";

// Where rnn::doit and its descriptors report their failed steps.
namespace site {
using run_road::run_site_t;
// A site pairs a report line with the text of the failed expression. Both are fixed values, not
// taken from __LINE__ or from the call, so moving code in this file leaves the reports unchanged.
const run_site_t init_prim {431, "init_prim(&c, init_pd, &p, r, dir)"};
const run_site_t init_prim_fwd {
        436, "init_prim(&c_fwd, init_pd, &p, r, FWD_D)"};
const run_site_t get_pd {440, "vyxl_primitive_get_primitive_desc(c, &const_pd)"};
const run_site_t workspace {447,
        "vyxl_memory_desc_equal(&ws_fwd_md, &ws_md) ? OK : FAIL"};
const run_site_t fill {470, "fill_memory(p, kind, mem_dt, mem_fp)"};
const run_site_t execute_fwd {492, "execute_and_wait(c_fwd, args_fwd)"};
const run_site_t execute {497, "execute_and_wait(c, args)"};
const run_site_t plain_copy {509, "mem_dt.is_initialized() ? OK : FAIL"};
const run_site_t measure {540, "measure_perf(r->timer, c, args)"};
// Bare lines for the steps of init_pd and its helpers, which write the expression text at the call
// or leave it to end_init_pd.
const int md_init = 281, fwd_desc = 297, bwd_desc = 318, hint_pd = 306,
          pd = 326;
} // namespace site

// The tensors bound to the forward-training run in setup, and the first rows of arg_table. Kinds
// the problem lacks are filtered out by has_kind at the point of use.
const data_kind_t fwd_kinds[] = {SRC_LAYER, SRC_ITER, SRC_ITER_C,
        WEIGHTS_LAYER, WEIGHTS_ITER, WEIGHTS_PEEPHOLE, WEIGHTS_PROJECTION,
        BIAS, DST_LAYER, DST_ITER, DST_ITER_C};
const data_kind_t diff_kinds[] = {DIFF_SRC_LAYER, DIFF_SRC_ITER,
        DIFF_SRC_ITER_C, DIFF_WEIGHTS_LAYER, DIFF_WEIGHTS_ITER,
        DIFF_WEIGHTS_PEEPHOLE, DIFF_WEIGHTS_PROJECTION, DIFF_BIAS,
        DIFF_DST_LAYER, DIFF_DST_ITER, DIFF_DST_ITER_C};

// Translates a kind to the library's argument index. The same index is the key under which mems
// holds the library and reference copies, so arg_table, setup and check must all go through this
// mapping.
int kind2arg(data_kind_t k) {
    switch (k) {
        case SRC_LAYER: return VYXL_ARG_SRC_LAYER;
        case SRC_ITER: return VYXL_ARG_SRC_ITER;
        case SRC_ITER_C: return VYXL_ARG_SRC_ITER_C;
        case WEIGHTS_LAYER: return VYXL_ARG_WEIGHTS_LAYER;
        case WEIGHTS_ITER: return VYXL_ARG_WEIGHTS_ITER;
        case WEIGHTS_PEEPHOLE: return VYXL_ARG_WEIGHTS_PEEPHOLE;
        case WEIGHTS_PROJECTION: return VYXL_ARG_WEIGHTS_PROJECTION;
        case BIAS: return VYXL_ARG_BIAS;
        case DST_LAYER: return VYXL_ARG_DST_LAYER;
        case DST_ITER: return VYXL_ARG_DST_ITER;
        case DST_ITER_C: return VYXL_ARG_DST_ITER_C;
        case DIFF_SRC_LAYER: return VYXL_ARG_DIFF_SRC_LAYER;
        case DIFF_SRC_ITER: return VYXL_ARG_DIFF_SRC_ITER;
        case DIFF_SRC_ITER_C: return VYXL_ARG_DIFF_SRC_ITER_C;
        case DIFF_WEIGHTS_LAYER: return VYXL_ARG_DIFF_WEIGHTS_LAYER;
        case DIFF_WEIGHTS_ITER: return VYXL_ARG_DIFF_WEIGHTS_ITER;
        case DIFF_WEIGHTS_PEEPHOLE: return VYXL_ARG_DIFF_WEIGHTS_PEEPHOLE;
        case DIFF_WEIGHTS_PROJECTION:
            return VYXL_ARG_DIFF_WEIGHTS_PROJECTION;
        case DIFF_BIAS: return VYXL_ARG_DIFF_BIAS;
        case DIFF_DST_LAYER: return VYXL_ARG_DIFF_DST_LAYER;
        case DIFF_DST_ITER: return VYXL_ARG_DIFF_DST_ITER;
        case DIFF_DST_ITER_C: return VYXL_ARG_DIFF_DST_ITER_C;
        default: return 0;
    }
}

// The range test depends on the order of the data_kind_t enumerators, and the peephole and
// projection gradients are tested by name. Adding or moving an enumerator can change which kinds
// count as gradients here.
bool is_diff(data_kind_t k) {
    return (k >= DIFF_SRC_LAYER && k <= DIFF_DST_LAYER)
            || k == DIFF_WEIGHTS_PEEPHOLE || k == DIFF_WEIGHTS_PROJECTION;
}

} // namespace

// The single answer to whether a problem uses a tensor. Descriptor creation, the argument table,
// the forward run and the comparison all ask it, which keeps them agreed on the set. Gradients
// need a backward problem, the cell state needs an LSTM, and peephole and projection weights need
// both an LSTM and their flag.
bool has_kind(const prb_t &p, data_kind_t k) {
    if (is_diff(k) && !p.is_bwd()) return false;
    const bool lstm = p.alg == VANILLA_LSTM;
    switch (k) {
        case SRC_ITER_C:
        case DST_ITER_C:
        case DIFF_SRC_ITER_C:
        case DIFF_DST_ITER_C: return lstm;
        case WEIGHTS_PEEPHOLE:
        case DIFF_WEIGHTS_PEEPHOLE: return lstm && p.with_peephole;
        case WEIGHTS_PROJECTION:
        case DIFF_WEIGHTS_PROJECTION: return lstm && p.with_projection;
        default: return true;
    }
}

// Logical dimensions, outermost first: time, batch, channels for layer tensors; layer, direction,
// batch, channels for iteration states; layer, direction, inputs, gates, outputs for the main
// weights. A gradient has the shape of the tensor it belongs to.
dims_t tensor_dims(const prb_t &p, data_kind_t k) {
    const int64_t L = p.layer_count, D = p.n_directions(), T = p.iter_count,
                  N = p.mb, G = p.n_gates();
    switch (k) {
        case SRC_LAYER:
        case DIFF_SRC_LAYER: return {T, N, p.slc};
        case DST_LAYER:
        case DIFF_DST_LAYER:
            // Concatenation puts both directions side by side in the channels, so dic 16 gives 32
            // here. The other directions keep dic.
            return {T, N,
                    (p.direction == vyxl_bidirectional_concat ? 2 : 1) * p.dic};
        case SRC_ITER:
        case DIFF_SRC_ITER: return {L, D, N, p.sic};
        case DST_ITER:
        case DIFF_DST_ITER: return {L, D, N, p.dic};
        case SRC_ITER_C:
        case DST_ITER_C:
        case DIFF_SRC_ITER_C:
        case DIFF_DST_ITER_C: return {L, D, N, p.dhc};
        case WEIGHTS_LAYER:
        case DIFF_WEIGHTS_LAYER: return {L, D, p.slc, G, p.dhc};
        case WEIGHTS_ITER:
        case DIFF_WEIGHTS_ITER: return {L, D, p.sic, G, p.dhc};
        case WEIGHTS_PEEPHOLE:
        case DIFF_WEIGHTS_PEEPHOLE: return {L, D, 3, p.dhc};
        case WEIGHTS_PROJECTION:
        case DIFF_WEIGHTS_PROJECTION: return {L, D, p.dhc, p.dic};
        case BIAS:
        case DIFF_BIAS:
            // LBR_GRU carries one bias row more than it has gates: with G = 3 the dimension is 4.
            return {L, D, G + (p.alg == LBR_GRU ? 1 : 0), p.dhc};
        default: return {};
    }
}

namespace {


// Marks the tensors whose layout is left to the library. Bias is not among them and so gets a
// plain tag in init_md.
bool is_weights(data_kind_t k) {
    switch (k) {
        case WEIGHTS_LAYER:
        case WEIGHTS_ITER:
        case WEIGHTS_PEEPHOLE:
        case WEIGHTS_PROJECTION:
        case DIFF_WEIGHTS_LAYER:
        case DIFF_WEIGHTS_ITER:
        case DIFF_WEIGHTS_PEEPHOLE:
        case DIFF_WEIGHTS_PROJECTION: return true;
        default: return false;
    }
}

// The library's descriptor of kind k: weights "any", bias plain, the layer
// and iteration tensors plain or, without trivial strides, with rows
// padded to a multiple of 16 elements. Absent tensors are all zero.
int init_md(const prb_t &p, data_kind_t k, vyxl_memory_desc_t &md) {
    md = vyxl_memory_desc_t {};
    if (!has_kind(p, k)) return OK;
    const dims_t dims = tensor_dims(p, k);
    const int nd = (int)dims.size();
    const vyxl_data_type_t dt = p.cfg[k].dt;
    vyxl_status_t st;
    if (is_weights(k) || k == BIAS || k == DIFF_BIAS || p.trivial_strides) {
        const vyxl_format_tag_t tag = is_weights(k) ? vyxl_format_tag_any
                                                    : get_abx_tag(nd);
        st = vyxl_memory_desc_init_by_tag(&md, nd, dims.data(), dt, tag);
    } else {
        // Strides are built from the innermost dimension outwards, and only that one is rounded
        // up. For dims {2, 3, 20} the row takes 32 elements, giving strides {96, 32, 1}.
        vyxl_dims_t strides;
        int64_t stride = 1;
        for (int d = nd - 1; d >= 0; --d) {
            strides[d] = stride;
            // An empty dimension counts as 1, otherwise the strides of all dimensions outside it
            // would become 0.
            const int64_t n = dims[d] > 0 ? dims[d] : 1;
            stride *= d == nd - 1 ? (n + 15) / 16 * 16 : n;
        }
        st = vyxl_memory_desc_init_by_strides(&md, nd, dims.data(), dt,
                strides);
    }
    return library_check(init_pd_sig, site::md_init,
            "vyxl_memory_desc_init(&md, ...)", st);
}

// One descriptor per kind, indexed by the kind itself. The subscript returns a pointer into this
// object, so the pointers are good only while the mds_t lives.
struct mds_t {
    vyxl_memory_desc_t md[KIND_TOTAL];
    const vyxl_memory_desc_t *operator[](data_kind_t k) const {
        return &md[k];
    }
};

// Goes through all kinds, so the ones the problem lacks end up as zero descriptors that can still
// be passed to the descriptor calls. The first failure ends the loop.
int init_mds(const prb_t &p, mds_t &m) {
    for (int k = 0; k < KIND_TOTAL; ++k)
        if (init_md(p, (data_kind_t)k, m.md[k]) != OK) return FAIL;
    return OK;
}

// The library attribute of p: its scratchpad mode, the u8 quantization
// parameters and the test mode's linear scales.
struct attr_holder_t {
    // A constructor has no status to return, so the failing steps here go through
    // library_check_fatal instead of library_check.
    explicit attr_holder_t(const prb_t &p) {
        a = create_vyxl_attr(p.attr, attr_args_t());
        // The activation scale and shift given here are the ones fill_memory uses to turn the u8
        // codes back into real values for the reference; the two must stay the same.
        if (p.is_int8()) {
            library_check_fatal(init_pd_sig, 264,
                    "vyxl_primitive_attr_set_rnn_data_qparams(attr, "
                    "p->act_scale, p->act_shift)",
                    vyxl_primitive_attr_set_rnn_data_qparams(
                            a, p.act_scale, p.act_shift));
            library_check_fatal(init_pd_sig, 267,
                    "vyxl_primitive_attr_set_rnn_weights_qparams(attr, "
                    "p->weight_scale_count, p->weight_scale_mask, "
                    "p->weight_scales)",
                    vyxl_primitive_attr_set_rnn_weights_qparams(a,
                            p.weight_scale_count, p.weight_scale_mask,
                            p.weight_scales()));
        }
        // The test mode swaps the activations for linear scales, one for each gate and one for the
        // cell. The reference follows the same flag, as activation does with
        // linear_gate_scales[0].
        if (p.skip_nonlinear)
            library_check_fatal(init_pd_sig, 272,
                    "vyxl::impl::set_rnn_test_mode(attr, "
                    "p->linear_gate_scales, p->n_gates(), "
                    "p->linear_cell_scale)",
                    vyxl::impl::set_rnn_test_mode(a, p.linear_gate_scales,
                            (int)p.n_gates(), p.linear_cell_scale));
    }
    ~attr_holder_t() { vyxl_primitive_attr_destroy(a); }
    // The destructor releases the attribute, so a copy of the holder would release it a second
    // time.
    attr_holder_t(const attr_holder_t &) = delete;
    attr_holder_t &operator=(const attr_holder_t &) = delete;

    vyxl_primitive_attr_t a = nullptr;
};

// The end of a primitive-descriptor creation: 3 marks the problem
// UNIMPLEMENTED, 1 (the library's sizes beyond memory) SKIPPED for lack of
// RAM; other failures print the harness line.
int end_pd(vyxl_status_t st, vyxl_primitive_desc_t &pd, res_t *r, int line) {
    // Lack of memory is settled here: pd is cleared and OK returned, so the caller finds a skipped
    // problem and not a failed step. Any other status, success included, goes on to end_init_pd.
    if (st == vyxl_out_of_memory) {
        pd = nullptr;
        r->state = SKIPPED;
        r->reason = SKIP_NOT_ENOUGH_RAM;
        return OK;
    }
    return fill_compare::end_init_pd(st, pd, r, init_pd_sig, line);
}

// The forward-training descriptor for dir FWD_D; the backward one, with
// the forward-training descriptor as hint, for a backward dir.
int init_pd(vyxl_engine_t engine, const prb_t *p, vyxl_primitive_desc_t &pd,
        res_t *r, dir_t dir, const_vyxl_primitive_desc_t) {
    // Built afresh on each call. The forward call that prepare makes for a backward problem
    // therefore starts from the same shapes and strides as the backward call.
    mds_t m;
    if (init_mds(*p, m) != OK) return FAIL;
    vyxl_rnn_desc_t fwd;
    // Needed for both directions: it is either the descriptor asked for or the base of the hint
    // for the backward one.
    vyxl_status_t st = init_rnn_fwd_desc(&fwd, *p, vyxl_forward_training,
            m[SRC_LAYER], m[SRC_ITER], m[SRC_ITER_C], m[WEIGHTS_LAYER],
            m[WEIGHTS_ITER], m[WEIGHTS_PEEPHOLE], m[WEIGHTS_PROJECTION],
            m[BIAS], m[DST_LAYER], m[DST_ITER], m[DST_ITER_C]);
    // An unsupported problem is a result, not an error: the state carries it and OK is returned.
    if (st == vyxl_unimplemented) {
        r->state = UNIMPLEMENTED;
        return OK;
    }
    if (st != vyxl_success)
        return library_check(init_pd_sig, site::fwd_desc,
                "init_rnn_fwd_desc(&rd, *p, vyxl_forward_training, ...)", st);
    // Lives to the end of the function, so it covers the forward, hint and backward creations and
    // is released on every return path below.
    const attr_holder_t attr(*p);
    // The branch follows dir and not p->prop, because prepare passes FWD_D together with a
    // backward problem to obtain its forward primitive.
    if (!(dir & DIR_FLAG_BWD))
        return end_pd(
                vyxl_primitive_desc_create(&pd, &fwd, attr.a, engine, nullptr),
                pd, r, site::pd);

    vyxl_primitive_desc_t hint = nullptr;
    st = vyxl_primitive_desc_create(&hint, &fwd, attr.a, engine, nullptr);
    // No hint was created, so there is nothing to destroy. end_pd records the status as it would
    // for the descriptor itself.
    if (st != vyxl_success) return end_pd(st, hint, r, site::hint_pd);
    vyxl_rnn_desc_t bwd;
    st = init_rnn_bwd_desc(&bwd, *p, p->prop, m[SRC_LAYER], m[SRC_ITER],
            m[SRC_ITER_C], m[WEIGHTS_LAYER], m[WEIGHTS_ITER],
            m[WEIGHTS_PEEPHOLE], m[WEIGHTS_PROJECTION], m[BIAS],
            m[DST_LAYER], m[DST_ITER], m[DST_ITER_C], m[DIFF_SRC_LAYER],
            m[DIFF_SRC_ITER], m[DIFF_SRC_ITER_C], m[DIFF_WEIGHTS_LAYER],
            m[DIFF_WEIGHTS_ITER], m[DIFF_WEIGHTS_PEEPHOLE],
            m[DIFF_WEIGHTS_PROJECTION], m[DIFF_BIAS], m[DIFF_DST_LAYER],
            m[DIFF_DST_ITER], m[DIFF_DST_ITER_C]);
    // An unimplemented backward descriptor matches neither branch. It keeps its status, passes the
    // release of the hint and is recorded by end_pd below.
    if (st == vyxl_success)
        st = vyxl_primitive_desc_create(&pd, &bwd, attr.a, engine, hint);
    else if (st != vyxl_unimplemented) {
        // This path returns early, so it has to release the hint itself.
        vyxl_primitive_desc_destroy(hint);
        return library_check(init_pd_sig, site::bwd_desc,
                "init_rnn_bwd_desc(&rd, *p, p->prop, ...)", st);
    }
    // The hint serves only the creation above. Its outcome is already in st, so the hint can go
    // before end_pd looks at the status.
    vyxl_primitive_desc_destroy(hint);
    return end_pd(st, pd, r, site::pd);
}

// The power of two 2^-k, 4^k >= n, that f32 weights of kind with n inputs
// per output are scaled by (1 for other kinds). Weights in [-1, 1] give a
// step of the recurrence a gain of about sqrt(n): over many iterations it
// amplifies every rounding of the library and of the reference beyond any
// threshold (at 512 channels the library's and the reference's outputs
// part within 16 iterations; at 1024 channels and 50 the gradients reach
// 1e14). Scaled, the gain stays near one or below and the gates off
// saturation: both sides stay within a few roundings of the exact result.
float weights_scale(const prb_t &p, data_kind_t kind) {
    int64_t n = 1;
    switch (kind) {
        case WEIGHTS_LAYER: n = p.slc; break;
        case WEIGHTS_ITER: n = p.sic; break;
        case WEIGHTS_PROJECTION: n = p.dhc; break;
        default: break;
    }
    float scale = 1.f;
    // For n = 512 reach goes 1, 4, 16, 64, 256, 1024: five halvings, so the scale is 1/32. With n
    // = 1 the loop does not run and the scale stays 1. The lower bound on scale stops the loop at
    // reach 4^30, before the product could overflow int64_t.
    for (int64_t reach = 1; reach < n && scale > 0x1p-30f; reach *= 4)
        scale *= 0.5f;
    return scale;
}

// The values of the inputs: u8 activations as codes q in the library and
// (q - shift) / scale in the reference, s8 weights as the same integer
// codes on both sides, f32 tensors on a 1/64 grid of the fill range, the
// weights scaled by weights_scale.
int fill_memory(
        const prb_t &p, data_kind_t kind, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp) {
    const dt_conf_t::entry_t &e = p.cfg[kind];
    // A tensor without dimensions counts as empty, so the loops below do nothing for it.
    const int64_t n = mem_fp.ndims() == 0 ? 0 : mem_fp.nelems();
    float *x = static_cast<float *>(mem_fp);
    const bool codes = e.dt == vyxl_u8 || e.dt == vyxl_s8;
    // The fill works on whole numbers and scales afterwards. An f32 range of [-1, 1] is drawn as
    // -64..64 and multiplied by 1/64; weights with 512 inputs get a further 1/32, so their grid is
    // 1/2048. Codes keep step and scale 1.
    const float step = codes ? 1.f : 64.f;
    const float scale = codes ? 1.f : weights_scale(p, kind) / step;
    vyxl::impl::parallel_nd(n, [&](int64_t i) {
        x[i] = fill_compare::fill_value(kind, i, (int)(e.f_min * step),
                       (int)(e.f_max * step), 1.f)
                * scale;
    });
    // The library's copy has to be taken while x still holds the codes. Converting x first would
    // hand real values to the u8 tensor.
    const int st = mem_dt.reorder(mem_fp);
    if (st != OK || e.dt != vyxl_u8) return st;
    // Only the reference copy changes, in place. With act_shift 64 and act_scale 128, code 192
    // becomes (192 - 64) / 128 = 1. The division needs a nonzero act_scale.
    vyxl::impl::parallel_nd(
            n, [&](int64_t i) { x[i] = (x[i] - p.act_shift) / p.act_scale; });
    return OK;
}

// Weight and bias gradients start at zero on both sides: the reference
// adds to them.
int zero_memory(vyx_mem_t &mem_dt, vyx_mem_t &mem_fp) {
    init_buffer(static_cast<float *>(mem_fp),
            mem_fp.ndims() == 0 ? 0 : mem_fp.nelems(), 0.f);
    return mem_dt.reorder(mem_fp);
}

// Bytes of the reference's own workspaces.
double reference_bytes(const prb_t &p) {
    // The sizes are taken as double because the products of large dimensions could overflow
    // int64_t, and this estimate must hold up for problems too big to run.
    const double L = (double)p.layer_count, D = (double)p.n_directions(),
                 T = (double)p.iter_count, N = (double)p.mb,
                 W = (double)p.max_channels, G = (double)p.n_gates(),
                 dhc = (double)p.dhc;
    const bool lstm = p.alg == VANILLA_LSTM;
    // Two extra layers and two extra iterations surround the grid of states, and rows are
    // max_channels wide. L = 1, D = 1, T = 1, N = 2, W = 8 gives 3 * 3 * 2 * 8 = 144 elements.
    const double S = (L + 2) * D * (T + 2) * N * W;
    double n = S * (lstm ? 2 : 1) + L * D * T * N * G * dhc
            + (p.with_projection ? L * D * T * N * W : 0);
    // A backward problem adds further state-sized arrays, one more for an LSTM than for the other
    // cells, and per-step buffers over the batch.
    if (p.is_bwd()) n += S * (lstm ? 3 : 2) + N * (G + 4) * dhc;
    return n * sizeof(float);
}

// The steps that run_road::run is given for this driver. prepare must come before setup, which
// runs the primitive and uses the scratchpad made there; check reads the outputs that setup and
// the main execution left in mems.
struct rnn_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    static constexpr auto init_pd = &rnn::init_pd;

    // The weights and the layer data: an absurd size is skipped before the
    // descriptors (and the weight scales) are made.
    std::vector<dims_t> tensors() const {
        const prb_t &p = *prb;
        const int64_t L = p.layer_count, D = p.n_directions(),
                      T = p.iter_count, G = p.n_gates();
        return {{L, D, p.slc, G, p.dhc}, {L, D, p.sic, G, p.dhc},
                {T, p.mb, p.slc}, {T, p.mb, p.dic}};
    }

    // An empty string means the problem can run; any other text is the reason it cannot.
    std::string invalid_reason() const {
        const prb_t &p = *prb;
        std::stringstream ss;
        if (p.prop != vyxl_forward_training && p.prop != vyxl_backward) {
            ss << "propagation kind " << prop2str(p.prop)
               << ": only FWD_D and BWD_DW run";
            return ss.str();
        }
        if (p.layer_count == 0) return "no layer to run";
        // Without a projection the output state is the hidden state itself, so the two widths must
        // match: dic 16 with dhc 32 is accepted only with a projection.
        if (!p.with_projection && p.dic != p.dhc) {
            ss << "dic " << p.dic << " differs from dhc " << p.dhc
               << " without projection";
            return ss.str();
        }
        if ((p.alg == VANILLA_GRU || p.alg == LBR_GRU) && p.sic != p.dhc) {
            ss << "sic " << p.sic << " differs from dhc " << p.dhc
               << ": the GRU state feeds back as its own input";
            return ss.str();
        }
        return "";
    }

    // Selects the branch taken in init_pd for the main primitive. The forward primitive of a
    // backward problem is asked for separately, in prepare.
    dir_t init_dir() const { return prb->is_bwd() ? BWD_DW : FWD_D; }

    bool fits_reference(const_vyxl_primitive_desc_t pd) const {
        std::vector<vyxl_memory_desc_t> mds;
        // The descriptors are queried from pd and not rebuilt, since the layout of the weights is
        // known only after the library has chosen it.
        for (int k = 0; k < KIND_TOTAL; ++k)
            if (has_kind(*prb, (data_kind_t)k))
                mds.push_back(fill_compare::query_md(pd, kind2arg((data_kind_t)k)));
        const vyxl_memory_desc_t ws
                = fill_compare::query_md(pd, VYXL_ARG_WORKSPACE);
        // The workspace has no reference copy, so its size is added as plain bytes and it stays
        // out of mds.
        return fill_compare::reference_copies_fit(pd, mds,
                reference_bytes(*prb)
                        + (double)vyxl_memory_desc_get_size(&ws));
    }

    // A backward problem also needs the forward-training primitive, whose
    // workspace the backward one reads.
    int prepare(const_vyxl_primitive_desc_t pd, res_t *r) {
        if (!prb->is_bwd()) return OK;
        // Creating the forward primitive can overwrite the implementation name in r. It is saved
        // here and put back below, so the result names the backward implementation under test.
        const std::string impl = r->impl_name;
        const int st = init_prim(fwd_.out(), init_pd, prb, r, FWD_D);
        if (st != OK) return run_road::fail_at(doit_sig, site::init_prim_fwd, st);
        // If the forward primitive was declined, r already holds the state, and the rest of the
        // preparation has no primitive to query.
        if (run_road::declined(r)) return OK;
        r->impl_name = impl;
        const_vyxl_primitive_desc_t fwd_pd = nullptr;
        library_check_fatal(doit_sig, site::get_pd.line, site::get_pd.expr,
                vyxl_primitive_get_primitive_desc(fwd_, &fwd_pd));
        const vyxl_memory_desc_t ws_fwd_md
                = fill_compare::query_md(fwd_pd, VYXL_ARG_WORKSPACE);
        const vyxl_memory_desc_t ws_md
                = fill_compare::query_md(pd, VYXL_ARG_WORKSPACE);
        // Both primitives use one workspace memory: the forward run writes it and the backward run
        // reads it. With different descriptors the backward primitive would misread the contents.
        if (!vyxl_memory_desc_equal(&ws_fwd_md, &ws_md))
            return run_road::fail_at(doit_sig, site::workspace, FAIL);
        // Sized from the forward descriptor, as the scratchpad needs of the two primitives can
        // differ.
        fwd_scratch_ = vyx_mem_t(
                fill_compare::query_md(fwd_pd, VYXL_ARG_SCRATCHPAD),
                get_test_engine());
        return OK;
    }

    // Makes one row for each tensor the problem has: the argument index, the descriptor as the
    // primitive resolved it, the fill and the site to report a failed fill under.
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) const {
        const prb_t *p = prb;
        std::vector<run_road::run_arg_t> rows;
        auto add = [&](data_kind_t k) {
            if (!has_kind(*p, k)) return;
            const int arg = kind2arg(k);
            run_road::fill_t fill;
            switch (k) {
                // Outputs keep an empty fill because execution writes them. In a backward problem
                // the DST tensors are written by the forward run in setup, before the backward
                // primitive executes.
                case DST_LAYER:
                case DST_ITER:
                case DST_ITER_C:
                case DIFF_SRC_LAYER:
                case DIFF_SRC_ITER:
                case DIFF_SRC_ITER_C: break;
                case DIFF_WEIGHTS_LAYER:
                case DIFF_WEIGHTS_ITER:
                case DIFF_WEIGHTS_PEEPHOLE:
                case DIFF_WEIGHTS_PROJECTION:
                case DIFF_BIAS: fill = zero_memory; break;
                default:
                    // k is captured by value because the fill is stored in the row and runs after
                    // add has returned. p is a copied pointer, so the problem must outlive the
                    // rows.
                    fill = [p, k](vyx_mem_t &dt, vyx_mem_t &fp) {
                        return fill_memory(*p, k, dt, fp);
                    };
            }
            rows.emplace_back(arg, fill_compare::query_md(pd, arg), fill,
                    site::fill);
        };
        for (const data_kind_t k : fwd_kinds)
            add(k);
        for (const data_kind_t k : diff_kinds)
            add(k);
        run_road::run_arg_t ws(
                VYXL_ARG_WORKSPACE, fill_compare::query_md(pd, VYXL_ARG_WORKSPACE));
        // The workspace is opaque to the reference: it gets neither a reference copy nor a fill.
        ws.with_fp = false;
        // A primitive without a workspace reports no dimensions and gets no row, which is why
        // setup asks mems.has before binding it.
        if (ws.md.ndims > 0) rows.push_back(ws);
        return rows;
    }

    // The forward-training run of a backward problem fills the workspace
    // and the forward outputs.
    int setup(const_vyxl_primitive_desc_t, res_t *) {
        if (!prb->is_bwd()) return OK;
        args_t args;
        // Binds the same memories that the backward primitive is given, so the forward outputs and
        // the workspace are in place for it without any copying.
        for (const data_kind_t k : fwd_kinds)
            if (has_kind(*prb, k)) args.set(kind2arg(k), mems.dt(kind2arg(k)));
        if (mems.has(VYXL_ARG_WORKSPACE))
            args.set(VYXL_ARG_WORKSPACE, mems.dt(VYXL_ARG_WORKSPACE));
        // This scratchpad belongs to the forward primitive alone, so it comes from prepare and not
        // from mems.
        if (fwd_scratch_.is_initialized())
            args.set(VYXL_ARG_SCRATCHPAD, fwd_scratch_);
        return run_road::fail_at(
                doit_sig, site::execute_fwd, execute_and_wait(fwd_, args));
    }

    // Computes the reference into the fp copies, then compares it with what the library wrote. For
    // int8 problems the fp inputs hold real-valued activations but integer weight codes, as
    // fill_memory left them.
    int check(res_t *r) {
        const prb_t &p = *prb;
        auto fp = [&](data_kind_t k) -> vyx_mem_t & {
            return mems.fp(kind2arg(k));
        };
        if (!p.is_bwd())
            compute_ref_fwd(p, fp(SRC_LAYER), fp(SRC_ITER), fp(SRC_ITER_C),
                    fp(WEIGHTS_LAYER), fp(WEIGHTS_ITER), fp(WEIGHTS_PEEPHOLE),
                    fp(WEIGHTS_PROJECTION), fp(BIAS), fp(DST_LAYER),
                    fp(DST_ITER), fp(DST_ITER_C));
        else
            compute_ref_bwd(p, fp(SRC_LAYER), fp(SRC_ITER), fp(SRC_ITER_C),
                    fp(DIFF_DST_LAYER), fp(DIFF_DST_ITER), fp(DIFF_DST_ITER_C),
                    fp(WEIGHTS_LAYER), fp(WEIGHTS_ITER), fp(WEIGHTS_PEEPHOLE),
                    fp(WEIGHTS_PROJECTION), fp(BIAS), fp(DST_LAYER),
                    fp(DST_ITER), fp(DST_ITER_C), fp(DIFF_SRC_LAYER),
                    fp(DIFF_SRC_ITER), fp(DIFF_SRC_ITER_C),
                    fp(DIFF_WEIGHTS_LAYER), fp(DIFF_WEIGHTS_ITER),
                    fp(DIFF_WEIGHTS_PEEPHOLE), fp(DIFF_WEIGHTS_PROJECTION),
                    fp(DIFF_BIAS));

        // DST tensors are listed for backward problems too, where they check the forward run made
        // in setup. The gradients drop out of a forward problem through has_kind.
        const data_kind_t outputs[] = {DST_LAYER, DST_ITER, DST_ITER_C,
                DIFF_SRC_LAYER, DIFF_SRC_ITER, DIFF_SRC_ITER_C,
                DIFF_WEIGHTS_LAYER, DIFF_WEIGHTS_ITER, DIFF_WEIGHTS_PEEPHOLE,
                DIFF_WEIGHTS_PROJECTION, DIFF_BIAS};
        // Every output is compared; a disagreement leaves the problem
        // FAILED with its error count.
        for (const data_kind_t k : outputs) {
            if (!has_kind(p, k)) continue;
            const vyx_mem_t &got = mems.dt(kind2arg(k));
            // A plain copy in the library's own type: u8 codes stay exact.
            vyx_mem_t mem_dt(got, got.dt(), get_abx_tag(got.ndims()),
                    get_test_engine());
            if (!mem_dt.is_initialized())
                return run_road::fail_at(doit_sig, site::plain_copy, FAIL);
            // The hook is optional and sees the expected values before the comparison does.
            if (run_road::expected_hook) run_road::expected_hook(fp(k));
            compare_dat(p, k, mem_dt, fp(k), r, true);
        }
        // OK means that the comparison was carried out; whether the values agree is recorded in r.
        return OK;
    }

private:
    // Stays empty for a forward problem. For a backward one it must live from prepare until setup
    // has executed it.
    fill_compare::prim_holder_t fwd_;
    vyx_mem_t fwd_scratch_;
};

} // namespace

// The sites listed here label the failures of the common steps; prepare, setup and check report
// their own.
int doit(const prb_t &p, res_t *r) {
    return run_road::run<rnn_run_t>(&p, r,
            {doit_sig, site::init_prim, site::get_pd, site::execute,
                    site::measure});
}

} // namespace rnn
