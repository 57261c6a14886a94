// Settles a recurrent request: which problems the implementation serves
// (f32 for every cell, direction and propagation; u8 activations with s8
// weights for the forward LSTM without projection), the layouts chosen for
// "any", the direct reach of the GEMM operands and the buffer plan.
#include "cpu/rnn/rnn_conf.hpp"

#include "common/memory_desc.hpp"
#include "cpu/kernels/gemm.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

namespace {

const status_t unimpl = vyxl_unimplemented;
const status_t bad = vyxl_invalid_arguments;

// Plain layout of each tensor kind for "any": tnc for the layer tensors,
// ldnc for the states, ldigo for the weights, ldgo for bias and peephole,
// ldio for the projection.
int any_tag(int t) {
    switch (t % n_tensors) {
        case src_layer:
        case dst_layer: return vyxl_abc;
        case weights_layer:
        case weights_iter: return vyxl_abcde;
        default: return vyxl_abcd;
    }
}

// The row-major [K][cols] matrix view of one (layer, direction) slice of
// a weights tensor whose last dims are (K, g, o) or (K, o); direct when the
// columns g * O + o are contiguous.
wview_t weights_view(const md_t &md) {
    wview_t v;
    v.present = md.ndims > 0;
    if (!v.present || !md_is_plain(md)) return v;
    const int nd = md.ndims;
    const dim_t *dims = md.dims, *st = md.blocking.strides;
    const dim_t O = dims[nd - 1], K = dims[2];
    const dim_t G = nd == 5 ? dims[3] : 1;
    if (O > 1 && st[nd - 1] != 1) return v;
    if (nd == 5 && G > 1 && st[3] != (O > 1 ? O : 1)) return v;
    const dim_t cols = G * O;
    v.ld = K > 1 ? st[2] : std::max<dim_t>(cols, 1);
    v.direct = v.ld >= std::max<dim_t>(cols, 1);
    return v;
}

// src_layer as one [T*N][SLC] row-major matrix.
bool layer_view(const md_t &md, dim_t &ld) {
    if (!md_is_plain(md)) return false;
    const dim_t T = md.dims[0], N = md.dims[1], C = md.dims[2];
    const dim_t *st = md.blocking.strides;
    if (C > 1 && st[2] != 1) return false;
    if (N > 1) {
        ld = st[1];
        if (T > 1 && st[0] != N * ld) return false;
    } else {
        ld = T > 1 ? st[0] : std::max<dim_t>(C, 1);
    }
    return ld >= std::max<dim_t>(C, 1);
}

bool one_of(int v, std::initializer_list<int> l) {
    for (int x : l)
        if (v == x) return true;
    return false;
}

// Data types of the served u8 problem: u8 layer input, s8 weights, f32
// bias, peephole and cell states, u8 or f32 iteration state and outputs.
bool int8_types_ok(const conf_t &c) {
    auto dt = [&](int t) { return c.has(t) ? c.md[t].data_type : 0; };
    return dt(weights_layer) == vyxl_s8 && dt(weights_iter) == vyxl_s8
            && one_of(dt(bias), {0, vyxl_f32})
            && one_of(dt(weights_peephole), {0, vyxl_f32})
            && one_of(dt(src_iter), {0, vyxl_u8, vyxl_f32})
            && one_of(dt(src_iter_c), {0, vyxl_f32})
            && one_of(dt(dst_layer), {vyxl_u8, vyxl_f32})
            && one_of(dt(dst_iter), {0, vyxl_u8, vyxl_f32})
            && one_of(dt(dst_iter_c), {0, vyxl_f32});
}

// The recurrent quantization parameters (8-bit problems only) and the test
// mode; nothing else.
status_t check_attr(conf_t &c, const attr_t &a) {
    const uint32_t rnn_q = attr_rnn_data_qparams | attr_rnn_weights_qparams;
    VYXL_CHECK(attr_check(a, attr_rnn_test_mode | (c.int8 ? rnn_q : 0u)));
    if (a.rnn_test_mode.set) {
        const auto &t = a.rnn_test_mode;
        if ((dim_t)t.gate_scales.size() < c.G) return bad;
        c.test_mode = true;
        for (dim_t k = 0; k < c.G; ++k)
            c.gate_scales[k] = t.gate_scales[k];
        c.cell_scale = t.cell_scale;
    }
    const auto &wq = a.rnn_weights_qparams;
    if (!c.int8) return vyxl_success;
    if (a.rnn_data_qparams.set) {
        c.data_scale = a.rnn_data_qparams.scale;
        c.data_shift = a.rnn_data_qparams.shift;
    }
    const dim_t cols = c.G * c.DHC;
    c.wscales.assign(1, 1.f);
    if (wq.set) {
        if (!(wq.mask == 0 && wq.count == 1)
                && !(wq.mask == 24 && wq.count == cols))
            return unimpl;
        c.wscales = wq.scales;
    }
    // As the gates de-quantize: x * (1 / (w * data_scale)) per column.
    c.inv_scales.resize(cols);
    for (dim_t j = 0; j < cols; ++j) {
        const float w = c.wscales[std::min<dim_t>(j, c.wscales.size() - 1)];
        const float s = w * c.data_scale;
        c.inv_scales[j] = 1 / s;
    }
    return vyxl_success;
}

// Whether every buffer of the plan has a byte count far from overflowing
// (a generous bound, computed without integer overflow).
bool sizes_fit(const conf_t &c) {
    const long double L = c.L + 2, D = c.D, T = c.T + 2, N = c.N,
                      G = c.G + 1, W = (long double)c.SLC + c.SIC + c.DHC
            + c.DIC + 1;
    const long double steps = L * D * T * N * W * G;
    const long double weights = L * D * W * W * G;
    return (steps + weights) * 64 < 0x1p58L;
}

struct allocator_t {
    size_t ws = 0, sp = 0;
    region_t take(bool in_ws, size_t bytes) {
        region_t r;
        r.in_workspace = in_ws;
        r.bytes = bytes;
        size_t &top = in_ws ? ws : sp;
        r.offset = top;
        top += (bytes + 63) / 64 * 64;
        return r;
    }
};

void make_plan(conf_t &c) {
    plan_t &p = c.plan;
    allocator_t a;
    const size_t f = sizeof(float);
    const dim_t L = c.L, D = c.D, T = c.T, N = c.N, DHC = c.DHC,
                GD = c.G * c.DHC;
    const bool ws = c.training || !c.fwd; // the forward state is kept
    const size_t states = (size_t)(c.LH * D * (T + 2) * N);
    const size_t steps = (size_t)(c.LG * D * T * N);
    if (c.int8) {
        p.hq = a.take(false, states * c.ldh);
        p.acc = a.take(false, (size_t)(T * N * GD) * sizeof(int32_t));
        if (!c.x_direct) p.x = a.take(false, (size_t)(T * N * c.SLC));
    } else {
        p.h = a.take(ws, states * c.ldh * f);
        p.gates = a.take(ws, steps * GD * f);
        if (c.projection)
            p.ht = a.take(ws, (ws ? steps : (size_t)N) * DHC * f);
        if (c.lbr) p.whb = a.take(ws, steps * DHC * f);
        if (!c.x_direct) p.x = a.take(false, (size_t)(T * N * c.SLC) * f);
    }
    if (c.lstm) p.c = a.take(ws && !c.int8, states * DHC * f);
    if (c.lbr && c.fwd) p.lbr_s = a.take(false, (size_t)(N * 3 * DHC) * f);
    if (c.gru && c.fwd) p.rh = a.take(false, (size_t)(N * c.ldh) * f);
    if (c.packed_steps && c.fwd) {
        // weights_iter (and weights_projection) for the steps, after
        // weights_layer for the input product.
        const size_t steps_pk = sgemm_gates_packed_size(c.SIC, c.G, DHC)
                + (c.projection ? sgemm_gates_packed_size(DHC, 1, c.DIC) : 0);
        const size_t input_pk = c.packed_input
                ? sgemm_gates_packed_size(c.SLC, c.G, DHC)
                : 0;
        p.wpk = a.take(false, std::max(steps_pk, input_pk) * f + 64);
    }
    if (c.packed_bwd) {
        // The steps' weights_iter^T (GRU: the candidate's rows, then the
        // update and reset gates'; projection: then weights_projection^T),
        // later weights_layer^T for the input gradient.
        const size_t steps_pk = c.gru
                ? sgemm_gates_packed_size(DHC, 1, c.SIC)
                        + sgemm_gates_packed_size(2 * DHC, 1, c.SIC)
                : sgemm_gates_packed_size(GD, 1, c.SIC)
                        + (c.projection
                                        ? sgemm_gates_packed_size(
                                                c.DIC, 1, DHC)
                                        : 0);
        const size_t input_pk = c.packed_grads
                ? sgemm_gates_packed_size(GD, 1, c.SLC)
                : 0;
        p.wpk = a.take(false, std::max(steps_pk, input_pk) * f + 64);
    }
    if (c.packed_grads) {
        // A chunk of gate (or projected-output) gradient rows packed, then
        // those rows of the layer input, the previous states and (GRU: the
        // reset states, projection: the unprojected hidden values)
        // transposed.
        const dim_t R = std::min<dim_t>(grad_rows, T * N);
        const dim_t extra = c.gru || c.projection ? DHC : 0;
        p.wgk = a.take(false,
                (sgemm_gates_packed_size(R, 1, std::max(GD, c.DIC))
                        + (size_t)(R
                                * (std::max(c.SLC, c.DIC) + c.SIC + extra)))
                                * f
                        + 64);
    }
    p.bias = a.take(false, (size_t)(L * D * c.GB * DHC) * f);
    if (c.peephole) p.peep = a.take(false, (size_t)(L * D * 3 * DHC) * f);
    const size_t wsz = c.int8 ? 1 : f;
    auto gathered = [&](int t, dim_t rows, dim_t cols) {
        return c.w[t].present && !c.w[t].direct
                ? a.take(false, (size_t)(L * D * rows * cols) * (t < n_tensors ? wsz : f))
                : region_t();
    };
    p.wl = gathered(weights_layer, c.SLC, GD);
    p.wi = gathered(weights_iter, c.SIC, GD);
    p.wp = gathered(weights_projection, DHC, c.DIC);
    if (!c.fwd) {
        p.b = a.take(false, (size_t)(T * N * c.ldg) * f);
        if (c.lbr) p.br = a.take(false, (size_t)(T * N * c.ldg) * f);
        if (c.gru) {
            p.hr = a.take(false, (size_t)(T * N * DHC) * f);
            p.dhr = a.take(false, (size_t)(N * c.SIC) * f);
        }
        p.dl = a.take(false, (size_t)(2 * T * N * c.ldl) * f);
        p.dh = a.take(false, (size_t)(2 * N * c.ldh) * f);
        if (c.lstm) {
            p.dc = a.take(false, (size_t)(2 * N * DHC) * f);
            p.dhid = a.take(false, (size_t)(N * DHC) * f);
        }
        if (c.projection) p.dproj = a.take(false, (size_t)(T * N * c.DIC) * f);
        p.dsrc = a.take(false, (size_t)(T * N * c.SLC) * f);
        p.dwl = gathered(diff(weights_layer), c.SLC, GD);
        p.dwi = gathered(diff(weights_iter), c.SIC, GD);
        p.dwp = gathered(diff(weights_projection), DHC, c.DIC);
        p.dbias = a.take(false, (size_t)(L * D * c.GB * DHC) * f);
        if (c.peephole)
            p.dpeep = a.take(false, (size_t)(L * D * 3 * DHC) * f);
    }
    p.workspace_bytes = a.ws;
    p.scratchpad_bytes = a.sp;
}

} // namespace

