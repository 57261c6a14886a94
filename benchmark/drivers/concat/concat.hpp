// The concat driver: joins several tensors along one axis; problem record,
// reproducer, report, reference and run.
#ifndef CONCAT_HPP
#define CONCAT_HPP

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/report.hpp"
#include "core/vocabulary.hpp"

namespace concat {

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "concat";
    static constexpr unsigned shared_options = driver_loop::ATTR_SCRATCHPAD;

    std::vector<dims_t> sdims;
    std::vector<vyxl_data_type_t> sdt {vyxl_f32}, ddt {vyxl_f32};
    std::vector<std::vector<std::string>> stag {{tag::abx}};
    std::vector<std::string> dtag {tag::undef};
    std::vector<int> axis {1};
};

// The options of the driver other than the shared ones, in their order
// (false when none took arg), and the reader of a problem argument.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

// Empty when the sources can be joined along axis, else the reason: at
// least one source, equal ranks of at least 1, 0 <= axis < rank, equal
// sizes outside the axis.
std::string check_sources(const std::vector<dims_t> &sdims, int axis);

struct prb_t {
    prb_t(const std::vector<dims_t> &sdims, vyxl_data_type_t sdt,
            vyxl_data_type_t ddt, const std::vector<std::string> &stag,
            const std::string &dtag, int axis, const attr_t &attr);

    std::vector<dims_t> sdims;
    dims_t ddims;
    vyxl_data_type_t sdt, ddt;
    std::vector<std::string> stag;
    std::string dtag;
    int axis;
    attr_t attr;
    int ndims;

    int n_inputs() const { return (int)sdims.size(); }
    void generate_ddims();
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

// The driver entry (concat_bench.cpp) and the walk of the settings.
int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
// The run unit (concat_run.cpp).
int doit(const prb_t *prb, res_t *res);

void get_sizes(const prb_t *prb, int64_t &outer, int64_t &inner,
        int64_t &axis_total);
void compute_ref(
        const prb_t *prb, const std::vector<vyx_mem_t> &src, vyx_mem_t &dst);

} // namespace concat

#endif
