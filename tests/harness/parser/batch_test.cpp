// Batch files: tokens, comments, quotes, nesting with relative lookup,
// unreadable files, the depth limit, and argument texts that outlive the
// file (built with the address sanitizer).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/parser.hpp"
#include "test_support.hpp"

namespace {

// Arguments as the bench saw them, kept as the pointers it was given.
std::vector<const char *> seen;

// Each argument is offered to the batch parser first. A nested --batch argument calls back into
// this function, so the nested file's arguments are recorded at the place where the file was
// named. Anything else is recorded as it is.
int recording_bench(int argc, char **argv) {
    for (int i = 0; i < argc; ++i) {
        if (parser::parse_batch(recording_bench, argv[i])) continue;
        // The pointer is stored without a copy, so the tests that read it later also check that
        // the parser keeps the text alive.
        seen.push_back(argv[i]);
    }
    return OK;
}

class batch_test : public ::testing::Test {
protected:
    void SetUp() override {
        reset_run_globals();
        driver_name = "conv";
        // The list is shared by the whole file and run() does not clear it, so each test has to
        // start from an empty one.
        seen.clear();
        const auto *info
                = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and the process id keep the folders of different tests, and of test
        // processes running at the same time, apart.
        dir_ = ::testing::TempDir() + "vyxmark_batch_" + info->name() + "_"
                + std::to_string(getpid());
        mkdir(dir_.c_str(), 0755);
        mkdir((dir_ + "/sub").c_str(), 0755);
    }

    std::string write(const std::string &rel, const std::string &text) {
        const std::string path = dir_ + "/" + rel;
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a parser opens the file.
        std::ofstream(path) << text;
        return path;
    }

    // The option text is a local string that is gone on return, while the recorded pointers stay
    // in use. The result holds everything recorded since SetUp, including arguments from an
    // earlier run in the same test.
    std::vector<std::string> run(const std::string &path) {
        const std::string arg = "--batch=" + path;
        EXPECT_TRUE(parser::parse_batch(recording_bench, arg.c_str()));
        std::vector<std::string> out;
        for (const char *a : seen)
            out.emplace_back(a);
        return out;
    }

    std::string dir_;
};

TEST_F(batch_test, tokens_comments_and_quotes) {
    const auto path = write("plain",
            "# a whole-line comment --dir=BWD_D\n"
            "--dt=f32   mb2ic16\t# trailing comment mb4\n"
            "\n"
            "--attr-post-ops=\"'sum;relu'\" 'kept' \"\"\n"
            "a#b\n");
    // A # starts a comment at the beginning of a token and is plain text inside one, as in a#b.
    // Double quotes are removed and single quotes are kept, and an empty quoted token yields no
    // argument.
    EXPECT_EQ(run(path), std::vector<std::string>({"--dt=f32", "mb2ic16",
                                 "--attr-post-ops='sum;relu'", "'kept'",
                                 "a#b"}));
}

TEST_F(batch_test, nested_files_resolve_beside_the_naming_file) {
    write("sub/inner", "inner1 inner2\n");
    write("sub/outer", "before --batch=inner after\n");
    const auto top = write("top", "--batch=sub/outer last\n");
    // "sub/outer" is found through the current folder only when that is
    // dir_; "inner" only beside "sub/outer".
    char cwd[4096];
    // The current folder belongs to the whole process, so it is saved here and set back before the
    // result is compared. A failed comparison then cannot leave other tests in the wrong folder.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    const auto got = run("top");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(got, std::vector<std::string>(
                           {"before", "inner1", "inner2", "after", "last"}));
    (void)top;
}

TEST_F(batch_test, argument_texts_outlive_the_file) {
    const auto path = write("keep", "--match=ic16 mb2ic16\n");
    run(path);
    ASSERT_EQ(seen.size(), 2u);
    const char *pattern = nullptr;
    // The pattern points into the recorded argument, so it stays usable just as long as that text
    // does.
    ASSERT_TRUE(parser::parse_test_pattern_match(pattern, seen[0]));
    // Other batch files in between must not disturb the kept texts.
    write("other", std::string(4096, 'x') + "\n");
    // A second, larger file gives the parser a chance to reuse or free the memory of the first
    // before the old pointers are read.
    run(dir_ + "/other");
    EXPECT_STREQ(pattern, "ic16");
    EXPECT_STREQ(seen[1], "mb2ic16");
}

TEST_F(batch_test, unreadable_file_is_fatal) {
    const std::string missing = dir_ + "/missing";
    // The exit is checked in a child process, so the test itself goes on, and what the child
    // records does not reach this process.
    EXPECT_EXIT(run(missing), ::testing::ExitedWithCode(1),
            "ERROR: cannot open batch file '" + missing + "'");
    mkdir((dir_ + "/a_folder").c_str(), 0755);
    EXPECT_EXIT(run(dir_ + "/a_folder"), ::testing::ExitedWithCode(1),
            "ERROR: cannot open batch file");
    // The token is 1048577 bytes long, one more than the limit of 2^20.
    write("huge", std::string((size_t(1) << 20) + 1, 'a') + "\n");
    EXPECT_EXIT(run(dir_ + "/huge"), ::testing::ExitedWithCode(1),
            "argument longer than 1048576 bytes");
    // A device would be read forever.
    EXPECT_EXIT(run("/dev/zero"), ::testing::ExitedWithCode(1),
            "ERROR: cannot open batch file '/dev/zero'");
}

TEST_F(batch_test, nesting_deeper_than_sixteen_is_fatal) {
    // The file names itself, so the depth limit is what ends the recursion.
    const auto self = write("self", "x --batch=self\n");
    EXPECT_EXIT(run(self), ::testing::ExitedWithCode(1),
            "ERROR: batch files nested deeper than 16 levels");

    // Sixteen levels are fine.
    for (int i = 1; i < 16; ++i)
        write("l" + std::to_string(i), "--batch=l" + std::to_string(i + 1) + "\n");
    write("l16", "deepest\n");
    // The chain l1 to l16 is exactly 16 files deep. The result holds one entry because the failing
    // run above recorded its arguments in a child process.
    EXPECT_EQ(run(dir_ + "/l1"), std::vector<std::string>({"deepest"}));
}

} // namespace
