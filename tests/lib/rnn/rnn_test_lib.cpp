// Problems, their inputs and a run of the library's recurrent primitives
// through the flat interface: descriptors, primitive descriptors (the
// backward one with the forward one as hint), memories in the layouts the
// library reports, reorders in and out.
#include "flat_engine.hpp"
#include "rnn_test_util.hpp"

#include <cstring>
#include <sstream>

#include "vyxl_internal.hpp"

namespace rnn_test {

namespace {

// Entry t holds the execution argument of tensor t, and entry t + NT that of its gradient. The
// order has to match the tensor numbering that lib_md, init_desc and run_library index by; a
// swapped pair would bind a memory to the wrong argument.
const int arg_ids[2 * NT] = {VYXL_ARG_SRC_LAYER, VYXL_ARG_SRC_ITER,
        VYXL_ARG_SRC_ITER_C, VYXL_ARG_WEIGHTS_LAYER, VYXL_ARG_WEIGHTS_ITER,
        VYXL_ARG_WEIGHTS_PEEPHOLE, VYXL_ARG_WEIGHTS_PROJECTION, VYXL_ARG_BIAS,
        VYXL_ARG_DST_LAYER, VYXL_ARG_DST_ITER, VYXL_ARG_DST_ITER_C,
        VYXL_ARG_DIFF_SRC_LAYER, VYXL_ARG_DIFF_SRC_ITER,
        VYXL_ARG_DIFF_SRC_ITER_C, VYXL_ARG_DIFF_WEIGHTS_LAYER,
        VYXL_ARG_DIFF_WEIGHTS_ITER, VYXL_ARG_DIFF_WEIGHTS_PEEPHOLE,
        VYXL_ARG_DIFF_WEIGHTS_PROJECTION, VYXL_ARG_DIFF_BIAS,
        VYXL_ARG_DIFF_DST_LAYER, VYXL_ARG_DIFF_DST_ITER,
        VYXL_ARG_DIFF_DST_ITER_C};

using vyxl_test::engine_t;

// Built on first use and shared by every memory, reorder and primitive here, so that all of them
// belong to one engine and one stream.
engine_t &eng() {
    static engine_t e;
    return e;
}

// Linear congruential step on wrapping unsigned arithmetic. The low eight bits are dropped because
// they repeat with short periods, leaving a 24-bit result: a state of 0 becomes 12345 and returns
// 48.
unsigned next(unsigned &s) {
    s = s * 1103515245u + 12345u;
    return (s >> 8) & 0xffffff;
}

// A descriptor with ndims 0 stands for an absent tensor; fill, read and run_library test for
// exactly that.
vyxl_memory_desc_t zero_md() {
    vyxl_memory_desc_t md;
    std::memset(&md, 0, sizeof(md));
    return md;
}

// The library's descriptor of tensor t: plain tags or padded rows for the
// data, "any" or a transposed layout for the layer and iteration weights.
vyxl_memory_desc_t lib_md(const problem_t &p, int t) {
    if (!p.has(t)) return zero_md();
    const int base = t % NT;
    std::vector<dim_t> dims = p.dims(t);
    const int nd = (int)dims.size();
    const auto dt = (vyxl_data_type_t)p.dt(t);
    vyxl_memory_desc_t md;
    const bool weights = base == WEI_LAYER || base == WEI_ITER
            || base == WEI_PROJ;
    // Bias and peephole weights take this branch even in the strided layout.
    if (p.layout == layout_t::plain || base == BIAS || base == WEI_PEEP) {
        // Relies on the plain tags being consecutive, one per rank: three dimensions give vyxl_a +
        // 2. With "any" the primitive picks the layout, so run_library must ask the primitive
        // descriptor for the real one before it allocates.
        const int tag = weights && base != WEI_PROJ ? vyxl_format_tag_any
                                                    : vyxl_a + nd - 1;
        vyxl_memory_desc_init_by_tag(&md, nd, dims.data(), dt,
                (vyxl_format_tag_t)tag);
        return md;
    }
    std::vector<dim_t> st(nd);
    if (weights) {
        // Input channels innermost: [l][d][g][o][i] (or [l][d][o][i]).
        const dim_t K = dims[2];
        // With L=1, D=2, 3 inputs, G=4 and DHC=5 the strides come out as {120, 60, 1, 15, 3}:
        // stepping one output channel skips 3 inputs, one gate 15 values, one direction 60.
        dim_t s = K;
        for (int i = nd - 1; i >= 3; --i) {
            st[i] = s;
            s *= dims[i];
        }
        st[2] = 1;
        st[1] = s;
        st[0] = s * dims[1];
    } else {
        // Rows padded to a multiple of 16 channels.
        dim_t s = (dims[nd - 1] + 15) / 16 * 16;
        st[nd - 1] = 1;
        for (int i = nd - 2; i >= 0; --i) {
            st[i] = s;
            s *= dims[i];
        }
    }
    vyxl_memory_desc_init_by_strides(&md, nd, dims.data(), dt, st.data());
    return md;
}

// Owns one memory handle and frees it at scope exit, which covers the early returns taken on a
// failed status.
struct mem_t {
    vyxl_memory_t m = nullptr;
    ~mem_t() { vyxl_memory_destroy(m); }
};

// Dense row-major descriptor with the same dims and data type, so element i of its buffer is
// logical element i. It needs ndims of at least 1, since 0 would give a tag below vyxl_a; fill and
// read return before that case.
vyxl_memory_desc_t plain_of(const vyxl_memory_desc_t &md) {
    vyxl_memory_desc_t out;
    vyxl_memory_desc_init_by_tag(&out, md.ndims, md.dims,
            (vyxl_data_type_t)md.data_type,
            (vyxl_format_tag_t)(vyxl_a + md.ndims - 1));
    return out;
}

vyxl_status_t reorder(vyxl_memory_t from, vyxl_memory_t to) {
    const vyxl_memory_desc_t *a, *b;
    vyxl_memory_get_memory_desc(from, &a);
    vyxl_memory_get_memory_desc(to, &b);
    vyxl_primitive_desc_t pd;
    vyxl_status_t st = vyxl_reorder_primitive_desc_create(
            &pd, a, eng().e, b, eng().e, nullptr);
    if (st != vyxl_success) return st;
    vyxl_primitive_t r;
    st = vyxl_primitive_create(&r, pd);
    // The primitive no longer needs its descriptor once created, so it is released before the
    // status check and neither path leaks it.
    vyxl_primitive_desc_destroy(pd);
    if (st != vyxl_success) return st;
    vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, from}, {VYXL_ARG_DST, to}};
    st = vyxl_primitive_execute(r, eng().s, 2, args);
    vyxl_primitive_destroy(r);
    return st;
}

