// Entry of the sum driver: options, the walk over every combination, the
// problem record and the report.
#include <sstream>

#include "core/converters.hpp"
#include "core/parser.hpp"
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
    for (size_t i = 0; i < sdt.size(); ++i)
        this->scales[i] = scales.size() == 1 ? scales[0] : scales[i];
}

namespace {

// The scales option: entries by ",", the values of one entry by ":".
bool parse_scales(std::vector<std::vector<float>> &scales,
        const std::vector<std::vector<float>> &def_scales, const char *arg) {
    const char *value = parser::option_value(arg, "scales");
    if (!value) return false;
    if (*value == '\0') {
        scales = def_scales;
        return true;
    }
    scales.clear();
    const std::string text(value);
    size_t pos = 0;
    while (true) {
        const size_t end = text.find(',', pos);
        const std::string piece = text.substr(
                pos, end == std::string::npos ? std::string::npos : end - pos);
        std::vector<float> entry;
        size_t p = 0;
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

bool parse_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_multi_dt(s.sdt, def.sdt, arg, "sdt")
            || parser::parse_dt(s.ddt, def.ddt, arg, "ddt")
            || parser::parse_multi_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_tag(s.dtag, def.dtag, arg, "dtag")
            || parse_scales(s.scales, def.scales, arg)
            || parser::parse_attr_scratchpad_mode(
                    s.scratchpad_mode, def.scratchpad_mode, arg)
            || parser::parse_perf_template(s.perf_template,
                    s.perf_template_def, s.perf_template_csv, arg)
            || parser::parse_reset(s, arg);
}

void check_correctness(const settings_t &s) {
    const char *sig = "void sum::check_correctness(const sum::settings_t &)";
    for (const auto &i_sdt : s.sdt)
    for (const auto &i_ddt : s.ddt)
    for (const auto &i_stag_ : s.stag)
    for (const auto &i_dtag : s.dtag)
    for (const auto &i_scratchpad_mode : s.scratchpad_mode) {
        const size_t n = i_sdt.size();
        std::vector<std::string> i_stag = i_stag_;
        if (i_stag.size() == 1) i_stag.assign(n, i_stag_[0]);
        if (i_stag.size() != n) harness_check_fatal(sig, 41, "1", 1);

        attr_t attr;
        attr.scratchpad_mode = i_scratchpad_mode;

        for (const auto &i_scales : s.scales) {
            if (i_scales.size() != 1 && i_scales.size() != n)
                harness_check_fatal(sig, 49, "1", 1);
            const prb_t prb(
                    s.dims, i_sdt, i_ddt, i_stag, i_dtag, i_scales, attr);
            std::stringstream ss;
            ss << prb;
            const std::string prb_str = ss.str();
            run_combination(
                    prb_str, nullptr,
                    [&](res_t *res) { return doit(&prb, res); },
                    [&](res_t *res) {
                        perf_report_t pr(s.perf_template);
                        pr.report(&prb, res, prb_str.c_str());
                    });
        }
    }
}

int bench(int argc, char **argv) {
    driver_name = "sum";
    static settings_t s;
    static const settings_t def;
    for (; argc > 0; --argc, ++argv) {
        if (parser::parse_bench_settings(argv[0])) continue;
        if (parser::parse_batch(bench, argv[0])) continue;
        if (parse_option(s, def, argv[0])) continue;
        parser::catch_unknown_options(argv[0]);
        parser::parse_dims(s.dims, argv[0]);
        check_correctness(s);
    }
    return parser::parse_last_argument();
}

void perf_report_t::report(const prb_t *p, const res_t *r, const char *prb_str) {
    p_ = p;
    stag_.clear();
    for (const auto &t : p->stag)
        stag_.emplace_back(fmt_tag2str(convert_tag(t, p->ndims)));
    dtag_ = fmt_tag2str(convert_tag(p->dtag, p->ndims));
    base_report(r, prb_str);
}

void perf_report_t::dump_desc(std::ostream &s) const {
    using ::operator<<;
    s << p_->dims;
}

void perf_report_t::dump_desc_csv(std::ostream &s) const {
    using ::operator<<;
    s << p_->dims;
}

} // namespace sum
