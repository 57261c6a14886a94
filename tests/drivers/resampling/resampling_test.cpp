// The resampling driver: descriptor grammar and printer, reproducer lines
// and their read-back, the reference taps and fault detection of its run
// unit.
#include "drivers/resampling/resampling.hpp"
#include "eltwise/eltfam_checks.hpp"

namespace {

void problem(resampling::settings_t &s, const char *a) {
    ASSERT_EQ(resampling::str2desc(&s.desc, a), OK) << a;
    resampling::check_correctness(s);
}

TEST(ResamplingDesc, Grammar) {
    const struct {
        const char *text;
        bool ok;
        const char *printed; // null: not checked
    } cases[] = {
            {"ic16ih8oh16iw8ow16", true, "ic16ih8iw8oh16ow16"},
            {"ic16iw5ow10", true, "ic16iw5ow10"},
            {"ih8oh16iw8ow16ic16", true, "ic16ih8iw8oh16ow16"},
            {"mb0ic16ih8oh16iw8ow16", true, "mb0ic16ih8iw8oh16ow16"},
            {"ic8id2od4ih3oh6iw3ow6_ndecoder", true,
                    "ic8id2ih3iw3od4oh6ow6ndecoder"},
            {"ic16iw8ow16n", true, "ic16iw8ow16n"},
            {"ic16ih8", false, nullptr},
            {"ic16oh16", false, nullptr},
            {"ic16", false, nullptr},
            {"iw8ow16", false, nullptr},
            {"ic-1iw8ow16", false, nullptr},
            {"_ic16iw8ow16", false, nullptr},
            {"ic16__iw8ow16", false, nullptr},
            {"ic16iw8ow16x", false, nullptr},
            {"ic99999999999999999999iw8ow16", false, nullptr},
            {"", false, nullptr},
    };
    for (const auto &c : cases) {
        resampling::desc_t d {};
        d.ic = 77;
        const int st = resampling::str2desc(&d, c.text);
        EXPECT_EQ(st == OK, c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(d.ic, 77) << c.text << ": target changed on failure";
            continue;
        }
        std::stringstream ss;
        ss << d;
        EXPECT_EQ(ss.str(), c.printed) << c.text;
    }
}

TEST(ResamplingProblem, ReproducerLines) {
    const readback_case_t cases[] = {
            {"defaults", {"ic16ih8oh16iw8ow16"},
                    "--resampling ic16ih8iw8oh16ow16"},
            {"mb_replaces_minibatch", {"--mb=32", "mb4ic16iw8ow16"},
                    "--resampling mb32ic16iw8ow16"},
            {"words_read_any_case", {"--alg=LINEAR", "ic16iw8ow16"},
                    "--resampling --alg=linear ic16iw8ow16"},
            {"unknown_word_is_nearest", {"--alg=cubic", "ic16iw8ow16"},
                    "--resampling ic16iw8ow16"},
            {"options_in_order",
                    {"--dir=BWD_D", "--dt=bf16", "--tag=axb", "--alg=linear",
                            "ic3id2od4ih3oh6iw3ow6nup"},
                    "--resampling --dir=BWD_D --dt=bf16 --tag=axb "
                    "--alg=linear ic3id2ih3iw3od4oh6ow6nup"},
    };
    for (const auto &c : cases) {
        const auto lines = lines_of<resampling::settings_t>(c.args, problem);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], c.expected) << c.name;
        expect_read_back<resampling::settings_t>(c.name, c.args, problem);
    }
}

TEST(ResamplingReference, Taps) {
    const struct {
        const char *name;
        resampling::alg_t alg;
        int64_t iw, ow;
        std::vector<float> out; // for the input 0, 1, 2, ...
    } cases[] = {
            {"nearest_up", resampling::nearest, 2, 4, {0, 0, 1, 1}},
            {"nearest_down", resampling::nearest, 4, 2, {1, 3}},
            {"nearest_fraction", resampling::nearest, 3, 2, {0, 2}},
            {"linear_up_clamped", resampling::linear, 2, 4,
                    {0, 0.25f, 0.75f, 1}},
            {"linear_down", resampling::linear, 4, 2, {0.5f, 2.5f}},
    };
    for (const auto &c : cases) {
        resampling::desc_t d {};
        d.mb = 1;
        d.ic = 1;
        d.iw = c.iw;
        d.ow = c.ow;
        d.id = d.od = d.ih = d.oh = 1;
        d.ndims = 3;
        const resampling::prb_t prb(d, FWD_D, vyxl_f32, "abx", c.alg, attr_t());
        vyx_mem_t src = run_road::make_fp({1, 1, c.iw});
        vyx_mem_t dst = run_road::make_fp({1, 1, c.ow});
        for (int k = 0; k < c.iw; ++k)
            src.set_elem(k, (float)k);
        resampling::compute_ref_fwd(&prb, src, dst);
        for (int k = 0; k < c.ow; ++k)
            EXPECT_FLOAT_EQ(dst.get_elem(k), c.out[k])
                    << c.name << " position " << k;
        // Backward scatters the same weights: the sum of diff_src is the
        // sum of diff_dst when every weight set sums to 1.
        vyx_mem_t ds = run_road::make_fp({1, 1, c.iw});
        for (int k = 0; k < c.ow; ++k)
            dst.set_elem(k, 1.f);
        resampling::compute_ref_bwd(&prb, dst, ds);
        float total = 0;
        for (int k = 0; k < c.iw; ++k)
            total += ds.get_elem(k);
        EXPECT_FLOAT_EQ(total, (float)c.ow) << c.name;
    }
}

TEST(ResamplingRun, PerturbedExpectedValuesFail) {
    resampling::desc_t d {};
    ASSERT_EQ(resampling::str2desc(&d, "mb2ic5ih4oh7iw6ow3"), OK);
    for (const dir_t dir : {FWD_D, BWD_D})
        for (const auto alg : {resampling::nearest, resampling::linear}) {
            const resampling::prb_t prb(d, dir, vyxl_f32, "abx", alg, attr_t());
            expect_perturbed_fails(resampling::alg2str(alg), prb,
                    resampling::doit, 2);
        }
}

} // namespace