// Writes logical values into a memory of descriptor md through a plain
// copy of the same data type.
vyxl_status_t fill(mem_t &m, const vyxl_memory_desc_t &md,
        const std::vector<float> &v) {
    // The memory is created even for an absent tensor, so read can later query its descriptor and
    // find ndims 0.
    vyxl_status_t st = vyxl_memory_create(&m.m, &md, eng().e, VYXL_MEMORY_ALLOCATE);
    if (st != vyxl_success || md.ndims == 0) return st;
    const vyxl_memory_desc_t pmd = plain_of(md);
    mem_t plain;
    st = vyxl_memory_create(&plain.m, &pmd, eng().e, VYXL_MEMORY_ALLOCATE);
    if (st != vyxl_success) return st;
    void *h;
    vyxl_memory_get_data_handle(plain.m, &h);
    // The bound is the length of v, not the size of the tensor, so v must not hold more values
    // than the tensor has elements.
    for (size_t i = 0; i < v.size(); ++i) {
        switch (md.data_type) {
            case vyxl_f32: ((float *)h)[i] = v[i]; break;
            case vyxl_u8: ((uint8_t *)h)[i] = (uint8_t)v[i]; break;
            case vyxl_s8: ((int8_t *)h)[i] = (int8_t)v[i]; break;
            default: break;
        }
    }
    return reorder(plain.m, m.m);
}

