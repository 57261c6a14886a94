// The output template: tokens, statistic and unit prefixes, accessor
// tokens and the fatal ones.
#include <gtest/gtest.h>

#include "core/report.hpp"
#include "test_support.hpp"

namespace {

// Expands report templates through base_perf_report_t::base_report and compares the text captured
// from stdout with literal expectations. test_report_t overrides the accessors with fixed values,
// so a token has known text, while bare_report_t leaves them at the base defaults to show what
// null prints. The expand helper drops the header line that a process prints once, so the
// in-process tests do not depend on their order. Tests of that header and of fatal tokens run in
// child processes, judged by exit code and stderr.
struct test_report_t : public base_perf_report_t {
    using base_perf_report_t::base_perf_report_t;

    // With the 2 ms minimum used below, 2e9 operations make 1e12 per second, which %-Gflops%
    // prints as 1000; the 4 ms average behind %0Gbw% halves that to 500.
    double ops() const override { return 2e9; }
    const attr_t *attr() const override { return &attr_; }
    const char *name() const override { return name_; }
    const dir_t *dir() const override { return &dir_; }
    const vyxl_data_type_t *dt() const override { return &dt_; }
    const std::vector<vyxl_data_type_t> *sdt() const override { return &sdt_; }
    const std::vector<std::string> *stag() const override { return &stag_; }
    const std::string *tag() const override { return &tag_; }
    const vyxl_prop_kind_t *prop() const override { return &prop_; }
    void dump_desc(std::ostream &s) const override { s << "mb2ic16"; }
    void dump_desc_csv(std::ostream &s) const override { s << "2,16"; }

