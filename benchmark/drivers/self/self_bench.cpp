// Entry of the self-check driver: global options only, then every check of
// the table counted as one problem.
#include "drivers/self/self.hpp"

#include <cstdio>

#include "core/accounting.hpp"
#include "core/common.hpp"
#include "core/parser.hpp"
#include "drivers/self/self_checks.hpp"

namespace self {

int bench(int argc, char **argv) {
    driver_name = "self";
    for (int i = 0; i < argc; ++i) {
        if (parser::parse_bench_settings(argv[i])) continue;
        parser::catch_unknown_options(argv[i]);
        flush_all_streams();
        fprintf(stderr, "ERROR: self: unexpected argument '%s'\n", argv[i]);
        flush_all_streams();
        exit(1);
    }

    for (const auto &c : self_checks()) {
        const std::string prb_str = std::string("--self ") + c.name;
        if (verbose >= 1) {
            printf("run: %s\n", prb_str.c_str());
            flush_all_streams();
        }
        res_t res;
        check_result_t r;
        c.run(r);
        res.total = r.total;
        res.errors = r.errors;
        res.state = r.errors == 0 ? PASSED : FAILED;
        if (r.errors && verbose >= 0)
            printf("self: %s: %s\n", c.name, r.first_error.c_str());
        bool want_report = false;
        parse_result(res, want_report, OK, prb_str.c_str());
        ++vyxmark_stat.tests;
    }
    return parser::parse_last_argument();
}

// The self-check has no problem of its own.
void self_check(check_result_t &) {}

} // namespace self
