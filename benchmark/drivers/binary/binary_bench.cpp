// Entry of the binary driver: options, the walk over every combination,
// the problem record and the report.
#include <sstream>

#include "drivers/binary/binary.hpp"
#include "core/converters.hpp"
#include "core/parser.hpp"

namespace binary {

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

bool parse_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_multi_dt(s.sdt, def.sdt, arg, "sdt")
            || parser::parse_dt(s.ddt, def.ddt, arg, "ddt")
            || parser::parse_multi_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_vector_option(s.alg, def.alg,
                    [](const char *str) {
                        return attr_t::post_ops_t::str2kind(str);
                    },
                    arg, "alg")
            || parser::parse_inplace(s.inplace, def.inplace, arg)
            || parser::parse_attr(s.attr, arg)
            || parser::parse_attr_scales(s.scales, arg)
            || parser::parse_attr_post_ops(s.post_ops, arg)
            || parser::parse_attr_scratchpad_mode(
                    s.scratchpad_mode, def.scratchpad_mode, arg)
            || parser::parse_perf_template(s.perf_template,
                    s.perf_template_def, s.perf_template_csv, arg)
            || parser::parse_reset(s, arg);
}

void check_correctness(const settings_t &s) {
    const char *sig
            = "void binary::check_correctness(const binary::settings_t &)";
    for (const auto &i_sdt : s.sdt)
    for (const auto &i_ddt : s.ddt)
    for (const auto &i_stag : s.stag)
    for (const auto &i_alg : s.alg)
    for (const auto &i_scales : s.scales)
    for (const auto &i_post_ops : s.post_ops)
    for (const auto &i_scratchpad_mode : s.scratchpad_mode)
    for (const bool i_inplace : s.inplace) {
        if (s.sdims.size() != i_sdt.size() || s.sdims.size() != 2
                || s.sdims.size() != i_stag.size())
            harness_check_fatal(sig, 42, "1", 1);
        if (i_alg < attr_t::post_ops_t::ADD || i_alg > attr_t::post_ops_t::MUL)
            harness_check_fatal(sig, 45, "1", 1);

        attr_t attr;
        attr.scales = i_scales;
        attr.post_ops = i_post_ops;
        attr.scratchpad_mode = i_scratchpad_mode;
        handle_legacy_attr(attr, s.attr);

        const prb_t prb(s.sdims, i_sdt, i_ddt, i_stag, i_alg, i_inplace, attr);
        std::stringstream ss;
        ss << prb;
        const std::string prb_str = ss.str();
        run_combination(
                prb_str, nullptr, [&](res_t *res) { return doit(&prb, res); },
                [&](res_t *res) {
                    perf_report_t pr(s.perf_template);
                    pr.report(&prb, res, prb_str.c_str());
                });
    }
}

int bench(int argc, char **argv) {
    driver_name = "binary";
    static settings_t s;
    static const settings_t def;
    for (; argc > 0; --argc, ++argv) {
        if (parser::parse_bench_settings(argv[0])) continue;
        if (parser::parse_batch(bench, argv[0])) continue;
        if (parse_option(s, def, argv[0])) continue;
        parser::catch_unknown_options(argv[0]);
        parser::parse_multi_dims(s.sdims, argv[0]);
        check_correctness(s);
    }
    return parser::parse_last_argument();
}

void perf_report_t::report(const prb_t *p, const res_t *r, const char *prb_str) {
    p_ = p;
    stag_.clear();
    for (size_t i = 0; i < p->stag.size(); ++i)
        stag_.emplace_back(fmt_tag2str(convert_tag(p->stag[i], p->ndims[i])));
    base_report(r, prb_str);
}

void perf_report_t::dump_alg(std::ostream &s) const {
    s << p_->alg;
}

void perf_report_t::dump_desc(std::ostream &s) const {
    using ::operator<<;
    s << p_->sdims;
}

void perf_report_t::dump_desc_csv(std::ostream &s) const {
    using ::operator<<;
    s << p_->sdims;
}

} // namespace binary
