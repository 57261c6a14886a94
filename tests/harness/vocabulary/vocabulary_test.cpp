// The global part of reproducer lines, read back by the global-option
// parser, and the direction printer.
#include <gtest/gtest.h>

#include <sstream>

#include "core/parser.hpp"
#include "core/vocabulary.hpp"
#include "test_support.hpp"

namespace {

// Checks that the global options printed for a reproducer line restore the same settings when
// parsed again. Each row changes some globals, prints them with global_part and keeps a snapshot;
// the globals are then reset, the printed words parsed, and both the snapshot and a second print
// compared. Because the state is shared by the whole process, resets surround each step. Two
// further tests cover a direction without a name, which ends the process, and a tag that does not
// fit a descriptor.
std::string global_part() {
    std::stringstream ss;
    dump_global_params(ss);
    return ss.str();
}

// Holds only settings that the printed line can carry; verbose, mode and repeat counts are left
// out because the line omits them.
struct globals_t {
    bool canonical, fast_ref_gpu, mem_check;
    vyxl_engine_kind_t engine;
    std::string skip_impl;
};

globals_t snapshot() {
    return {canonical, fast_ref_gpu, mem_check, engine_tgt_kind, skip_impl};
}

TEST(reproducer, global_part_reads_back) {
    struct row_t {
        const char *name;
        // A plain function pointer takes only lambdas without captures, so a row can act on
        // nothing but globals.
        void (*set)();
        const char *line;
    } rows[] = {
            {"defaults", [] {}, "--ip "},
            {"canonical", [] { canonical = true; },
                    "--ip --canonical=true --engine=cpu --fast-ref-gpu=true "
                    "--mem-check=true "},
            {"gpu engine", [] { engine_tgt_kind = vyxl_gpu; },
                    "--ip --engine=gpu "},
            {"fast-ref-gpu off", [] { fast_ref_gpu = false; },
                    "--ip --fast-ref-gpu=false "},
            {"skip-impl", [] { skip_impl = "ref"; }, "--ip --skip-impl=ref "},
            {"mem-check off", [] { mem_check = false; },
                    "--ip --mem-check=false "},
            {"verbose and mode never printed", [] {
                 verbose = 5;
                 bench_mode = MODE_PERF;
                 min_times_per_prb = 9;
             }, "--ip "},
            {"all changed", [] {
                 engine_tgt_kind = vyxl_gpu;
                 fast_ref_gpu = false;
                 skip_impl = "gemm";
                 mem_check = false;
             }, "--ip --engine=gpu --fast-ref-gpu=false --skip-impl=gemm "
                "--mem-check=false "},
    };
    // Canonical output also lists options at their defaults, whereas the other rows print just
    // what differs from them.
    for (const auto &row : rows) {
        reset_run_globals();
        driver_name = "ip";
        row.set();
        const std::string line = global_part();
        EXPECT_EQ(line, row.line) << "row " << row.name;
        const globals_t want = snapshot();

        // Read the printed options back from a fresh start.
        reset_run_globals();
        driver_name = "ip";
        std::stringstream ss(line);
        std::string word;
        // The first word names the driver and is not a global option, so it is taken off before
        // the rest goes to parse_bench_settings.
        ss >> word;
        EXPECT_EQ(word, "--ip") << "row " << row.name;
        std::vector<std::string> words;
        while (ss >> word)
            words.push_back(word);
        for (const auto &w : words)
            EXPECT_TRUE(parser::parse_bench_settings(w.c_str()))
                    << "row " << row.name << ": " << w;
        const globals_t got = snapshot();
        EXPECT_EQ(got.canonical, want.canonical) << "row " << row.name;
        EXPECT_EQ(got.fast_ref_gpu, want.fast_ref_gpu) << "row " << row.name;
        EXPECT_EQ(got.mem_check, want.mem_check) << "row " << row.name;
        EXPECT_EQ(got.engine, want.engine) << "row " << row.name;
        EXPECT_EQ(got.skip_impl, want.skip_impl) << "row " << row.name;
        // Printing again also catches a change in the order or spelling of options, which the
        // field comparisons cannot see.
        EXPECT_EQ(global_part(), line) << "row " << row.name;
    }
    // The last row leaves changed globals behind, so the defaults are restored for tests that run
    // later in this process.
    reset_run_globals();
}

TEST(vocabulary, unnamed_direction_is_fatal) {
    const dir_t rows[] = {DIR_UNDEF, (dir_t)35};
    // Printing ends the process with code 1, so each value needs a child of its own.
    for (dir_t d : rows)
        EXPECT_EXIT(
                {
                    std::stringstream ss;
                    ss << d;
                },
                ::testing::ExitedWithCode(1),
                "@@@ error \\[std::ostream &operator<<\\(std::ostream &, "
                "dir_t\\):73\\]: '1' -> 1")
                << "value " << (int)d;
}

TEST(vocabulary, refused_descriptor_is_not_consistent) {
    // A harness tag without a layout for this ndims gives the undefined
    // tag, which the library refuses: the answer is false, never garbage.
    vyxl_memory_desc_t md {};
    md.ndims = 6;
    // Every size is a plain positive 2, which leaves the tag as the reason for the refusal.
    for (int i = 0; i < 6; ++i)
        md.dims[i] = 2;
    md.data_type = vyxl_f32;
    EXPECT_FALSE(check_md_consistency_with_tag(md, "aBx16b"));
}

} // namespace
