// Bad input on vyxmark's command line and in its batch files, per driver:
// malformed options and problems, absurd sizes, values no float holds and
// garbage files each end with their message and exit status. Every row runs
// vyxmark itself in a process of its own (standard output and error
// joined), so a crash or a hang is the row's failure, not the test's end.
// The rows every driver shares are made for each line of the driver list;
// a driver adds its own rows to driver_rows.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// One run of vyxmark and the result it must give. check_rows puts "--" and the driver word in
// front of args, so driver holds the bare word, as in "conv". The pattern is a regular expression,
// so brackets, stars and backslashes meant literally have to be escaped in the row.
struct row_t {
    std::string driver, name;
    std::vector<std::string> args; // after the driver option
    int status;
    std::string pattern; // searched in the joined output (ECMAScript)
};

// The result of one run. check_rows compares how as text with "exit N", so a crash, a hang or a
// pipe that could not be made can never equal an expected status, and the failure message names
// which of them it was.
struct outcome_t {
    std::string how; // "exit N", "crashed (...)" or "hung"
    std::string output;
};

// Runs vyxmark with args, within a time limit and (outside sanitizer
// builds) an address-space cap.
outcome_t run_vyxmark(const std::vector<std::string> &args) {
    // The child's only channel back to the test: the child writes to fds[1] and the parent reads
    // from fds[0]. Without a pipe there is nothing to run, and "no pipe" fails the row because it
    // is no "exit N".
    int fds[2];
    if (pipe(fds) != 0) return {"no pipe", ""};
    const pid_t pid = fork();
    if (pid == 0) {
        // Both standard streams go to the same pipe, so a row's pattern is found whichever stream
        // the message went to. The two original descriptors are closed afterwards, or vyxmark
        // would inherit them across execv.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // 8 GiB as both soft and hard limit, so an absurd allocation fails in the child instead of
        // straining the machine. The cast comes before the shift because 8 << 30 does not fit an
        // int. Sanitizer builds go without the cap, as their shadow memory reserves far more
        // address space than this.
        const rlimit lim = {rlim_t(8) << 30, rlim_t(8) << 30};
        setrlimit(RLIMIT_AS, &lim);
#endif
        // execv wants pointers to non-const char, hence the casts. The pointers lead into args and
        // stay valid until execv replaces the process image. The path is given twice, here as
        // argv[0] and below as the program to run.
        std::vector<char *> argv = {const_cast<char *>(VYXMARK_PATH)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        execv(VYXMARK_PATH, argv.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers or
        // flushing the stream buffers copied from the test process, which would print the parent's
        // pending output a second time. The row then reports "exit 127".
        _exit(127);
    }
    // The parent has to give up its own write end. While it is open, read sees no end of file
    // after the child has exited, and each run would last until the poll limit and count as hung.
    close(fds[1]);
    outcome_t o;
    bool hung = false;
    pollfd p = {fds[0], POLLIN, 0};
    char buf[4096];
    for (;;) {
        // The limit is 120 seconds without output, as each chunk that arrives starts the wait
        // anew. A return of 0 is the time-out and a negative one an error of poll itself; both end
        // the run as hung, and the child is killed so that the waitpid below returns.
        if (poll(&p, 1, 120 * 1000) <= 0) {
            hung = true;
            kill(pid, SIGKILL);
            break;
        }
        // When the child ends, the pipe's last write end closes, poll wakes for the hang-up and
        // read returns 0, which ends the loop. Output left in the pipe is read before that, so the
        // last message of a crashing run is kept.
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        o.output.append(buf, (size_t)n);
    }
    close(fds[0]);
    int ws = 0;
    // Collects the child in both cases, ended by itself or killed above, so that no zombie remains
    // and ws holds its status.
    waitpid(pid, &ws, 0);
    // The hang is tested first: a hung child was ended by SIGKILL, so its status would otherwise
    // read as a crash. WEXITSTATUS has a meaning only for a child that no signal ended, hence its
    // place in the last branch.
    if (hung)
        o.how = "hung";
    else if (WIFSIGNALED(ws))
        o.how = "crashed (" + std::string(strsignal(WTERMSIG(ws))) + ")";
    else
        o.how = "exit " + std::to_string(WEXITSTATUS(ws));
    return o;
}

// Files the batch rows read, in a folder of their own.
struct files_t {
    std::string dir, garbage, nested, long_argument;
    files_t() {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the six X in
        // place with the name it picked.
        char tmpl[] = "/tmp/vyxmark_bad_input_XXXXXX";
        dir = mkdtemp(tmpl);
        // The length 5 is passed so that the string takes exactly the bytes of the literal. The
        // second line adds more bytes that are no text, then blanks and a carriage return.
        garbage = write("garbage", std::string("\x01\x02\xfe\xff\x7f", 5)
                        + "\n\x80\x81 \t\r\n");
        // The path is set before the file is written because the file's one line names the file
        // itself. Each reading opens it again, one level deeper, until the limit of 16 levels that
        // the batch_nested_forever row expects.
        nested = dir + "/nested";
        write("nested", "--batch=" + nested + "\n");
        // One word without a blank or a line end, 1100000 bytes long, which is 51424 more than the
        // 1048576 that the batch_long_argument row names as the limit.
        long_argument = write("long_argument", std::string(1100000, 'a'));
    }
    // Writes text to a file of that name in the folder and returns its full path. The stream is a
    // temporary that is closed at the end of its statement, so the contents are on file before a
    // child can open it.
    std::string write(const std::string &name, const std::string &text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// The folder and its files are made at the first call and shared by the tests after that. The
// object is never deleted, so the reference stays valid until the process ends.
const files_t &files() {
    static const files_t *f = new files_t();
    return *f;
}

// Each driver of the list (but the self-check, which takes no problem).
std::vector<std::string> problem_drivers() {
    std::vector<std::string> words;
// Each line of the included list expands to one push_back of its first argument, turned into a
// string by #word; the other two arguments are dropped. A driver added to the list thus gets the
// common rows with no change here.
#define VYXMARK_DRIVER(word, ns, batches) words.push_back(#word);
#include "drivers/drivers.def"
#undef VYXMARK_DRIVER
    // The self-check is taken out at run time, since the preprocessor cannot compare words.
    std::vector<std::string> out;
    for (const std::string &w : words)
        if (w != "self") out.push_back(w);
    return out;
}

// Six rows for each problem driver, all ending with status 1. The batch files come from files(),
// whose folder has a random name, so the patterns match the path with ".*" instead of spelling it
// out.
std::vector<row_t> common_rows() {
    const files_t &f = files();
    std::vector<row_t> rows;
    for (const std::string &d : problem_drivers()) {
        // The garbage row takes either of two messages, since drivers refuse a bad problem in
        // different ways: some print "ERROR:" with the driver's name, others the fatal line of
        // their descriptor parser. The "|" splits the whole pattern, so either side is enough.
        // /dev/zero has no end, so it must be refused at opening and not read.
        const std::vector<row_t> mine = {
                {d, "unknown_option", {"--no-such-option=1"}, 1,
                        "ERROR: " + d + ": unknown option '--no-such-option=1'"},
                {d, "batch_device", {"--batch=/dev/zero"}, 1,
                        "ERROR: cannot open batch file '/dev/zero'"},
                {d, "batch_missing", {"--batch=" + f.dir + "/missing"}, 1,
                        "ERROR: cannot open batch file '.*/missing'"},
                {d, "batch_nested_forever", {"--batch=" + f.nested}, 1,
                        "ERROR: batch files nested deeper than 16 levels"},
                {d, "batch_long_argument", {"--batch=" + f.long_argument}, 1,
                        "ERROR: batch file '.*': argument longer than 1048576 "
                        "bytes"},
                {d, "batch_garbage", {"--batch=" + f.garbage}, 1,
                        "ERROR: " + d + ": |@@@ error \\[int " + d + "::bench"},
        };
        rows.insert(rows.end(), mine.begin(), mine.end());
    }
    return rows;
}

// The fatal line of a driver's descriptor parser.
std::string desc_fatal(const std::string &d, int line, const std::string &call) {
    // For "ip" and 93 this gives a pattern for "@@@ error [int ip::bench(int, char **):93]: '...'
    // -> 1". The call is inserted as it comes, so the caller escapes its brackets. The number is
    // part of the match: when it changes in a driver's message, the number in driver_rows has to
    // follow.
    return "@@@ error \\[int " + d + "::bench\\(int, char \\*\\*\\):"
            + std::to_string(line) + "\\]: '" + call + "' -> 1";
}

// The failed condition prints as a bare '1' here, so the number alone tells two checks of one
// driver apart: binary fails at 45 for an unknown algorithm and at 42 for one type given to two
// sources.
std::string check_fatal(const std::string &d, int line) {
    return "@@@ error \\[void " + d + "::check_correctness\\(const " + d
            + "::settings_t &\\):" + std::to_string(line) + "\\]: '1' -> 1";
}

// The value goes into the pattern unescaped. A row whose value holds regex characters passes it
// escaped, as "\\(" for the option --match=(, while the option itself in args stays plain.
std::string bad_value(const std::string &d, const std::string &option,
        const std::string &value) {
    return "ERROR: " + d + ": bad value for --" + option + ": '" + value + "'";
}

// The summary of a run whose single problem was skipped, which goes with exit status 0. The blank
// at the end closes the last number, so "skipped:1" cannot match the start of "skipped:10".
const char *skipped_one = "tests:1 passed:0 skipped:1 ";

// The problem 1x1x...x1 of n dimensions.
std::string ones(int n) {
    // The count starts with one "1" in place, so ones(3) is "1x1x1", and any n below 2 gives "1".
    std::string s = "1";
    for (int i = 1; i < n; ++i)
        s += "x1";
    return s;
}

// The rows that belong to single drivers. Options stand before the problem in args, as an option
// has to be read before the problem it applies to. Problems that are malformed or contradict
// themselves end with status 1; well-formed ones that are merely too large to hold end with status
// 0 and are counted as skipped.
std::vector<row_t> driver_rows() {
    // conv and deconv fail in calls spelled alike, so their patterns differ only in the namespace
    // and the number, 109 against 103.
    const std::string conv_desc = desc_fatal(
            "conv", 109, "str2desc\\(&s.desc, argv\\[0\\], is_deconv\\)");
    const std::string deconv_desc = desc_fatal(
            "deconv", 103, "str2desc\\(&s.desc, argv\\[0\\], is_deconv\\)");
    const std::string matmul_desc
            = desc_fatal("matmul", 129, "str2desc\\(&s.desc, argv\\[0\\]\\)");
    const std::string ip_desc
            = desc_fatal("ip", 93, "str2desc\\(&s.desc, argv\\[0\\]\\)");
    // A tiny well-formed problem for the rows about options. As the problem itself is in order,
    // the refusal can only come from the option in front of it. The strings pool and rnn below
    // serve the same end.
    const std::string conv = "ic1ih1oc1oh1kh1";
    const std::string pool_desc
            = desc_fatal("pool", 87, "str2desc\\(&s.desc, argv\\[0\\]\\)");
    const std::string pool = "ic1ih4oh2kh2";
    const std::string rnn_desc
            = desc_fatal("rnn", 129, "str2desc\\(&s.desc, argv\\[0\\]\\)");
    const std::string rnn = "l1t1mb1sic1slc1dhc1dic1";
    // Two kinds of large size are told apart. 99999999999x99999999999 has about 1e22 elements,
    // beyond the 9.2e18 of a signed 64-bit count, and is refused as bad dimensions;
    // 3000000000x1000000000 has 3e18, which can still be counted, and is skipped. In the same way
    // 1e39 is refused as a scale because the largest float is about 3.4e38, and (a{1000}){1001}
    // because it unrolls to 1001000 repetitions. The 5000000000 scales of the per-channel rows
    // would take 20 GB as floats, well over the child's cap.
    return {
            {"conv", "malformed_problem", {"x1"}, 1, conv_desc},
            {"conv", "size_beyond_64_bits", {"ic99999999999999999999999"}, 1,
                    conv_desc},
            {"conv", "zero_stride", {"ic1ih1oc1oh1kh1sh0"}, 1, conv_desc},
            {"conv", "groups_not_dividing", {"g3ic4ih1oc4oh1kh1"}, 1,
                    "ERROR: conv: invalid problem: groups 3 do not divide ic "
                    "4 and oc 4"},
            {"conv", "size_beyond_memory",
                    {"mb99999999999ic100000ih100000iw1oc100000oh99998ow1kh3kw1"},
                    0, skipped_one},
            {"conv", "unknown_direction", {"--dir=nope", conv}, 1,
                    bad_value("conv", "dir", "nope")},
            {"conv", "unknown_configuration", {"--cfg=nope", conv}, 1,
                    "ERROR: unknown configuration 'nope'"},
            {"conv", "negative_minibatch", {"--mb=-1", conv}, 1,
                    bad_value("conv", "mb", "-1")},
            {"conv", "unknown_tag", {"--stag=nope", conv}, 1,
                    bad_value("conv", "stag", "nope")},
            {"conv", "nan_output_scale", {"--attr-oscale=common:nan", conv}, 1,
                    bad_value("conv", "attr-oscale", "common:nan")},
            {"conv", "output_scale_beyond_float",
                    {"--attr-oscale=per_oc:1e39", conv}, 1,
                    bad_value("conv", "attr-oscale", "per_oc:1e39")},
            {"conv", "infinite_post_op_alpha", {"--attr-post-ops='relu:inf'", conv},
                    1, bad_value("conv", "attr-post-ops", "'relu:inf'")},
            {"conv", "zero_point_beyond_32_bits",
                    {"--attr-zero-points=src:common:99999999999", conv}, 1,
                    bad_value("conv", "attr-zero-points",
                            "src:common:99999999999")},
            {"conv", "broken_pattern", {"--match=(", conv}, 1,
                    bad_value("conv", "match", "\\(")},
            {"conv", "repetition_count_beyond_64_bits",
                    {"--match=a{11111111111111111111}", conv}, 1,
                    bad_value("conv", "match", "a\\{11111111111111111111\\}")},
            {"conv", "repetitions_beyond_a_million",
                    {"--match=(a{1000}){1001}", conv}, 1,
                    bad_value("conv", "match", "\\(a\\{1000\\}\\)\\{1001\\}")},
            {"conv", "nested_repetitions_missing", {"--match=(.*)*#", conv},
                    0, "tests:0 passed:0 "},
            {"conv", "nested_repetitions_matching",
                    {"--match=^(.*)*ic1(.*)*$", conv}, 0, "tests:1 passed:1 "},
            {"conv", "back_reference_beyond_64_bits",
                    {"--match=\\55555555555555555555", conv}, 1,
                    bad_value("conv", "match", "\\\\55555555555555555555")},
            {"deconv", "malformed_problem", {"x1"}, 1, deconv_desc},
            {"deconv", "unknown_direction", {"--dir=BWD_X", "ic1"}, 1,
                    bad_value("deconv", "dir", "BWD_X")},
            {"deconv", "size_beyond_memory",
                    {"ic4ih99999999999oc4oh99999999999kh1"}, 0, skipped_one},
            {"matmul", "missing_k", {"m2n3"}, 1, matmul_desc},
            {"matmul", "two_separators", {"m2__n3k4"}, 1, matmul_desc},
            {"matmul", "negative_size", {"m-2n3k4"}, 1, matmul_desc},
            {"matmul", "unknown_configuration", {"--cfg=nope", "m2n2k2"}, 1,
                    "ERROR: unknown configuration 'nope'"},
            {"matmul", "bad_boolean", {"--runtime_m=2", "m2n2k2"}, 1,
                    "ERROR: bad boolean '2'"},
            {"matmul", "unknown_bias_type", {"--bia_dt=nope", "m2n2k2"}, 1,
                    bad_value("matmul", "bia_dt", "nope")},
            {"matmul", "nan_output_scale", {"--attr-oscale=common:nan", "m2n2k2"},
                    1, bad_value("matmul", "attr-oscale", "common:nan")},
            {"matmul", "size_beyond_memory",
                    {"m9223372036854775807n9223372036854775807k2"}, 0,
                    skipped_one},
            {"matmul", "leading_dimension_too_small", {"--ld_src=-5", "m2n2k2"},
                    1,
                    "ERROR: matmul: invalid problem: ld_src below the row "
                    "length"},
            {"ip", "missing_oc", {"mb2ic3"}, 1, ip_desc},
            {"ip", "negative_size", {"mb-1ic3oc4"}, 1, ip_desc},
            {"ip", "unknown_direction", {"--dir=nope", "mb2ic3oc4"}, 1,
                    bad_value("ip", "dir", "nope")},
            {"ip", "size_beyond_memory", {"mb99999999999ic99999999999oc3"}, 0,
                    skipped_one},
            // Per-channel scales as long as an absurd dimension: no array
            // of them is built, listed or skipped.
            {"ip", "scales_beyond_memory",
                    {"--attr-oscale=per_oc:2", "mb1ic1oc5000000000"}, 0,
                    skipped_one},
            {"ip", "scales_beyond_memory_listed",
                    {"--mode=L", "--attr-oscale=per_oc:2",
                            "mb1ic1oc5000000000"},
                    0, "listed:1"},
            {"reorder", "unknown_type", {"--sdt=nope", "2x2"}, 1,
                    bad_value("reorder", "sdt", "nope")},
            {"reorder", "unknown_tag", {"--stag=nope", "2x2"}, 1,
                    bad_value("reorder", "stag", "nope")},
            {"reorder", "negative_size", {"2x-2"}, 1,
                    "ERROR: reorder: bad dimensions '2x-2'"},
            {"reorder", "count_beyond_64_bits", {"99999999999x99999999999"}, 1,
                    "ERROR: reorder: bad dimensions '99999999999x99999999999'"},
            {"reorder", "scales_beyond_memory",
                    {"--attr-oscale=per_dim_0:2", "5000000000x1"}, 0,
                    skipped_one},
            {"reorder", "scales_beyond_memory_listed",
                    {"--mode=L", "--attr-oscale=per_dim_0:2", "5000000000x1"},
                    0, "listed:1"},
            {"reorder", "infinite_output_scale",
                    {"--attr-oscale=per_dim_0:inf", "2x2"}, 1,
                    bad_value("reorder", "attr-oscale", "per_dim_0:inf")},
            {"reorder", "more_dimensions_than_a_mask",
                    {ones(33)},
                    1, "FAILED \\(status 2\\)"},
            {"reorder", "zero_in_scale_sweep", {"--def-scales=0.5,0", "2"}, 1,
                    bad_value("reorder", "def-scales", "0")},
            {"reorder", "word_in_scale_sweep", {"--def-scales=c0.5", "2"}, 1,
                    bad_value("reorder", "def-scales", "c0.5")},
            {"binary", "src1_not_broadcast", {"2x2:2x3"}, 1,
                    "ERROR: binary: invalid problem: src1 size neither src0's "
                    "nor 1"},
            {"binary", "unknown_algorithm", {"--alg=nope", "2x2:2x2"}, 1,
                    check_fatal("binary", 45)},
            {"binary", "one_type_two_sources", {"--sdt=f32", "2x2:2x2"}, 1,
                    check_fatal("binary", 42)},
            {"binary", "count_beyond_64_bits", {"99999999999x99999999999:1x1"},
                    1,
                    "ERROR: binary: bad dimensions "
                    "'99999999999x99999999999:1x1'"},
            {"binary", "unknown_post_op_type", {"--attr-post-ops='add:nope'",
                                                       "2x2:2x2"},
                    1, bad_value("binary", "attr-post-ops", "'add:nope'")},
            {"sum", "nan_scale", {"--scales=nan:1", "2x2"}, 1,
                    bad_value("sum", "scales", "nan:1")},
            {"sum", "scale_beyond_float", {"--scales=1e39", "2x2"}, 1,
                    bad_value("sum", "scales", "1e39")},
            {"sum", "three_scales_two_sources",
                    {"--sdt=f32:f32", "--scales=1:2:3", "2x2"}, 1,
                    check_fatal("sum", 49)},
            {"sum", "count_beyond_64_bits", {"99999999999x99999999999"}, 1,
                    "ERROR: sum: bad dimensions '99999999999x99999999999'"},
            {"concat", "axis_outside", {"--axis=5", "2x2:2x2"}, 1,
                    "ERROR: concat: invalid problem: axis outside the sources"},
            {"concat", "sources_differ", {"2x2:3x3"}, 1,
                    "ERROR: concat: invalid problem: sources differ outside the "
                    "axis"},
            {"concat", "negative_axis", {"--axis=-1", "2x2:2x2"}, 1,
                    bad_value("concat", "axis", "-1")},
            {"concat", "count_beyond_64_bits",
                    {"99999999999x99999999999:1x99999999999"}, 1,
                    "ERROR: concat: bad dimensions"},
            {"bnorm", "malformed_problem", {"x1"}, 1,
                    desc_fatal("bnorm", 100, "str2desc\\(&s.desc, argv\\[0\\]\\)")},
            {"bnorm", "size_beyond_memory", {"mb99999999999ic99999999999ih99999"},
                    0, skipped_one},
            {"bnorm", "unknown_direction", {"--dir=nope", "ic1ih1"}, 1,
                    bad_value("bnorm", "dir", "nope")},
            {"bnorm", "nan_post_op_alpha", {"--attr-post-ops='relu:nan'", "ic1ih1"},
                    1, bad_value("bnorm", "attr-post-ops", "'relu:nan'")},
            {"lnorm", "malformed_problem", {"x1"}, 1,
                    "ERROR: lnorm: bad dimensions 'x1'"},
            {"lnorm", "size_beyond_memory", {"3000000000x1000000000"}, 0,
                    skipped_one},
            {"lnorm", "unknown_statistics_tag", {"--stat_tag=nope", "2x2"}, 1,
                    bad_value("lnorm", "stat_tag", "nope")},
            {"eltwise", "malformed_problem", {"x1"}, 1,
                    "ERROR: eltwise: bad dimensions 'x1'"},
            {"eltwise", "count_beyond_64_bits", {"99999999999x99999999999"}, 1,
                    "ERROR: eltwise: bad dimensions '99999999999x99999999999'"},
            {"eltwise", "size_beyond_memory",
                    {"--alg=relu", "--alpha=0", "--beta=0",
                            "3000000000x1000000000"},
                    0, skipped_one},
            {"eltwise", "unknown_algorithm", {"--alg=nope", "2x2"}, 1,
                    check_fatal("eltwise", 42)},
            {"softmax", "malformed_problem", {"x1"}, 1,
                    "ERROR: softmax: bad dimensions 'x1'"},
            {"softmax", "size_beyond_memory", {"3000000000x1000000000"}, 0,
                    skipped_one},
            {"softmax", "axis_outside", {"--axis=9", "2x2"}, 1,
                    "'init_prim\\(prim.out\\(\\), init_pd, prb, res\\)' -> 2"},
            {"shuffle", "malformed_problem", {"x1"}, 1,
                    "ERROR: shuffle: bad dimensions 'x1'"},
            {"shuffle", "size_beyond_memory", {"3000000000x1000000000"}, 0,
                    skipped_one},
            {"shuffle", "group_not_dividing", {"--group=3", "4x4"}, 1,
                    "'init_prim\\(prim.out\\(\\), init_pd, prb, res\\)' -> 2"},
            {"resampling", "malformed_problem", {"x1"}, 1,
                    desc_fatal("resampling", 84,
                            "str2desc\\(&s.desc, argv\\[0\\]\\)")},
            {"resampling", "empty_output", {"ic1ih2oh0"}, 1,
                    desc_fatal("resampling", 84,
                            "str2desc\\(&s.desc, argv\\[0\\]\\)")},
            {"resampling", "size_beyond_memory",
                    {"mb99999999999ic99999999999ih999999oh999999"}, 0,
                    skipped_one},
            {"pool", "malformed_problem", {"x1"}, 1, pool_desc},
            {"pool", "zero_stride", {"ic1ih4oh2kh2sh0"}, 1, pool_desc},
            {"pool", "size_beyond_memory",
                    {"mb99999999999ic100000ih100000iw1oh99998ow1kh3kw1"}, 0,
                    skipped_one},
            {"lrn", "size_beyond_memory", {"mb99999999999ic100000ih1000iw1000"},
                    0, skipped_one},
            {"pool", "unknown_direction", {"--dir=nope", pool}, 1,
                    bad_value("pool", "dir", "nope")},
            {"pool", "negative_minibatch", {"--mb=-1", pool}, 1,
                    bad_value("pool", "mb", "-1")},
            {"pool", "nan_post_op_alpha", {"--attr-post-ops='relu:nan'", pool},
                    1, bad_value("pool", "attr-post-ops", "'relu:nan'")},
            {"lrn", "malformed_problem", {"x1"}, 1,
                    desc_fatal("lrn", 84, "str2desc\\(&s.desc, argv\\[0\\]\\)")},
            {"lrn", "unknown_direction", {"--dir=nope", "ic1ih2"}, 1,
                    bad_value("lrn", "dir", "nope")},
            {"rnn", "malformed_problem", {"x1"}, 1, rnn_desc},
            {"rnn", "negative_layers", {"l-1t1mb1sic1slc1dhc1dic1"}, 1,
                    rnn_desc},
            {"rnn", "unknown_propagation", {"--prop=nope", rnn}, 1,
                    bad_value("rnn", "prop", "nope")},
            {"rnn", "unknown_scaling", {"--scaling=nope", rnn}, 1,
                    bad_value("rnn", "scaling", "nope")},
            {"self", "unknown_option", {"--foo"}, 1,
                    "ERROR: self: unknown option '--foo'"},
            {"self", "problem_given", {"extra"}, 1,
                    "ERROR: self: unexpected argument 'extra'"},
    };
}

// Runs the rows one after another, each in its own process. The checks are EXPECT and not ASSERT,
// so a failing row is reported under its driver/name and the rows after it still run.
void check_rows(const std::vector<row_t> &rows) {
    for (const row_t &r : rows) {
        // The driver option has to be the first argument, as it selects the driver that reads the
        // others.
        std::vector<std::string> args = {"--" + r.driver};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const outcome_t o = run_vyxmark(args);
        const std::string id = r.driver + "/" + r.name;
        // Output is cut to 2000 characters in the message, so a run that prints without end does
        // not flood the log. Status and pattern are checked separately, and a row wrong in both
        // shows both.
        EXPECT_EQ(o.how, "exit " + std::to_string(r.status))
                << id << "\n" << o.output.substr(0, 2000);
        EXPECT_TRUE(std::regex_search(o.output, std::regex(r.pattern)))
                << id << ": no match for " << r.pattern << " in\n"
                << o.output.substr(0, 2000);
    }
}

// The "run:" line of a run at verbosity 1: the problem's reproducer.
std::string run_line(const std::vector<std::string> &args) {
    // The verbosity stands before the driver option that args begins with, as it is an option of
    // vyxmark as a whole.
    std::vector<std::string> a = {"--verbose=1"};
    a.insert(a.end(), args.begin(), args.end());
    // Kept in a variable because the match m holds iterators into the string; they must stay valid
    // until m[1] is copied out.
    const std::string out = run_vyxmark(a).output;
    std::smatch m;
    // Takes the first such line, without its line end. A run that printed none gives an empty
    // string, which the test below refuses before it uses the line.
    return std::regex_search(out, m, std::regex("run: ([^\n]*)\n"))
            ? m[1].str()
            : "";
}

TEST(BadInput, ReproducersRunAgain) {
    // Problems whose options print back in non-default forms: each
    // reproducer holds them as given and, read back from a batch file
    // (which takes quotes off as a shell would), runs the same problem.
    const struct {
        // The command line to run, starting with the driver option and ending with the problem,
        // and the pieces its reproducer has to contain. The pieces show the printed form: a
        // post-op in single quotes gains double quotes around it, and the mask -5 comes back as
        // 4294967291, which is 2^32 - 5, its unsigned 32-bit value.
        std::vector<std::string> args;
        std::vector<std::string> printed;
    } rows[] = {
            {{"--conv", "--attr-post-ops='mul'", "ic2ih2oc2oh2kh1"},
                    {"--attr-post-ops=\"'mul'\""}},
            {{"--conv", "--attr-oscale=common:0.125",
                     "--attr-post-ops='linear:0.25:1e-07'",
                     "ic2ih2oc2oh2kh1"},
                    {"--attr-oscale=common:0.125", "'linear:0.25:1e-07'"}},
            {{"--conv", "--attr-post-ops='add:f32:per_oc;relu:0.5'",
                     "--dir=FWD_B", "ic2ih2oc2oh2kh1"},
                    {"'add:f32:per_oc;relu:0.5'"}},
            {{"--matmul", "--runtime_m=1", "--bia_dt=f32", "--bia_mask=3",
                     "m2n3k4"},
                    {"--runtime_m=1", "--bia_dt=f32", "--bia_mask=3"}},
            {{"--sum", "--sdt=f32:s8", "--scales=0.5:2", "4x4"},
                    {"--scales=0.5:2"}},
            {{"--reorder", "--sdt=f32", "--ddt=s8",
                     "--attr-oscale=common:0.5", "2x3"},
                    {"--attr-oscale=common:0.5"}},
            {{"--reorder", "--runtime-dim-mask=-5", "2"},
                    {"--runtime-dim-mask=4294967291"}},
    };
    int n = 0;
    for (const auto &r : rows) {
        // The problem text, which is the last argument of each row, names the row in messages.
        const std::string &id = r.args.back();
        const std::string line = run_line(r.args);
        ASSERT_FALSE(line.empty()) << id;
        for (const std::string &p : r.printed)
            EXPECT_NE(line.find(p), std::string::npos)
                    << id << ": '" << p << "' not in the reproducer " << line;
        // The driver option, such as "--conv", is split off and given on the command line again;
        // what follows it, with its leading blank, becomes the batch file's only line. Each row
        // writes a file of its own, numbered by n.
        const std::string word = line.substr(0, line.find(' '));
        const std::string batch = files().dir + "/repro" + std::to_string(n++);
        std::ofstream(batch) << line.substr(word.size()) << "\n";
        // Comparing the whole line is stronger than looking for the pieces: an option lost or
        // altered on the way through the batch file changes the text of the second reproducer.
        EXPECT_EQ(run_line({word, "--batch=" + batch}), line)
                << "the reproducer of " << id << " ran another problem";
    }
}

TEST(BadInput, EveryDriverRefusesWhatItCannotRead) {
    check_rows(common_rows());
}

TEST(BadInput, EachDriversOwnRows) {
    check_rows(driver_rows());
}

TEST(BadInput, EveryDriverHasRowsOfItsOwn) {
    // A driver added to the list adds its malformed problems, absurd sizes
    // and refused values to driver_rows; rows name only listed drivers.
    std::vector<std::string> listed = problem_drivers();
    // problem_drivers leaves the self-check out, but driver_rows holds rows for it, so it has to
    // be put back before the comparison in both directions.
    listed.push_back("self");
    const std::vector<row_t> rows = driver_rows();
    // First direction: a listed driver without a single row fails here, which is how a newly added
    // driver is noticed.
    for (const std::string &d : listed) {
        bool found = false;
        for (const row_t &r : rows)
            found = found || r.driver == d;
        EXPECT_TRUE(found) << d << " has no rows in driver_rows";
    }
    // Other direction: a row whose driver word is misspelt or has left the list is named here,
    // apart from the failure its run would give.
    for (const row_t &r : rows)
        EXPECT_NE(std::find(listed.begin(), listed.end(), r.driver),
                listed.end())
                << r.driver << "/" << r.name << ": not a driver of the list";
}

} // namespace
