// The shared run road of one problem: list mode, the validity and
// known-skip rules, primitive creation, the memory check, the memories and
// fills of the driver's argument table, execution (with the zero-padding
// check), the reference and the comparison, and timing. A driver's run
// derives from run_steps_t, gives the steps specific to it and names the
// places where its failures are reported (run_sites_t).
#ifndef VYXMARK_RUN_ROAD_HPP
#define VYXMARK_RUN_ROAD_HPP

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/common.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_memory.hpp"
#include "core/vocabulary.hpp"
#include "vyxl.h"

namespace run_road {

// Where a failed step is reported: the harness line
// "@@@ error [<func>:<line>]: '<expr>' -> <status>". A site without an
// expression returns the status without a line.
struct run_site_t {
    int line = 0;
    const char *expr = nullptr;
};

// The function text of a driver's doit and the sites of the road's own
// steps.
struct run_sites_t {
    run_sites_t(const char *func, run_site_t init_prim, run_site_t get_pd,
            run_site_t execute = {}, run_site_t measure = {})
        : func(func)
        , init_prim(init_prim)
        , get_pd(get_pd)
        , execute(execute)
        , measure(measure) {}

    const char *func;
    run_site_t init_prim, get_pd, execute, measure;
};

// The sites of a run whose only line is the fatal one of the primitive's
// descriptor, "vyxl_primitive_get_primitive_desc(prim, &pd)" at get_pd_line.
run_sites_t quiet_sites(const char *func, int get_pd_line);

// Prints the harness line of a failed step at its site (when it has one)
// and returns status.
int fail_at(const char *func, const run_site_t &site, int status);

// Gives a library memory and its plain f32 copy the same values: OK or the
// failing status.
using fill_t = std::function<int(vyx_mem_t &dt, vyx_mem_t &fp)>;

// One row of a driver's argument table: a memory of the run and its fill.
struct run_arg_t {
    run_arg_t(int arg, const vyxl_memory_desc_t &md, fill_t fill = {},
            run_site_t site = {})
        : arg(arg), md(md), fill(std::move(fill)), site(site) {}

    int arg = 0; // execution argument id
    vyxl_memory_desc_t md {}; // the library memory's descriptor
    fill_t fill; // empty: not filled
    run_site_t site; // where a failed fill is reported
    // The f32 copy's tag; undef: the plain tag of md's rank.
    vyxl_format_tag_t fp_tag = vyxl_format_tag_undef;
    bool with_fp = true; // has an f32 copy
    int in_place_of = 0; // non-zero: runs on that argument's library memory
};

// The memories of a run by execution argument, and the list of arguments
// the primitive runs with, in the order they are set.
class run_mems_t {
public:
    // A library memory of row.md (or the one of row.in_place_of) and its
    // plain f32 copy, on the test engine.
    void add(const run_arg_t &row);
    bool has(int arg) const;
    // The memories of arg; an argument that the table lacks has empty ones.
    vyx_mem_t &dt(int arg);
    vyx_mem_t &fp(int arg);

    // Hands the library memory of arg to the primitive.
    void set_arg(int arg);
    // Hands mem, kept by this set, to the primitive when it is initialized.
    void set_arg(int arg, vyx_mem_t &&mem);
    // Run-time output scales and zero points, when the attribute asks for
    // them (maybe_prepare_runtime_scales, maybe_prepare_runtime_zero_points).
    void set_runtime_scales(
            const attr_t &attr, int64_t count, const float *scales);
    void set_runtime_zero_points(const attr_t &attr, int arg, int64_t count,
            const int32_t *zero_points);
    void set_runtime_zero_points(const attr_t &attr, int arg);
    // The operands of the binary post-ops (fill_compare::setup_binary_po),
    // handed to the primitive; OK or the failing status.
    int set_binary_po(const_vyxl_primitive_desc_t pd, const attr_t &attr,
            int in_min, int in_max);

