// The memory object and the execution layer against the library: fresh
// objects, reorders, the zero-padding check after execution, timing loops,
// primitive creation and the common skip rule.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/harness_exec.hpp"

namespace {

// Restores the run globals a test changes.
struct globals_guard_t {
    // Takes its copies on construction, so it has to be declared before the first change in a
    // test. The destructor also runs when a failed ASSERT leaves the test early.
    globals_guard_t()
        : mode(bench_mode)
        , fix(fix_times_per_prb)
        , min_times(min_times_per_prb)
        , max_ms(max_ms_per_prb)
        , check(mem_check)
        , kind(engine_tgt_kind) {}
    ~globals_guard_t() {
        bench_mode = mode;
        fix_times_per_prb = fix;
        min_times_per_prb = min_times;
        max_ms_per_prb = max_ms;
        mem_check = check;
        engine_tgt_kind = kind;
    }
    int mode, fix, min_times;
    double max_ms;
    bool check;
    vyxl_engine_kind_t kind;
};

// Three channels are not a multiple of the 16-channel block of aBcd16b, so that layout pads them
// to 16. The tensor has 24 real elements in a padded space of 128, and channels 3 to 15 are
// padding.
const vyxl_dim_t blocked_dims[] = {2, 3, 2, 2};

// Fresh f32 memory holds a NaN pattern, which only a comparison of bits can check.
uint32_t f32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// Padded offset of element (n, c, h, w) of the 2x16x2x2 padded space.
int64_t padded_off(const vyx_mem_t &m, int64_t n, int64_t c, int64_t h,
        int64_t w) {
    // The coordinates are flattened in row-major order, and the last argument makes md_off_l read
    // the index in the padded dimensions. Element (1, 9, 1, 0) has the index ((16 + 9) * 2 + 1) *
    // 2 + 0 = 102.
    return md_off_l(nullptr, m.md_, ((n * 16 + c) * 2 + h) * 2 + w, true);
}

TEST(MemoryObject, FreshObjectIsAllOnesWithZeroPadding) {
    vyx_mem_t m(4, blocked_dims, vyxl_f32, vyxl_aBcd16b, get_test_engine());
    ASSERT_TRUE(m.is_initialized());
    ASSERT_TRUE(m.is_mapped());
    EXPECT_EQ(m.padded_dims()[1], 16);
    for (int64_t i = 0; i < m.nelems(); ++i) {
        // Without padding the logical index runs over the 24 real elements only, and the offset is
        // where each lies in the blocked layout.
        const int64_t off = md_off_l(nullptr, m.md_, i, false);
        ASSERT_EQ(f32_bits(m.get_elem(off)), 0xFFFFFFFFu) << "element " << i;
    }
    // Channel 9 lies beyond the three real channels, so this reads padding.
    EXPECT_EQ(m.get_elem(padded_off(m, 1, 9, 1, 0)), 0.f);
    EXPECT_EQ(check_zero_padding(m, VYXL_ARG_SRC), OK);

    vyx_mem_t s8(4, blocked_dims, vyxl_s8, vyxl_abcd, get_test_engine());
    // The same all-ones bytes read as -1 in s8 and as 255 in u8.
    EXPECT_EQ(s8.get_elem(5), -1.f);
    vyx_mem_t u8(4, blocked_dims, vyxl_u8, vyxl_abcd, get_test_engine());
    EXPECT_EQ(u8.get_elem(5), 255.f);
}

TEST(MemoryObject, CallerHandleIsNeitherFilledNorOwned) {
    std::vector<float> buf(12, 7.f);
    vyxl_memory_desc_t md {};
    ASSERT_EQ(vyxl_memory_desc_init_by_tag(
                      &md, 2, std::vector<vyxl_dim_t> {3, 4}.data(), vyxl_f32,
                      vyxl_ab),
            vyxl_success);
    {
        vyx_mem_t m(md, get_test_engine(), buf.data());
        // The constructor left the caller's values in place; a filled object would not read 7
        // here.
        EXPECT_EQ(m.get_elem(3), 7.f);
        m.set_elem(3, 1.f);
    }
    // Read after the memory object is gone: the write went straight into the caller's buffer,
    // which outlives the object.
    EXPECT_EQ(buf[3], 1.f);
    EXPECT_EQ(buf[4], 7.f);
}

TEST(MemoryObject, ReorderCopyMoveAndCleanup) {
    vyx_mem_t plain(4, blocked_dims, vyxl_f32, vyxl_abcd, get_test_engine());
    // The 24 values run from -5 to 18, so they fit s8 and the conversion below loses nothing.
    for (int64_t i = 0; i < plain.nelems(); ++i)
        plain.set_elem(i, (float)i - 5.f);

    vyx_mem_t blocked(
            plain.md_, vyxl_f32, vyxl_aBcd16b, get_test_engine());
    ASSERT_EQ(blocked.reorder(plain), OK);
    // The layouts differ, so the same logical element has to be looked up through the blocked
    // descriptor.
    for (int64_t i = 0; i < plain.nelems(); ++i)
        ASSERT_EQ(blocked.get_elem(md_off_l(nullptr, blocked.md_, i)),
                (float)i - 5.f)
                << "element " << i;
    // Reordering an object onto itself is accepted and reports success.
    EXPECT_EQ(blocked.reorder(blocked), OK);

    // Converted copy through the copy-and-convert form.
    vyx_mem_t s8(blocked, vyxl_s8, vyxl_abcd, get_test_engine());
    // Element 2 was written as 2 - 5 = -3.
    EXPECT_EQ(s8.get_elem(2), -3.f);

    // Move: only the target releases; an explicit cleanup is not repeated
    // by the destructor.
    vyx_mem_t target;
    target = std::move(s8);
    EXPECT_TRUE(target.is_initialized());
    // The moved-from object must give up its handle, or both objects would release the same
    // memory.
    EXPECT_FALSE(s8.is_initialized());
    EXPECT_EQ(target.get_elem(2), -3.f);
    EXPECT_EQ(target.cleanup(), OK);
    EXPECT_EQ(target.cleanup(), OK);
}

// A reorder whose source holds a dirty padding element: execute_and_wait
// finds it, reports it and returns the failure.
TEST(Execution, DirtyPaddingIsReported) {
    vyx_mem_t src(4, blocked_dims, vyxl_f32, vyxl_aBcd16b, get_test_engine());
    vyx_mem_t dst(4, blocked_dims, vyxl_f32, vyxl_abcd, get_test_engine());
    // Touches only the real elements, so the padding keeps the zeros of a fresh object until the
    // next statement spoils one.
    for (int64_t i = 0; i < src.nelems(); ++i)
        src.set_elem(md_off_l(nullptr, src.md_, i), 1.f);
    // Channel 5 is padding. The 3 written here is what the report shows beside the expected 0.
    src.set_elem(padded_off(src, 0, 5, 0, 1), 3.f);

    vyxl_primitive_desc_t pd = nullptr;
    ASSERT_EQ(vyxl_reorder_primitive_desc_create(&pd, &src.md_,
                      get_test_engine(), &dst.md_, get_test_engine(), nullptr),
            vyxl_success);
    vyxl_primitive_t prim = nullptr;
    ASSERT_EQ(vyxl_primitive_create(&prim, pd), vyxl_success);
    // The descriptor can be released at once, since the created primitive does not depend on it.
    vyxl_primitive_desc_destroy(pd);

    args_t args;
    args.set(VYXL_ARG_FROM, src).set(VYXL_ARG_TO, dst);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = execute_and_wait(prim, args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    vyxl_primitive_destroy(prim);

    EXPECT_EQ(status, FAIL);
    // The position is printed with six coordinates, so the four of this tensor are followed by
    // zeros.
    EXPECT_NE(out.find("[arg:1][0,5,0,1,0,0] fp:  0.f dt:        3 \n"),
            std::string::npos)
            << out;
    EXPECT_NE(out.find("@@@ [arg:1] check_zero_padding failed"),
            std::string::npos)
            << out;
    // The text includes the line of the check inside execute_and_wait, so moving that code means
    // changing the number here.
    EXPECT_NE(err.find("@@@ error [int execute_and_wait(vyxl_primitive_t, "
                       "const args_t &):93]: 'check_zero_padding(args.vyx_mem("
                       "i), args.arg(i))' -> 1"),
            std::string::npos)
            << err;
    // Execution unmaps the arguments. They must be mapped again even on failure, or get_elem below
    // could not read the result.
    EXPECT_TRUE(src.is_mapped() && dst.is_mapped());
    EXPECT_EQ(dst.get_elem(0), 1.f) << "the primitive still ran";
}

struct reorder_fixture_t {
    // Prepares a small reorder from plain to blocked layout that tests can run repeatedly. The
    // source is filled with 2, so a finished run can be recognised in the destination.
    reorder_fixture_t()
        : src(4, blocked_dims, vyxl_f32, vyxl_abcd, get_test_engine())
        , dst(4, blocked_dims, vyxl_f32, vyxl_aBcd16b, get_test_engine()) {
        for (int64_t i = 0; i < src.nelems(); ++i)
            src.set_elem(i, 2.f);
        vyxl_primitive_desc_t pd = nullptr;
        EXPECT_EQ(vyxl_reorder_primitive_desc_create(&pd, &src.md_,
                          get_test_engine(), &dst.md_, get_test_engine(),
                          nullptr),
                vyxl_success);
        EXPECT_EQ(vyxl_primitive_create(&prim, pd), vyxl_success);
        vyxl_primitive_desc_destroy(pd);
        args.set(VYXL_ARG_FROM, src).set(VYXL_ARG_TO, dst);
    }
    // The body runs before the members are destroyed, so the primitive is released while both
    // memories still exist.
    ~reorder_fixture_t() { vyxl_primitive_destroy(prim); }
    vyx_mem_t src, dst;
    vyxl_primitive_t prim = nullptr;
    args_t args;
};

TEST(Execution, MeasurePerf) {
    globals_guard_t guard;
    reorder_fixture_t f;

    bench_mode = MODE_CORRECTNESS;
    vyxmark_timer_t t;
    t.reset();
    // An arbitrary count that a run would change.
    t.times = 42;
    EXPECT_EQ(measure_perf(t, f.prim, f.args), OK);
    EXPECT_EQ(t.times, 42) << "correctness mode must not touch the timer";

    bench_mode = MODE_PERF;
    // A fixed count takes the place of the time-based limits, so the number of runs is exact.
    fix_times_per_prb = 3;
    EXPECT_EQ(measure_perf(t, f.prim, f.args), OK);
    EXPECT_EQ(t.times, 3);
    EXPECT_TRUE(f.src.is_mapped() && f.dst.is_mapped());
    // Finding the source value here shows that the primitive was really executed, not just timed.
    EXPECT_EQ(f.dst.get_elem(md_off_l(nullptr, f.dst.md_, 7)), 2.f);
}

// A failing run still leaves every argument mapped, so the objects are
// released without the library seeing an unmapped object unmapped again.
TEST(Execution, MeasurePerfFailureKeepsArgumentsMapped) {
    globals_guard_t guard;
    reorder_fixture_t f;
    // The destination is missing, so the library refuses the execution.
    args_t only_src;
    only_src.set(VYXL_ARG_FROM, f.src);

    bench_mode = MODE_PERF;
    fix_times_per_prb = 2;
    vyxmark_timer_t t;
    testing::internal::CaptureStdout();
    const int status = measure_perf(t, f.prim, only_src);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, FAIL);
    EXPECT_NE(out.find("error [int measure_perf_individual("), std::string::npos)
            << out;
    EXPECT_TRUE(f.src.is_mapped());
    // A write followed by a read shows that the mapping is usable and not only flagged.
    f.src.set_elem(0, 1.f);
    EXPECT_EQ(f.src.get_elem(0), 1.f);
}

TEST(Execution, AggregateLoopBatches) {
    globals_guard_t guard;
    reorder_fixture_t f;
    stream_t stream(get_test_engine());
    std::vector<vyxl_exec_arg_t> vyxl_args;
    // The aggregate loop takes arguments that are already unmapped and translated to the library's
    // form. This replaces the step that measure_perf does itself, and execute_map_args at the end
    // undoes it before the fixture is released.
    execute_unmap_args(f.args, vyxl_args);

    struct row_t {
        const char *name;
        int fix, min_times;
        double max_ms;
        int min_runs;
    } table[] = {
            {"fixed count", 7, 5, 3000, 7},
            {"empty first batch", 0, 1, 0.001, 1},
            {"default batch", 0, 5, 0.001, 5},
    };
    for (const auto &r : table) {
        fix_times_per_prb = r.fix;
        min_times_per_prb = r.min_times;
        // The limit of 0.001 ms is used up almost at once, so in the rows without a fixed count
        // the minimum number of runs decides when to stop.
        max_ms_per_prb = r.max_ms;
        vyxmark_timer_t t;
        EXPECT_EQ(measure_perf_aggregate(t, stream, f.prim, vyxl_args), OK)
                << r.name;
        if (r.fix) {
            EXPECT_EQ(t.times, r.fix) << r.name;
        } else {
            // Runs are submitted in batches, so the total may pass the minimum.
            EXPECT_GE(t.times, r.min_runs) << r.name;
        }
    }
    execute_map_args(f.args);
}

TEST(Execution, MemSizeCheck) {
    globals_guard_t guard;
    reorder_fixture_t f;
    vyxl_primitive_desc_t pd = nullptr;
    ASSERT_EQ(vyxl_reorder_primitive_desc_create(&pd, &f.src.md_,
                      get_test_engine(), &f.dst.md_, get_test_engine(),
                      nullptr),
            vyxl_success);
    EXPECT_EQ(vyx_mem_t::check_mem_size(pd), OK);
    // Only the global kind changes; the descriptor is still the one made on the test engine. The
    // check takes its limit from the global.
    engine_tgt_kind = vyxl_gpu;
    EXPECT_EQ(vyx_mem_t::check_mem_size(pd), FAIL) << "GPU limit is 0";
    // With the check switched off, the same descriptor passes under the limit that has just
    // refused it.
    mem_check = false;
    EXPECT_EQ(vyx_mem_t::check_mem_size(pd), OK);
    vyxl_primitive_desc_destroy(pd);
}

struct fake_prb_t {
    res_state_t outcome;
    int status;
    // Mutable because the callback gets the problem as a pointer to const and still has to count
    // its calls.
    mutable int calls;
};

// Stands in for a driver's descriptor function. A failing status is returned first, then a preset
// outcome is stored with OK and no descriptor, and only otherwise is a real reorder descriptor of
// eight floats created.
int fake_init_pd(vyxl_engine_t engine, const fake_prb_t *prb,
        vyxl_primitive_desc_t &pd, res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    ++prb->calls;
    if (prb->status != OK) return prb->status;
    if (prb->outcome != NOT_TESTED) {
        res->state = prb->outcome;
        return OK;
    }
    vyxl_memory_desc_t md {};
    const vyxl_dim_t dims[] = {8};
    vyxl_memory_desc_init_by_tag(&md, 1, dims, vyxl_f32, vyxl_a);
    return vyxl_reorder_primitive_desc_create(&pd, &md, engine, &md, engine,
                   nullptr) == vyxl_success
            ? OK
            : FAIL;
}

// init_prim goes through descriptor creation twice when all goes well, hence two calls in the
// first row. A status other than OK or a state set by the callback stops it after the first call
// with no primitive. An outcome such as SKIPPED is not an error, so the status stays OK, while a
// status of 7 is passed on unchanged.
TEST(Execution, InitPrim) {
    struct row_t {
        const char *name;
        res_state_t outcome;
        int status;
        int want_status, want_calls;
        bool want_prim;
    } table[] = {
            {"created twice", NOT_TESTED, OK, OK, 2, true},
            {"unimplemented", UNIMPLEMENTED, OK, OK, 1, false},
            {"skipped", SKIPPED, OK, OK, 1, false},
            {"init_pd status passes", NOT_TESTED, 7, 7, 1, false},
    };
    for (const auto &r : table) {
        const fake_prb_t prb {r.outcome, r.status, 0};
        res_t res;
        vyxl_primitive_t prim = nullptr;
        EXPECT_EQ(init_prim(&prim, fake_init_pd, &prb, &res, FWD_D, nullptr),
                r.want_status)
                << r.name;
        EXPECT_EQ(prb.calls, r.want_calls) << r.name;
        EXPECT_EQ(prim != nullptr, r.want_prim) << r.name;
        if (prim) vyxl_primitive_destroy(prim);
    }
}

TEST(Execution, KnownSkippedCases) {
    globals_guard_t guard;
    // Whether bf16 is skipped on CPU depends on the machine running the test, so the expectation
    // is computed from the instruction set found there.
    const bool wide_isa = (int)vyxl_get_effective_cpu_isa() > 38;
    struct row_t {
        const char *name;
        vyxl_engine_kind_t kind;
        // One unsupported type in the list is enough to skip the problem, and an empty list never
        // skips. On CPU f16 is skipped in both directions, on GPU only backward.
        std::vector<vyxl_data_type_t> dts;
        dir_t dir;
        bool skipped;
    } table[] = {
            {"cpu f16 forward", vyxl_cpu, {vyxl_f32, vyxl_f16}, FWD_D, true},
            {"cpu f16 backward", vyxl_cpu, {vyxl_f16}, BWD_D, true},
            {"cpu bf16", vyxl_cpu, {vyxl_bf16}, FWD_D, !wide_isa},
            {"cpu f32", vyxl_cpu, {vyxl_f32, vyxl_s8}, BWD_W, false},
            {"cpu empty", vyxl_cpu, {}, FWD_D, false},
            {"gpu f16 backward", vyxl_gpu, {vyxl_f16}, BWD_DW, true},
            {"gpu f16 forward", vyxl_gpu, {vyxl_f16}, FWD_I, false},
            {"gpu bf16 backward", vyxl_gpu, {vyxl_bf16}, BWD_D, false},
    };
    for (const auto &r : table) {
        engine_tgt_kind = r.kind;
        // A new result for each row, because a SKIPPED state left from the row before would pass
        // for a new one.
        res_t res;
        check_known_skipped_case_common(r.dts, r.dir, &res);
        EXPECT_EQ(res.state == SKIPPED, r.skipped) << r.name;
        if (r.skipped) {
            EXPECT_EQ(res.reason, SKIP_DATA_TYPE_NOT_SUPPORTED) << r.name;
        }
    }
}

TEST(Execution, RuntimeMemories) {
    attr_t a;
    ASSERT_EQ(a.oscale.from_str("per_oc:2*"), 0);
    ASSERT_EQ(a.zero_points.from_str("src:common:3*"), 0);
    const float scales[] = {1.f, 2.f, 3.f};
    vyx_mem_t scales_m, zp_m, none_m;
    // Scale values come from the array and not from the 2 in the option, which supplies only the
    // policy and the runtime mark. Three per-channel scales make a memory of three elements.
    maybe_prepare_runtime_scales(scales_m, a, 3, scales);
    ASSERT_TRUE(scales_m.is_initialized());
    EXPECT_EQ(scales_m.nelems(), 3);
    EXPECT_EQ(scales_m.get_elem(2), 3.f);

    // A zero point needs no array: its single value, 3, is taken from the attribute.
    maybe_prepare_runtime_zero_points(zp_m, a, VYXL_ARG_SRC);
    ASSERT_TRUE(zp_m.is_initialized());
    EXPECT_EQ(zp_m.nelems(), 1);
    EXPECT_EQ(zp_m.get_elem(0), 3.f);

    // The attribute has no runtime zero point for the destination, so the memory is left
    // uninitialized, and callers can test for that.
    maybe_prepare_runtime_zero_points(none_m, a, VYXL_ARG_DST);
    EXPECT_FALSE(none_m.is_initialized());
}

} // namespace
