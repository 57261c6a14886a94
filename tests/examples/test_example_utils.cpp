// The examples' shared helpers: the runner's reports and statuses, the copy
// helpers, and the flat-interface support whose exits end the process (run
// in a child whose standard output is captured).
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "example_utils.h"
#include "example_utils.hpp"

namespace {

using kind = vyxl::engine::kind;

// Where the flat support's own texts say they come from.
const std::string header = EXAMPLE_UTILS_H_PATH;

// A child killed by a signal gives -1, which no exit status can equal, so a crash is never taken
// for an expected exit. A failed pipe also gives -1, with the reason in out.
struct child_result_t {
    int status; // exit status, or -1 when the child did not exit normally
    std::string out;
};

// Runs fn in a child process and collects its standard output; a child that
// returns from fn exits with status 0.
child_result_t run_in_child(const std::function<void()> &fn) {
    // The child inherits a copy of the output buffers. Text still pending here would be written by
    // the child as well and would show up in the captured output.
    std::fflush(stdout);
    std::cout.flush();
    int fds[2];
    if (pipe(fds) != 0) return {-1, "pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // From here on, whatever the child writes to standard output goes into the pipe, both
        // through stdio and through std::cout.
        dup2(fds[1], 1);
        fn();
        // Reached only if fn returns. _exit does not flush stdio buffers, so without these two
        // flushes the text would be lost.
        std::fflush(stdout);
        std::cout.flush();
        // Leaves without running exit handlers or returning into the test program, which would
        // otherwise go on with the remaining tests a second time.
        _exit(0);
    }
    // The parent must drop its write end, or read would never see the end of the pipe and the loop
    // below would hang.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    // The pipe is drained before waiting: a child that printed more than the pipe holds would
    // block in write while the parent blocked in waitpid.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, n);
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, out};
}

// One row: the engine kinds named to the runner, the example body, and the status and complete
// standard output expected from it.
struct runner_case_t {
    const char *name;
    std::vector<kind> kinds;
    std::function<void()> body;
    int status;
    const char *out;
};

TEST(ExampleRunner, ReportsOutcomeAndStatus) {
    const std::vector<runner_case_t> cases = {
            {"returns", {kind::cpu}, [] {}, 0, "Example passed on CPU.\n"},
            {"allowed unimplemented", {kind::cpu},
                    [] {
                        // This exception type counts as a pass: its message is printed and the
                        // status stays 0. The next row reports unimplemented through vyxl::error
                        // instead and fails with status 1.
                        throw example_allows_unimplemented(
                                "first line\nsecond line");
                    },
                    0, "first line\nsecond line\nExample passed on CPU.\n"},
            {"library error", {kind::cpu},
                    [] {
                        throw vyxl::error(vyxl_unimplemented,
                                "could not create a primitive descriptor "
                                "iterator");
                    },
                    1,
                    "solvyx error caught: \n\tStatus: unimplemented\n"
                    "\tMessage: could not create a primitive descriptor "
                    "iterator\nExample failed on CPU.\n"},
            {"failed wrapper call", {kind::cpu},
                    [] { vyxl::engine(kind::cpu, 1); }, 1,
                    "solvyx error caught: \n\tStatus: invalid_arguments\n"
                    "\tMessage: could not create an engine\n"
                    "Example failed on CPU.\n"},
            {"standard exception", {kind::cpu},
                    [] {
                        // The runner adds its own full stop after the message, hence the two in
                        // the expected text.
                        throw std::invalid_argument(
                                "Incorrect input arguments.");
                    },
                    2,
                    "Error in the example: Incorrect input arguments..\n"
                    "Example failed on CPU.\n"},
            {"two kinds", {kind::cpu, kind::gpu}, [] {}, 0,
                    "Example passed on CPU/GPU.\n"},
            {"no kinds", {}, [] {}, 0, "Example passed on .\n"},
            {"unknown kind", {static_cast<kind>(0)}, [] {}, 0,
                    "Example passed on <Unknown engine>.\n"},
    };
    for (const auto &c : cases) {
        int status = -1;
        testing::internal::CaptureStdout();
        // The kinds are passed as a braced list, whose length is fixed where it is written, so
        // each size has its own call. The default branch passes exactly two; a row with three
        // kinds would need another branch.
        switch (c.kinds.size()) {
            case 0: status = handle_example_errors({}, c.body); break;
            case 1: status = handle_example_errors({c.kinds[0]}, c.body); break;
            default:
                status = handle_example_errors(
                        {c.kinds[0], c.kinds[1]}, c.body);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status) << "case " << c.name;
        EXPECT_EQ(out, c.out) << "case " << c.name;
    }
}

