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
#include "core/driver_loop.hpp"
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

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "reorder";
    static constexpr unsigned shared_options = driver_loop::ATTR | driver_loop::ATTR_OSCALE | driver_loop::ATTR_ZERO_POINTS | driver_loop::ATTR_POST_OPS | driver_loop::ATTR_SCRATCHPAD;

    dims_t dims;
    std::vector<vyxl_data_type_t> sdt {vyxl_f32}, ddt {vyxl_f32};
    std::vector<std::string> stag {tag::abx}, dtag {tag::abx};
    std::vector<float> def_scales {0.125f, 0.25f, 0.5f, 1.f, 2.f, 4.f, 8.f};
    std::vector<flag_t> oflag {FLAG_NONE};
    std::vector<unsigned> runtime_dim_mask {0};
    std::vector<alg_t> alg {ALG_REFERENCE};
    std::vector<cross_engine_t> cross_engine {CROSS_ENGINE_NONE};
};

// The options of the driver other than the shared ones, in their order
// (false when none took arg), and the reader of a problem argument.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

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
    int32_t *src_zp, *dst_zp;

    // The number of entries of the output scales.
    int64_t scale_count() const;
    // The output scales, generated on first use: a problem that is only
    // listed, or skipped as too large, never allocates an array as long as
    // the dimensions its mask covers.
    const float *oscales() const;

    int32_t *generate_zero_points(int arg);

private:
    mutable float *scales;

    float *generate_oscales() const;
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

// The driver entry (reorder_bench.cpp) and the walk of the settings.
int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
// The run unit (reorder_run.cpp).
int doit(const prb_t *prb, res_t *res);

} // namespace reorder

#endif
