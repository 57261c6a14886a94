// Entry of the concat driver: options, the walk over every combination and
// the report.
#include <cstdio>
#include <sstream>

#include "drivers/concat/concat.hpp"
#include "core/converters.hpp"
#include "core/parser.hpp"

namespace concat {

bool parse_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dt(s.sdt, def.sdt, arg, "sdt")
            || parser::parse_dt(s.ddt, def.ddt, arg, "ddt")
            || parser::parse_multi_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_tag(s.dtag, def.dtag, arg, "dtag")
            || parser::parse_axis(s.axis, def.axis, arg)
            || parser::parse_attr_scratchpad_mode(
                    s.scratchpad_mode, def.scratchpad_mode, arg)
            || parser::parse_perf_template(s.perf_template,
                    s.perf_template_def, s.perf_template_csv, arg)
            || parser::parse_reset(s, arg);
}

void check_correctness(const settings_t &s) {
    const char *sig
            = "void concat::check_correctness(const concat::settings_t &)";
    for (const auto &i_sdt : s.sdt)
    for (const auto &i_ddt : s.ddt)
    for (const auto &i_stag_ : s.stag)
    for (const auto &i_dtag : s.dtag)
    for (const auto &i_axis : s.axis)
    for (const auto &i_scratchpad_mode : s.scratchpad_mode) {
        const vyxl_data_type_t ddt
                = i_dtag == tag::undef ? vyxl_data_type_undef : i_ddt;
        const size_t n = s.sdims.size();
        std::vector<std::string> i_stag = i_stag_;
        if (i_stag.size() == 1) i_stag.assign(n, i_stag_[0]);
        if (i_stag.size() != n) harness_check_fatal(sig, 45, "1", 1);

        // The destination dims index the sources by the axis: sources that
        // cannot be joined there end the program before a problem is built.
        const std::string why = check_sources(s.sdims, i_axis);
        if (!why.empty()) {
            flush_all_streams();
            fprintf(stderr, "ERROR: concat: invalid problem: %s\n",
                    why.c_str());
            harness_check_fatal(sig, 52, "1", 1);
        }

        attr_t attr;
        attr.scratchpad_mode = i_scratchpad_mode;
        const prb_t prb(s.sdims, i_sdt, ddt, i_stag, i_dtag, i_axis, attr);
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
    driver_name = "concat";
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
    sdt_ = {p->sdt};
    stag_.clear();
    for (const auto &t : p->stag)
        stag_.emplace_back(fmt_tag2str(convert_tag(t, p->ndims)));
    dtag_ = fmt_tag2str(convert_tag(p->dtag, p->ndims));
    base_report(r, prb_str);
}

void perf_report_t::dump_desc(std::ostream &s) const {
    using ::operator<<;
    s << p_->sdims;
}

void perf_report_t::dump_desc_csv(std::ostream &s) const {
    using ::operator<<;
    s << p_->sdims;
}

} // namespace concat