int arg_id(int t) {
    static const int ids[2 * n_tensors] = {VYXL_ARG_SRC_LAYER,
            VYXL_ARG_SRC_ITER, VYXL_ARG_SRC_ITER_C, VYXL_ARG_WEIGHTS_LAYER,
            VYXL_ARG_WEIGHTS_ITER, VYXL_ARG_WEIGHTS_PEEPHOLE,
            VYXL_ARG_WEIGHTS_PROJECTION, VYXL_ARG_BIAS, VYXL_ARG_DST_LAYER,
            VYXL_ARG_DST_ITER, VYXL_ARG_DST_ITER_C, VYXL_ARG_DIFF_SRC_LAYER,
            VYXL_ARG_DIFF_SRC_ITER, VYXL_ARG_DIFF_SRC_ITER_C,
            VYXL_ARG_DIFF_WEIGHTS_LAYER, VYXL_ARG_DIFF_WEIGHTS_ITER,
            VYXL_ARG_DIFF_WEIGHTS_PEEPHOLE, VYXL_ARG_DIFF_WEIGHTS_PROJECTION,
            VYXL_ARG_DIFF_BIAS, VYXL_ARG_DIFF_DST_LAYER,
            VYXL_ARG_DIFF_DST_ITER, VYXL_ARG_DIFF_DST_ITER_C};
    return ids[t];
}

