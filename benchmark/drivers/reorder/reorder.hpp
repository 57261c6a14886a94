// The reorder driver: copies of a tensor between data types and layouts
// with scales, zero points and post-ops; problem record, reproducer, report
// and run.
#ifndef REORDER_HPP
#define REORDER_HPP

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/harness_attr.hpp"
#include "core/report.hpp"
#include "core/vocabulary.hpp"

namespace reorder {

enum alg_t { ALG_REFERENCE = 0, ALG_BOOTSTRAP };
enum flag_t { FLAG_NONE = 0, FLAG_CONV_S8S8, FLAG_GCONV_S8S8 };
enum cross_engine_t { CROSS_ENGINE_NONE = 0, CPU2GPU, GPU2CPU };

alg_t str2alg(const char *str);
const char *alg2str(alg_t alg);
flag_t str2flag(const char *str);
const char *flag2str(flag_t flag);
cross_engine_t str2cross_engine(const char *str);
const char *cross_engine2str(cross_engine_t ce);

// Per-data-type configuration: the type, its representable range and the
// fill range of sources of that type.
struct dt_conf_s {
    vyxl_data_type_t dt;
    float min, max;
    int f_min, f_max;
};

// The process-wide entry of dt; an undefined or unknown type is fatal.
const dt_conf_s *dt2cfg(vyxl_data_type_t dt);
vyxl_data_type_t cfg2dt(const dt_conf_s *cfg);

struct reorder_conf_t {
    dims_t dims;
    std::string stag, dtag;
};

struct settings_t {
    settings_t() = default;
    settings_t &operator=(settings_t &&) = default;

    dims_t dims;
    std::vector<vyxl_data_type_t> sdt {vyxl_f32}, ddt {vyxl_f32};
    std::vector<std::string> stag {tag::abx}, dtag {tag::abx};
    std::vector<float> def_scales {0.125f, 0.25f, 0.5f, 1.f, 2.f, 4.f, 8.f};
    std::vector<flag_t> oflag {FLAG_NONE};
    std::vector<unsigned> runtime_dim_mask {0};
    std::vector<alg_t> alg {ALG_REFERENCE};
    std::vector<cross_engine_t> cross_engine {CROSS_ENGINE_NONE};
    std::vector<attr_t::scale_t> oscale {attr_t::scale_t()};
    std::vector<attr_t::zero_points_t> zero_points {attr_t::zero_points_t()};
    std::vector<attr_t::post_ops_t> post_ops {attr_t::post_ops_t()};
    std::vector<vyxl_scratchpad_mode_t> scratchpad_mode {
            vyxl_scratchpad_mode_library};
    attr_t attr;

    const char *perf_template_csv
            = "perf,%engine%,%impl%,%sdt%,%ddt%,%stag%,%dtag%,%flags%,%attr%,%"
              "DESC%,%Gops%,%-time%,%-Gbw%,%0time%,%0Gbw%";
    const char *perf_template_def
            = "perf,%engine%,%impl%,%prb%,%Gops%,%-time%,%-Gbw%,%0time%,%"
              "0Gbw%";
    const char *perf_template = perf_template_def;
};

struct prb_t {
    prb_t(const reorder_conf_t &r, const dt_conf_s *const &conf_in,
            const dt_conf_s *const &conf_out, const attr_t &attr, alg_t alg,
            flag_t oflag, cross_engine_t cross_engine,
            unsigned runtime_dim_mask, float scale);
    ~prb_t();
    prb_t(const prb_t &) = delete;
    prb_t &operator=(const prb_t &) = delete;

    reorder_conf_t reorder_conf;
    const dt_conf_s *conf_in;
    const dt_conf_s *conf_out;
    attr_t attr;
    alg_t alg;
    flag_t oflag;
    cross_engine_t cross_engine;
    unsigned runtime_dim_mask;
    double ops;
    int ndims;
    float *scales;
    int32_t *src_zp, *dst_zp;

    // The number of entries of scales.
    int64_t scale_count() const;

    float *generate_oscales();
    int32_t *generate_zero_points(int arg);
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

struct perf_report_t : public base_perf_report_t {
    using base_perf_report_t::base_perf_report_t;

    void report(const prb_t *p, const res_t *r, const char *prb_str);

    double ops() const override { return p_->ops; }
    const attr_t *attr() const override { return &p_->attr; }
    const std::vector<vyxl_data_type_t> *sdt() const override { return &sdt_; }
    const vyxl_data_type_t *ddt() const override { return &ddt_; }
    const std::vector<std::string> *stag() const override { return &stag_; }
    const std::string *dtag() const override { return &dtag_; }
    void dump_engine(std::ostream &s) const override;
    void dump_alg(std::ostream &s) const override;
    void dump_desc(std::ostream &s) const override;
    void dump_desc_csv(std::ostream &s) const override;
    void dump_flags(std::ostream &s) const override;

private:
    const prb_t *p_ = nullptr;
    std::vector<vyxl_data_type_t> sdt_;
    vyxl_data_type_t ddt_ = vyxl_data_type_undef;
    std::vector<std::string> stag_;
    std::string dtag_;
};

// Offers arg to the driver's option parsers in their order (global and
// batch options excluded); true when one took it.
bool parse_option(settings_t &s, const settings_t &def, const char *arg);

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
int doit(const prb_t *prb, res_t *res);

} // namespace reorder

#endif