TEST(ExampleRunner, OtherExceptionTypesLeaveTheRunner) {
    testing::internal::CaptureStdout();
    // An int is not derived from std::exception, so it passes through the runner, and neither the
    // passed nor the failed line is printed.
    EXPECT_THROW(handle_example_errors({kind::cpu}, [] { throw 42; }), int);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ExampleRunner, ForwardingFormsPassTheirArguments) {
    char arg0[] = "program", arg1[] = "cpu";
    char *argv[] = {arg0, arg1, nullptr};
    // Starts as the other kind, so that finding cpu afterwards proves the argument arrived.
    kind seen_kind = kind::gpu;
    int seen_argc = 0;
    char **seen_argv = nullptr;

    testing::internal::CaptureStdout();
    EXPECT_EQ(handle_example_errors(
                      [&](kind k) { seen_kind = k; }, kind::cpu),
            0);
    EXPECT_EQ(seen_kind, kind::cpu);
    EXPECT_EQ(handle_example_errors(
                      [&](kind, int argc, char **argv) {
                          seen_argc = argc;
                          seen_argv = argv;
                      },
                      kind::cpu, 2, argv),
            0);
    // One capture spans both calls, so the success line is expected twice.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Example passed on CPU.\nExample passed on CPU.\n");
    EXPECT_EQ(seen_argc, 2);
    // Compares the pointers: the body must get the caller's own array, not a copy of it.
    EXPECT_EQ(seen_argv, argv);
}

// Builds a CPU memory over a buffer owned by the caller, which must outlive the memory. The engine
// is static, so it is created once and shared by the memories of all the tests here.
vyxl::memory f32_memory(const vyxl::memory::dims &dims, void *handle) {
    static vyxl::engine eng(kind::cpu, 0);
    return vyxl::memory(
            {dims, vyxl::memory::data_type::f32, vyxl::memory::dims {}}, eng,
            handle);
}

TEST(ExampleCopies, CopyTheMemorySizeOnTheCpu) {
    // Exactly the 2 * 3 floats of the memory, while the host vectors below have seven. Copying by
    // the host's length would run past the end of this buffer.
    std::vector<float> buffer(6, -1.f);
    auto mem = f32_memory({2, 3}, buffer.data());

    std::vector<float> host = {1, 2, 3, 4, 5, 6, 7};
    write_to_vyxl_memory(host.data(), mem);
    EXPECT_EQ(buffer, std::vector<float>(host.begin(), host.begin() + 6));

    buffer = {9, 8, 7, 6, 5, 4};
    // The seventh element is the guard: it must still be 0 after six floats have been read back.
    std::vector<float> back(7, 0.f);
    read_from_vyxl_memory(back.data(), mem);
    EXPECT_EQ(back, (std::vector<float> {9, 8, 7, 6, 5, 4, 0}))
            << "the byte after the memory's size must stay";
}

TEST(ExampleCopies, NothingToCopy) {
    struct case_t {
        const char *name;
        vyxl::memory::dims dims;
        void *handle;
    };
    float sentinel = 3.f;
    // Two ways to have nothing to copy: dims 0x4 give 0 bytes although the handle is valid, and
    // the second memory has a size but no buffer.
    const case_t cases[] = {
            {"size 0", {0, 4}, &sentinel},
            {"no buffer", {2}, nullptr},
    };
    for (const auto &c : cases) {
        auto mem = f32_memory(c.dims, c.handle);
        float host[2] = {5.f, 5.f};
        // Reading comes first, while host holds 5 and the sentinel 3. A stray read would change
        // host[0], and a stray write would then put 5 into the sentinel.
        read_from_vyxl_memory(host, mem);
        write_to_vyxl_memory(host, mem);
        EXPECT_EQ(host[0], 5.f) << "case " << c.name;
        EXPECT_EQ(sentinel, 3.f) << "case " << c.name;
    }
}

TEST(ExampleProduct, OfDims) {
    // The empty product is 1, the neutral value, and a single zero dimension makes the whole
    // product 0.
    EXPECT_EQ(product({}), 1);
    EXPECT_EQ(product({2, 3, 4}), 24);
    EXPECT_EQ(product({7, 0, 5}), 0);
}

// The text after the position "[file:line] " that the flat support prints;
// the position must name the given file.
std::string after_position(const std::string &out, const std::string &file) {
    // The line number is skipped, not compared, so edits that move a call do not break the
    // expectations: "[a.c:12] text" with file a.c gives "text".
    const std::string head = "[" + file + ":";
    const auto end = out.find("] ");
    // A wrong position yields a descriptive string instead of an exception, so the caller's
    // comparison fails and shows the whole output.
    if (out.compare(0, head.size(), head) != 0 || end == std::string::npos)
        return "no position of " + file + " in: " + out;
    return out.substr(end + 2);
}

