// The shared driver loop: the settings every driver has, the walk over a
// driver's arguments, the walk over the combinations of its option lists,
// the run of one problem and the report of its problem type. A driver's
// settings (on base_settings_t) name the driver and the shared options it
// takes; beside them, in the driver's namespace (found by argument-dependent
// lookup), stand its own option parsers parse_own_option(s, def, arg), the
// reader of a problem argument parse_problem(s, arg) and the walk of the
// settings check_correctness(s), which runs each problem through run().
#ifndef VYXMARK_DRIVER_LOOP_HPP
#define VYXMARK_DRIVER_LOOP_HPP

#include <sstream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_framework.hpp"
#include "core/harness_attr.hpp"
#include "core/parser.hpp"
#include "core/report.hpp"

namespace driver_loop {

// The shared options of a driver, tried after its own options in this
// order; the output template and the reset options follow in every driver.
enum shared_option_t : unsigned {
    ATTR = 1u << 0, // "attr", the legacy attribute
    ATTR_OSCALE = 1u << 1, // "attr-oscale"
    ATTR_SCALES = 1u << 2, // "attr-scales"
    ATTR_ZERO_POINTS = 1u << 3, // "attr-zero-points"
    ATTR_POST_OPS = 1u << 4, // "attr-post-ops"
    ATTR_SCRATCHPAD = 1u << 5, // "attr-scratchpad"
    MATCH = 1u << 6, // "match", the problem filter
};

// What every driver's settings hold beside its own lists: the attribute
// lists (a list the driver has no option for keeps its one default), the
// legacy attribute, the problem filter and the three output templates.
struct base_settings_t {
    // A driver's settings also hold
    //   static constexpr const char *name;         its word, "--" + name;
    //   static constexpr unsigned shared_options;  shared_option_t bits.
    base_settings_t(const char *csv, const char *def)
        : perf_template_csv(csv), perf_template_def(def), perf_template(def) {}

