// The sum problem's scale-list printer and the sum reference.
#include <algorithm>
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "core/dt_conf.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_exec.hpp"
#include "drivers/sum/sum.hpp"
#include "hooked_run.hpp"

namespace {

TEST(SumProblem, ScaleListPrinter) {
    const struct {
        std::vector<float> scales;
        const char *printed;
    } cases[] = {{{0.5f}, "0.5"}, {{2, 2, 2}, "2"}, {{0.5f, 2}, "0.5:2"}};
    for (const auto &c : cases) {
        std::stringstream ss;
        sum::operator<<(ss, c.scales);
        EXPECT_EQ(ss.str(), c.printed);
    }
}

TEST(SumReference, ScaledSumInOrder) {
    const sum::prb_t p({2, 2}, {vyxl_f32, vyxl_f32}, vyxl_f32, {"abx", "abx"},
            "undef", {0.5f, 2.f}, attr_t());
    std::vector<vyx_mem_t> src;
    const vyxl_dim_t dims[] = {2, 2};
    for (int i = 0; i < 2; ++i)
        src.emplace_back(2, dims, vyxl_f32, vyxl_ab, get_test_engine());
    vyx_mem_t dst(2, dims, vyxl_f32, vyxl_ab, get_test_engine());
    for (int k = 0; k < 4; ++k) {
        src[0].set_elem(k, (float)k);
        src[1].set_elem(k, 10.f + k);
    }
    sum::compute_ref(&p, src, dst);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(dst.get_elem(k), 0.5f * k + 2.f * (10.f + k))
                << "element " << k;
}

// A run fed, in place of the reference's values, a correct sum made in
// another order (sources in reverse, fused multiply-adds), passes where the
// terms cancel and where an integer destination rounds; the reference's
// values with one point a few ulps of its largest term off fail, and with
// exact scales one ulp off.
TEST(SumRun, OtherOrdersAndWrongPoints) {
    const struct {
        const char *name;
        std::vector<vyxl_data_type_t> sdt;
        vyxl_data_type_t ddt;
        std::vector<float> scales;
        int ulps; // > 0: the reference, one point this many ulps off
        bool fails;
    } rows[] = {
            {"reversed_fused", {vyxl_f32, vyxl_f32, vyxl_f32}, vyxl_f32,
                    {0.3f, 0.7f, -0.45f}, 0, false},
            {"reversed_fused_two", {vyxl_f32, vyxl_f32}, vyxl_f32,
                    {0.3f, 0.7f}, 0, false},
            {"reversed_fused_s8_destination", {vyxl_s8, vyxl_u8}, vyxl_s8,
                    {0.25f, 0.1f}, 0, false},
            {"inexact_scales_ulps", {vyxl_f32, vyxl_f32}, vyxl_f32,
                    {0.3f, 0.7f}, 8, true},
            {"exact_scales_one_ulp", {vyxl_f32, vyxl_f32, vyxl_f32}, vyxl_f32,
                    {0.5f, 2.f, 4.f}, 1, true},
    };
    const dims_t dims = {16, 33};
    for (const auto &r : rows) {
        const sum::prb_t p(dims, r.sdt, r.ddt,
                std::vector<std::string>(r.sdt.size(), "abx"), "abx",
                r.scales, attr_t());
        const int64_t n = dims[0] * dims[1];
        auto src = [&](int i, int64_t k) {
            const dt_conf_entry_t c = make_dt_conf_entry(r.sdt[i], SRC);
            return fill_compare::fill_value(i, k, c.f_min, c.f_max, 1.f);
        };
        const auto hook = [&](vyx_mem_t &exp) {
            float *v = (float *)exp;
            if (!r.ulps) {
                for (int64_t k = 0; k < n; ++k) {
                    float acc = 0.f;
                    for (int i = p.n_inputs() - 1; i >= 0; --i)
                        acc = std::fma(src(i, k), r.scales[i], acc);
                    v[k] = acc;
                }
                return;
            }
            // The point of the largest term.
            int64_t at = 0;
            float largest = 0.f;
            for (int64_t k = 0; k < n; ++k)
                for (int i = 0; i < p.n_inputs(); ++i)
                    if (std::fabs(src(i, k) * r.scales[i]) > largest) {
                        largest = std::fabs(src(i, k) * r.scales[i]);
                        at = k;
                    }
            const float ulp = std::nextafter(largest, INFINITY) - largest;
            v[at] += r.ulps * ulp;
        };
        expect_hooked_verdict(r.name, p, sum::doit, hook, r.fails ? 1 : 0);
    }
}

} // namespace
