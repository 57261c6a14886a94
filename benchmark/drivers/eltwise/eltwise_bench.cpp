// Entry of the element-wise driver: options, the walk over every
// combination with its algorithm check and ignored-parameter warnings, and
// the report.
#include <cstdio>

#include "core/parser.hpp"
#include "core/self_check.hpp"
#include "drivers/eltwise/eltwise.hpp"

namespace eltwise {

// Turns command-line arguments into lists of settings and runs one problem for every combination
// of them. bench gives settings_t to the shared loop; parse_own_option and parse_problem fill the
// settings, and check_correctness walks the lists, builds a problem for each combination and
// passes it to doit together with the report type.
settings_t::settings_t()
    : base_settings_t("perf,%engine%,%impl%,%dir%,%dt%,%tag%,%alg%,%DESC%,%-"
                      "time%,%0time%",
            "perf,%engine%,%impl%,%prb%,%-time%,%0time%") {}

// The chain stops at the first parser that accepts arg, so one argument sets at most one option.
// The defaults come from def, not from the current state of s.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    auto real = [](const char *str) { return parser::atof_item(str); };
    return parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_dt(s.dt, def.dt, arg)
            || parser::parse_tag(s.tag, def.tag, arg)
            || parser::parse_vector_option(s.alpha, def.alpha, real, arg, "alpha")
            || parser::parse_vector_option(s.beta, def.beta, real, arg, "beta")
            || parser::parse_vector_option(s.alg, def.alg,
                    [](const char *str) {
                        return attr_t::post_ops_t::str2kind(str);
                    },
                    arg, "alg")
            || parser::parse_inplace(s.inplace, def.inplace, arg)
            || parser::parse_mb(s.mb, def.mb, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    parser::parse_dims(s.dims, arg);
}

namespace {

using po = attr_t::post_ops_t;

// Which of alpha and beta a kind reads.
struct uses_t {
    bool alpha, beta;
};
// A kind missing from the switch counts as reading neither parameter, so a new kind that does read
// one has to be listed here or users are told that its value is ignored.
uses_t uses_of(alg_t alg) {
    switch (alg) {
        case po::BRELU:
        case po::ELU:
        case po::ELU_DST:
        case po::RELU:
        case po::RELU_DST:
        case po::SWISH: return {true, false};
        case po::CLIP:
        case po::LINEAR:
        case po::POW:
        case po::ROUND: return {true, true};
        default: return {false, false};
    }
}

void warn_ignored(alg_t alg, float alpha, float beta) {
    // Below verbosity 2 nothing is printed, and the run itself is the same either way.
    if (verbose < 2) return;
    const uses_t u = uses_of(alg);
    // NaN counts as non-zero: it does not compare equal to 0.
    if (!u.alpha && !(alpha == 0.f))
        printf("WARNING: non-zero alpha is ignored. Consider adding "
               "--alpha=0 to a command line.\n");
    if (!u.beta && !(beta == 0.f))
        printf("WARNING: non-zero beta is ignored. Consider adding "
               "--beta=0 to a command line.\n");
    flush_all_streams();
}

void fill_report(report_fields_t &f, const prb_t &p) {
    f.tag = tag_name(p.tag, p.ndims);
    f.alg = str_of(p.alg);
    f.desc = f.desc_csv = str_of(p.dims);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_DIR | REPORT_DT | REPORT_TAG | REPORT_ALG, fill_report>;

} // namespace

void check_correctness(const settings_t &s) {
    const char *sig
            = "void eltwise::check_correctness(const eltwise::settings_t &)";
    // The lambda's parameters must stay in the order of the lists passed after it, since each list
    // supplies the parameter at its position.
    driver_loop::for_each_combination(
            [&](dir_t dir, vyxl_data_type_t dt, const std::string &tag,
                    alg_t alg, float alpha, float beta, int64_t mb,
                    const attr_t &attr, bool inplace) {
                // The range test depends on the order of the enumeration: element-wise kinds must
                // lie between ABS and TANH_DST.
                if (alg < po::ABS || alg > po::TANH_DST)
                    harness_check_fatal(sig, 42, "1", 1);
                warn_ignored(alg, alpha, beta);
                // The problem copies s.dims, so a minibatch override changes only that copy and
                // the next combination starts from the original dimensions.
                const prb_t prb(s.dims, dir, dt, tag, alg, alpha, beta,
                        inplace, attr, mb);
                driver_loop::run<perf_report_t>(s, prb, doit);
            },
            s.dir, s.dt, s.tag, s.alg, s.alpha, s.beta, s.mb,
            driver_loop::attr_combinations(s), s.inplace);
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

// Problems are dimensions, which the core's own checks cover.
void self_check(self::check_result_t &) {}

} // namespace eltwise
