// Problem forms of the matmul driver: descriptor grammar, generated output
// scales, reproducer lines read back, the walk order and the configuration
// names; the fatal ends of a bad name or descriptor beside the
// inner-product driver's.
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "drivers/ip/ip.hpp"
#include "drivers/matmul/matmul.hpp"
#include "readback.hpp"

namespace {

// Follows matmul problems from text to problem and back. Descriptor rows are parsed and printed.
// The helper matmul_line builds one problem from the head of each settings list and prints it, and
// the read-back test feeds that line through the helper again; the walk test runs
// check_correctness over the full lists instead. Configuration names are looked up and printed,
// and the fatal ends run in child processes. The driver name, canonical mode and mem_check are
// shared state, so tests that print problem lines set the name first, and the read-back test
// restores mem_check after a row.
struct mm_desc_case_t {
    const char *name;
    const char *text;
    bool ok;
    int ndims;
    // Without a batch in the text mb is 1 and ndims 2; a batch of 2 makes ndims 3.
    int64_t mb, m, n, k;
    const char *desc_name;
    const char *printed;
};

// A zero batch counts as none, so mb0m2n3k4 prints as m2n3k4, while a zero m is refused. The
// letter n serves twice: with digits it is a size, and after the sizes it starts the name, so
// m2n3k4nfc1 is named fc1 but m2nfoo fails. Either spelling of the name prints with an underscore.
// A repeated key overwrites the earlier one, as m7 does m2. One underscore may stand between keys,
// two may not.
const mm_desc_case_t mm_desc_cases[] = {
        {"plain", "m2n3k4", true, 2, 1, 2, 3, 4, nullptr, "m2n3k4"},
        {"batched", "mb2m2n3k4", true, 3, 2, 2, 3, 4, nullptr, "mb2m2n3k4"},
        {"zero_batch", "mb0m2n3k4", true, 2, 1, 2, 3, 4, nullptr, "m2n3k4"},
        {"two_passes", "k5_m3n4", true, 2, 1, 3, 4, 5, nullptr, "m3n4k5"},
        {"name_sep", "m2n3k4_nfc1", true, 2, 1, 2, 3, 4, "fc1",
                "m2n3k4_nfc1"},
        {"name_glued", "m2n3k4nfc1", true, 2, 1, 2, 3, 4, "fc1",
                "m2n3k4_nfc1"},
        {"name_digits", "m3n4k5nlayer1", true, 2, 1, 3, 4, 5, "layer1",
                "m3n4k5_nlayer1"},
        {"overwrite", "m2n3k4m7", true, 2, 1, 7, 3, 4, nullptr, "m7n3k4"},
        {"no_k", "m2n3", false, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"zero_m", "m0n3k4", false, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"negative", "m-2n3k4", false, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"unknown_key", "x1", false, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"two_separators", "m2__n3k4", false, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"n_without_digits", "m2nfoo", false, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"out_of_range", "m99999999999999999999n3k4", false,
                0, 0, 0, 0, 0, nullptr, nullptr},
        {"empty", "", false, 0, 0, 0, 0, 0, nullptr, nullptr},
};

TEST(MatmulDesc, Grammar) {
    for (const auto &c : mm_desc_cases) {
        matmul::desc_t d;
        const int st = matmul::str2desc(&d, c.text);
        ASSERT_EQ(st == OK, c.ok) << "row " << c.name << ": '" << c.text << "'";
        if (!c.ok) continue;
        EXPECT_EQ(d.ndims, c.ndims) << "row " << c.name;
        EXPECT_EQ(d.mb, c.mb) << "row " << c.name;
        EXPECT_EQ(d.m, c.m) << "row " << c.name;
        EXPECT_EQ(d.n, c.n) << "row " << c.name;
        EXPECT_EQ(d.k, c.k) << "row " << c.name;
        if (c.desc_name)
            EXPECT_STREQ(d.name, c.desc_name) << "row " << c.name;
        else
            EXPECT_EQ(d.name, nullptr) << "row " << c.name;
        std::stringstream ss;
        ss << d;
        EXPECT_EQ(ss.str(), c.printed) << "row " << c.name;
    }
}

TEST(MatmulDesc, FailureLeavesOutputUntouched) {
    matmul::desc_t d;
    ASSERT_EQ(matmul::str2desc(&d, "m2n3k4"), OK);
    EXPECT_EQ(matmul::str2desc(&d, "m2n3"), FAIL);
    // k is the telling field: m and n are the same in both texts, and the 4 stays only if a
    // refusal does not reset it.
    EXPECT_EQ(d.k, 4);
}

struct scales_case_t {
    const char *name;
    attr_t::policy_t policy;
    float scale;
    // Becomes n in the descriptor; the per_oc rows expect one scale for each of these columns.
    int64_t count;
    std::vector<float> expected; // empty: no buffer
};

// Per-channel scales form two interleaved series. Even elements start at the scale and halve, odd
// ones start at half the scale and double: 2, 1, 0.5, 0.25 and 1, 2, 4, 8 for a scale of 2. In the
// 16-element row both series jump: after 0.03125 the next even element is 16, not 0.015625, and
// after 32 the next odd one is 0.0625, not 64.
const scales_case_t mm_scales_cases[] = {
        {"common_default", attr_t::COMMON, 1.f, 8, {}},
        {"common_half", attr_t::COMMON, 0.5f, 8, {0.5f}},
        {"per_oc_2", attr_t::PER_OC, 2.f, 8, {2, 1, 1, 2, 0.5, 4, 0.25, 8}},
        {"per_oc_1_wraps", attr_t::PER_OC, 1.f, 16,
                {1, 0.5, 0.5, 1, 0.25, 2, 0.125, 4, 0.0625, 8, 0.03125, 16, 16,
                        32, 8, 0.0625}},
};

TEST(MatmulProblem, GeneratedOutputScales) {
    for (const auto &c : mm_scales_cases) {
        matmul::desc_t d;
        ASSERT_EQ(matmul::str2desc(&d,
                          ("m2n" + std::to_string(c.count) + "k3").c_str()),
                OK);
        attr_t attr;
        attr.oscale = attr_t::scale_t(c.policy, c.scale);
        const matmul::prb_t p(d, matmul::conf_f32(), "abx", "abx", "abx",
                matmul::LD_NONE, matmul::LD_NONE, matmul::LD_NONE, false,
                false, false, false, vyxl_data_type_undef, 0, attr);
        // A common scale of 1 changes nothing, so the problem holds no buffer for it; a common 0.5
        // does have one.
        if (c.expected.empty()) {
            EXPECT_EQ(p.oscales(), nullptr) << "row " << c.name;
            continue;
        }
        ASSERT_NE(p.oscales(), nullptr) << "row " << c.name;
        // The expected scales are powers of two, which floats hold exactly, so no tolerance is
        // needed.
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(p.oscales()[i], c.expected[i])
                    << "row " << c.name << ", element " << i;
    }
}

// The first problem of the settings that args give, printed.
std::string matmul_line(const std::vector<const char *> &args) {
    matmul::settings_t s;
    // The callback only stores the descriptor and starts no run; with several descriptors the last
    // one would count.
    read_args(args, s, driver_loop::parse_option<matmul::settings_t>, [&](const char *a) {
        EXPECT_EQ(matmul::str2desc(&s.desc, a), OK) << a;
    });
    attr_t attr;
    attr.oscale = s.oscale[0];
    attr.zero_points = s.zero_points[0];
    attr.post_ops = s.post_ops[0];
    attr.scratchpad_mode = s.scratchpad_mode[0];
    // Comes after the four lists have filled attr, so they cannot write over what the legacy
    // string sets.
    handle_legacy_attr(attr, s.attr);
    // Without a bias type the mask passed on is 0, so a --bia_mask given alone does not show in
    // the printed line.
    const bool bias = s.bia_dt[0] != vyxl_data_type_undef;
    const matmul::prb_t p(s.desc, s.cfg[0], s.stag[0], s.wtag[0], s.dtag[0],
            s.ld_src[0], s.ld_wei[0], s.ld_dst[0], s.runtime_mb[0],
            s.runtime_m[0], s.runtime_n[0], s.runtime_k[0], s.bia_dt[0],
            bias ? s.bia_mask[0] : 0, attr);
    std::stringstream ss;
    ss << p;
    return ss.str();
}

// A null expected text leaves only the round trip to check. Flags are read as true or 1 and
// printed as 1, and options at their defaults are left out.
const readback_case_t mm_readback_cases[] = {
        {"defaults", {"m2n3k4"}, "--matmul m2n3k4"},
        {"named_batch", {"mb2m3n4k5_nfc1"}, "--matmul mb2m3n4k5_nfc1"},
        {"cfg_and_tags",
                {"--cfg=u8s8s32", "--stag=any", "--wtag=ba", "m2n3k4"},
                "--matmul --cfg=u8s8s32 --stag=any --wtag=ba m2n3k4"},
        {"runtime_flags", {"--runtime_m=true", "--runtime_k=1", "m2n3k4"},
                "--matmul --runtime_m=1 --runtime_k=1 m2n3k4"},
        {"bias", {"--bia_dt=f32", "--bia_mask=3", "mb2m3n4k5"},
                "--matmul --bia_dt=f32 --bia_mask=3 mb2m3n4k5"},
        {"mask_without_bias", {"--bia_mask=3", "m2n3k4"}, "--matmul m2n3k4"},
        {"leading_dims", {"--ld_src=40", "--ld_dst=9", "m2n3k4"},
                "--matmul --ld_src=40 --ld_dst=9 m2n3k4"},
        {"attributes",
                {"--attr-oscale=per_oc:2*",
                        "--attr-zero-points=src:common:2_dst:common:-1",
                        "--attr-post-ops='sum:0.5;relu;add:f32:per_oc'",
                        "--attr-scratchpad=user", "m8n8k8"},
                nullptr},
        {"legacy_attr", {"--attr=oscale=common:0.5;", "m8n8k8"}, nullptr},
        {"global_option", {"--mem-check=false", "m2n3k4"},
                "--matmul --mem-check=false m2n3k4"},
};

TEST(MatmulReproducer, ReadsBackToTheSameProblem) {
    driver_name = "matmul";
    for (const bool canon : {false, true}) {
        canonical_guard_t guard(canon);
        for (const auto &c : mm_readback_cases) {
            // The global_option row changes a global through --mem-check=false. Without this copy
            // and the restore at the end of the row, later lines would carry that option too.
            const bool saved_mem_check = mem_check;
            const std::string line = matmul_line(c.args);
            // Canonical lines carry defaults as well, so the short expected texts hold only
            // outside that mode.
            if (c.expected && !canon) {
                EXPECT_EQ(line, c.expected) << "row " << c.name;
            }
            auto words = split_line(line);
            ASSERT_STREQ(words[0], "--matmul") << "row " << c.name;
            words.erase(words.begin());
            EXPECT_EQ(matmul_line(words), line)
                    << "row " << c.name << (canon ? " (canonical)" : "");
            mem_check = saved_mem_check;
        }
    }
}

// Leading dimensions and attributes at their defaults stay out of this line even in canonical
// mode. The --mem-check=true part also needs the global to be true when the test starts.
TEST(MatmulReproducer, CanonicalPrintsEveryOption) {
    driver_name = "matmul";
    canonical_guard_t guard(true);
    EXPECT_EQ(matmul_line({"m2n3k4"}),
            "--matmul --canonical=true --engine=cpu --fast-ref-gpu=true "
            "--mem-check=true --cfg=f32 --stag=abx --wtag=abx --dtag=abx "
            "--runtime_mb=0 --runtime_m=0 --runtime_n=0 --runtime_k=0 "
            "--bia_dt=undef --bia_mask=0 m2n3k4");
}

TEST(MatmulWalk, BiasPairsAndOrder) {
    driver_name = "matmul";
    matmul::settings_t s;
    // The arguments hold no descriptor, so the callback has nothing to do; the text is parsed into
    // s separately, before the walk.
    read_args({"--bia_dt=undef,f32", "--bia_mask=1,2", "--cfg=f32,u8s8s32"}, s,
            driver_loop::parse_option<matmul::settings_t>, [](const char *) {});
    ASSERT_EQ(matmul::str2desc(&s.desc, "m2n3k4"), OK);
    // Bias types and masks are walked as pairs: undef ignores the masks and gives one run, f32
    // takes both. Two configurations thus give 2 * (1 + 2) = 6 lines, with the configuration
    // changing slowest. Mask 2 is the default and is not printed.
    const auto runs = listed_runs([&] { matmul::check_correctness(s); });
    const std::vector<std::string> expected = {
            "--matmul m2n3k4",
            "--matmul --bia_dt=f32 --bia_mask=1 m2n3k4",
            "--matmul --bia_dt=f32 m2n3k4",
            "--matmul --cfg=u8s8s32 m2n3k4",
            "--matmul --cfg=u8s8s32 --bia_dt=f32 --bia_mask=1 m2n3k4",
            "--matmul --cfg=u8s8s32 --bia_dt=f32 m2n3k4",
    };
    EXPECT_EQ(runs, expected);
}

struct cfg_case_t {
    const char *name;
    // A three-part name spells source, weights and destination; bias and accumulator follow from
    // it. For u8s8u8 they are f32 and s32. A single name covers the four data types, yet f16 still
    // accumulates in f32.
    vyxl_data_type_t src, wei, bia, dst, acc;
};

const cfg_case_t cfg_cases[] = {
        {"f32", vyxl_f32, vyxl_f32, vyxl_f32, vyxl_f32, vyxl_f32},
        {"u8s8u8", vyxl_u8, vyxl_s8, vyxl_f32, vyxl_u8, vyxl_s32},
        {"s8s8f32", vyxl_s8, vyxl_s8, vyxl_f32, vyxl_f32, vyxl_s32},
        {"bf16bf16f32", vyxl_bf16, vyxl_bf16, vyxl_f32, vyxl_f32, vyxl_f32},
        {"f16", vyxl_f16, vyxl_f16, vyxl_f16, vyxl_f16, vyxl_f32},
};

TEST(MatmulCfg, NamesBuildTheirTypesAndIntern) {
    for (const auto &c : cfg_cases) {
        const matmul::dt_conf_t *cfg = matmul::str2cfg(c.name);
        // A second lookup must give the same pointer, so equal names can be recognised by address.
        EXPECT_EQ(cfg, matmul::str2cfg(c.name)) << "row " << c.name;
        EXPECT_EQ(cfg[SRC].dt, c.src) << "row " << c.name;
        EXPECT_EQ(cfg[WEI].dt, c.wei) << "row " << c.name;
        EXPECT_EQ(cfg[BIA].dt, c.bia) << "row " << c.name;
        EXPECT_EQ(cfg[DST].dt, c.dst) << "row " << c.name;
        EXPECT_EQ(cfg[ACC].dt, c.acc) << "row " << c.name;
        std::stringstream ss;
        // The qualified call names the printer outright; the stream's built-in overload for
        // pointers would write an address.
        matmul::operator<<(ss, cfg);
        EXPECT_EQ(ss.str(), c.name) << "row " << c.name;
    }
}

// The lookup exits instead of returning, so it runs in a death test's child process, where the
// exit code and the error output are checked.
TEST(MatmulCfg, UnknownNameEndsTheProgram) {
    EXPECT_EXIT(matmul::str2cfg("u8s8"), testing::ExitedWithCode(1),
            "ERROR: unknown configuration 'u8s8'");
    EXPECT_EXIT(ip::str2cfg("f33"), testing::ExitedWithCode(1),
            "ERROR: unknown configuration 'f33'");
}

TEST(MatmulBench, BadDescriptorEndsTheProgram) {
    // A writable array, because bench takes char ** and a string literal does not convert to char
    // *.
    char a0[] = "m2n3";
    char *argv[] = {a0};
    // The pattern is a regular expression, hence the escaped parentheses and stars. It includes
    // the number after the signature, 129 here and 93 for ip::bench, so a change of that number in
    // the message fails the test.
    EXPECT_EXIT(matmul::bench(1, argv), testing::ExitedWithCode(1),
            "int matmul::bench\\(int, char \\*\\*\\):129\\]: "
            "'str2desc\\(&s.desc, argv\\[0\\]\\)' -> 1");
    char b0[] = "ic3";
    char *argv_ip[] = {b0};
    EXPECT_EXIT(ip::bench(1, argv_ip), testing::ExitedWithCode(1),
            "int ip::bench\\(int, char \\*\\*\\):93\\]");
}

} // namespace
