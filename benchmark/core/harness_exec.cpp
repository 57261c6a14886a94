// Execution layer: engines, streams on the test thread pool, single and
// timed execution, the zero-padding check and the common skip rule.
#include "core/harness_exec.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/accounting.hpp"
#include "core/harness_parallel.hpp"
#include "vyxl_test_threadpool.hpp"

namespace {

// These signatures are passed to the check helpers along with the expression text, so they need to
// follow the functions they name.
const char *exec_sig = "int execute_and_wait(vyxl_primitive_t, const args_t &)";
const char *individual_sig
        = "int measure_perf_individual(vyxmark_timer_t &, vyxl_stream_t, "
          "vyxl_primitive_t, std::vector<vyxl_exec_arg_t> &)";
const char *aggregate_sig
        = "int measure_perf_aggregate(vyxmark_timer_t &, vyxl_stream_t, "
          "vyxl_primitive_t, std::vector<vyxl_exec_arg_t> &)";

// A non-zero fixed count decides alone and ignores the time. Otherwise both limits must be met:
// with a budget of 3000 ms and a minimum of 5 runs, 4 runs taking 3200 ms go on to a fifth, and 5
// runs taking 100 ms go on until the time is used up.
bool should_stop(const vyxmark_timer_t &t) {
    if (fix_times_per_prb) return t.times >= fix_times_per_prb;
    return t.ms[vyxmark_timer_t::sum] >= max_ms_per_prb
            && t.times >= min_times_per_prb;
}

// Only submits the work; the callers decide when to wait on the stream.
vyxl_status_t execute(vyxl_primitive_t prim, vyxl_stream_t stream,
        std::vector<vyxl_exec_arg_t> &vyxl_args) {
    return vyxl_primitive_execute(
            prim, stream, (int)vyxl_args.size(), vyxl_args.data());
}

} // namespace

// Stores the address of mem, not a copy, so the object must outlive this args_t and must not move.
args_t &args_t::set(int arg, const vyx_mem_t &mem) {
    args_.emplace_back(arg, &mem);
    return *this;
}

// Pairs ids with memories by position and stops at the shorter list, so surplus items are ignored.
// The addresses point into mems, which must not be resized or destroyed while this object is in
// use.
args_t &args_t::set(
        const std::vector<int> &args, const std::vector<vyx_mem_t> &mems) {
    const size_t n = args.size() < mems.size() ? args.size() : mems.size();
    for (size_t i = 0; i < n; ++i)
        args_.emplace_back(args[i], &mems[i]);
    return *this;
}

engine_t::engine_t(vyxl_engine_kind_t engine_kind) {
    library_check_fatal("engine_t::engine_t(vyxl_engine_kind_t)", 1032,
            "vyxl_engine_create(&engine_, engine_kind, 0)",
            vyxl_engine_create(&engine_, engine_kind, 0));
}

engine_t::~engine_t() {
    library_check_fatal("engine_t::~engine_t()", 1036,
            "vyxl_engine_destroy(engine_)", vyxl_engine_destroy(engine_));
}

// Builds a stream for whatever kind of engine it is given. On a CPU engine the work is sent to the
// test thread pool, which has to be set on the stream attribute before the stream is created from
// it.
stream_t::stream_t(vyxl_engine_t engine) {
    const char *sig = "stream_t::stream_t(vyxl_engine_t)";
    vyxl_engine_kind_t engine_kind = vyxl_any_engine;
    library_check_fatal(sig, 1041, "vyxl_engine_get_kind(engine, &engine_kind)",
            vyxl_engine_get_kind(engine, &engine_kind));
    vyxl_stream_attr_t stream_attr = nullptr;
    library_check_fatal(sig, 1044,
            "vyxl_stream_attr_create(&stream_attr, engine_kind)",
            vyxl_stream_attr_create(&stream_attr, engine_kind));
    if (engine_kind == vyxl_cpu) {
        const int status = vyxl_stream_attr_set_threadpool(
                stream_attr, vyxl::testing::get_threadpool());
        harness_check_fatal(sig, 1048,
                "vyxl_stream_attr_set_threadpool( stream_attr, "
                "vyxl::testing::get_threadpool())",
                status);
    }
    library_check_fatal(sig, 1053,
            "vyxl_stream_create_v2( &stream_, engine, "
            "vyxl_stream_default_flags, stream_attr)",
            vyxl_stream_create_v2(
                    &stream_, engine, vyxl_stream_default_flags, stream_attr));
    // The attribute is needed only to create the stream, so it is released here and the class
    // keeps just the stream handle.
    vyxl_stream_attr_destroy(stream_attr);
}