TEST(FlatSupport, CheckCallPrintsTheCallAsWritten) {
    vyxl_engine_t eng = nullptr;
    ASSERT_EQ(vyxl_engine_create(&eng, vyxl_cpu, 0), vyxl_success);
    const auto r = run_in_child([&] {
        vyxl_engine_kind_t k;
        // This call succeeds, so it must print nothing and let the child continue; any output from
        // it would spoil the comparison below.
        CHECK_CALL(vyxl_engine_get_kind(eng, &k));
        vyxl_memory_t m = nullptr;
        // The macro turns the argument into text before expanding it, so NULL stays NULL, and the
        // line break after the parenthesis becomes one space. Reformatting this call changes the
        // expected string.
        CHECK_CALL(vyxl_memory_create(
                &m, NULL, eng, VYXL_MEMORY_ALLOCATE));
    });
    vyxl_engine_destroy(eng);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_position(r.out, __FILE__),
            "`vyxl_memory_create( &m, NULL, eng, VYXL_MEMORY_ALLOCATE)` "
            "returns solvyx error: invalid_arguments.\nExample failed.\n");
}

TEST(FlatSupport, ReportExampleErrorAppendsAFullStop) {
    // The macro adds a full stop to the formatted text, which already has one. The status is 2,
    // where a failed library call gives 1.
    const auto r = run_in_child(
            [&] { REPORT_EXAMPLE_ERROR("%s has %d.", "text", 2); });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(after_position(r.out, __FILE__),
            "Error in the example: text has 2..\nExample failed.\n");
}

TEST(FlatSupport, ParseEngineKind) {
    struct case_t {
        const char *name;
        std::vector<const char *> args;
        int status; // 0: returned kind
        vyxl_engine_kind_t kind;
        const char *out;
    };
    // This row expects a machine on which no GPU engine is found; elsewhere the parser would not
    // take this exit.
    const char *gpu_missing
            = "Error in the example: could not find compatible GPU\n"
              "Please run the example with CPU instead.\n"
              "Example failed.\n";
    const char *bad_kind
            = "Error in the example: inappropriate engine kind.\n"
              "Please run the example like this: prog [cpu|gpu]..\n"
              "Example failed.\n";
    const std::vector<case_t> cases = {
            {"no program name", {}, 0, vyxl_cpu, ""},
            {"no argument", {"prog"}, 0, vyxl_cpu, ""},
            {"cpu", {"prog", "cpu"}, 0, vyxl_cpu, ""},
            {"gpu without one", {"prog", "gpu"}, 2, vyxl_cpu, gpu_missing},
            {"other case", {"prog", "CPU"}, 2, vyxl_cpu, bad_kind},
            {"extra argument", {"prog", "cpu", "cpu"}, 2, vyxl_cpu, bad_kind},
    };
    for (const auto &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        // Ends the array with a null pointer as main's argv does; for the row without a program
        // name it is the only element.
        argv.push_back(nullptr);
        const int argc = static_cast<int>(c.args.size());
        const auto r = run_in_child([&] {
            // Status 7 appears in no row, so a wrong kind shows up as a status mismatch. Rows with
            // status 2 exit inside the parser, and their kind is not compared.
            if (flat_parse_engine_kind(argc, argv.data()) != c.kind) _exit(7);
        });
        EXPECT_EQ(r.status, c.status) << "case " << c.name;
        // The position names the helper header.
        EXPECT_EQ(c.status ? after_position(r.out, header) : r.out, c.out)
                << "case " << c.name;
    }
}

TEST(FlatSupport, WriteCopiesOnlyIntoAHostBuffer) {
    vyxl_engine_t eng = nullptr;
    ASSERT_EQ(vyxl_engine_create(&eng, vyxl_cpu, 0), vyxl_success);
    vyxl_memory_desc_t md;
    const vyxl_dim_t dims[] = {3};
    ASSERT_EQ(vyxl_memory_desc_init_by_tag(&md, 1, dims, vyxl_f32, vyxl_x),
            vyxl_success);

    float buffer[3] = {0, 0, 0};
    const float host[3] = {1, 2, 3};
    vyxl_memory_t with_buffer = nullptr, without_buffer = nullptr;
    ASSERT_EQ(vyxl_memory_create(&with_buffer, &md, eng, buffer), vyxl_success);
    ASSERT_EQ(vyxl_memory_create(&without_buffer, &md, eng, NULL),
            vyxl_success);

    flat_write_to_vyxl_memory(const_cast<float *>(host), with_buffer);
    // Must do nothing, since there is no buffer to write to. It runs in the test process itself,
    // so a write through the null handle would bring down the whole program.
    flat_write_to_vyxl_memory(const_cast<float *>(host), without_buffer);
    EXPECT_EQ(std::memcmp(buffer, host, sizeof(host)), 0);

    // The memories were created on eng, so they are released before it. The buffer is a local
    // array and is not theirs to free.
    vyxl_memory_destroy(with_buffer);
    vyxl_memory_destroy(without_buffer);
    vyxl_engine_destroy(eng);
}

TEST(FlatSupport, RefusedHostBufferIsAnExampleError) {
    // volatile keeps the compiler from treating the size as a known constant, so the request is
    // really made at run time.
    volatile size_t too_large = SIZE_MAX;
    const auto r = run_in_child([&] { flat_malloc(too_large); });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(after_position(r.out, header),
            "Error in the example: could not allocate a host buffer.\n"
            "Example failed.\n");
}

} // namespace