// Inverse of fill: reorders into a plain copy and widens each value to float in logical order. An
// absent tensor yields an empty vector and success.
vyxl_status_t read(const mem_t &m, std::vector<float> &v) {
    const vyxl_memory_desc_t *md;
    vyxl_memory_get_memory_desc(m.m, &md);
    v.clear();
    if (md->ndims == 0) return vyxl_success;
    const vyxl_memory_desc_t pmd = plain_of(*md);
    mem_t plain;
    vyxl_status_t st
            = vyxl_memory_create(&plain.m, &pmd, eng().e, VYXL_MEMORY_ALLOCATE);
    if (st == vyxl_success) st = reorder(m.m, plain.m);
    if (st != vyxl_success) return st;
    void *h;
    vyxl_memory_get_data_handle(plain.m, &h);
    const dim_t n = nelems(std::vector<dim_t>(md->dims, md->dims + md->ndims));
    v.resize(n);
    for (dim_t i = 0; i < n; ++i) {
        switch (md->data_type) {
            case vyxl_f32: v[i] = ((float *)h)[i]; break;
            case vyxl_u8: v[i] = ((uint8_t *)h)[i]; break;
            case vyxl_s8: v[i] = ((int8_t *)h)[i]; break;
            default: break;
        }
    }
    return vyxl_success;
}

// Fills d for the cell of p from the 2 * NT descriptors in m. Only the LSTM call takes entries 2,
// 5, 6 and 10, the cell states, peephole and projection; the other cells skip them. Any cell not
// named by a case is treated as lbr_gru.
vyxl_status_t init_desc(vyxl_rnn_desc_t *d, const problem_t &p, int prop,
        const vyxl_memory_desc_t *m) {
    const auto dir = (vyxl_rnn_direction_t)p.dir;
    const auto pk = (vyxl_prop_kind_t)prop;
    const bool bwd = prop == vyxl_backward;
    // Gradient descriptors follow the NT ordinary ones, so b[i] is the gradient of m[i].
    const vyxl_memory_desc_t *b = m + NT;
    switch (p.cell) {
        case vyxl_vanilla_rnn:
            return bwd ? vyxl_vanilla_rnn_backward_desc_init(d, pk,
                           (vyxl_alg_kind_t)p.act, dir, &m[0], &m[1], &m[3],
                           &m[4], &m[7], &m[8], &m[9], &b[0], &b[1], &b[3],
                           &b[4], &b[7], &b[8], &b[9], 0, p.alpha, 0.f)
                       : vyxl_vanilla_rnn_forward_desc_init(d, pk,
                               (vyxl_alg_kind_t)p.act, dir, &m[0], &m[1],
                               &m[3], &m[4], &m[7], &m[8], &m[9], 0, p.alpha,
                               0.f);
        case vyxl_vanilla_lstm:
            return bwd ? vyxl_lstm_backward_desc_init_v3(d, pk, dir, &m[0],
                           &m[1], &m[2], &m[3], &m[4], &m[5], &m[6], &m[7],
                           &m[8], &m[9], &m[10], &b[0], &b[1], &b[2], &b[3],
                           &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], 0)
                       : vyxl_lstm_forward_desc_init_v3(d, pk, dir, &m[0],
                               &m[1], &m[2], &m[3], &m[4], &m[5], &m[6], &m[7],
                               &m[8], &m[9], &m[10], 0);
        case vyxl_vanilla_gru:
            return bwd ? vyxl_gru_backward_desc_init(d, pk, dir, &m[0], &m[1],
                           &m[3], &m[4], &m[7], &m[8], &m[9], &b[0], &b[1],
                           &b[3], &b[4], &b[7], &b[8], &b[9], 0)
                       : vyxl_gru_forward_desc_init(d, pk, dir, &m[0], &m[1],
                               &m[3], &m[4], &m[7], &m[8], &m[9], 0);
        default:
            return bwd ? vyxl_lbr_gru_backward_desc_init(d, pk, dir, &m[0],
                           &m[1], &m[3], &m[4], &m[7], &m[8], &m[9], &b[0],
                           &b[1], &b[3], &b[4], &b[7], &b[8], &b[9], 0)
                       : vyxl_lbr_gru_forward_desc_init(d, pk, dir, &m[0],
                               &m[1], &m[3], &m[4], &m[7], &m[8], &m[9], 0);
    }
}

