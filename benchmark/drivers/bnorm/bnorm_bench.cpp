// Entry and problem loop of the batch-normalization driver, its settings and
// its performance report.
#include <cstring>

#include "core/self_check.hpp"
#include "core/utils.hpp"
#include "drivers/bnorm/bnorm.hpp"

namespace bnorm {

namespace {

// The report of one problem: its attribute, name, direction, data type,
// tag (the library's name for it), descriptor and flags.
struct perf_report_t : public base_perf_report_t {
    explicit perf_report_t(const char *perf_template)
        : base_perf_report_t(perf_template) {}

    // The accessors below read p_ and tag_, so both are set before base_report runs. Until the
    // first report p_ is null, and attr(), name() and their neighbours would dereference it.
    void report(const prb_t *p, const res_t *r, const char *prb_str) {
        p_ = p;
        tag_ = tag_name(p->tag, p->ndims);
        base_report(r, prb_str);
    }

    const attr_t *attr() const override { return &p_->attr; }
    const char *name() const override { return p_->name; }
    const dir_t *dir() const override { return &p_->dir; }
    const vyxl_data_type_t *dt() const override { return &p_->dt; }
    const std::string *tag() const override { return &tag_; }
    // The cast picks the descriptor's printer; streaming *p_ itself would pick the one for prb_t,
    // which also writes the options.
    void dump_desc(std::ostream &s) const override {
        s << static_cast<const desc_t &>(*p_);
    }
    // The five sizes are written whatever ndims is, so the columns keep their places across
    // problems.
    void dump_desc_csv(std::ostream &s) const override {
        s << p_->mb << ',' << p_->ic << ',' << p_->id << ',' << p_->ih << ','
          << p_->iw << ',' << p_->eps;
    }
    void dump_flags(std::ostream &s) const override {
        s << flags2str(p_->flags);
    }

private:
    // Borrowed from the caller of report, not owned.
    const prb_t *p_ = nullptr;
    // Kept as a member because tag() hands out its address.
    std::string tag_;
};

// A single-value option: an empty value restores def.
template <typename T, typename F>
bool parse_single(T &v, const T &def, F conversion, const char *arg,
        const char *name) {
    // Null means that arg is some other option; returning false lets parse_own_option go on to its
    // next parser.
    const char *value = parser::option_value(arg, name);
    if (!value) return false;
    v = *value ? conversion(value) : def;
    return true;
}

} // namespace

settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%name%,%dir%,%dt%,%tag%,%attr%,%flags%,"
            "%DESC%,%-time%,%0time%",
            "perf,%engine%,%impl%,%name%,%prb%,%-time%,%0time%") {}

// Tries the parsers in turn: the first one that takes arg ends the chain, and false means that
// none of them took it.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_dt(s.dt, def.dt, arg)
            || parser::parse_tag(s.tag, def.tag, arg)
            || parser::parse_vector_option(
                    s.flags, def.flags, str2flags, arg, "flags")
            || parse_single(s.check_alg, def.check_alg, str2check_alg, arg,
                    "check-alg")
            || parser::parse_inplace(s.inplace, def.inplace, arg)
            || parser::parse_mb(s.mb, def.mb, arg)
            || parse_single(s.debug_check_ws, def.debug_check_ws, str2bool,
                    arg, "debug-check-ws");
}

// str2desc writes s.desc only on success, and the name it stores points into arg, so that text
// must outlive the problems made from s.
void parse_problem(settings_t &s, const char *arg) {
    harness_check_fatal("int bnorm::bench(int, char **)", 100,
            "str2desc(&s.desc, argv[0])", str2desc(&s.desc, arg));
}

void check_correctness(const settings_t &s) {
    for_each_problem(
            s, [&](const prb_t &p) { driver_loop::run<perf_report_t>(s, p, doit); });
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

void self_check(self::check_result_t &r) {
    // Texts with the number of dimensions expected of them. They cover the default mb, keys out of
    // table order, eps with a fraction and with an exponent, an mb of 0, and a name with and
    // without an underscore before it.
    const struct {
        const char *text;
        int ndims;
    } rows[] = {
            {"ic16", 2},
            {"mb8ic16iw7", 3},
            {"ic16mb8ih7", 4},
            {"mb1ic3id4ih5iw6eps0.5", 5},
            {"ic64ih56iw56eps1e-05nresnet_50:bn2a", 4},
            {"mb0ic16", 2},
            {"ic16_nresnet_50", 2},
    };
    for (const auto &row : rows)
        self::desc_row<desc_t>(r, "bnorm", row.text, row.ndims, str2desc,
                same_desc);
}

} // namespace bnorm
