// Entry and problem loop of the deconvolution driver.
#include "core/self_check.hpp"
#include "drivers/deconv/deconv.hpp"

namespace deconv {

void parse_problem(settings_t &s, const char *arg) {
    harness_check_fatal("int deconv::bench(int, char **)", 103,
            "str2desc(&s.desc, argv[0], is_deconv)",
            conv::str2desc(&s.desc, arg, true));
}

// Zero points reach a deconvolution only through the legacy attribute.
void check_correctness(const settings_t &s) {
    conv::for_each_problem(s, true, [&](const conv::prb_t &p) {
        driver_loop::run<conv::perf_report_t>(s, p, doit);
    });
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

void self_check(self::check_result_t &r) {
    self::desc_row<conv::desc_t>(r, "deconv", "ic16ih7oc8kh3sh2nup_layer", 4,
            [](conv::desc_t *d, const char *t) {
                return conv::str2desc(d, t, true);
            },
            conv::same_desc);
}

} // namespace deconv
