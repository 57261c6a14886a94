// The sum driver: weighted sums of several tensors of equal dimensions;
// problem record, reproducer, report, reference and run.
#ifndef SUM_HPP
#define SUM_HPP

#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/report.hpp"
#include "core/vocabulary.hpp"

namespace sum {

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "sum";
    static constexpr unsigned shared_options = driver_loop::ATTR_SCRATCHPAD;

    dims_t dims;
    std::vector<std::vector<vyxl_data_type_t>> sdt {{vyxl_f32, vyxl_f32}};
    std::vector<vyxl_data_type_t> ddt {vyxl_f32};
    std::vector<std::vector<std::string>> stag {{tag::abx}};
    std::vector<std::string> dtag {tag::undef};
    std::vector<std::vector<float>> scales {{0.25f}, {1.f}, {4.f}};
};

// The options of the driver other than the shared ones, in their order
// (false when none took arg), and the reader of a problem argument.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

struct prb_t {
    prb_t(const dims_t &dims, const std::vector<vyxl_data_type_t> &sdt,
            vyxl_data_type_t ddt, const std::vector<std::string> &stag,
            const std::string &dtag, const std::vector<float> &scales,
            const attr_t &attr);

    dims_t dims;
    std::vector<vyxl_data_type_t> sdt;
    vyxl_data_type_t ddt;
    std::vector<std::string> stag;
    std::string dtag;
    std::vector<float> scales;
    attr_t attr;
    int ndims;

    int n_inputs() const { return (int)sdt.size(); }
};

std::ostream &operator<<(std::ostream &s, const std::vector<float> &scales);
std::ostream &operator<<(std::ostream &s, const prb_t &prb);

// The driver entry (sum_bench.cpp) and the walk of the settings.
int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
// The run unit (sum_run.cpp).
int doit(const prb_t *prb, res_t *res);

// The reference on plain f32 memories; mag, when given, gets each point's
// sum of |scale_i * src_i|.
void compute_ref(const prb_t *prb, const std::vector<vyx_mem_t> &src,
        vyx_mem_t &dst, vyx_mem_t *mag = nullptr);

// The bound of a correct sum relative to mag: 0 when every scale is a power
// of two or 0 (the integer fills then sum exactly in any order); otherwise
// the n rounded products and n - 1 additions of the reference err by at
// most n * u * mag (u = 2^-24), a library that adds in another order or
// fuses the multiply-adds as much, so the two differ by 2n * u * mag at
// most, also where the terms cancel: 2 (n + 1) u.
float eps_of(const prb_t *prb);

} // namespace sum

#endif
