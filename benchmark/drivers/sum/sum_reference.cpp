// The sum reference: a scaled f32 accumulation over the sources in order,
// each step a multiply then an add.
#include "core/harness_parallel.hpp"
#include "drivers/sum/sum.hpp"

namespace sum {

void compute_ref(
        const prb_t *prb, const std::vector<vyx_mem_t> &src, vyx_mem_t &dst) {
    float *d = (float *)dst;
    const int64_t nelems = dst.nelems();
    const int n = prb->n_inputs();
    vyxl::impl::parallel_nd(nelems, [&](int64_t k) {
        float acc = 0;
        d[k] = 0;
        for (int i = 0; i < n; ++i) {
            const float prod = ((const float *)src[i])[k] * prb->scales[i];
            acc = acc + prod;
            d[k] = acc;
        }
    });
}

} // namespace sum