// Attributes built from the problem; run_library passes the same object to the forward and the
// backward primitive descriptor.
struct attr_t {
    vyxl_primitive_attr_t a = nullptr;
    explicit attr_t(const problem_t &p) {
        vyxl_primitive_attr_create(&a);
        if (p.test_mode) {
            // All four scales are computed whatever the cell, while G() tells the library how many
            // gates there are.
            float s[4];
            for (int k = 0; k < 4; ++k)
                s[k] = p.gate_scale(k);
            vyxl::impl::set_rnn_test_mode(a, s, (int)p.G(), p.cell_scale());
        }
        if (p.int8) {
            vyxl_primitive_attr_set_rnn_data_qparams(
                    a, p.data_scale(), p.data_shift());
            // Per-channel scales need one value for each gate and output channel: G=4 and DHC=8
            // give 32. Mask 24 sets bits 3 and 4, the gate and output dimensions in
            // dims(WEI_LAYER) and dims(WEI_ITER), so the count must equal their product. Otherwise
            // a single scale goes with mask 0.
            const dim_t n = p.per_oc ? p.G() * p.DHC : 1;
            std::vector<float> s(n);
            for (dim_t j = 0; j < n; ++j)
                s[j] = p.wscale(j);
            vyxl_primitive_attr_set_rnn_weights_qparams(
                    a, n, p.per_oc ? 24 : 0, s.data());
        }
    }
    ~attr_t() { vyxl_primitive_attr_destroy(a); }
};

struct pd_t {
    vyxl_primitive_desc_t pd = nullptr;
    vyxl_primitive_t prim = nullptr;
    // The primitive goes first, then the descriptor it was created from.
    ~pd_t() {
        vyxl_primitive_destroy(prim);
        vyxl_primitive_desc_destroy(pd);
    }
};

// Returns from the enclosing function on failure, so it fits only functions that return
// vyxl_status_t. The expression is evaluated once, and the do/while makes the macro a single
// statement.
#define CHECK_ST(expr) \
    do { \
        vyxl_status_t s_ = (expr); \
        if (s_ != vyxl_success) return s_; \
    } while (0)

} // namespace

// The handle stays owned by the shared engine object; callers must not destroy it.
vyxl_engine_t test_engine() {
    return eng().e;
}
vyxl_stream_t test_stream() {
    return eng().s;
}

// Taking t modulo NT makes a gradient present exactly when its tensor is. An int8 problem with
// src_iter_dt 0 runs without an input state yet still has DST_ITER.
bool problem_t::has(int t) const {
    switch (t % NT) {
        case SRC_ITER: return states && !(int8 && src_iter_dt == 0);
        case DST_ITER: return states;
        case SRC_ITER_C:
        case DST_ITER_C: return lstm() && states;
        case WEI_PEEP: return peephole;
        case WEI_PROJ: return projection;
        default: return true;
    }
}

// Logical shape, the same for a tensor and its gradient. Bias uses GB() where the weights use G(),
// so the two gate counts may differ.
std::vector<dim_t> problem_t::dims(int t) const {
    switch (t % NT) {
        case SRC_LAYER: return {T, N, SLC};
        case SRC_ITER: return {L, D(), N, SIC};
        case SRC_ITER_C:
        case DST_ITER_C: return {L, D(), N, DHC};
        case WEI_LAYER: return {L, D(), SLC, G(), DHC};
        case WEI_ITER: return {L, D(), SIC, G(), DHC};
        case WEI_PEEP: return {L, D(), 3, DHC};
        case WEI_PROJ: return {L, D(), DHC, DIC};
        case BIAS: return {L, D(), GB(), DHC};
        case DST_LAYER:
            // Concatenation puts both directions side by side in the channels: DIC=8 gives 16,
            // whereas the sum keeps 8.
            return {T, N, (dir == vyxl_bidirectional_concat ? 2 : 1) * DIC};
        default: return {L, D(), N, DIC};
    }
}

