// Run of one reorder problem: primitive, fills that probe saturation and
// rounding, the reference (or the two-step bootstrap) and the comparison.
#include "core/dt_conf.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "core/run_road.hpp"
#include "core/utils.hpp"
#include "drivers/reorder/reorder.hpp"

namespace reorder {

namespace {

using namespace fill_compare;

const char *init_pd_sig
        = "int reorder::init_pd(vyxl_engine_t, const reorder::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

int init_md(vyxl_memory_desc_t &md, const dims_t &dims, vyxl_data_type_t dt,
        const std::string &tag) {
    const int nd = (int)dims.size();
    return vyxl_memory_desc_init_by_tag(
            &md, nd, dims.data(), dt, convert_tag(tag, nd));
}

dims_t creation_dims(const prb_t *prb) {
    dims_t d = prb->reorder_conf.dims;
    for (int i = 0; i < prb->ndims; ++i)
        if (i < 32 && (prb->runtime_dim_mask >> i) & 1u)
            d[i] = VYXL_RUNTIME_DIM_VAL;
    return d;
}

attr_args_t make_attr_args(const prb_t *prb) {
    attr_args_t attr_args;
    if (!prb->attr.oscale.is_def())
        attr_args.prepare_output_scales(
                prb->attr, prb->oscales(), prb->scale_count());
    return attr_args;
}

int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    const dims_t dims = creation_dims(prb);
    vyxl_memory_desc_t src_d, dst_d;
    int st = init_md(src_d, dims, cfg2dt(prb->conf_in), prb->reorder_conf.stag);
    if (st == vyxl_success)
        st = init_md(
                dst_d, dims, cfg2dt(prb->conf_out), prb->reorder_conf.dtag);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 48);

    vyxl_primitive_attr_t vyxl_attr
            = create_vyxl_attr(prb->attr, make_attr_args(prb));
    st = vyxl_reorder_primitive_desc_create(
            &pd, &src_d, engine, &dst_d, engine, vyxl_attr);
    vyxl_primitive_attr_destroy(vyxl_attr);
    return end_init_pd(st, pd, res, init_pd_sig, 55);
}

bool keep_away(const prb_t *prb, res_t *res) {
    const attr_t &a = prb->attr;
    if (!a.scales.is_def()) {
        skip_case(res, "per-argument scales");
        return true;
    }
    for (const auto &zp : a.zero_points.points) {
        if (zp.second.policy != attr_t::COMMON) {
            skip_case(res, "zero points with a policy other than common");
            return true;
        }
        if (zp.first == VYXL_ARG_WEIGHTS) {
            skip_case(res, "weights zero points");
            return true;
        }
    }
    // The library takes no empty scale array.
    if (!a.oscale.is_def() && prb->scale_count() == 0) {
        skip_case(res, "output scales over an empty dimension");
        return true;
    }
    for (const auto &e : a.post_ops.entry)
        if (!e.is_sum_kind() && !e.is_eltwise_kind()) {
            skip_case(res, "post-ops other than sum and element-wise");
            return true;
        }
    if (prb->alg == ALG_BOOTSTRAP
            && (a.oscale.runtime || a.zero_points.runtime(VYXL_ARG_SRC)
                    || a.zero_points.runtime(VYXL_ARG_DST))) {
        skip_case(res, "bootstrap with run-time scales or zero points");
        return true;
    }
    return false;
}

