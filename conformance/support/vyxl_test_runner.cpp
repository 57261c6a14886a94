// The entry of every conformance program: takes out the runner's own
// option, hands the rest to googletest and runs the registered cases.
#include "vyxl_test_support.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char engine_option[] = "--engine=";
const char engine_var[] = "VYXL_TEST_ENGINE";

// The first three characters decide, in any case: "cpu" or "gpu".
bool parse_engine_kind(const char *s, vyxl_engine_kind_t *kind) {
    char head[4] = {0};
    for (int i = 0; i < 3; ++i) {
        if (s[i] == '\0') return false;
        head[i] = static_cast<char>(
                std::tolower(static_cast<unsigned char>(s[i])));
    }
    if (std::strcmp(head, "cpu") == 0) {
        *kind = vyxl_cpu;
        return true;
    }
    if (std::strcmp(head, "gpu") == 0) {
        *kind = vyxl_gpu;
        return true;
    }
    return false;
}

vyxl_engine_kind_t kind_or_exit(const char *s) {
    vyxl_engine_kind_t kind = vyxl_cpu;
    if (!parse_engine_kind(s, &kind)) {
        std::fprintf(stderr, "error: unknown engine kind '%s'\n", s);
        std::fflush(stderr);
        std::exit(1);
    }
    return kind;
}

// Set by main from the command line; otherwise resolved on first use.
const char *engine_arg = nullptr;

vyxl_engine_kind_t resolve_engine_kind() {
    if (engine_arg) return kind_or_exit(engine_arg);
    if (const char *env = std::getenv(engine_var)) return kind_or_exit(env);
    return vyxl_cpu;
}

bool is_help_flag(const char *a) {
    for (const char *h : {"--help", "-h", "-?", "/?", "--gtest_help"})
        if (std::strcmp(a, h) == 0) return true;
    return false;
}

} // namespace

vyxl::engine::kind get_test_engine_kind() {
    static const vyxl_engine_kind_t kind = resolve_engine_kind();
    return static_cast<vyxl::engine::kind>(kind);
}

vyxl::engine get_test_engine() {
    // Never destroyed, so that objects released during exit never meet a
    // destroyed test engine.
    static std::mutex &mtx = *new std::mutex;
    static vyxl::engine *engine = nullptr;
    std::lock_guard<std::mutex> lk(mtx);
    if (!engine) engine = new vyxl::engine(get_test_engine_kind(), 0);
    return *engine;
}

int main(int argc, char **argv) {
    std::vector<char *> args;
    bool help = false;
    for (int i = 0; i < argc; ++i) {
        if (i > 0
                && std::strncmp(argv[i], engine_option,
                           sizeof(engine_option) - 1)
                        == 0) {
            engine_arg = argv[i] + sizeof(engine_option) - 1;
            continue;
        }
        if (i > 0 && is_help_flag(argv[i])) help = true;
        args.push_back(argv[i]);
    }
    // Chosen now so that a bad kind stops the program before any case.
    get_test_engine_kind();

    int nargs = static_cast<int>(args.size());
    args.push_back(nullptr);
    ::testing::InitGoogleTest(&nargs, args.data());
    const int result = RUN_ALL_TESTS();

    if (!help && ::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "error: no test case selected\n");
        return 1;
    }
    return result;
}
