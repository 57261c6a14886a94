// Batch files: arguments read from a file and handed to a driver's bench.
// Their texts live until the process ends, since settings keep pointers
// into them.
#include "core/parser.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/common.hpp"

namespace parser {

namespace {

constexpr int max_batch_depth = 16;
// Longer arguments are refused: no option or problem needs them, and the
// problem filter's search would have to recurse through them.
constexpr size_t max_batch_argument = size_t(1) << 20;

// Never freed: argument texts and argument vectors of every batch file.
std::deque<std::string> &batch_texts() {
    static auto *texts = new std::deque<std::string>;
    return *texts;
}

std::deque<std::vector<char *>> &batch_argvs() {
    static auto *argvs = new std::deque<std::vector<char *>>;
    return *argvs;
}

// Folders of the batch files being read, innermost last.
std::vector<std::string> &batch_dirs() {
    static auto *dirs = new std::vector<std::string>;
    return *dirs;
}

std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A readable regular file or pipe: a folder opens but reads nothing, and a
// device such as /dev/zero would be read forever.
bool can_open(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0
            || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)))
        return false;
    std::ifstream f(path);
    return f.good();
}

std::string locate(const std::string &file) {
    if (!file.empty() && file[0] != '/' && !batch_dirs().empty()) {
        const std::string nested = batch_dirs().back() + file;
        if (can_open(nested)) return nested;
    }
    return file;
}

} // namespace

bool parse_batch(bench_f bench, const char *arg, const std::string &name) {
    const char *value = option_value(arg, name);
    if (!value) return false;

    if ((int)batch_dirs().size() >= max_batch_depth) {
        flush_all_streams();
        fprintf(stderr, "ERROR: batch files nested deeper than %d levels: '%s'\n",
                max_batch_depth, value);
        flush_all_streams();
        exit(1);
    }

    const std::string path = locate(value);
    std::ifstream file;
    if (can_open(path)) file.open(path);
    if (!file.is_open() || !file.good()) {
        flush_all_streams();
        fprintf(stderr, "ERROR: cannot open batch file '%s'\n", value);
        flush_all_streams();
        exit(1);
    }

    auto &texts = batch_texts();
    std::vector<char *> argv;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string token;
        while (words >> token) {
            if (token[0] == '#') break;
            std::string arg_text;
            for (char c : token)
                if (c != '"') arg_text += c;
            if (arg_text.empty()) continue;
            if (arg_text.size() > max_batch_argument) {
                flush_all_streams();
                fprintf(stderr,
                        "ERROR: batch file '%s': argument longer than %zu "
                        "bytes\n",
                        value, max_batch_argument);
                flush_all_streams();
                exit(1);
            }
            texts.push_back(std::move(arg_text));
            argv.push_back(&texts.back()[0]);
        }
    }
    argv.push_back(nullptr);
    batch_argvs().push_back(std::move(argv));
    auto &kept = batch_argvs().back();

    batch_dirs().push_back(dir_of(path));
    bench((int)kept.size() - 1, kept.data());
    batch_dirs().pop_back();
    return true;
}

} // namespace parser
