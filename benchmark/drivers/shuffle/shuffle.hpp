// The shuffle driver: a tensor of the given dimensions permuted along one
// axis by groups, forward or backward; problem record, reproducer, report,
// reference and run.
#ifndef SHUFFLE_HPP
#define SHUFFLE_HPP

#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/vocabulary.hpp"

namespace shuffle {

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "shuffle";
    static constexpr unsigned shared_options
            = driver_loop::ATTR_SCRATCHPAD;

    dims_t dims;
    std::vector<dir_t> dir {FWD_D};
    std::vector<vyxl_data_type_t> dt {vyxl_f32};
    std::vector<std::string> tag {tag::abx};
    std::vector<int64_t> group {1};
    std::vector<int> axis {1};
};

bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

struct prb_t {
    prb_t(const dims_t &dims, dir_t dir, vyxl_data_type_t dt,
            const std::string &tag, int axis, int64_t group,
            const attr_t &attr);
    prb_t(const prb_t &) = delete;
    prb_t &operator=(const prb_t &) = delete;

    dims_t dims;
    dir_t dir;
    vyxl_data_type_t dt;
    std::string tag;
    int axis;
    int64_t group;
    attr_t attr;
    int ndims;
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
int doit(const prb_t *prb, res_t *res);

// The reference (shuffle_reference.cpp) on plain f32 memories: with
// C = dims[axis], G = group and K = C / G, forward writes input position
// a * K + b (a < G, b < K) to output position b * G + a; backward applies
// the inverse.
void compute_ref(const prb_t *prb, const vyx_mem_t &src, vyx_mem_t &dst);

} // namespace shuffle

#endif