stream_t::~stream_t() {
    library_check_fatal("stream_t::~stream_t()", 1058,
            "vyxl_stream_destroy(stream_)", vyxl_stream_destroy(stream_));
}

// The engine is built on the first call, so engine_tgt_kind must have its final value by then;
// later changes have no effect. All callers share this one instance, and it is destroyed at
// program exit.
const engine_t &get_test_engine() {
    static const engine_t instance(engine_tgt_kind);
    return instance;
}

// Hands the memories over from the host to the library: each is unmapped, and its handle is put in
// the array that execute passes on. Host code must not touch the data until execute_map_args has
// run. An object listed under two ids is unmapped once, as the second pass finds it already
// unmapped.
void execute_unmap_args(
        const args_t &args, std::vector<vyxl_exec_arg_t> &vyxl_args) {
    vyxl_args.resize(args.size());
    for (int i = 0; i < args.size(); ++i) {
        const vyx_mem_t &mem = args.vyx_mem(i);
        if (mem.is_mapped()) mem.unmap();
        vyxl_args[i].arg = args.arg(i);
        vyxl_args[i].memory = mem.m();
    }
}

// The counterpart of execute_unmap_args. It may be called only after the stream has been waited
// on, or the host could see unfinished results. Objects that are already mapped are skipped, which
// also covers duplicates.
void execute_map_args(const args_t &args) {
    for (int i = 0; i < args.size(); ++i)
        if (!args.vyx_mem(i).is_mapped()) args.vyx_mem(i).map();
}

// Runs the primitive once and leaves every argument mapped for the host. Library failures on the
// way end the program, so the returned status reflects only the zero-padding check.
int execute_and_wait(vyxl_primitive_t prim, const args_t &args) {
    const_vyxl_primitive_desc_t pd = nullptr;
    library_check_fatal(exec_sig, 75,
            "vyxl_primitive_get_primitive_desc(prim, &pd)",
            vyxl_primitive_get_primitive_desc(prim, &pd));
    // The engine is taken from the primitive itself, so this also works for a primitive that was
    // not created on the test engine.
    vyxl_engine_t engine = nullptr;
    library_check_fatal(exec_sig, 78,
            "vyxl_primitive_desc_query(pd, vyxl_query_engine, 0, &engine)",
            vyxl_primitive_desc_query(pd, vyxl_query_engine, 0, &engine));

    {
        // The inner scope destroys the stream before the arguments are mapped again.
        stream_t stream(engine);
        std::vector<vyxl_exec_arg_t> vyxl_args;
        execute_unmap_args(args, vyxl_args);
        library_check_fatal(exec_sig, 86,
                "vyxl_primitive_execute( prim, stream, (int)vyxl_args.size(), "
                "vyxl_args.data())",
                execute(prim, stream, vyxl_args));
        library_check_fatal(exec_sig, 87, "vyxl_stream_wait(stream)",
                vyxl_stream_wait(stream));
    }
    execute_map_args(args);

    // The padding check reads elements on the host, so it has to come after the mapping. The first
    // argument that fails ends the loop, and later ones are not checked.
    if ((bench_mode & MODE_CORRECTNESS) && args.size() > 0) {
        for (int i = 0; i < args.size(); ++i) {
            const int status = check_zero_padding(args.vyx_mem(i), args.arg(i));
            if (status != OK)
                return harness_check(exec_sig, 93,
                        "check_zero_padding(args.vyx_mem(i), args.arg(i))",
                        status);
        }
    }
    return OK;
}

// Times each execute call as one lap until should_stop is satisfied. At least one run is made,
// because the limits are tested after the lap. measure_perf uses it for CPU engines.
int measure_perf_individual(vyxmark_timer_t &t, vyxl_stream_t stream,
        vyxl_primitive_t prim, std::vector<vyxl_exec_arg_t> &vyxl_args) {
    t.reset();
    while (true) {
        const vyxl_status_t status = execute(prim, stream, vyxl_args);
        if (status != vyxl_success)
            return library_check(individual_sig, 114,
                    "vyxl_primitive_execute( prim, stream, "
                    "(int)vyxl_args.size(), vyxl_args.data())",
                    status);
        t.stop(1);
        if (should_stop(t)) break;
    }
    // The runs go back to back; one wait before the host touches the
    // arguments again or the stream is released.
    const vyxl_status_t status = vyxl_stream_wait(stream);
    if (status != vyxl_success)
        return library_check(
                individual_sig, 120, "vyxl_stream_wait(stream)", status);
    return OK;
}