    // Takes the f32 copies of the n arguments from first on (first + i).
    std::vector<vyx_mem_t> take_fps(int first, int n);

    const args_t &args() const { return args_; }
    args_t &args() { return args_; }
    const fill_compare::binary_po_t &binary_po() const { return po_; }

private:
    struct entry_t {
        int arg;
        vyx_mem_t dt, fp;
        int in_place_of;
    };
    entry_t *find(int arg);

    std::deque<entry_t> entries_;
    std::deque<vyx_mem_t> kept_;
    fill_compare::binary_po_t po_;
    args_t args_;
    vyx_mem_t empty_dt_, empty_fp_;
};

// The steps of a driver's run that the road calls, with their defaults. A
// driver's run derives from it and gives at least:
//   static int init_pd(vyxl_engine_t, const prb_t *, vyxl_primitive_desc_t &,
//           res_t *, dir_t, const_vyxl_primitive_desc_t);
//   std::vector<run_arg_t> arg_table(const_vyxl_primitive_desc_t pd);
//   int check(res_t *res);  // the reference and the comparison
template <typename prb_t>
struct run_steps_t {
    run_steps_t(const prb_t *p, const run_sites_t &s) : prb(p), sites(s) {}

    // An empty text when the problem is valid, else why it is not.
    std::string invalid_reason() const { return ""; }
    // Marks the problem SKIPPED or UNIMPLEMENTED before anything is made.
    void check_known_skipped_case(res_t *) const {}
    // After check_mem_size: whether the plain f32 copies of the reference
    // fit too (fill_compare::reference_copies_fit by default).
    bool fits_reference(const_vyxl_primitive_desc_t pd) const {
        return fill_compare::reference_copies_fit(pd);
    }
    // After the memory check: the driver's own steps on the descriptor (it
    // may mark the problem SKIPPED or UNIMPLEMENTED).
    int prepare(const_vyxl_primitive_desc_t, res_t *) { return OK; }
    // The direction handed to init_prim.
    dir_t init_dir() const { return FWD_D; }
    // The execution arguments in their order; empty: the table's order.
    std::vector<int> exec_order() const { return {}; }
    // After the fills and the scratchpad: attribute arguments and the
    // driver's other inputs.
    int setup(const_vyxl_primitive_desc_t, res_t *) { return OK; }

