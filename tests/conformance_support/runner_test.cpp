// Tests of the conformance runner, through a probe program run with
// different command lines and environments.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The exit status, or -1 when the command did not exit normally, together with everything written
// to the two output streams.
struct run_result_t {
    int status;
    std::string out, err;
};

// A file that cannot be opened yields an empty string rather than an error.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

run_result_t run_probe(const std::string &env, const std::string &args) {
    // The two file names are fixed, so each run overwrites the last one's output. Runs must
    // therefore follow one another, and the contents are read into memory before returning.
    const std::string dir = ::testing::TempDir();
    const std::string out = dir + "runner_probe.out";
    const std::string err = dir + "runner_probe.err";
    // Both variables are removed from the inherited environment before `env` adds the row's own,
    // so a setting in the caller's shell cannot change a result. The arguments are left unquoted
    // so that the shell splits them into separate words.
    const std::string cmd = "env -u VYXL_TEST_ENGINE -u PROBE_EXPECTED_KIND "
            + env + " '" RUNNER_PROBE_PATH "' " + args + " >'" + out + "' 2>'"
            + err + "'";
    const int rc = std::system(cmd.c_str());
    // std::system returns only after the command has ended, so both files are complete when they
    // are read.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

struct runner_row_t {
    const char *name;
    const char *env;
    const char *args;
    int status;
    const char *err_text; // expected in standard error, "" for none
};

TEST(Runner, EngineKindAndExitStatus) {
    // The probe compares its engine kind with PROBE_EXPECTED_KIND, 1 for CPU and 2 for GPU, so a
    // wrong choice shows up as exit status 1. The GPU rows using Probe.Kind need no GPU, because
    // that case never creates an engine.
    const runner_row_t rows[] = {
            {"default_cpu", "PROBE_EXPECTED_KIND=1",
                    "--gtest_filter=Probe.Kind", 0, ""},
            {"option_cpu", "PROBE_EXPECTED_KIND=1",
                    "--engine=cpu --gtest_filter=Probe.Kind", 0, ""},
            {"option_upper_GPU", "PROBE_EXPECTED_KIND=2",
                    "--engine=GPU --gtest_filter=Probe.Kind", 0, ""},
            {"option_gpu0", "PROBE_EXPECTED_KIND=2",
                    "--gtest_filter=Probe.Kind --engine=gpu0", 0, ""},
            {"option_unknown", "PROBE_EXPECTED_KIND=1",
                    "--engine=xyz --gtest_filter=Probe.Kind", 1,
                    "error: unknown engine kind 'xyz'"},
            {"option_short", "PROBE_EXPECTED_KIND=1",
                    "--engine=cp --gtest_filter=Probe.Kind", 1,
                    "error: unknown engine kind 'cp'"},
            {"env_gpu", "VYXL_TEST_ENGINE=Gpu PROBE_EXPECTED_KIND=2",
                    "--gtest_filter=Probe.Kind", 0, ""},
            {"env_unknown", "VYXL_TEST_ENGINE=fpga PROBE_EXPECTED_KIND=1",
                    "--gtest_filter=Probe.Kind", 1,
                    "error: unknown engine kind 'fpga'"},
            {"option_beats_env", "VYXL_TEST_ENGINE=gpu PROBE_EXPECTED_KIND=1",
                    "--engine=cpu --gtest_filter=Probe.Kind", 0, ""},
            {"nothing_selected", "", "--gtest_filter=NoSuch.*", 1,
                    "error: no test case selected"},
            {"failing_case", "", "--gtest_filter=Probe.Fails", 1, ""},
            {"gpu_engine_throws", "", "--engine=gpu --gtest_filter=Probe.EngineShared",
                    1, ""},
            {"cpu_engine_shared", "", "--gtest_filter=Probe.EngineShared", 0,
                    ""},
            {"untouched_before_cases", "",
                    "--gtest_filter=Probe.UntouchedBeforeFirstCase", 0, ""},
    };
    for (const auto &r : rows) {
        const run_result_t res = run_probe(r.env, r.args);
        EXPECT_EQ(res.status, r.status)
                << "row " << r.name << "\nstdout:\n" << res.out << "stderr:\n"
                << res.err;
        // A row with an error text expects the runner to stop before any case starts, so the
        // framework's run marker must be absent as well. The failing_case row has status 1 but no
        // text, because there a case does run.
        if (*r.err_text) {
            EXPECT_NE(res.err.find(r.err_text), std::string::npos)
                    << "row " << r.name << " stderr: " << res.err;
            EXPECT_EQ(res.out.find("[ RUN"), std::string::npos)
                    << "row " << r.name << ": a case ran";
        }
    }
}

TEST(Runner, FrameworkFlagsPassThrough) {
    const run_result_t list = run_probe("", "--gtest_list_tests");
    EXPECT_EQ(list.status, 0);
    // Matches names and order together, so the probe's untouched-state case must stay the first
    // one declared.
    EXPECT_NE(list.out.find("Probe.\n  UntouchedBeforeFirstCase\n  Kind\n"),
            std::string::npos)
            << list.out;
    EXPECT_EQ(list.out.find("[ RUN"), std::string::npos);

    const run_result_t brief = run_probe("PROBE_EXPECTED_KIND=1",
            "--gtest_filter=Probe.Kind:Probe.EngineShared --gtest_brief=1");
    EXPECT_EQ(brief.status, 0) << brief.out << brief.err;
    // Brief mode hides passing cases, so the summary count is what shows that both selected cases
    // ran.
    EXPECT_NE(brief.out.find("2 tests"), std::string::npos) << brief.out;
}

} // namespace
