// Run of one binary problem: primitive (in place on request), fills, the
// reference with broadcast of the second source and the comparison.
#include <cstring>

#include "core/dt_conf.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "core/run_road.hpp"
#include "drivers/binary/binary.hpp"

namespace binary {

namespace {

using namespace fill_compare;

const char *init_pd_sig
        = "int binary::init_pd(vyxl_engine_t, const binary::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

// The rank comes from dims, so a harness layout name such as "abx" resolves to the tag of that
// rank.
int init_md(vyxl_memory_desc_t &md, const dims_t &dims, vyxl_data_type_t dt,
        const std::string &tag) {
    const int nd = (int)dims.size();
    return vyxl_memory_desc_init_by_tag(
            &md, nd, dims.data(), dt, convert_tag(tag, nd));
}

int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    vyxl_memory_desc_t src0_d, src1_d, dst_d;
    // Each descriptor is built only if the one before succeeded, so st holds the first failure and
    // one exit reports it.
    int st = init_md(src0_d, prb->sdims[0], prb->sdt[0], prb->stag[0]);
    if (st == vyxl_success)
        st = init_md(src1_d, prb->sdims[1], prb->sdt[1], prb->stag[1]);
    // The destination takes the shape and tag of the first source, because only the second source
    // is broadcast; this also lets an in-place run share the buffer of the first.
    if (st == vyxl_success)
        st = init_md(dst_d, prb->sdims[0], prb->ddt, prb->stag[0]);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 40);

    vyxl_binary_desc_t op_d;
    st = vyxl_binary_desc_init(&op_d,
            attr_t::post_ops_t::kind2vyxl_kind(prb->alg), &src0_d, &src1_d,
            &dst_d);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 46);

    attr_args_t attr_args;
    // This return comes before the attribute object exists, so there is nothing to destroy on it.
    if (run_road::has_binary_po(prb->attr)
            && attr_args.prepare_binary_post_op_mds(prb->attr, prb->ndims[0],
                       prb->sdims[0].data())
                    != OK)
        return FAIL;
    vyxl_primitive_attr_t vyxl_attr = create_vyxl_attr(prb->attr, attr_args);
    st = vyxl_primitive_desc_create(&pd, &op_d, vyxl_attr, engine, nullptr);
    // Destroyed whether or not the creation succeeded; the status stays in st and is judged
    // afterwards.
    vyxl_primitive_attr_destroy(vyxl_attr);
    return end_init_pd(st, pd, res, init_pd_sig, 57);
}

// An empty result means the problem is valid. With src0 of 2x3x4, a src1 of 1x3x1 passes, but src0
// of 1x3 with src1 of 2x3 is refused, since src0 is never stretched.
std::string check_validity(const prb_t *prb) {
    const dims_t &a = prb->sdims[0], &b = prb->sdims[1];
    if (a.size() != b.size()) return "sources of different ranks";
    for (size_t i = 0; i < a.size(); ++i)
        if (b[i] != a[i] && b[i] != 1)
            return "src1 size neither src0's nor 1";
    return "";
}

// Turns away what compute_ref does not model: it applies one fixed scale per source and neither
// output scales nor zero points.
bool keep_away(const prb_t *prb, res_t *res) {
    const attr_t &a = prb->attr;
    for (const auto &s : a.scales.scales)
        if ((s.first != VYXL_ARG_SRC_0 && s.first != VYXL_ARG_SRC_1)
                || s.second.policy != attr_t::COMMON || s.second.runtime) {
            skip_case(res, "scales other than common src and src1 scales");
            return true;
        }
    if (!a.oscale.is_def() || !a.zero_points.is_def()) {
        skip_case(res, "output scales or zero points");
        return true;
    }
    // In place the result overwrites the buffer of src0, so both must have the same element type.
    if (prb->inplace && prb->ddt != prb->sdt[0]) {
        skip_case(res, "in place with a destination type other than src0's");
        return true;
    }
    return false;
}

void compute_ref(const prb_t *prb, const vyx_mem_t &src0_m,
        const vyx_mem_t &src1_m, vyx_mem_t &dst_m, const binary_po_t &po) {
    const attr_t &attr = prb->attr;
    const float s0 = attr.scales.get(VYXL_ARG_SRC_0).scale;
    const float s1 = attr.scales.get(VYXL_ARG_SRC_1).scale;
    const float *src0 = (const float *)src0_m;
    const float *src1 = (const float *)src1_m;
    float *dst = (float *)dst_m;
    const dims_t &d0 = prb->sdims[0], &d1 = prb->sdims[1];
    // Each index writes only its own dst element, so the iterations need no locking.
    vyxl::impl::parallel_nd(dst_m.nelems(), [&](int64_t i) {
        const dims_t pos = off2dims_idx(d0, i);
        int64_t off1 = 0;
        // Folds the position into an offset of src1, with a size-1 dimension contributing index 0.
        // For d0 = 2x3, d1 = 2x1 and i = 4, pos is (1, 1) and off1 goes 0*2+1 = 1, then 1*1+0 = 1.
        for (size_t d = 0; d < d1.size(); ++d)
            off1 = off1 * d1[d] + (d1[d] == 1 ? 0 : pos[d]);
        const float x = src0[i] * s0, y = src1[off1] * s1;
        float v = compute_binary(prb->alg, x, y);
        // dst[i] still holds the old destination here, which a sum post-op needs; storing v before
        // this call would lose it.
        maybe_post_ops(attr, v, dst[i], run_road::binary_po_vals(po, d0, i));
        dst[i] = v;
    });
}

