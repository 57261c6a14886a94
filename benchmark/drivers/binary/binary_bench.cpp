// Entry of the binary driver: options, the walk over every combination,
// the problem record and the report.
#include "core/converters.hpp"
#include "core/parser.hpp"
#include "core/self_check.hpp"
#include "drivers/binary/binary.hpp"

namespace binary {

// Inside the initializer list the names mean the parameters, not the members. ndims reads sdims[0]
// and sdims[1], so a caller must pass at least two dimension vectors; check_correctness tests that
// before it builds a problem.
prb_t::prb_t(const std::vector<dims_t> &sdims,
        const std::vector<vyxl_data_type_t> &sdt, vyxl_data_type_t ddt,
        const std::vector<std::string> &stag, alg_t alg, bool inplace,
        const attr_t &attr)
    : sdims(sdims)
    , sdt(sdt)
    , ddt(ddt)
    , stag(stag)
    , alg(alg)
    , inplace(inplace)
    , attr(attr)
    , ndims({(int)sdims[0].size(), (int)sdims[1].size()}) {}

settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%sdt%,%ddt%,%stag%,%alg%,%attr%,%DESC%,%-"
            "time%,%0time%",
            "perf,%engine%,%impl%,%prb%,%-time%,%0time%") {}

bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    // The chain stops at the first parser that takes the argument, so each argument changes one
    // setting. Types and tags of the sources are read as lists of lists, because one combination
    // needs an entry for each source, while the destination type is a single value per
    // combination.
    return parser::parse_multi_dt(s.sdt, def.sdt, arg, "sdt")
            || parser::parse_dt(s.ddt, def.ddt, arg, "ddt")
            || parser::parse_multi_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_vector_option(s.alg, def.alg,
                    [](const char *str) {
                        return attr_t::post_ops_t::str2kind(str);
                    },
                    arg, "alg")
            || parser::parse_inplace(s.inplace, def.inplace, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    parser::parse_multi_dims(s.sdims, arg);
}

namespace {

// What the report prints of a problem.
void fill_report(report_fields_t &f, const prb_t &p) {
    f.sdt = p.sdt;
    f.ddt = p.ddt;
    f.stag.clear();
    // Each tag is named for the rank of its own source, so stag and ndims must run in parallel;
    // both hold two entries once check_correctness has passed the settings.
    for (size_t i = 0; i < p.stag.size(); ++i)
        f.stag.emplace_back(tag_name(p.stag[i], p.ndims[i]));
    f.alg = str_of(p.alg);
    f.desc = f.desc_csv = str_of(p.sdims);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_ATTR | REPORT_SDT | REPORT_DDT | REPORT_STAG | REPORT_ALG, fill_report>;

} // namespace

// Two sources, each with its data type and tag, and an algorithm of the
// binary kinds; anything else ends the program.
void check_correctness(const settings_t &s) {
    const char *sig
            = "void binary::check_correctness(const binary::settings_t &)";
    // The parameters of the lambda line up with the lists passed after it, so a new option has to
    // be added at the same place in both.
    driver_loop::for_each_combination(
            [&](const std::vector<vyxl_data_type_t> &sdt,
                    vyxl_data_type_t ddt, const std::vector<std::string> &stag,
                    alg_t alg, const attr_t &attr, bool inplace) {
                // Together the three comparisons force exactly two dimension vectors, two types
                // and two tags. They come before the problem is built, since its constructor
                // indexes both sources.
                if (s.sdims.size() != sdt.size() || s.sdims.size() != 2
                        || s.sdims.size() != stag.size())
                    harness_check_fatal(sig, 42, "1", 1);
                // A range test on the enumeration: it relies on the accepted kinds lying together
                // from ADD to MUL, so a kind inserted between them would be let through.
                if (alg < attr_t::post_ops_t::ADD
                        || alg > attr_t::post_ops_t::MUL)
                    harness_check_fatal(sig, 45, "1", 1);
                const prb_t prb(s.sdims, sdt, ddt, stag, alg, inplace,
                        driver_loop::with_legacy_attr(attr, s.attr));
                driver_loop::run<perf_report_t>(s, prb, doit);
            },
            s.sdt, s.ddt, s.stag, s.alg, driver_loop::attr_combinations(s),
            s.inplace);
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

// Problems are dimensions, which the core's own checks cover.
void self_check(self::check_result_t &) {}

} // namespace binary
