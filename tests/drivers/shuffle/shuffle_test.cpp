// The shuffle driver: reproducer lines and their read-back, the group
// reading, refusals of groups and axes, the reference permutation and
// fault detection of its run unit.
#include "drivers/shuffle/shuffle.hpp"
#include "eltwise/eltfam_checks.hpp"

namespace {

// Handles one problem argument: the dimensions go into the settings that the options before it
// have filled, and the driver then runs from those settings.
void problem(shuffle::settings_t &s, const char *a) {
    parser::parse_dims(s.dims, a);
    shuffle::check_correctness(s);
}

TEST(ShuffleProblem, ReproducerLines) {
    const readback_case_t cases[] = {
            {"defaults", {"2x16"}, "--shuffle 2x16"},
            {"group_printed", {"--group=4", "2x16"}, "--shuffle --group=4 2x16"},
            {"group_read_as_atoi", {"--group=2.9", "2x16"},
                    "--shuffle --group=2 2x16"},
            {"group_without_digits", {"--group=x", "2x16"},
                    "--shuffle --group=0 2x16"},
            {"options_in_order",
                    {"--dir=BWD_D", "--dt=u8", "--tag=axb", "--group=3",
                            "--axis=2", "2x3x6x5"},
                    "--shuffle --dir=BWD_D --dt=u8 --tag=axb --group=3 "
                    "--axis=2 2x3x6x5"},
    };
    for (const auto &c : cases) {
        const auto lines = lines_of<shuffle::settings_t>(c.args, problem);
        // ASSERT, because the next check reads lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], c.expected) << c.name;
        expect_read_back<shuffle::settings_t>(c.name, c.args, problem);
    }
    // While the guard lives, options at their default values are printed too, so the same 2x16
    // problem now spells out its direction, type, tag, group and axis.
    canonical_guard_t guard(true);
    const std::string line = lines_of<shuffle::settings_t>({"2x16"}, problem)[0];
    const std::string tail = " --dir=FWD_D --dt=f32 --tag=abx --group=1 --axis=1 2x16";
    // Only the end of the line is compared. The min keeps the start position from wrapping below
    // zero when the line is shorter than the tail, so the check fails instead of substr throwing.
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail)
            << "canonical line: " << line;
}

TEST(ShuffleReference, GroupsOfTheAxis) {
    const struct {
        const char *name;
        dir_t dir;
        int64_t group;
        // Forward with group 2 views the six positions as rows {0, 1, 2} and {3, 4, 5} and reads
        // them by columns: 0, 3, 1, 4, 2, 5. Backward undoes this, which equals a forward shuffle
        // with group 6 / 2 = 3.
        std::vector<float> out; // positions of the axis read, in order
    } cases[] = {
            {"forward_g2", FWD_D, 2, {0, 3, 1, 4, 2, 5}},
            {"forward_g3", FWD_D, 3, {0, 2, 4, 1, 3, 5}},
            {"backward_g2_inverts", BWD_D, 2, {0, 2, 4, 1, 3, 5}},
            {"group_1_identity", FWD_D, 1, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto &c : cases) {
        const shuffle::prb_t prb(
                {1, 6}, c.dir, vyxl_f32, "abx", 1, c.group, attr_t());
        vyx_mem_t src = run_road::make_fp({1, 6}), dst = run_road::make_fp({1, 6});
        // Each element holds its own position, so the output directly lists the positions that
        // were read.
        for (int k = 0; k < 6; ++k)
            src.set_elem(k, (float)k);
        shuffle::compute_ref(&prb, src, dst);
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(dst.get_elem(k), c.out[k]) << c.name << " position " << k;
    }
}

TEST(ShuffleRun, RefusedGroupsAndAxesFailCleanly) {
    const struct {
        const char *name;
        int axis;
        int64_t group;
    } cases[] = {
            {"group_not_dividing", 1, 5},
            {"group_zero", 1, 0},
            {"axis_past_the_end", 2, 1},
    };
    // The mode is global, so it is put back after the loop; the checks inside are EXPECTs, which
    // do not return early and skip that.
    const int saved_mode = bench_mode;
    bench_mode = MODE_CORRECTNESS;
    for (const auto &c : cases) {
        const shuffle::prb_t prb(
                {2, 16}, FWD_D, vyxl_f32, "abx", c.axis, c.group, attr_t());
        res_t res;
        testing::internal::CaptureStderr();
        const int st = shuffle::doit(&prb, &res);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(st, OK) << c.name;
        // A nonzero status alone would accept a failure of another kind, so the error text is
        // checked as well.
        EXPECT_NE(err.find("-> 2"), std::string::npos) << c.name << ": " << err;
    }
    bench_mode = saved_mode;
}

TEST(ShuffleRun, PerturbedExpectedValuesFail) {
    for (const dir_t dir : {FWD_D, BWD_D}) {
        // The group must divide the shuffled axis, here 12 / 4 = 3, and the axis has dimensions on
        // both sides.
        const shuffle::prb_t prb(
                {2, 12, 5}, dir, vyxl_f32, "abx", 1, 4, attr_t());
        expect_perturbed_fails(dir == FWD_D ? "forward" : "backward", prb,
                shuffle::doit, 3);
    }
}

} // namespace
