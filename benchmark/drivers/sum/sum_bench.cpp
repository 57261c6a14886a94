// Entry of the sum driver: options, the walk over every combination, the
// problem record and the report.
#include "core/converters.hpp"
#include "core/parser.hpp"
#include "core/self_check.hpp"
#include "drivers/sum/sum.hpp"

namespace sum {

prb_t::prb_t(const dims_t &dims, const std::vector<vyxl_data_type_t> &sdt,
        vyxl_data_type_t ddt, const std::vector<std::string> &stag,
        const std::string &dtag, const std::vector<float> &scales,
        const attr_t &attr)
    : dims(dims)
    , sdt(sdt)
    , ddt(ddt)
    , stag(stag)
    , dtag(dtag)
    , scales(sdt.size())
    , attr(attr)
    , ndims((int)dims.size()) {
    // A single scale is repeated for each source: three types with {0.25} give {0.25, 0.25, 0.25}.
    // Otherwise the list must have an entry for each type, which check_correctness ensures before
    // it builds the problem. The plain name scales is the parameter, hence this->.
    for (size_t i = 0; i < sdt.size(); ++i)
        this->scales[i] = scales.size() == 1 ? scales[0] : scales[i];
}

namespace {

// The scales option: entries by ",", the values of one entry by ":".
bool parse_scales(std::vector<std::vector<float>> &scales,
        const std::vector<std::vector<float>> &def_scales, const char *arg) {
    const char *value = parser::option_value(arg, "scales");
    // False means that arg is some other option; an option given with an empty value is taken and
    // restores the defaults.
    if (!value) return false;
    if (*value == '\0') {
        scales = def_scales;
        return true;
    }
    // A given option replaces the list, defaults included, rather than adding to it.
    scales.clear();
    const std::string text(value);
    size_t pos = 0;
    // "0.5:2,1" is cut at the comma into "0.5:2" and "1", which the inner loop turns into {0.5, 2}
    // and {1}. The last piece is the one with no comma after it.
    while (true) {
        const size_t end = text.find(',', pos);
        const std::string piece = text.substr(
                pos, end == std::string::npos ? std::string::npos : end - pos);
        std::vector<float> entry;
        size_t p = 0;
        // piece does not change inside the loop, so the condition only skips an empty piece and
        // the break ends the loop. "1,,2" thus yields an empty middle entry, which the count test
        // in check_correctness refuses for any problem with sources.
        while (!piece.empty()) {
            const size_t e = piece.find(':', p);
            const std::string part = piece.substr(
                    p, e == std::string::npos ? std::string::npos : e - p);
            entry.push_back(parser::atof_item(part.c_str()));
            if (e == std::string::npos) break;
            p = e + 1;
        }
        scales.push_back(entry);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return true;
}

} // namespace

// The first template has no field for the scales, so problems that differ only in them look alike
// there.
settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%sdt%,%ddt%,%stag%,%dtag%,%DESC%,%-time%,%"
            "0time%",
            "perf,%engine%,%impl%,%prb%,%-time%,%0time%") {}

// The option names are passed along because types and tags each occur twice, for the sources and
// for the destination. As elsewhere, the first parser that takes arg ends the chain.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_multi_dt(s.sdt, def.sdt, arg, "sdt")
            || parser::parse_dt(s.ddt, def.ddt, arg, "ddt")
            || parser::parse_multi_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_tag(s.dtag, def.dtag, arg, "dtag")
            || parse_scales(s.scales, def.scales, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    parser::parse_dims(s.dims, arg);
}

namespace {

// What the report prints of a problem.
void fill_report(report_fields_t &f, const prb_t &p) {
    // The source types are copied as they are, while each source tag goes through tag_name with
    // the number of dimensions. The old tag list is cleared first because the loop appends.
    f.sdt = p.sdt;
    f.ddt = p.ddt;
    f.stag.clear();
    for (const auto &t : p.stag)
        f.stag.emplace_back(tag_name(t, p.ndims));
    f.dtag = tag_name(p.dtag, p.ndims);
    f.desc = f.desc_csv = str_of(p.dims);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_SDT | REPORT_DDT | REPORT_STAG | REPORT_DTAG, fill_report>;

} // namespace

// One source tag serves every source; otherwise the tags and the scales
// number the sources, or the program ends.
void check_correctness(const settings_t &s) {
    const char *sig = "void sum::check_correctness(const sum::settings_t &)";
    // The value lists at the end follow the order of the lambda's parameters. The number of source
    // types in a combination sets how many tags and scales it needs.
    driver_loop::for_each_combination(
            [&](const std::vector<vyxl_data_type_t> &sdt,
                    vyxl_data_type_t ddt,
                    const std::vector<std::string> &stag_in,
                    const std::string &dtag, const attr_t &attr,
                    const std::vector<float> &scales) {
                const size_t n = sdt.size();
                std::vector<std::string> stag = stag_in;
                // The tag list is copied because stag_in belongs to the settings and serves later
                // combinations too. One tag with three source types becomes three equal tags. The
                // value is taken from stag_in since assign must not be given an element of the
                // vector it overwrites.
                if (stag.size() == 1) stag.assign(n, stag_in[0]);
                if (stag.size() != n) harness_check_fatal(sig, 41, "1", 1);
                // A single scale passes here and is expanded by prb_t. The test has to come before
                // the constructor, which indexes the scales by source.
                if (scales.size() != 1 && scales.size() != n)
                    harness_check_fatal(sig, 49, "1", 1);
                const prb_t prb(s.dims, sdt, ddt, stag, dtag, scales, attr);
                driver_loop::run<perf_report_t>(s, prb, doit);
            },
            s.sdt, s.ddt, s.stag, s.dtag, driver_loop::attr_combinations(s),
            s.scales);
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

// Problems are dimensions, which the core's own checks cover.
void self_check(self::check_result_t &) {}

} // namespace sum
