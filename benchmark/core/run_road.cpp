// The run road's memories and helpers.
#include "core/run_road.hpp"

#include "core/utils.hpp"

namespace run_road {

// Keeps the memories and execution arguments of one problem and helps to run and compare it.
// run_mems_t::add creates a library memory and, if asked, an f32 reference; dt and fp find them by
// argument number, and the setters enter them into args_. After execution compare_arg converts a
// result to plain f32 and checks it against the reference. Failures pass through fail_at, which
// reports a site only if it has an expression text and returns the status unchanged when it has
// none.
int fail_at(const char *func, const run_site_t &site, int status) {
    if (!site.expr) return status;
    return harness_check(func, site.line, site.expr, status);
}

run_sites_t quiet_sites(const char *func, int get_pd_line) {
    return run_sites_t(func, {},
            {get_pd_line, "vyxl_primitive_get_primitive_desc(prim, &pd)"});
}

// An in-place row gets no library memory of its own, as dt() redirects to the entry it shares. It
// can still have its own reference, so expected output does not overwrite the reference input.
void run_mems_t::add(const run_arg_t &row) {
    const auto &eng = get_test_engine();
    entries_.push_back({row.arg, vyx_mem_t(), vyx_mem_t(), row.in_place_of});
    entry_t &e = entries_.back();
    if (!row.in_place_of) e.dt = vyx_mem_t(row.md, eng);
    if (row.with_fp) {
        // Without an explicit tag the reference takes the plain layout for its number of
        // dimensions.
        const vyxl_format_tag_t tag = row.fp_tag != vyxl_format_tag_undef
                ? row.fp_tag
                : get_abx_tag(row.md.ndims);
        e.fp = vyx_mem_t(row.md, vyxl_f32, tag, eng);
    }
}

// The first match wins, so a second row with the same argument number would never be found.
run_mems_t::entry_t *run_mems_t::find(int arg) {
    for (auto &e : entries_)
        if (e.arg == arg) return &e;
    return nullptr;
}

bool run_mems_t::has(int arg) const {
    for (const auto &e : entries_)
        if (e.arg == arg) return true;
    return false;
}

// Follows in_place_of for one step only, so it must name an entry that owns its memory. An unknown
// argument yields the shared empty member, which callers should not fill.
vyx_mem_t &run_mems_t::dt(int arg) {
    entry_t *e = find(arg);
    if (e && e->in_place_of) e = find(e->in_place_of);
    return e ? e->dt : empty_dt_;
}

vyx_mem_t &run_mems_t::fp(int arg) {
    entry_t *e = find(arg);
    return e ? e->fp : empty_fp_;
}

void run_mems_t::set_arg(int arg) {
    args_.set(arg, dt(arg));
}

// The memory moves into kept_ and lives as long as this object. The test must use kept_.back(),
// since mem has been moved from; an uninitialized memory is stored but not passed as an argument.
void run_mems_t::set_arg(int arg, vyx_mem_t &&mem) {
    kept_.push_back(std::move(mem));
    if (kept_.back().is_initialized()) args_.set(arg, kept_.back());
}

// If the helper leaves m empty, set_arg adds no argument for it.
void run_mems_t::set_runtime_scales(
        const attr_t &attr, int64_t count, const float *scales) {
    vyx_mem_t m;
    maybe_prepare_runtime_scales(m, attr, count, scales);
    set_arg(VYXL_ARG_ATTR_OUTPUT_SCALES, std::move(m));
}

void run_mems_t::set_runtime_zero_points(const attr_t &attr, int arg,
        int64_t count, const int32_t *zero_points) {
    vyx_mem_t m;
    maybe_prepare_runtime_zero_points(m, attr, arg, count, zero_points);
    // Combining the flag with arg gives each tensor its own zero-point slot.
    set_arg(VYXL_ARG_ATTR_ZERO_POINTS | arg, std::move(m));
}

void run_mems_t::set_runtime_zero_points(const attr_t &attr, int arg) {
    vyx_mem_t m;
    maybe_prepare_runtime_zero_points(m, attr, arg);
    set_arg(VYXL_ARG_ATTR_ZERO_POINTS | arg, std::move(m));
}

int run_mems_t::set_binary_po(const_vyxl_primitive_desc_t pd,
        const attr_t &attr, int in_min, int in_max) {
    const int status
            = fill_compare::setup_binary_po(pd, attr, in_min, in_max, po_);
    if (status != OK) return status;
    // Arguments are entered only after a successful setup, so a failure leaves args_ unchanged.
    args_.set(po_.args, po_.mem_dt);
    return OK;
}

// Moves the references out, so fp() must not be relied on for these arguments afterwards. With
// first 10 and n 3 it takes arguments 10, 11 and 12.
std::vector<vyx_mem_t> run_mems_t::take_fps(int first, int n) {
    std::vector<vyx_mem_t> fps;
    for (int i = 0; i < n; ++i)
        fps.push_back(std::move(fp(first + i)));
    return fps;
}

// The source is a gradient only for exactly BWD_D, while weights and bias need both the backward
// and the weights flag. Kinds not listed count as destination, which is a gradient in every
// backward pass.
int exec_arg(int kind, dir_t dir) {
    const bool bwd = dir & DIR_FLAG_BWD;
    const bool bwd_w = bwd && (dir & DIR_FLAG_WEIGHTS);
    switch (kind) {
        case SRC: return dir == BWD_D ? VYXL_ARG_DIFF_SRC : VYXL_ARG_SRC;
        case WEI: return bwd_w ? VYXL_ARG_DIFF_WEIGHTS : VYXL_ARG_WEIGHTS;
        case BIA: return bwd_w ? VYXL_ARG_DIFF_BIAS : VYXL_ARG_BIAS;
        default: return bwd ? VYXL_ARG_DIFF_DST : VYXL_ARG_DST;
    }
}

// When set, it may change the expected values just before each comparison in compare_arg, and it
// stays active until it is cleared.
std::function<void(vyx_mem_t &expected)> expected_hook;

int compare_arg(run_mems_t &mems, int arg, vyxl_data_type_t dt, float eps,
        const char *kind_name, res_t *res, bool final, const vyx_mem_t *mag) {
    vyx_mem_t got;
    if (to_fp(mems.dt(arg), got) != OK) return FAIL;
    if (expected_hook) expected_hook(mems.fp(arg));
    return fill_compare::compare(got, mems.fp(arg), dt, eps, kind_name, res,
                   final, mag)
                    == OK
            ? OK
            : FAIL;
}

// An unimplemented case also returns OK, with no descriptor created, so callers must look at
// res->state before using pd. A failed init_status skips the creation.
int create_fwd_hint(vyxl_status_t init_status, const_vyxl_op_desc_t od,
        vyxl_engine_t engine, vyxl_primitive_desc_t &pd, res_t *res,
        const char *func, int line) {
    vyxl_status_t st = init_status;
    if (st == vyxl_success)
        st = vyxl_primitive_desc_create(&pd, od, nullptr, engine, nullptr);
    if (st == vyxl_unimplemented) {
        res->state = UNIMPLEMENTED;
        return OK;
    }
    if (st != vyxl_success) return harness_check(func, line, "init_status", st);
    return OK;
}

// Takes ownership of fwd_pd and runs the forward primitive just to fill ws; its destination is
// discarded.
int fill_workspace(vyxl_primitive_desc_t fwd_pd, const vyx_mem_t &src,
        const vyx_mem_t &ws) {
    const char *func = "int run_road::fill_workspace(vyxl_primitive_desc_t, "
                       "const vyx_mem_t &, const vyx_mem_t &)";
    const auto &eng = get_test_engine();
    const vyx_mem_t dst(fill_compare::query_md(fwd_pd, VYXL_ARG_DST), eng);
    const vyx_mem_t scratchpad(
            fill_compare::query_md(fwd_pd, VYXL_ARG_SCRATCHPAD), eng);
    fill_compare::prim_holder_t prim;
    const vyxl_status_t st = vyxl_primitive_create(prim.out(), fwd_pd);
    // Released before the status test so that the error path frees it too. The memory descriptors
    // had to be queried before this point.
    vyxl_primitive_desc_destroy(fwd_pd);
    if (st != vyxl_success)
        return library_check(
                func, 41, "vyxl_primitive_create(&prim, fwd_pd)", st);
    args_t args;
    args.set(VYXL_ARG_SRC, src).set(VYXL_ARG_DST, dst);
    args.set(VYXL_ARG_WORKSPACE, ws);
    if (scratchpad.is_initialized())
        args.set(VYXL_ARG_SCRATCHPAD, scratchpad);
    return fail_at(func, {47, "execute_and_wait(prim, args)"},
            execute_and_wait(prim, args));
}

vyx_mem_t make_fp(const dims_t &dims) {
    return vyx_mem_t((int)dims.size(), dims.data(), vyxl_f32,
            get_abx_tag((int)dims.size()), get_test_engine());
}

dims_t mem_dims(const vyx_mem_t &mem) {
    return dims_t(mem.dims(), mem.dims() + mem.ndims());
}

// Replaces mem_fp with a new memory of the same dimensions; the reorder then converts both data
// type and layout.
int to_fp(const vyx_mem_t &mem_dt, vyx_mem_t &mem_fp) {
    mem_fp = make_fp(mem_dims(mem_dt));
    return harness_check("int run_road::to_fp(const vyx_mem_t &, vyx_mem_t &)",
            24, "mem_fp.reorder(mem_dt)", mem_fp.reorder(mem_dt));
}

// Returns one value per binary post-op for the destination element at off, or nothing when there
// are none. Dimensions of size 1 are broadcast by using index 0.
std::vector<float> binary_po_vals(const fill_compare::binary_po_t &po,
        const dims_t &dst_dims, int64_t off) {
    std::vector<float> vals;
    if (po.mem_fp.empty()) return vals;
    const dims_t pos = off2dims_idx(dst_dims, off);
    for (const auto &m : po.mem_fp) {
        const int nd = m.ndims();
        int64_t o = 0;
        for (int d = 0; d < nd; ++d) {
            const int64_t size = m.dims()[d];
            const int64_t p = d < (int)pos.size() && size > 1 ? pos[d] : 0;
            // Builds a row-major offset: for position {1, 2} and a 1x3 operand, o is 0 after the
            // first dimension, then 0 * 3 + 2 = 2. This relies on the operand being plain f32.
            o = o * size + p;
        }
        vals.push_back(((const float *)m)[o]);
    }
    return vals;
}

bool has_binary_po(const attr_t &attr) {
    return attr.post_ops.binary_index() != -1;
}

} // namespace run_road