    std::vector<attr_t::scale_t> oscale {attr_t::scale_t()};
    std::vector<attr_t::arg_scales_t> attr_scales {attr_t::arg_scales_t()};
    std::vector<attr_t::zero_points_t> zero_points {attr_t::zero_points_t()};
    std::vector<attr_t::post_ops_t> post_ops {attr_t::post_ops_t()};
    std::vector<vyxl_scratchpad_mode_t> scratchpad_mode {
            vyxl_scratchpad_mode_library};
    attr_t attr;
    const char *pattern = nullptr;
    const char *perf_template_csv;
    const char *perf_template_def;
    const char *perf_template;
};

// The shared options that mask selects, then the output template and the
// reset: true when one of them took arg.
template <typename settings_t>
bool parse_shared_option(unsigned mask, settings_t &s, const settings_t &def,
        const char *arg) {
    return ((mask & ATTR) && parser::parse_attr(s.attr, arg))
            || ((mask & ATTR_OSCALE)
                    && parser::parse_attr_oscale(s.oscale, arg))
            || ((mask & ATTR_SCALES)
                    && parser::parse_attr_scales(s.attr_scales, arg))
            || ((mask & ATTR_ZERO_POINTS)
                    && parser::parse_attr_zero_points(s.zero_points, arg))
            || ((mask & ATTR_POST_OPS)
                    && parser::parse_attr_post_ops(s.post_ops, arg))
            || ((mask & ATTR_SCRATCHPAD)
                    && parser::parse_attr_scratchpad_mode(
                            s.scratchpad_mode, def.scratchpad_mode, arg))
            || ((mask & MATCH)
                    && parser::parse_test_pattern_match(s.pattern, arg))
            || parser::parse_perf_template(s.perf_template,
                    s.perf_template_def, s.perf_template_csv, arg)
            || parser::parse_reset(s, arg);
}

// Every option of the driver (global and batch options excluded): true
// when one took arg.
template <typename settings_t>
bool parse_option(settings_t &s, const settings_t &def, const char *arg) {
    return parse_own_option(s, def, arg)
            || parse_shared_option(settings_t::shared_options, s, def, arg);
}

// The driver's entry: each argument is a global option, a batch file, an
// option of the driver, or else a problem, walked at once with the settings
// then in force. The settings live from the first call to the end of the
// process, across the batch files' re-entries.
template <typename settings_t>
int bench(int argc, char **argv) {
    driver_name = settings_t::name;
    static settings_t s;
    static const settings_t def;
    for (; argc > 0; --argc, ++argv) {
        if (parser::parse_bench_settings(argv[0])) continue;
        if (parser::parse_batch(bench<settings_t>, argv[0])) continue;
        if (parse_option(s, def, argv[0])) continue;
        parser::catch_unknown_options(argv[0]);
        parse_problem(s, argv[0]);
        check_correctness(s);
    }
    return parser::parse_last_argument();
}

// Calls body with one element of each list, for every combination, the
// first list outermost.
template <typename body_t>
void for_each_combination(const body_t &body) {
    body();
}
template <typename body_t, typename list_t, typename... lists_t>
void for_each_combination(
        const body_t &body, const list_t &list, const lists_t &...lists) {
    for (const auto &e : list)
        for_each_combination(
                [&](const auto &...inner) { body(e, inner...); }, lists...);
}

// The attribute block of a walk: one attribute per combination of the
// output-scale, scale, zero-point, post-op and scratchpad lists, the first
// outermost. The legacy attribute is not merged in.
std::vector<attr_t> attr_combinations(const base_settings_t &s);

// attr with the legacy attribute merged in (handle_legacy_attr).
attr_t with_legacy_attr(attr_t attr, const attr_t &legacy);

// One problem of a walk: its reproducer line, the problem filter (a line
// that misses the pattern is skipped alone), the "run:" line, doit, the
// accounting, the report line of report_t in performance mode and the
// tests count.
template <typename report_t, typename settings_t, typename prb_t,
        typename doit_f>
void run(const settings_t &s, const prb_t &prb, const doit_f &doit) {
    std::stringstream ss;
    ss << prb;
    const std::string prb_str = ss.str();
    run_combination(
            prb_str, s.pattern, [&](res_t *res) { return doit(&prb, res); },
            [&](res_t *res) {
                report_t pr(s.perf_template);
                pr.report(&prb, res, prb_str.c_str());
            });
}

} // namespace driver_loop

// What a report serves from its problem or from the texts and lists that
// its driver fills, by bit; the others keep the base's answer (the dump
// operations without a bit end the run).
enum report_field_t : unsigned {
    REPORT_OPS = 1u << 0, // the problem's ops
    REPORT_ATTR = 1u << 1, // the problem's attr
    REPORT_NAME = 1u << 2, // the problem's name
    REPORT_DIR = 1u << 3, // the problem's dir
    REPORT_AXIS = 1u << 4, // the problem's axis
    REPORT_SDT = 1u << 5, // sdt
    REPORT_DDT = 1u << 6, // ddt
    REPORT_STAG = 1u << 7, // stag
    REPORT_WTAG = 1u << 8, // wtag
    REPORT_DTAG = 1u << 9, // dtag
    REPORT_ENGINE = 1u << 10, // engine
    REPORT_ALG = 1u << 11, // alg
    REPORT_CFG = 1u << 12, // cfg
    REPORT_FLAGS = 1u << 13, // flags
    REPORT_DT = 1u << 14, // the problem's dt
    REPORT_TAG = 1u << 15, // tag
    REPORT_GROUP = 1u << 16, // the problem's group
};

// The library's name of a tag text for ndims dimensions.
std::string tag_name(const std::string &tag, int ndims);

// The text that operator<< prints for v.
template <typename T>
std::string str_of(const T &v) {
    std::stringstream ss;
    ss << v;
    return ss.str();
}

// The values joined by ",".
template <typename... T>
std::string csv_of(const T &...v) {
    std::stringstream ss;
    const char *sep = "";
    ((ss << sep << v, sep = ","), ...);
    return ss.str();
}