// Times batches of runs with one wait per batch, so the cost of waiting is spread over many runs.
// measure_perf uses it for engines other than the CPU. A single run is timed first, then a batch
// that completes the required count, then batches sized from the measured speed.
int measure_perf_aggregate(vyxmark_timer_t &t, vyxl_stream_t stream,
        vyxl_primitive_t prim, std::vector<vyxl_exec_arg_t> &vyxl_args) {
    const char *exec_text
            = "vyxl_primitive_execute( prim, stream, (int)vyxl_args.size(), "
              "vyxl_args.data())";
    t.reset();
    vyxl_status_t status = execute(prim, stream, vyxl_args);
    if (status != vyxl_success)
        return library_check(aggregate_sig, 129, exec_text, status);
    status = vyxl_stream_wait(stream);
    if (status != vyxl_success)
        return library_check(
                aggregate_sig, 130, "vyxl_stream_wait(stream)", status);
    t.stop(1);

    // The single run above already counts as one. With a fixed count of 10 the first batch has 9
    // runs, and should_stop then ends the loop at exactly 10.
    int b = (fix_times_per_prb ? fix_times_per_prb : min_times_per_prb) - 1;
    while (true) {
        for (int i = 0; i < b; ++i) {
            status = execute(prim, stream, vyxl_args);
            if (status != vyxl_success)
                return library_check(aggregate_sig, 141,
                        "vyxl_primitive_execute(prim, stream, "
                        "(int)vyxl_args.size(), vyxl_args.data())",
                        status);
        }
        status = vyxl_stream_wait(stream);
        if (status != vyxl_success)
            return library_check(
                    aggregate_sig, 143, "vyxl_stream_wait(stream)", status);
        t.stop(b);
        if (should_stop(t)) break;

        // True right after the first batch, when the total is the single run plus b. Only then is
        // the batch size estimated.
        if (t.times == b + 1) {
            const double min_ms = t.ms[vyxmark_timer_t::min];
            // A minimum too short for the timer to register would divide by zero, so the largest
            // batch is used.
            if (min_ms == 0) {
                b = 10000;
            } else {
                // Aims each batch at about a fifth of the time left, so the budget is checked
                // several times before it runs out. With a budget of 3000 ms, 100 ms used and a
                // minimum of 2 ms, 2900 / 2 / 5 gives 290 runs.
                const double q = (max_ms_per_prb - t.ms[vyxmark_timer_t::sum])
                        / min_ms / 5;
                // The limits are applied before the conversion to int, so a huge quotient cannot
                // overflow. A budget already spent gives a negative quotient and a batch of one.
                b = q < 1 ? 1 : q >= 10000 ? 10000 : (int)q;
            }
        }
    }
    return OK;
}

// Does nothing to the timer or the arguments outside performance mode. Otherwise it unmaps the
// arguments once, measures, and maps them again, so mapping is not part of the timed laps.
int measure_perf(vyxmark_timer_t &t, vyxl_primitive_t prim, args_t &args) {
    vyxl_engine_kind_t engine_kind = vyxl_any_engine;
    library_check_fatal(
            "int measure_perf(vyxmark_timer_t &, vyxl_primitive_t, args_t &)",
            165, "vyxl_engine_get_kind(get_test_engine(), &engine_kind)",
            vyxl_engine_get_kind(get_test_engine(), &engine_kind));
    if (!(bench_mode & MODE_PERF)) return OK;

    int status = OK;
    {
        // Leaving this scope destroys the stream before the arguments return to the host. The
        // status is kept rather than returned from inside, so that a failed measurement also
        // reaches the mapping below.
        stream_t stream(get_test_engine());
        std::vector<vyxl_exec_arg_t> vyxl_args;
        execute_unmap_args(args, vyxl_args);
        status = engine_kind == vyxl_cpu
                ? measure_perf_individual(t, stream, prim, vyxl_args)
                : measure_perf_aggregate(t, stream, prim, vyxl_args);
    }
    // Mapped again on both paths, so the objects are never left unmapped.
    execute_map_args(args);
    return status == OK ? OK : FAIL;
}

