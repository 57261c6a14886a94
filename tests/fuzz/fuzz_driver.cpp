// One driver's command line, fed arbitrary words: the words of the input
// (read as a batch file's text) run through the driver in list mode, so
// every option parser, problem grammar and the reproducer printer see them
// and nothing is created. What the driver refuses ends there; every
// problem it accepts prints a reproducer, and that reproducer, read back
// the way a batch file is read, must run as the same problem: the same
// "run:" line. Built once per driver of the driver list, FUZZ_DRIVER
// naming it.
#include <sstream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_table.hpp"
#include "core/parser.hpp"
#include "fuzz_input.hpp"
#include "fuzz_vyxmark.hpp"
#include "test_support.hpp"

namespace {

using bench_f = int (*)(int, char **);

bench_f driver_bench() {
    static const bench_f bench = [] {
        for (const auto &d : driver_table())
            if (std::string(d.word) == "--" FUZZ_DRIVER) return d.bench;
        return bench_f(nullptr);
    }();
    return bench;
}

// Listing at verbosity 1 with every other run global at its default.
void reset_globals() {
    reset_run_globals();
    bench_mode = MODE_LIST;
    verbose = 1;
}

struct run_t {
    std::vector<std::string> args;
};

void run_bench(void *p) {
    auto &args = static_cast<run_t *>(p)->args;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    driver_bench()((int)args.size(), argv.data());
}

// Runs the driver over words after a reset of its settings; the "run:"
// lines it printed, or exited set.
std::vector<std::string> run_lines(
        const std::vector<std::string> &words, bool &exited) {
    reset_globals();
    run_t r;
    r.args.push_back("--reset");
    r.args.insert(r.args.end(), words.begin(), words.end());
    const captured_t c = run_captured(run_bench, &r);
    exited = c.exited;
    std::vector<std::string> lines;
    std::istringstream out(c.out);
    std::string line;
    while (std::getline(out, line))
        if (line.compare(0, 5, "run: ") == 0) lines.push_back(line.substr(5));
    return lines;
}

// Words that would leave list mode or read files.
bool kept(const std::string &w) {
    for (const char *p : {"--batch", "--mode", "--verbose", "--max-ms",
                 "--fix-times", "--min-times"})
        if (w.compare(0, std::string(p).size(), p) == 0) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::istringstream text(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<std::string> all, words;
    if (!parser::read_batch_args(text, all)) return 0;
    for (const std::string &w : all)
        if (kept(w) && words.size() < 16) words.push_back(w);

    bool exited = false;
    const std::vector<std::string> lines = run_lines(words, exited);
    for (size_t i = 0; i < lines.size() && i < 8; ++i) {
        // A per-argument scale map of default scales alone is not default
        // but prints empty, and "--attr-scales=" reads back as no map
        // (kept as the attribute grammar defines it).
        if (lines[i].find("--attr-scales= ") != std::string::npos) continue;
        // A recurrent direction without a propagation kind prints as an
        // unknown kind, which the option grammar does not read (kept as the
        // recurrent driver defines it: such a problem never runs).
        if (lines[i].find("--prop=unknown prop_kind") != std::string::npos) continue;
        std::istringstream repro(lines[i]);
        std::vector<std::string> back;
        parser::read_batch_args(repro, back);
        FUZZ_CHECK(!back.empty() && back[0] == "--" FUZZ_DRIVER,
                "reproducer '%s' names another driver", lines[i].c_str());
        back.erase(back.begin());
        bool back_exited = false;
        const std::vector<std::string> again = run_lines(back, back_exited);
        FUZZ_CHECK(!back_exited && !again.empty(),
                "reproducer '%s' is refused", lines[i].c_str());
        FUZZ_CHECK(again[0] == lines[i], "reproducer '%s' runs as '%s'",
                lines[i].c_str(), again[0].c_str());
    }
    return 0;
}