    attr_t attr_;
    const char *name_ = "resnet";
    dir_t dir_ = BWD_D;
    vyxl_data_type_t dt_ = vyxl_bf16;
    std::vector<vyxl_data_type_t> sdt_ {vyxl_f32, vyxl_s8};
    std::vector<std::string> stag_ {"abx", "axb"};
    std::string tag_ = "aBx16b";
    vyxl_prop_kind_t prop_ = vyxl_forward_training;
};

// A report with only the required operations: every accessor answers null.
struct bare_report_t : public base_perf_report_t {
    using base_perf_report_t::base_perf_report_t;
    void dump_desc(std::ostream &) const override {}
    void dump_desc_csv(std::ostream &) const override {}
};

std::string expand(const base_perf_report_t &r, const res_t &res) {
    testing::internal::CaptureStdout();
    r.base_report(&res, "--conv mb2ic16");
    std::string out = testing::internal::GetCapturedStdout();
    // The header precedes a report only on the first print of the process, so it is cut up to its
    // newline when found and the rest is returned unchanged.
    const std::string footer = "Output template: ";
    if (out.compare(0, footer.size(), footer) == 0)
        out = out.substr(out.find('\n') + 1);
    return out;
}

TEST(report, tokens_expand_with_prefixes_and_units) {
    reset_run_globals();
    res_t res;
    res.impl_name = "gemm:ref";
    // Runs of 4, 2 and 6 ms: min 2, sum 12 over 3 runs (avg 4), max 6.
    res.timer.account(1, 4.0, 4000);
    res.timer.account(1, 2.0, 2000);
    // The odd 6001 brings the clocks to 12001, whose average 4000.33 is expected as 4000; the
    // maximum in thousands is 6.001.
    res.timer.account(1, 6.0, 6001);
    // No prefix or '-' selects the minimum, '0' the average and '+' the maximum; K, M and G then
    // divide by 1e3, 1e6 and 1e9. For %Mfreq%, 2000 clocks in 2 ms are 1e6 per second, printed as
    // 1.
    struct row_t {
        const char *tmpl;
        const char *out;
    } rows[] = {
            {"plain text, no tokens", "plain text, no tokens"},
            {"%time%", "2"},
            {"%-time%", "2"},
            {"%0time%", "4"},
            {"%+time%", "6"},
            {"%Ktime%", "0.002"},
            {"%-Gflops%", "1000"},
            {"%0Gbw%", "500"},
            {"%Gops%", "2"},
            {"%ops%", "2e+09"},
            {"%clocks%", "2000"},
            {"%0clocks%", "4000"},
            {"%+Kclocks%", "6.001"},
            {"%Mfreq%", "1"},
            {"%impl%,%prb%", "gemm:ref,--conv mb2ic16"},
            {"%engine%", "cpu"},
            {"%name%|%dir%|%dt%|%tag%", "resnet|BWD_D|bf16|aBx16b"},
            {"%sdt%|%stag%|%prop%", "f32:s8|abx:axb|FWD_D"},
            {"%desc%;%DESC%", "mb2ic16;2,16"},
            {"[%attr%]", "[]"},
            {"%dtag%%wtag%%stat_tag%%axis%%group%%ddt%", ""},
    };
    for (const auto &row : rows) {
        test_report_t r(row.tmpl);
        EXPECT_EQ(expand(r, res), std::string(row.out) + "\n")
                << "template " << row.tmpl;
    }

    // Default attributes print nothing, as the [%attr%] row shows, so one field has to change
    // before any text appears. The expected text keeps the space after the option.
    test_report_t with_attr("%attr%");
    with_attr.attr_.scratchpad_mode = vyxl_scratchpad_mode_user;
    EXPECT_EQ(expand(with_attr, res), "--attr-scratchpad=user \n");
}

TEST(report, untimed_results_print_zero_and_null_accessors_nothing) {
    reset_run_globals();
    // No run is accounted, so rates and frequency have a zero time to divide by; the rows expect a
    // plain 0 rather than nan or inf.
    res_t res;
    const char *rows[] = {"%time%", "%0time%", "%clocks%", "%Gflops%",
            "%freq%", "%0bw%"};
    for (const char *t : rows) {
        test_report_t r(t);
        EXPECT_EQ(expand(r, res), "0\n") << "template " << t;
    }
    // The brackets make the empty expansions visible, and %ops% gives 0 because bare_report_t does
    // not override ops.
    bare_report_t bare("[%name%%dir%%dt%%sdt%%stag%%tag%%prop%%attr%]%ops%");
    EXPECT_EQ(expand(bare, res), "[]0\n");
}

// Each case runs in a fresh process, where the template line is still due.
TEST(report, template_line_is_printed_once_per_process) {
    // The threadsafe style starts the test binary anew for the child; a plain fork would inherit
    // the parent's state, where the header may already be printed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row_t {
        const char *name;
        int first_verbose;
        const char *out;
    } rows[] = {
            {"printed once", 0, "Output template: x\nx\ny\ny\n"},
            {"silenced first report counts", -1, "y\ny\n"},
    };
    // EXPECT_EXIT matches stderr only, so the child captures stdout itself, compares it there and
    // writes the verdict to stderr. With first_verbose at -1 the first report prints nothing yet
    // uses up the header, which leaves just the two y lines.
    for (const auto &row : rows)
        EXPECT_EXIT(
                {
                    reset_run_globals();
                    res_t res;
                    bare_report_t first("x");
                    bare_report_t second("y");
                    testing::internal::CaptureStdout();
                    verbose = row.first_verbose;
                    first.base_report(&res, "p");
                    verbose = 0;
                    second.base_report(&res, "p");
                    second.base_report(&res, "p");
                    const std::string out
                            = testing::internal::GetCapturedStdout();
                    fprintf(stderr, "%s",
                            out == row.out ? "footer ok" : out.c_str());
                    exit(0);
                },
                ::testing::ExitedWithCode(0), "footer ok")
                << "row " << row.name;
}

TEST(report, unsupported_tokens_are_fatal) {
    // Empty, unknown, misspelled and unclosed tokens end in the same check of handle_option, while
    // names such as %alg% are recognised and fail in dump functions that bare_report_t does not
    // override. The messages are regular expressions, hence the escaped brackets.
    struct row_t {
        const char *tmpl;
        const char *message;
    } rows[] = {
            {"%%", "handle_option\\(std::ostream &, const char \\*&, const "
                   "res_t \\*, const char \\*\\) const:108\\]: '1' -> 1"},
            {"%bogus%", "handle_option.*:108\\]"},
            {"%time", "handle_option.*:108\\]"},
            {"%dtg%", "handle_option.*:108\\]"},
            {"%alg%", "base_perf_report_t::dump_alg\\(std::ostream &\\) "
                      "const:151\\]: '1' -> 1"},
            {"%cfg%", "dump_cfg.*:152\\]"},
            {"%flags%", "dump_flags.*:155\\]"},
            {"%activation%", "dump_rnn_activation.*:156\\]"},
            {"%direction%", "dump_rnn_direction.*:157\\]"},
    };
    for (const auto &row : rows) {
        // A report that returned normally would reach exit(0) and so miss the expected exit code
        // 1.
        EXPECT_EXIT(
                {
                    res_t res;
                    bare_report_t r(row.tmpl);
                    r.base_report(&res, "p");
                    exit(0);
                },
                ::testing::ExitedWithCode(1),
                std::string("@@@ error \\[.*") + row.message)
                << "template " << row.tmpl;
    }
}

} // namespace
