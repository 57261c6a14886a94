// The deconvolution driver: the convolution driver's problem run as the
// transposed convolution.
#ifndef VYXMARK_DECONV_HPP
#define VYXMARK_DECONV_HPP

#include "core/self_check.hpp"
#include "drivers/conv/conv.hpp"

namespace deconv {

int bench(int argc, char **argv);
// The descriptor round trips of the self-check driver.
void self_check(self::check_result_t &r);
// Reads a descriptor, with the deconvolution flag, into s; a refused one
// ends the program.
void parse_problem(conv::settings_t &s, const char *arg);
void check_correctness(const conv::settings_t &s);
int doit(const conv::prb_t *p, res_t *r);
void check_known_skipped_case(const conv::prb_t *p, res_t *r);
int init_pd(vyxl_engine_t engine, const conv::prb_t *p,
        vyxl_primitive_desc_t &pd, res_t *r, dir_t dir,
        const_vyxl_primitive_desc_t hint);
void transpose_data_wei(const conv::prb_t *p, vyx_mem_t &wei, vyx_mem_t &wei_tr);

// The deconvolution driver for the shared loop: the convolution driver's
// options without zero points.
inline constexpr char driver_word[] = "deconv";
using driver_t = driver_loop::driver_desc_t<driver_word,
        driver_loop::ATTR | driver_loop::ATTR_OSCALE
                | driver_loop::ATTR_POST_OPS | driver_loop::ATTR_SCRATCHPAD
                | driver_loop::MATCH,
        conv::settings_t, conv::perf_report_t, conv::parse_own_option,
        parse_problem, check_correctness>;

} // namespace deconv

#endif