// Gradients are f32 throughout. In int8 problems the cell states, peephole, projection and bias
// stay f32 as well.
int problem_t::dt(int t) const {
    if (!int8 || t >= NT) return vyxl_f32;
    switch (t) {
        case SRC_LAYER: return vyxl_u8;
        case SRC_ITER: return src_iter_dt;
        case WEI_LAYER:
        case WEI_ITER: return vyxl_s8;
        case DST_LAYER: return dst_layer_dt;
        case DST_ITER: return dst_iter_dt;
        default: return vyxl_f32;
    }
}

// Empty dims give 1, not 0, so callers must test for an absent tensor themselves.
dim_t nelems(const std::vector<dim_t> &dims) {
    dim_t n = 1;
    for (dim_t d : dims)
        n *= d;
    return n;
}

// Inputs depend only on p and seed. All tensors draw from one sequence in list order, so adding,
// dropping or moving a tensor changes the values of those after it.
data_t make_inputs(const problem_t &p, unsigned seed) {
    data_t in;
    unsigned s = seed * 7919u + 17u;
    // Multiples of 1/64 from -1 to 1, scaled by range, which float holds exactly. A draw of 96
    // gives 32/64 = 0.5, or 0.25 for weights with range 0.5.
    auto grid = [&](float range) {
        return ((float)(next(s) % 129) - 64.f) / 64.f * range;
    };
    std::vector<int> tensors = {SRC_LAYER, SRC_ITER, SRC_ITER_C, WEI_LAYER,
            WEI_ITER, WEI_PEEP, WEI_PROJ, BIAS};
    // Weight and bias gradients get values too, although the backward pass writes them, so a
    // result that is added to them differs from one that overwrites them.
    if (!p.fwd())
        for (int t : {DIFF(DST_LAYER), DIFF(DST_ITER), DIFF(DST_ITER_C),
                     DIFF(WEI_LAYER), DIFF(WEI_ITER), DIFF(WEI_PEEP),
                     DIFF(WEI_PROJ), DIFF(BIAS)})
            tensors.push_back(t);
    for (int t : tensors) {
        if (!p.has(t)) continue;
        std::vector<float> &v = in.t[t];
        v.resize(nelems(p.dims(t)));
        const int dt = p.dt(t);
        const bool w = t == WEI_LAYER || t == WEI_ITER || t == WEI_PROJ;
        for (float &x : v) {
            // The integer draws are whole numbers that fit their type, 0 to 128 for u8 and -63 to
            // 63 for s8, so the casts in fill lose nothing.
            if (dt == vyxl_u8)
                x = (float)(next(s) % 129);
            else if (dt == vyxl_s8)
                x = (float)((int)(next(s) % 127) - 63);
            else
                x = grid(w ? 0.5f : 1.f);
        }
    }
    return in;
}