    const prb_t *prb; // the problem the primitive is created for
    run_sites_t sites;
    run_mems_t mems;
};

inline bool declined(const res_t *res) {
    return res->state == SKIPPED || res->state == UNIMPLEMENTED;
}

// Runs one problem through run's steps: OK, or the failing step's status
// (reported at its site).
template <typename run_t>
int run_problem(run_t &run, res_t *res) {
    const run_sites_t &sites = run.sites;
    if (bench_mode == MODE_LIST) {
        res->state = LISTED;
        return OK;
    }
    const std::string invalid = run.invalid_reason();
    if (!invalid.empty()) return fill_compare::invalid_problem(res, invalid);
    run.check_known_skipped_case(res);
    if (declined(res)) return OK;

    fill_compare::prim_holder_t prim;
    int st = init_prim(prim.out(), run_t::init_pd, run.prb, res, run.init_dir());
    if (st != OK) return fail_at(sites.func, sites.init_prim, st);
    if (declined(res)) return OK;

    const_vyxl_primitive_desc_t pd = nullptr;
    library_check_fatal(sites.func, sites.get_pd.line, sites.get_pd.expr,
            vyxl_primitive_get_primitive_desc(prim, &pd));
    if (vyx_mem_t::check_mem_size(pd) != OK || !run.fits_reference(pd)) {
        prim.reset();
        res->state = SKIPPED;
        res->reason = SKIP_NOT_ENOUGH_RAM;
        return OK;
    }
    st = run.prepare(pd, res);
    if (st != OK || declined(res)) return st;

    const std::vector<run_arg_t> table = run.arg_table(pd);
    for (const auto &row : table)
        run.mems.add(row);
    for (const auto &row : table) {
        if (!row.fill) continue;
        st = row.fill(run.mems.dt(row.arg), run.mems.fp(row.arg));
        if (st != OK) return fail_at(sites.func, row.site, st);
    }
    std::vector<int> order = run.exec_order();
    if (order.empty())
        for (const auto &row : table)
            order.push_back(row.arg);
    for (const int arg : order)
        run.mems.set_arg(arg);
    run.mems.set_arg(VYXL_ARG_SCRATCHPAD,
            vyx_mem_t(fill_compare::query_md(pd, VYXL_ARG_SCRATCHPAD),
                    get_test_engine()));
    st = run.setup(pd, res);
    if (st != OK || declined(res)) return st;

    st = execute_and_wait(prim, run.mems.args());
    if (st != OK) return fail_at(sites.func, sites.execute, st);
    if (bench_mode & MODE_CORRECTNESS) {
        st = run.check(res);
        if (st != OK) return st;
    }
    st = measure_perf(res->timer, prim, run.mems.args());
    if (st != OK) return fail_at(sites.func, sites.measure, st);
    return OK;
}

// The execution argument of a data kind (SRC, WEI, BIA, DST) in direction
// dir: the gradients of backward directions (the source's by data, the
// weights' and the bias' with the weights flag).
int exec_arg(int kind, dir_t dir);

// The library's result of arg read back as plain f32 and compared with its
// expected values, the f32 copy of arg (fill_compare::compare, with the
// magnitudes mag when given): OK or FAIL.
// When expected_hook is set, it is handed the expected values first (the
// tests perturb them to see a run unit report the differences).
extern std::function<void(vyx_mem_t &expected)> expected_hook;
int compare_arg(run_mems_t &mems, int arg, vyxl_data_type_t dt, float eps,
        const char *kind_name, res_t *res, bool final = true,
        const vyx_mem_t *mag = nullptr);

// Runs prb through the steps of run_t, reporting at sites.
template <typename run_t, typename prb_t>
int run(const prb_t *prb, res_t *res, const run_sites_t &sites) {
    run_t steps(prb, sites);
    return run_problem(steps, res);
}

// The primitive descriptor of a forward-training operation descriptor od
// (whose initialisation answered init_status), without attributes: the
// hint of a backward problem. OK (the problem UNIMPLEMENTED when the
// library declines), or the failing status after the harness line
// "init_status" at func:line.
int create_fwd_hint(vyxl_status_t init_status, const_vyxl_op_desc_t od,
        vyxl_engine_t engine, vyxl_primitive_desc_t &pd, res_t *res,
        const char *func, int line);

// What a backward run whose primitive reads the library's workspace does
// first: the forward-training primitive of fwd_pd (destroyed here) run once
// on src, with a destination and a scratchpad of its own, writes that
// workspace into ws. OK, or the failing status after its library line.
int fill_workspace(vyxl_primitive_desc_t fwd_pd, const vyx_mem_t &src,
        const vyx_mem_t &ws);

// A plain f32 memory of dims ("abx") on the test engine.
vyx_mem_t make_fp(const dims_t &dims);

// The dims of a memory.
dims_t mem_dims(const vyx_mem_t &mem);

// A plain f32 copy of a library memory (layout and type converted by a
// reorder); OK, or the status after the harness line of a failed reorder.
int to_fp(const vyx_mem_t &mem_dt, vyx_mem_t &mem_fp);

// Operand values of the binary post-ops for the output element at linear
// index off of dst_dims: each operand broadcast along its size-1 dims.
std::vector<float> binary_po_vals(const fill_compare::binary_po_t &po,
        const dims_t &dst_dims, int64_t off);

// True when the post-op chain has a binary entry.
bool has_binary_po(const attr_t &attr);

} // namespace run_road

#endif
