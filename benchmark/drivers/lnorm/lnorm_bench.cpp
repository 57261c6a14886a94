// Entry and problem loop of the layer-normalization driver, its settings
// and its performance report.
#include "core/self_check.hpp"
#include "drivers/lnorm/lnorm.hpp"

namespace lnorm {

namespace {

// The report of one problem: bytes moved, direction, data type, the
// library's names of the two tags, the dimensions and the flags.
struct perf_report_t : public base_perf_report_t {
    explicit perf_report_t(const char *perf_template)
        : base_perf_report_t(perf_template) {}

    void report(const prb_t *p, const res_t *r, const char *prb_str) {
        p_ = p;
        tag_ = tag_name(p->tag, p->ndims);
        stat_tag_ = tag_name(p->stat_tag, p->ndims - 1);
        base_report(r, prb_str);
    }

    double ops() const override { return p_->ops; }
    const dir_t *dir() const override { return &p_->dir; }
    const vyxl_data_type_t *dt() const override { return &p_->dt; }
    const std::string *tag() const override { return &tag_; }
    const std::string *stat_tag() const override { return &stat_tag_; }
    void dump_desc(std::ostream &s) const override {
        using ::operator<<;
        s << p_->dims;
    }
    void dump_desc_csv(std::ostream &s) const override { dump_desc(s); }
    void dump_flags(std::ostream &s) const override {
        s << bnorm::flags2str(p_->flags);
    }

private:
    const prb_t *p_ = nullptr;
    std::string tag_, stat_tag_;
};

} // namespace

settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%dir%,%dt%,%tag%,%stat_tag%,%flags%,"
            "%DESC%,%Gops%,%-time%,%-Gbw%,%0time%,%0Gbw%",
            "perf,%engine%,%impl%,%prb%,%Gops%,%-time%,%-Gbw%,%0time%,"
            "%0Gbw%") {}

bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_dt(s.dt, def.dt, arg)
            || parser::parse_tag(s.tag, def.tag, arg)
            || parser::parse_tag(s.stat_tag, def.stat_tag, arg, "stat_tag")
            || parser::parse_vector_option(
                    s.flags, def.flags, str2flags, arg, "flags")
            || parser::parse_inplace(s.inplace, def.inplace, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    parser::parse_dims(s.dims, arg);
}

void check_correctness(const settings_t &s) {
    for_each_problem(s,
            [&](const prb_t &p) { driver_loop::run<perf_report_t>(s, p, doit); });
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

// Dimension texts have no grammar of their own to check.
void self_check(self::check_result_t &) {}

} // namespace lnorm