// Checks that the elements between dims and padded_dims are zero. A fast parallel pass looks for
// any violation, and a serial pass runs only after one is found, to report positions in order. The
// memory must be mapped, since elements are read on the host.
int check_zero_padding(const vyx_mem_t &mem, int arg) {
    const vyxl_memory_desc_t &md = mem.md_;
    // A memory without a data type has nothing to check and passes, while a type not listed here
    // fails.
    switch (md.data_type) {
        case vyxl_data_type_undef: return OK;
        case vyxl_f16:
        case vyxl_bf16:
        case vyxl_f32:
        case vyxl_s32:
        case vyxl_s8:
        case vyxl_u8: break;
        default: return FAIL;
    }
    // Only blocked layouts with at least one dimension are examined; others pass unread.
    if (md.ndims == 0 || md.format_kind != vyxl_blocked) return OK;

    // A NaN is not zero; -0.0 is.
    auto is_zero = [&](int64_t off) { return mem.get_elem(off) == 0.f; };

    // Workers only ever store 0, so their order doesn't matter. The flag is not reset between
    // dimensions, so one violation decides the final result.
    std::atomic<int32_t> ok(1);
    int errors = 0;
    for (int d = 0; d < md.ndims; ++d) {
        const int64_t extent = md.dims[d];
        const int64_t padded = md.padded_dims[d];
        if (extent == padded) continue;

        // Flattens the dimensions before d into dim_l and those after it into dim_r, using padded
        // sizes so that the padding of the other dimensions is covered too.
        int64_t dim_l = 1, dim_r = 1;
        for (int i = 0; i < d; ++i)
            dim_l *= md.padded_dims[i];
        for (int i = d + 1; i < md.ndims; ++i)
            dim_r *= md.padded_dims[i];

        vyxl::impl::parallel_nd(dim_l, dim_r, [&](int64_t l, int64_t r) {
            for (int64_t m = extent; m < padded; ++m) {
                // Row-major index over the padded sizes. For dims 2x3x4 padded to 2x8x4 and d = 1,
                // dim_l is 2, dim_r is 4 and m runs from 3 to 7; l = 1, m = 3, r = 2 gives (1 * 8
                // + 3) * 4 + 2 = 46.
                const int64_t idx = (l * padded + m) * dim_r + r;
                if (!is_zero(md_off_l(nullptr, md, idx, true))) ok = 0;
            }
        });

        if (ok) continue;
        for (int64_t l = 0; l < dim_l; ++l)
            for (int64_t m = extent; m < padded; ++m)
                for (int64_t r = 0; r < dim_r; ++r) {
                    // Zero-filled because six coordinates are printed whatever the rank; the
                    // unused ones show as 0.
                    int64_t pos[VYXL_MAX_NDIMS] = {0};
                    const int64_t idx = (l * padded + m) * dim_r + r;
                    const int64_t off = md_off_l(pos, md, idx, true);
                    const bool nonzero = !is_zero(off);
                    if (nonzero) ++errors;
                    // errors already includes the current element, so by default the first nine
                    // violations are printed. Above verbosity 9 all of them are, and above 98 the
                    // zero elements as well.
                    const bool show
                            = (nonzero && (errors < 10 || verbose > 9))
                            || verbose > 98;
                    if (show && verbose >= 0) {
                        printf("[%4ld][arg:%d][%lld,%lld,%lld,%lld,%lld,%lld] "
                               "fp:  0.f dt:% 9.6g \n",
                                (long)off, arg, (long long)pos[0],
                                (long long)pos[1], (long long)pos[2],
                                (long long)pos[3], (long long)pos[4],
                                (long long)pos[5], mem.get_elem(off));
                        flush_all_streams();
                    }
                }
    }

    if (!ok && verbose >= 0) {
        printf("@@@ [arg:%d] check_zero_padding failed\n", arg);
        flush_all_streams();
    }
    return ok ? OK : FAIL;
}

// Marks the problem as skipped at the first data type the target can't run, and leaves res
// untouched if there is none. On a GPU only f16 in a backward direction is skipped. A CPU above
// the instruction-set threshold skips f16 alone; any other case skips both f16 and bf16.
void check_known_skipped_case_common(
        const std::vector<vyxl_data_type_t> &dts, dir_t dir, res_t *res) {
    // Queried once and reused for all later problems.
    static const int isa = (int)vyxl_get_effective_cpu_isa();
    for (const vyxl_data_type_t dt : dts) {
        bool skip = false;
        if (engine_tgt_kind == vyxl_gpu)
            skip = (dir & DIR_FLAG_BWD) && dt == vyxl_f16;
        else if (engine_tgt_kind == vyxl_cpu && isa > 38)
            skip = dt == vyxl_f16;
        else
            skip = dt == vyxl_f16 || dt == vyxl_bf16;
        if (skip) {
            res->state = SKIPPED;
            res->reason = SKIP_DATA_TYPE_NOT_SUPPORTED;
            return;
        }
    }
}