// Source values in the source type's fill range; about one in eight beyond
// the destination's range (saturation); for integer destinations, one in
// eight a half (rounding); for brain-float destinations of f32 sources, one
// in eight between two brain floats and one in eight a tie between them
// (rounding to nearest even). Every value is what the source type holds.
void fill_src(const prb_t *prb, vyx_mem_t &mem_fp) {
    const dt_conf_s *in = prb->conf_in, *out = prb->conf_out;
    const vyxl_data_type_t sdt = cfg2dt(in), ddt = cfg2dt(out);
    const bool int_dst
            = ddt == vyxl_s8 || ddt == vyxl_u8 || ddt == vyxl_s32;
    const bool bf16_rounds = ddt == vyxl_bf16 && sdt == vyxl_f32;
    const int lo = (float)in->f_min < out->min ? (int)out->min : in->f_min;
    const int hi = (float)in->f_max > out->max ? (int)out->max : in->f_max;
    float *p = (float *)mem_fp;
    vyxl::impl::parallel_nd(mem_fp.nelems(), [&](int64_t i) {
        const uint64_t h = hash(SRC, i, default_seed);
        const int pick = (int)(h & 7);
        float v = fill_value(SRC, i, lo, hi, 1.f);
        if (pick == 0 && (float)in->f_max > out->max)
            v = fill_value(DST, i, (int)out->max + 1, in->f_max, 1.f);
        else if (pick == 1 && (float)in->f_min < out->min)
            v = fill_value(DST, i, in->f_min, (int)out->min - 1, 1.f);
        else if (pick == 2 && int_dst && v < hi)
            v += 0.5f;
        else if (pick == 2 && bf16_rounds)
            v += 0.1f;
        else if (pick == 3 && bf16_rounds)
            // 1 + 2^-7 + 2^-8: an odd last brain-float bit, then a tie.
            v = (v < 0 ? -1.f : 1.f) * (1.f + 3.f / 256.f)
                    * (float)(1 + (int)((h >> 3) & 1));
        p[i] = round_to_nearest_representable(sdt, v);
    });
}

// The index into the scale array of the element at pos: row-major over the
// dims that the output-scale mask selects.
int64_t scale_index(const prb_t *prb, const dims_t &pos) {
    const int mask = attr_t::get_default_mask(prb->attr.oscale.policy);
    int64_t idx = 0;
    for (int d = 0; d < prb->ndims && d < 31; ++d)
        if (mask & (1 << d)) idx = idx * prb->reorder_conf.dims[d] + pos[d];
    return idx;
}

void compute_ref(const prb_t *prb, const vyx_mem_t &src_m, vyx_mem_t &dst_m) {
    const attr_t &attr = prb->attr;
    const float *src = (const float *)src_m;
    float *dst = (float *)dst_m;
    const float src_zp = prb->src_zp ? (float)prb->src_zp[0] : 0.f;
    const float dst_zp = prb->dst_zp ? (float)prb->dst_zp[0] : 0.f;
    const bool scaled = !attr.oscale.is_def() && prb->scale_count() > 0;
    const float *scales = scaled ? prb->oscales() : nullptr;
    vyxl::impl::parallel_nd(dst_m.nelems(), [&](int64_t i) {
        float v = src[i] - src_zp;
        if (scaled) {
            const dims_t pos = off2dims_idx(prb->reorder_conf.dims, i);
            v *= scales[scale_index(prb, pos)];
        }
        maybe_post_ops(attr, v, dst[i], {});
        dst[i] = v + dst_zp;
    });
}

const char *doit_sig = "int reorder::doit(const reorder::prb_t *, res_t *)";

