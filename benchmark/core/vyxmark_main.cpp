// Entry of vyxmark: global options, the driver word, the totals.
#include "core/vyxmark_main.hpp"

#include <cstdio>
#include <cstring>

#include "core/accounting.hpp"
#include "core/common.hpp"
#include "core/driver_table.hpp"
#include "core/parser.hpp"
#include "core/utils.hpp"

int vyxmark_main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "err: no arguments passed\n");
        return 1;
    }

    init_fp_mode();

    int i = 1;
    while (i < argc && parser::parse_bench_settings(argv[i]))
        ++i;

    bool found = false;
    if (i < argc) {
        // Compared in order, each an exact match of the whole argument.
        for (const auto &d : driver_table()) {
            if (strcmp(argv[i], d.word) != 0) continue;
            d.bench(argc - i - 1, argv + i + 1);
            found = true;
            break;
        }
    }
    // A mistyped driver, or no driver at all, fails the run.
    if (!found) {
        fprintf(stderr, "err: unknown driver\n");
    }

    print_totals();

    return (!found || vyxmark_stat.failed != 0) ? 1 : 0;
}
