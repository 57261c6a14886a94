// Entry and problem loop of the deconvolution driver.
#include "core/self_check.hpp"
#include "drivers/deconv/deconv.hpp"

namespace deconv {

namespace {

// Reads a descriptor, with the deconvolution flag, into s; a refused one
// ends the program.
void parse_problem(conv::settings_t &s, const char *arg) {
    harness_check_fatal("int deconv::bench(int, char **)", 103,
            "str2desc(&s.desc, argv[0], is_deconv)",
            conv::str2desc(&s.desc, arg, true));
}

// The deconvolution driver for the shared loop: the convolution driver's
// options without zero points.
constexpr char driver_word[] = "deconv";
using driver_t = driver_loop::driver_desc_t<driver_word,
        driver_loop::ATTR | driver_loop::ATTR_OSCALE
                | driver_loop::ATTR_POST_OPS | driver_loop::ATTR_SCRATCHPAD
                | driver_loop::MATCH,
        conv::settings_t, conv::perf_report_t, conv::parse_own_option,
        parse_problem, check_correctness>;

} // namespace

// Zero points reach a deconvolution only through the legacy attribute.
void check_correctness(const conv::settings_t &s) {
    conv::for_each_problem(s, true, [&](const conv::prb_t &p) {
        driver_loop::run<driver_t>(s, p, doit);
    });
}

int bench(int argc, char **argv) {
    return driver_loop::bench<driver_t>(argc, argv);
}

void self_check(self::check_result_t &r) {
    self::desc_row<conv::desc_t>(r, "deconv", "ic16ih7oc8kh3sh2nup_layer", 4,
            [](conv::desc_t *d, const char *t) {
                return conv::str2desc(d, t, true);
            },
            conv::same_desc);
}

} // namespace deconv