// The steps of a reorder run: the reference, or with the bootstrap
// algorithm the library's own reorder of the library's result.
struct reorder_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    static constexpr auto init_pd = &reorder::init_pd;
    std::vector<dims_t> tensors() const { return {prb->reorder_conf.dims}; }

    // No flat entry point sets the compensation flags.
    void check_known_skipped_case(res_t *res) const {
        check_known_skipped_case_common(
                {cfg2dt(prb->conf_in), cfg2dt(prb->conf_out)}, FWD_D, res);
        if (res->state == SKIPPED) return;
        if (prb->oflag != FLAG_NONE) {
            res->state = UNIMPLEMENTED;
            return;
        }
        keep_away(prb, res);
    }

    // Sizes given at execution only: the reference copies at the real
    // sizes.
    bool fits_reference(const_vyxl_primitive_desc_t pd) const {
        std::vector<vyxl_memory_desc_t> real_mds;
        if (prb->runtime_dim_mask != 0)
            real_mds = {real_md(pd, VYXL_ARG_SRC), real_md(pd, VYXL_ARG_DST)};
        return reference_copies_fit(pd, real_mds);
    }

    // The source probes saturation and rounding; the old destination, for
    // a sum post-op, takes the destination type's range.
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) const {
        const dt_conf_s *out = prb->conf_out;
        run_road::fill_t fill_dst;
        if (prb->attr.post_ops.find(attr_t::post_ops_t::SUM) != -1)
            fill_dst = [=](vyx_mem_t &dt, vyx_mem_t &fp) {
                return fill_int(dt, fp, DST, out->f_min, out->f_max, 1.f);
            };
        return {{VYXL_ARG_SRC, real_md(pd, VYXL_ARG_SRC),
                        [this](vyx_mem_t &dt, vyx_mem_t &fp) {
                            fill_src(prb, fp);
                            return dt.reorder(fp);
                        },
                        {206, "src_dt.reorder(src_fp)"}},
                {VYXL_ARG_DST, real_md(pd, VYXL_ARG_DST), fill_dst}};
    }

    // The bootstrap expectation starts from the old destination too.
    int setup(const_vyxl_primitive_desc_t, res_t *) {
        const attr_t &attr = prb->attr;
        mems.set_runtime_scales(attr, prb->scale_count(), prb->oscales());
        mems.set_runtime_zero_points(attr, VYXL_ARG_SRC);
        mems.set_runtime_zero_points(attr, VYXL_ARG_DST);
        if (prb->alg != ALG_BOOTSTRAP || !(bench_mode & MODE_CORRECTNESS))
            return OK;
        exp_dt = vyx_mem_t(mems.dt(VYXL_ARG_DST).md_, get_test_engine());
        if (attr.post_ops.find(attr_t::post_ops_t::SUM) != -1
                && exp_dt.reorder(mems.fp(VYXL_ARG_DST)) != OK)
            return FAIL;
        return OK;
    }

    int check(res_t *res) {
        const vyxl_data_type_t ddt = cfg2dt(prb->conf_out);
        vyx_mem_t &dst_fp = mems.fp(VYXL_ARG_DST);
        float eps = 0;
        if (prb->alg == ALG_BOOTSTRAP) {
            vyx_mem_t tmp = run_road::make_fp(prb->reorder_conf.dims);
            if (tmp.reorder(mems.dt(VYXL_ARG_SRC)) != OK) return FAIL;
            vyxl_primitive_attr_t vyxl_attr
                    = create_vyxl_attr(prb->attr, make_attr_args(prb));
            const int st = exp_dt.reorder(tmp, vyxl_attr);
            vyxl_primitive_attr_destroy(vyxl_attr);
            if (st != OK) return FAIL;
            if (run_road::to_fp(exp_dt, dst_fp) != OK) return FAIL;
        } else {
            compute_ref(prb, mems.fp(VYXL_ARG_SRC), dst_fp);
            if (!prb->attr.oscale.is_def() || !prb->attr.zero_points.is_def()
                    || !prb->attr.post_ops.is_def())
                eps = post_ops_eps(prb->attr, ddt, exact_eps(ddt));
        }
        return run_road::compare_arg(mems, VYXL_ARG_DST, ddt, eps, "DST", res);
    }

private:
    // The descriptor pd reports for arg, or the one at the real sizes when
    // sizes are given at execution only.
    vyxl_memory_desc_t real_md(const_vyxl_primitive_desc_t pd, int arg) const {
        if (prb->runtime_dim_mask == 0) return query_md(pd, arg);
        const bool src = arg == VYXL_ARG_SRC;
        vyxl_memory_desc_t md;
        init_md(md, prb->reorder_conf.dims,
                cfg2dt(src ? prb->conf_in : prb->conf_out),
                src ? prb->reorder_conf.stag : prb->reorder_conf.dtag);
        return md;
    }

    vyx_mem_t exp_dt;
};

} // namespace

int doit(const prb_t *prb, res_t *res) {
    return run_road::run<reorder_run_t>(
            prb, res, run_road::quiet_sites(doit_sig, 188));
}

} // namespace reorder