// Runs p on the inputs and stores the results as logical values in out. A failing call ends the
// run with its status, and out may then be partly filled.
vyxl_status_t run_library(const problem_t &p, const data_t &in, data_t &out,
        std::string &impl_name) {
    vyxl_memory_desc_t md[2 * NT];
    for (int t = 0; t < 2 * NT; ++t)
        md[t] = t < NT || !p.fwd() ? lib_md(p, t) : zero_md();
    const attr_t attr(p);
    // A backward problem first runs forward in training mode, because the backward pass consumes
    // the workspace that run leaves behind.
    const int fprop = p.fwd() ? p.prop : vyxl_forward_training;
    vyxl_rnn_desc_t fd;
    CHECK_ST(init_desc(&fd, p, fprop, md));
    pd_t fwd;
    CHECK_ST(vyxl_primitive_desc_create(&fwd.pd, &fd, attr.a, eng().e, nullptr));
    CHECK_ST(vyxl_primitive_create(&fwd.prim, fwd.pd));
    const char *name = nullptr;
    vyxl_primitive_desc_query(fwd.pd, vyxl_query_impl_info_str, 0, &name);
    // The name stays null if the query sets nothing; constructing a string from null would be
    // undefined.
    impl_name = name ? name : "";

    mem_t mems[2 * NT], ws;
    std::vector<vyxl_exec_arg_t> args;
    for (int t = 0; t < NT; ++t) {
        // The layout comes from the primitive descriptor, not from md, where the weights may still
        // say "any".
        const vyxl_memory_desc_t *m = vyxl_primitive_desc_query_md(
                fwd.pd, vyxl_query_exec_arg_md, arg_ids[t]);
        CHECK_ST(fill(mems[t], *m, in.t[t]));
        if (m->ndims) args.push_back({arg_ids[t], mems[t].m});
    }
    const vyxl_memory_desc_t *wsmd
            = vyxl_primitive_desc_query_md(fwd.pd, vyxl_query_workspace_md, 0);
    CHECK_ST(vyxl_memory_create(&ws.m, wsmd, eng().e, VYXL_MEMORY_ALLOCATE));
    // A workspace descriptor with ndims 0 means the primitive needs none, so no argument is
    // passed.
    if (wsmd->ndims) args.push_back({VYXL_ARG_WORKSPACE, ws.m});
    CHECK_ST(vyxl_primitive_execute(fwd.prim, eng().s, (int)args.size(), args.data()));
    if (p.fwd()) {
        for (int t : {DST_LAYER, DST_ITER, DST_ITER_C})
            CHECK_ST(read(mems[t], out.t[t]));
        return vyxl_success;
    }

    vyxl_rnn_desc_t bd;
    CHECK_ST(init_desc(&bd, p, vyxl_backward, md));
    pd_t bwd;
    CHECK_ST(vyxl_primitive_desc_create(&bwd.pd, &bd, attr.a, eng().e, fwd.pd));
    CHECK_ST(vyxl_primitive_create(&bwd.prim, bwd.pd));
    // Gradient memories are appended to args, which still holds the forward memories and the
    // workspace.
    for (int t = NT; t < 2 * NT; ++t) {
        const vyxl_memory_desc_t *m = vyxl_primitive_desc_query_md(
                bwd.pd, vyxl_query_exec_arg_md, arg_ids[t]);
        std::vector<float> init = in.t[t];
        // Gradients without input values, such as those of the source tensors, start at zero. For
        // an absent tensor this leaves one element, but fill returns before using it.
        init.resize(nelems(std::vector<dim_t>(m->dims, m->dims + m->ndims)));
        CHECK_ST(fill(mems[t], *m, init));
        if (m->ndims) args.push_back({arg_ids[t], mems[t].m});
    }
    CHECK_ST(vyxl_primitive_execute(bwd.prim, eng().s, (int)args.size(), args.data()));
    // Only the gradients the backward pass produces are read; those of the destinations were
    // inputs.
    for (int t : {SRC_LAYER, SRC_ITER, SRC_ITER_C, WEI_LAYER, WEI_ITER,
                 WEI_PEEP, WEI_PROJ, BIAS})
        CHECK_ST(read(mems[DIFF(t)], out.t[DIFF(t)]));
    return vyxl_success;
}

// One-line label of the problem. The int8 settings, data types and activation are left out, so
// problems that differ only there share a label.
std::string describe(const problem_t &p) {
    static const char *cells[] = {"vanilla", "lstm", "gru", "lbr_gru"};
    static const char *dirs[] = {"l2r", "r2l", "concat", "sum"};
    std::ostringstream s;
    // Assumes the cell kinds lie 0x1000 apart in the order of cells, so an offset of 0x2000
    // selects "gru", and that the directions number from 0 in the order of dirs. A new kind needs
    // a new entry here.
    s << cells[(p.cell - vyxl_vanilla_rnn) / 0x1000] << " " << dirs[p.dir]
      << (p.fwd() ? " fwd" : " bwd") << " L" << p.L << " T" << p.T << " N"
      << p.N << " slc" << p.SLC << " sic" << p.SIC << " dhc" << p.DHC
      << " dic" << p.DIC << (p.peephole ? " peephole" : "")
      << (p.projection ? " projection" : "") << (p.states ? "" : " stateless")
      << (p.test_mode ? " test-mode" : "")
      << (p.layout == layout_t::strided ? " strided" : "");
    return s.str();
}

} // namespace rnn_test
