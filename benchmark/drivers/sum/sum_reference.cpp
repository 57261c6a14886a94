// The sum reference: a scaled f32 accumulation over the sources in order,
// each step a multiply then an add, and the bound of its comparison.
#include <cmath>

#include "core/harness_parallel.hpp"
#include "drivers/sum/sum.hpp"

namespace sum {

void compute_ref(const prb_t *prb, const std::vector<vyx_mem_t> &src,
        vyx_mem_t &dst, vyx_mem_t *mag) {
    float *d = (float *)dst;
    float *m = mag ? (float *)*mag : nullptr;
    const int64_t nelems = dst.nelems();
    const int n = prb->n_inputs();
    vyxl::impl::parallel_nd(nelems, [&](int64_t k) {
        float acc = 0, abs_acc = 0;
        d[k] = 0;
        for (int i = 0; i < n; ++i) {
            const float prod = ((const float *)src[i])[k] * prb->scales[i];
            acc = acc + prod;
            abs_acc += std::fabs(prod);
            d[k] = acc;
        }
        if (m) m[k] = abs_acc;
    });
}

float eps_of(const prb_t *prb) {
    bool exact = true;
    for (const float s : prb->scales) {
        int e = 0;
        exact = exact && (s == 0.f || std::fabs(std::frexp(s, &e)) == 0.5f);
    }
    return exact ? 0.f : 2.f * (float)(prb->n_inputs() + 1) * 0x1p-24f;
}

} // namespace sum
