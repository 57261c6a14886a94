// The deconvolution driver: the convolution driver's problem run as the
// transposed convolution.
#ifndef VYXMARK_DECONV_HPP
#define VYXMARK_DECONV_HPP

#include "drivers/conv/conv.hpp"

namespace deconv {

// The convolution driver's settings under the deconvolution driver's name,
// without zero points.
struct settings_t : public conv::settings_t {
    static constexpr const char *name = "deconv";
    static constexpr unsigned shared_options = driver_loop::ATTR
            | driver_loop::ATTR_OSCALE | driver_loop::ATTR_POST_OPS
            | driver_loop::ATTR_SCRATCHPAD | driver_loop::MATCH;
};

// Reads a descriptor, with the deconvolution flag, into s; a refused one
// ends the program.
void parse_problem(settings_t &s, const char *arg);

// The driver entry (deconv_bench.cpp) and the walk of the settings.
int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
// The run unit (deconv_run.cpp).
int doit(const conv::prb_t *p, res_t *r);
void check_known_skipped_case(const conv::prb_t *p, res_t *r);
int init_pd(vyxl_engine_t engine, const conv::prb_t *p,
        vyxl_primitive_desc_t &pd, res_t *r, dir_t dir,
        const_vyxl_primitive_desc_t hint);
void transpose_data_wei(const conv::prb_t *p, vyx_mem_t &wei, vyx_mem_t &wei_tr);

} // namespace deconv

#endif