// The steps of a binary run.
struct binary_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    // Qualified because the member has the same name as the function it points to.
    static constexpr auto init_pd = &binary::init_pd;

    std::string invalid_reason() const { return check_validity(prb); }

    void check_known_skipped_case(res_t *res) const {
        check_known_skipped_case_common(
                {prb->sdt[0], prb->sdt[1], prb->ddt}, FWD_D, res);
        // Runs only when the common check has not skipped the problem, so the first reason stands.
        // The returned flag is not needed, as res carries the outcome.
        if (res->state != SKIPPED) keep_away(prb, res);
    }

    // In place, the destination must be the first source's layout.
    int prepare(const_vyxl_primitive_desc_t pd, res_t *res) {
        const vyxl_memory_desc_t src0_md = query_md(pd, VYXL_ARG_SRC_0);
        const vyxl_memory_desc_t dst_md = query_md(pd, VYXL_ARG_DST);
        // Compares the layouts reported by the primitive descriptor instead of the requested tags,
        // since a tag of "any" does not name one. A mismatch is recorded in res and the method
        // still returns OK.
        if (prb->inplace && !vyxl_memory_desc_equal(&src0_md, &dst_md))
            skip_case(res, "in place with different source and destination");
        return OK;
    }

    // Both sources in their types' ranges (the second one with its own
    // values); the old destination, for a sum post-op, in place the first
    // source's values.
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) {
        const dt_conf_entry_t c0 = make_dt_conf_entry(prb->sdt[0], SRC);
        const dt_conf_entry_t c1 = make_dt_conf_entry(prb->sdt[1], SRC);
        const dt_conf_entry_t cd = make_dt_conf_entry(prb->ddt, DST);
        run_road::fill_t fill_dst;
        // Without a sum post-op the old destination is never part of the result, so fill_dst stays
        // empty.
        if (prb->attr.post_ops.find(attr_t::post_ops_t::SUM) != -1)
            fill_dst = [=](vyx_mem_t &dt, vyx_mem_t &fp) -> int {
                if (!prb->inplace)
                    return fill_int(dt, fp, DST, cd.f_min, cd.f_max, 1.f);
                // The library will read the values of src0 as its old destination, so the
                // reference copy must start from the same ones. Only fp is written; src0 has to be
                // filled before this runs, and the table lists dst last.
                const vyx_mem_t &src0_fp = mems.fp(VYXL_ARG_SRC_0);
                std::memcpy(
                        fp.mapped_ptr(), src0_fp.mapped_ptr(), src0_fp.size());
                return OK;
            };
        run_road::run_arg_t dst {VYXL_ARG_DST, query_md(pd, VYXL_ARG_DST),
                fill_dst};
        if (prb->inplace) dst.in_place_of = VYXL_ARG_SRC_0;
        return {{VYXL_ARG_SRC_0, query_md(pd, VYXL_ARG_SRC_0),
                        [=](vyx_mem_t &dt, vyx_mem_t &fp) {
                            return fill_int(
                                    dt, fp, SRC, c0.f_min, c0.f_max, 1.f);
                        }},
                {VYXL_ARG_SRC_1, query_md(pd, VYXL_ARG_SRC_1),
                        [=](vyx_mem_t &dt, vyx_mem_t &fp) {
                            // The kind WEI goes to the fill only; the range still comes from c1,
                            // which is made for SRC. The lambdas copy the range entries but reach
                            // mems through this object, so they must not outlive it.
                            return fill_int(
                                    dt, fp, WEI, c1.f_min, c1.f_max, 1.f);
                        }},
                dst};
    }

    int setup(const_vyxl_primitive_desc_t pd, res_t *) {
        const dt_conf_entry_t c0 = make_dt_conf_entry(prb->sdt[0], SRC);
        // Operands of binary post-ops get the value range of the first source's type.
        return mems.set_binary_po(pd, prb->attr, c0.f_min, c0.f_max);
    }

    int check(res_t *res) {
        // Overwrites the reference destination, which until now held the old values, so it may run
        // only once per fill: a second call would feed its own result to a sum post-op.
        compute_ref(prb, mems.fp(VYXL_ARG_SRC_0), mems.fp(VYXL_ARG_SRC_1),
                mems.fp(VYXL_ARG_DST), mems.binary_po());
        // The tolerance starts from exact_eps of the destination type and is adjusted for the
        // post-ops.
        return run_road::compare_arg(mems, VYXL_ARG_DST, prb->ddt,
                post_ops_eps(prb->attr, prb->ddt, exact_eps(prb->ddt)), "DST",
                res);
    }
};

} // namespace

int doit(const prb_t *prb, res_t *res) {
    return run_road::run<binary_run_t>(prb, res,
            run_road::quiet_sites(
                    "int binary::doit(const binary::prb_t *, res_t *)", 132));
}

} // namespace binary