status_t conf_init(conf_t &c, const vyxl_rnn_desc_t &d, const attr_t &attr) {
    c.cell = d.cell_kind;
    c.prop = d.prop_kind;
    c.direction = d.direction;
    c.activation = d.activation_kind;
    c.alpha = d.alpha;
    c.fwd = d.prop_kind != vyxl_backward;
    c.training = d.prop_kind == vyxl_forward_training;
    c.lstm = c.cell == vyxl_vanilla_lstm;
    c.gru = c.cell == vyxl_vanilla_gru;
    c.lbr = c.cell == vyxl_lbr_gru;
    c.vanilla = c.cell == vyxl_vanilla_rnn;
    if (!c.lstm && !c.gru && !c.lbr && !c.vanilla) return bad;
    if (d.flags != 0) return unimpl;
    if (c.vanilla
            && !one_of(c.activation,
                    {vyxl_eltwise_relu, vyxl_eltwise_tanh,
                            vyxl_eltwise_logistic}))
        return unimpl;

    const md_t *src[2 * n_tensors] = {&d.src_layer_desc, &d.src_iter_desc,
            &d.src_iter_c_desc, &d.weights_layer_desc, &d.weights_iter_desc,
            &d.weights_peephole_desc, &d.weights_projection_desc,
            &d.bias_desc, &d.dst_layer_desc, &d.dst_iter_desc,
            &d.dst_iter_c_desc, &d.diff_src_layer_desc,
            &d.diff_src_iter_desc, &d.diff_src_iter_c_desc,
            &d.diff_weights_layer_desc, &d.diff_weights_iter_desc,
            &d.diff_weights_peephole_desc, &d.diff_weights_projection_desc,
            &d.diff_bias_desc, &d.diff_dst_layer_desc, &d.diff_dst_iter_desc,
            &d.diff_dst_iter_c_desc};
    const int n_md = c.fwd ? n_tensors : 2 * n_tensors;
    for (int t = 0; t < 2 * n_tensors; ++t) {
        c.md[t] = t < n_md ? *src[t] : zero_md();
        md_t &md = c.md[t];
        if (md.ndims == 0) continue;
        if (md.extra.flags != 0 || md_has_runtime(md)) return unimpl;
        if (!one_of(md.data_type, {vyxl_f32, vyxl_s8, vyxl_u8})) return unimpl;
        if (md_is_any(md))
            VYXL_CHECK(md_init_by_tag(md, md.ndims, md.dims, md.data_type,
                    any_tag(t)));
        if (md.format_kind != vyxl_blocked) return unimpl;
    }
    if (!c.fwd
            && (!c.has(diff(src_layer)) || !c.has(diff(weights_layer))
                    || !c.has(diff(weights_iter)) || !c.has(diff(dst_layer))))
        return bad;

    const md_t &sl = c.md[src_layer], &wl = c.md[weights_layer],
               &wi = c.md[weights_iter];
    c.T = sl.dims[0];
    c.N = sl.dims[1];
    c.SLC = sl.dims[2];
    c.L = wl.dims[0];
    c.D = wl.dims[1];
    c.G = wl.dims[3];
    c.DHC = wl.dims[4];
    c.SIC = wi.dims[2];
    c.projection = c.has(weights_projection);
    c.peephole = c.has(weights_peephole);
    c.DIC = c.projection ? c.md[weights_projection].dims[3] : c.DHC;
    c.GB = c.lbr ? c.G + 1 : c.G;
    if ((c.gru || c.lbr) && c.SIC != c.DHC) return bad;
    // A later step reads the state a step wrote: the widths must agree.
    if (c.T > 1 && c.SIC != c.DIC) return unimpl;

    c.int8 = sl.data_type == vyxl_u8;
    if (c.int8) {
        if (!c.lstm || !c.fwd || c.projection || !int8_types_ok(c))
            return unimpl;
    } else {
        for (int t = 0; t < n_md; ++t)
            if (c.has(t) && c.md[t].data_type != vyxl_f32) return unimpl;
    }
    VYXL_CHECK(check_attr(c, attr));

    if (!sizes_fit(c)) return vyxl_out_of_memory;
    c.ldh = std::max<dim_t>(1, std::max(c.SIC, c.DIC));
    // The steps' products read the states in place: rows a multiple of
    // 512 bytes apart would fall in few sets of the first-level cache. The
    // backward's padding follows the forward's, so that both read one
    // workspace alike.
    c.packed_steps = !c.int8 && c.SIC > 0 && sgemm_gates_usable();
    if (c.packed_steps && c.ldh % 128 == 0) c.ldh += 16;
    c.packed_input = c.packed_steps && c.fwd && !sgemm_splits_any_shape();
    // The GRUs' and the projection's steps take more than one product or
    // a second gradient buffer: those run phased at AVX2 only. The phased
    // products need a K: a cell over no hidden channels (or a projection
    // over no outputs) is left to sgemm, which writes its zeros.
    c.packed_bwd = c.packed_steps && !c.fwd && c.DHC > 0
            && (c.vanilla || (c.lstm && !c.projection)
                    || (!sgemm_splits_any_shape() && c.DIC > 0));
    c.packed_grads = c.packed_bwd && !sgemm_splits_any_shape();
    c.ldg = std::max<dim_t>(1, c.G * c.DHC);
    if (c.packed_bwd && c.ldg % 128 == 0) c.ldg += 16;
    c.ldl = std::max<dim_t>(1, std::max(c.SLC, c.DIC));
    const bool keep = c.training && !c.int8;
    c.LH = keep || !c.fwd ? c.L : std::min<dim_t>(c.L, 2);
    c.LG = keep || !c.fwd ? c.L : 1;
    c.x_direct = layer_view(sl, c.x_ld);
    for (int t : {weights_layer, weights_iter, weights_projection})
        for (int k : {t, diff(t)})
            c.w[k] = weights_view(c.md[k]);
    make_plan(c);
    return vyxl_success;
}

} // namespace rnn
} // namespace lib
} // namespace vyxl