// What a driver fills of its report from a problem: the lists and texts of
// report_field_t, the descriptor and its comma-separated form.
struct report_fields_t {
    std::vector<vyxl_data_type_t> sdt;
    vyxl_data_type_t ddt = vyxl_data_type_undef;
    std::vector<std::string> stag;
    std::string tag, wtag, dtag;
    std::string engine, alg, cfg, flags, desc, desc_csv;

    // The library names of one source, weights and destination tag.
    void set_tags(const std::string &s, const std::string &w,
            const std::string &d, int ndims) {
        stag = {tag_name(s, ndims)};
        wtag = tag_name(w, ndims);
        dtag = tag_name(d, ndims);
    }
};

// The report of one problem type: keeps the problem, has the driver fill
// what the report prints of it, and prints the line.
template <typename prb_t, unsigned fields,
        void (*fill)(report_fields_t &, const prb_t &)>
struct prb_perf_report_t : public base_perf_report_t {
    explicit prb_perf_report_t(const char *perf_template)
        : base_perf_report_t(perf_template) {}

    void report(const prb_t *p, const res_t *r, const char *prb_str) {
        p_ = p;
        fill(f_, *p);
        base_report(r, prb_str);
    }

    double ops() const override {
        if constexpr ((fields & REPORT_OPS) != 0) return p_->ops;
        return base_perf_report_t::ops();
    }
    const attr_t *attr() const override {
        if constexpr ((fields & REPORT_ATTR) != 0) return &p_->attr;
        return base_perf_report_t::attr();
    }
    const char *name() const override {
        if constexpr ((fields & REPORT_NAME) != 0) return p_->name;
        return base_perf_report_t::name();
    }
    const dir_t *dir() const override {
        if constexpr ((fields & REPORT_DIR) != 0) return &p_->dir;
        return base_perf_report_t::dir();
    }
    const int *axis() const override {
        if constexpr ((fields & REPORT_AXIS) != 0) return &p_->axis;
        return base_perf_report_t::axis();
    }
    const int64_t *group() const override {
        if constexpr ((fields & REPORT_GROUP) != 0) return &p_->group;
        return base_perf_report_t::group();
    }
    const vyxl_data_type_t *dt() const override {
        if constexpr ((fields & REPORT_DT) != 0) return &p_->dt;
        return base_perf_report_t::dt();
    }
    const std::string *tag() const override {
        return (fields & REPORT_TAG) ? &f_.tag : base_perf_report_t::tag();
    }
    const std::vector<vyxl_data_type_t> *sdt() const override {
        return (fields & REPORT_SDT) ? &f_.sdt : base_perf_report_t::sdt();
    }
    const vyxl_data_type_t *ddt() const override {
        return (fields & REPORT_DDT) ? &f_.ddt : base_perf_report_t::ddt();
    }
    const std::vector<std::string> *stag() const override {
        return (fields & REPORT_STAG) ? &f_.stag : base_perf_report_t::stag();
    }
    const std::string *wtag() const override {
        return (fields & REPORT_WTAG) ? &f_.wtag : base_perf_report_t::wtag();
    }
    const std::string *dtag() const override {
        return (fields & REPORT_DTAG) ? &f_.dtag : base_perf_report_t::dtag();
    }

    void dump_engine(std::ostream &s) const override {
        if (fields & REPORT_ENGINE)
            s << f_.engine;
        else
            base_perf_report_t::dump_engine(s);
    }
    void dump_alg(std::ostream &s) const override {
        if (fields & REPORT_ALG)
            s << f_.alg;
        else
            base_perf_report_t::dump_alg(s);
    }
    void dump_cfg(std::ostream &s) const override {
        if (fields & REPORT_CFG)
            s << f_.cfg;
        else
            base_perf_report_t::dump_cfg(s);
    }
    void dump_flags(std::ostream &s) const override {
        if (fields & REPORT_FLAGS)
            s << f_.flags;
        else
            base_perf_report_t::dump_flags(s);
    }
    void dump_desc(std::ostream &s) const override { s << f_.desc; }
    void dump_desc_csv(std::ostream &s) const override { s << f_.desc_csv; }

private:
    const prb_t *p_ = nullptr;
    report_fields_t f_;
};

#endif