// Builds the memory that supplies output scales at execution, in place of the placeholder set by
// create_vyxl_attr. When the scales are not run-time ones, scales_m keeps its previous state.
// scales must hold scale_cnt values, or one for the common policy.
void maybe_prepare_runtime_scales(vyx_mem_t &scales_m, const attr_t &attr,
        int64_t scale_cnt, const float *scales) {
    if (!attr.oscale.runtime) return;
    const int64_t count = attr.oscale.policy == attr_t::COMMON ? 1 : scale_cnt;
    const vyxl_dim_t dims[] = {count};
    scales_m = vyx_mem_t(1, dims, vyxl_f32, vyxl_a, get_test_engine());
    std::memcpy(scales_m.mapped_ptr(), scales, count * sizeof(float));
}

// Works like the scales version, but for a single argument: zero_points_m is left alone unless arg
// has an entry marked as run-time.
void maybe_prepare_runtime_zero_points(vyx_mem_t &zero_points_m,
        const attr_t &attr, int arg, int64_t count,
        const int32_t *zero_points) {
    const auto &zp = attr.zero_points;
    if (zp.points.find(arg) == zp.points.end() || !zp.runtime(arg)) return;
    // The common policy overrides the caller's count, so only the first value is read.
    if (zp.get(arg).policy == attr_t::COMMON) count = 1;
    const vyxl_dim_t dims[] = {count};
    zero_points_m = vyx_mem_t(1, dims, vyxl_s32, vyxl_a, get_test_engine());
    std::memcpy(zero_points_m.mapped_ptr(), zero_points,
            count * sizeof(int32_t));
}

// Shortcut for a single zero point, taken from the attribute itself. Passing the address of a
// local is fine because the values are copied before the call returns.
void maybe_prepare_runtime_zero_points(
        vyx_mem_t &zero_points_m, const attr_t &attr, int arg) {
    const int32_t zero_point = attr.zero_points[arg];
    maybe_prepare_runtime_zero_points(zero_points_m, attr, arg, 1, &zero_point);
}

namespace {

const char *reorder_sig
        = "int execute_reorder(const vyx_mem_t &, vyx_mem_t &, "
          "const_vyxl_primitive_attr_t)";

} // namespace

// The memory object's reorder runs as a primitive of its own.
int execute_reorder(const vyx_mem_t &src, vyx_mem_t &dst,
        const_vyxl_primitive_attr_t attr) {
    vyxl_primitive_desc_t r_pd = nullptr;
    library_check_fatal(reorder_sig, 71,
            "vyxl_reorder_primitive_desc_create(&r_pd, &src.md_, "
            "src.engine(), &dst.md_, dst.engine(), attr)",
            vyxl_reorder_primitive_desc_create(&r_pd, &src.md_, src.engine(),
                    &dst.md_, dst.engine(), attr));

    // The descriptor is read while r_pd still exists, as it is destroyed further down. If the
    // query returns null, an all-zero descriptor is used instead.
    const vyxl_memory_desc_t *scratchpad_md = vyxl_primitive_desc_query_md(
            r_pd, vyxl_query_exec_arg_md, VYXL_ARG_SCRATCHPAD);
    const vyxl_memory_desc_t zero_md {};
    vyx_mem_t scratchpad(
            scratchpad_md ? *scratchpad_md : zero_md, src.engine());

    vyxl_primitive_t r = nullptr;
    library_check_fatal(reorder_sig, 81, "vyxl_primitive_create(&r, r_pd)",
            vyxl_primitive_create(&r, r_pd));
    // The primitive is already created, so the descriptor can go. The status is held back so that,
    // on failure, the primitive is released before the fatal check ends the program.
    const vyxl_status_t pd_destroy_status = vyxl_primitive_desc_destroy(r_pd);
    if (pd_destroy_status != vyxl_success) {
        vyxl_primitive_destroy(r);
        library_check_fatal(
                reorder_sig, 85, "pd_destroy_status", pd_destroy_status);
    }

    // Holds the addresses of src, dst and the local scratchpad, all of which outlive the execution
    // below.
    args_t args;
    args.set(VYXL_ARG_FROM, src);
    args.set(VYXL_ARG_TO, dst);
    args.set(VYXL_ARG_SCRATCHPAD, scratchpad);

    // Fatal: the harness's own data movement cannot be trusted any more;
    // the run still says what it tested.
    if (harness_check(reorder_sig, 93, "execute_and_wait(r, args)",
                execute_and_wait(r, args))
            != OK)
        end_run_at_failed_problem();
    library_check_fatal(reorder_sig, 94, "vyxl_primitive_destroy(r)",
            vyxl_primitive_destroy(r));
    return OK;
}
