// Run of one matmul problem: primitive, memories, fills, the reference and
// the comparison of the destination.
#include <cstring>

#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "drivers/matmul/matmul.hpp"
#include "core/matrix_run_utils.hpp"

namespace matmul {

namespace {

using namespace fill_compare;
using matrix_run::make_fp;

struct dims_set_t {
    dims_t src, wei, dst, bia;
};

// Real sizes of every tensor; bias sizes are 1 outside its mask.
dims_set_t real_dims(const prb_t *prb) {
    dims_set_t d;
    if (prb->ndims == 3) {
        d.src = {prb->mb, prb->m, prb->k};
        d.wei = {prb->mb, prb->k, prb->n};
        d.dst = {prb->mb, prb->m, prb->n};
    } else {
        d.src = {prb->m, prb->k};
        d.wei = {prb->k, prb->n};
        d.dst = {prb->m, prb->n};
    }
    d.bia = d.dst;
    for (int i = 0; i < prb->ndims; ++i)
        if (!(prb->bia_mask & (1 << i))) d.bia[i] = 1;
    return d;
}

// The sizes given at execution time put VYXL_RUNTIME_DIM_VAL in place.
dims_set_t creation_dims(const prb_t *prb) {
    dims_set_t d = real_dims(prb);
    const int b = prb->ndims == 3 ? 1 : 0;
    auto rt = [](dims_t &v, int i, bool flag) {
        if (flag && v[i] != 1) v[i] = VYXL_RUNTIME_DIM_VAL;
    };
    auto rt_all = [](dims_t &v, int i, bool flag) {
        if (flag) v[i] = VYXL_RUNTIME_DIM_VAL;
    };
    if (b) {
        rt_all(d.src, 0, prb->runtime_mb);
        rt_all(d.wei, 0, prb->runtime_mb);
        rt_all(d.dst, 0, prb->runtime_mb);
        rt(d.bia, 0, prb->runtime_mb);
    }
    rt_all(d.src, b + 0, prb->runtime_m);
    rt_all(d.dst, b + 0, prb->runtime_m);
    rt(d.bia, b + 0, prb->runtime_m);
    rt_all(d.src, b + 1, prb->runtime_k);
    rt_all(d.wei, b + 0, prb->runtime_k);
    rt_all(d.wei, b + 1, prb->runtime_n);
    rt_all(d.dst, b + 1, prb->runtime_n);
    rt(d.bia, b + 1, prb->runtime_n);
    return d;
}

bool has_runtime_dims(const prb_t *prb) {
    return prb->runtime_mb || prb->runtime_m || prb->runtime_n
            || prb->runtime_k;
}

// A descriptor by tag, or by row-major strides when a leading dimension is
// given (rows of ld elements, the batch stride rows * ld). Strides use the
// real sizes.
int init_md(vyxl_memory_desc_t &md, const dims_t &dims, const dims_t &real,
        vyxl_data_type_t dt, const std::string &tag, int64_t ld) {
    const int nd = (int)dims.size();
    vyxl_status_t st;
    if (ld == LD_NONE) {
        st = vyxl_memory_desc_init_by_tag(
                &md, nd, dims.data(), dt, convert_tag(tag, nd));
    } else {
        vyxl_dims_t strides = {0};
        strides[nd - 1] = 1;
        strides[nd - 2] = ld;
        if (nd == 3) strides[0] = real[1] * ld;
        st = vyxl_memory_desc_init_by_strides(
                &md, nd, dims.data(), dt, strides);
    }
    return st;
}

int64_t row_length(const dims_t &real) {
    return real[real.size() - 1];
}

const char *init_pd_sig
        = "int matmul::init_pd(vyxl_engine_t, const matmul::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

int out_scale_mask(const prb_t *prb) {
    return prb->attr.oscale.policy == attr_t::COMMON
            ? 0
            : 1 << (prb->ndims - 1);
}

int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    const dims_set_t rd = real_dims(prb);
    const dims_set_t cd = creation_dims(prb);
    const dt_conf_t *cfg = prb->cfg;

    vyxl_memory_desc_t src_d, wei_d, dst_d, bia_d {};
    int st = init_md(src_d, cd.src, rd.src, cfg[SRC].dt, prb->stag,
            prb->ld_src);
    if (st == vyxl_success)
        st = init_md(wei_d, cd.wei, rd.wei, cfg[WEI].dt, prb->wtag,
                prb->ld_wei);
    if (st == vyxl_success)
        st = init_md(dst_d, cd.dst, rd.dst, cfg[DST].dt, prb->dtag,
                prb->ld_dst);
    if (st == vyxl_success && prb->bia_dt != vyxl_data_type_undef)
        st = vyxl_memory_desc_init_by_tag(&bia_d, prb->ndims, cd.bia.data(),
                prb->bia_dt, get_abx_tag(prb->ndims));
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 95);

    vyxl_matmul_desc_t op_d;
    st = vyxl_matmul_desc_init(&op_d, &src_d, &wei_d,
            prb->bia_dt != vyxl_data_type_undef ? &bia_d : nullptr, &dst_d);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 101);

    attr_args_t attr_args;
    if (!prb->attr.oscale.is_def())
        attr_args.prepare_output_scales(
                prb->attr, prb->scales, prb->n, out_scale_mask(prb));
    if (matrix_run::has_binary_po(prb->attr)
            && attr_args.prepare_binary_post_op_mds(
                       prb->attr, prb->ndims, rd.dst.data())
                    != OK)
        return FAIL;
    vyxl_primitive_attr_t vyxl_attr = create_vyxl_attr(prb->attr, attr_args);
    st = vyxl_primitive_desc_create(&pd, &op_d, vyxl_attr, engine, nullptr);
    vyxl_primitive_attr_destroy(vyxl_attr);
    return end_init_pd(st, pd, res, init_pd_sig, 114);
}

// Combinations the reference cannot model or whose lowering is ambiguous.
bool keep_away(const prb_t *prb, res_t *res) {
    const attr_t &a = prb->attr;
    if (!a.scales.is_def()) {
        skip_case(res, "per-argument scales");
        return true;
    }
    const auto pol = a.oscale.policy;
    if (pol != attr_t::COMMON && pol != attr_t::PER_OC
            && pol != attr_t::PER_DIM_1) {
        skip_case(res, "output-scale policy other than common and per_oc");
        return true;
    }
    for (const auto &zp : a.zero_points.points)
        if (zp.second.policy != attr_t::COMMON) {
            skip_case(res, "zero points with a policy other than common");
            return true;
        }
    if (has_runtime_dims(prb)
            && (prb->stag == tag::any || prb->wtag == tag::any
                    || prb->dtag == tag::any)) {
        skip_case(res, "run-time dims with tag any");
        return true;
    }
    if ((prb->ld_src != LD_NONE && prb->stag != tag::abx)
            || (prb->ld_wei != LD_NONE && prb->wtag != tag::abx)
            || (prb->ld_dst != LD_NONE && prb->dtag != tag::abx)) {
        skip_case(res, "leading dimension with a tag other than abx");
        return true;
    }
    return false;
}

std::string check_validity(const prb_t *prb) {
    const dims_set_t rd = real_dims(prb);
    if (prb->ld_src != LD_NONE && prb->ld_src < row_length(rd.src))
        return "ld_src below the row length";
    if (prb->ld_wei != LD_NONE && prb->ld_wei < row_length(rd.wei))
        return "ld_wei below the row length";
    if (prb->ld_dst != LD_NONE && prb->ld_dst < row_length(rd.dst))
        return "ld_dst below the row length";
    return "";
}

// A library memory of the real sizes: the descriptor the primitive reports,
// or, with run-time sizes, the creation layout at the real sizes.
vyx_mem_t make_dt(const_vyxl_primitive_desc_t pd, int arg, const prb_t *prb,
        const dims_t &real, vyxl_data_type_t dt, const std::string &tag,
        int64_t ld) {
    if (!has_runtime_dims(prb))
        return vyx_mem_t(query_md(pd, arg), get_test_engine());
    vyxl_memory_desc_t md;
    init_md(md, real, real, dt, tag, ld);
    return vyx_mem_t(md, get_test_engine());
}

// The descriptors of the problem at its real sizes, for the memory check of
// a problem whose sizes the primitive learns only at execution.
std::vector<vyxl_memory_desc_t> real_mds(const prb_t *prb) {
    const dims_set_t rd = real_dims(prb);
    const dt_conf_t *cfg = prb->cfg;
    std::vector<vyxl_memory_desc_t> mds(3);
    init_md(mds[0], rd.src, rd.src, cfg[SRC].dt, prb->stag, prb->ld_src);
    init_md(mds[1], rd.wei, rd.wei, cfg[WEI].dt, prb->wtag, prb->ld_wei);
    init_md(mds[2], rd.dst, rd.dst, cfg[DST].dt, prb->dtag, prb->ld_dst);
    if (prb->bia_dt != vyxl_data_type_undef) {
        mds.emplace_back();
        vyxl_memory_desc_init_by_tag(&mds.back(), prb->ndims, rd.bia.data(),
                prb->bia_dt, get_abx_tag(prb->ndims));
    }
    return mds;
}

void compute_ref(const prb_t *prb, const vyx_mem_t &src_m,
        const vyx_mem_t &wei_m, const vyx_mem_t &bia_m, vyx_mem_t &dst_m,
        const binary_po_t &po) {
    const attr_t &attr = prb->attr;
    const int64_t MB = prb->mb, M = prb->m, N = prb->n, K = prb->k;
    const float *src = (const float *)src_m;
    const float *wei = (const float *)wei_m;
    const float *bia = bia_m.is_initialized() ? (const float *)bia_m : nullptr;
    float *dst = (float *)dst_m;
    const dims_t dst_dims = matrix_run::mem_dims(dst_m);
    const dims_t bia_dims = real_dims(prb).bia;
    const int32_t src_zp = attr.zero_points[VYXL_ARG_SRC];
    const int32_t wei_zp = attr.zero_points[VYXL_ARG_WEIGHTS];
    const int32_t dst_zp = attr.zero_points[VYXL_ARG_DST];
    const int b = prb->ndims == 3 ? 1 : 0;

    vyxl::impl::parallel_nd(MB, M, N, [&](int64_t mb, int64_t m, int64_t n) {
        float acc = 0;
        for (int64_t k = 0; k < K; ++k) {
            float s = src[(mb * M + m) * K + k];
            float w = wei[(mb * K + k) * N + n];
            maybe_zero_point(attr, s, &src_zp, 0, VYXL_ARG_SRC);
            maybe_zero_point(attr, w, &wei_zp, 0, VYXL_ARG_WEIGHTS);
            acc += s * w;
        }
        if (bia) {
            const int64_t pos[3] = {mb, m, n};
            int64_t off = 0;
            for (int d = 0; d < prb->ndims; ++d) {
                const int64_t p = bia_dims[d] == 1 ? 0 : pos[d + 1 - b];
                off = off * bia_dims[d] + p;
            }
            acc += bia[off];
        }
        maybe_oscale(attr, acc, prb->scales, n);
        const int64_t o = (mb * M + m) * N + n;
        maybe_post_ops(attr, acc, dst[o],
                matrix_run::binary_po_vals(po, dst_dims, o));
        maybe_zero_point(attr, acc, &dst_zp, 0, VYXL_ARG_DST, true);
        dst[o] = acc;
    });
}

} // namespace

int doit(const prb_t *prb, res_t *res) {
    if (bench_mode == MODE_LIST) {
        res->state = LISTED;
        return OK;
    }
    const std::string why = check_validity(prb);
    if (!why.empty()) return invalid_problem(res, why);

    const dt_conf_t *cfg = prb->cfg;
    check_known_skipped_case_common(
            {cfg[SRC].dt, cfg[WEI].dt, cfg[DST].dt}, FWD_D, res);
    if (res->state == SKIPPED) return OK;
    if (keep_away(prb, res)) return OK;

    prim_holder_t prim;
    const int init_status = init_prim(prim.out(), init_pd, prb, res);
    if (init_status != OK) return init_status;
    if (res->state == SKIPPED || res->state == UNIMPLEMENTED) return OK;

    const_vyxl_primitive_desc_t pd = nullptr;
    library_check_fatal("int matmul::doit(const matmul::prb_t *, res_t *)",
            __LINE__, "vyxl_primitive_get_primitive_desc(prim, &pd)",
            vyxl_primitive_get_primitive_desc(prim, &pd));
    if (!matrix_run::fits_in_memory(pd, res,
                has_runtime_dims(prb) ? real_mds(prb)
                                      : std::vector<vyxl_memory_desc_t>()))
        return OK;

    const dims_set_t rd = real_dims(prb);
    vyx_mem_t src_dt = make_dt(pd, VYXL_ARG_SRC, prb, rd.src, cfg[SRC].dt,
            prb->stag, prb->ld_src);
    vyx_mem_t wei_dt = make_dt(pd, VYXL_ARG_WEIGHTS, prb, rd.wei, cfg[WEI].dt,
            prb->wtag, prb->ld_wei);
    vyx_mem_t dst_dt = make_dt(pd, VYXL_ARG_DST, prb, rd.dst, cfg[DST].dt,
            prb->dtag, prb->ld_dst);
    const bool with_bias = prb->bia_dt != vyxl_data_type_undef;
    vyx_mem_t bia_dt, bia_fp;
    if (with_bias) {
        bia_dt = make_dt(pd, VYXL_ARG_BIAS, prb, rd.bia, prb->bia_dt, tag::abx,
                LD_NONE);
        bia_fp = make_fp(rd.bia);
    }
    vyx_mem_t scratchpad(query_md(pd, VYXL_ARG_SCRATCHPAD), get_test_engine());

    vyx_mem_t src_fp = make_fp(rd.src), wei_fp = make_fp(rd.wei),
              dst_fp = make_fp(rd.dst);

    const float density = fill_density(prb->k);
    int st = fill_int(src_dt, src_fp, SRC, cfg[SRC].f_min, cfg[SRC].f_max,
            density);
    if (st == OK)
        st = fill_int(wei_dt, wei_fp, WEI, cfg[WEI].f_min, cfg[WEI].f_max, 1.f);
    if (st == OK && with_bias)
        st = fill_int(bia_dt, bia_fp, BIA, cfg[BIA].f_min, cfg[BIA].f_max, 1.f);
    if (st == OK && prb->attr.post_ops.find(attr_t::post_ops_t::SUM) != -1)
        st = fill_int(dst_dt, dst_fp, DST, cfg[DST].f_min, cfg[DST].f_max, 1.f);
    binary_po_t po;
    if (st == OK)
        st = setup_binary_po(pd, prb->attr, cfg[SRC].f_min, cfg[SRC].f_max, po);
    if (st != OK) return st;

    vyx_mem_t scales_m, src_zp_m, wei_zp_m, dst_zp_m;
    maybe_prepare_runtime_scales(scales_m, prb->attr, prb->n, prb->scales);
    maybe_prepare_runtime_zero_points(src_zp_m, prb->attr, VYXL_ARG_SRC);
    maybe_prepare_runtime_zero_points(wei_zp_m, prb->attr, VYXL_ARG_WEIGHTS);
    maybe_prepare_runtime_zero_points(dst_zp_m, prb->attr, VYXL_ARG_DST);

    args_t args;
    args.set(VYXL_ARG_SRC, src_dt);
    args.set(VYXL_ARG_WEIGHTS, wei_dt);
    if (with_bias) args.set(VYXL_ARG_BIAS, bia_dt);
    args.set(VYXL_ARG_DST, dst_dt);
    args.set(VYXL_ARG_SCRATCHPAD, scratchpad);
    if (scales_m.is_initialized())
        args.set(VYXL_ARG_ATTR_OUTPUT_SCALES, scales_m);
    if (src_zp_m.is_initialized())
        args.set(VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_SRC, src_zp_m);
    if (wei_zp_m.is_initialized())
        args.set(VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_WEIGHTS, wei_zp_m);
    if (dst_zp_m.is_initialized())
        args.set(VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_DST, dst_zp_m);
    matrix_run::set_binary_po_args(args, po);

    st = execute_and_wait(prim, args);
    if (st != OK) return st;

    if (bench_mode & MODE_CORRECTNESS) {
        compute_ref(prb, src_fp, wei_fp, bia_fp, dst_fp, po);
        vyx_mem_t got;
        if (matrix_run::to_fp(dst_dt, got) != OK) return FAIL;
        const float eps = post_ops_eps(prb->attr, cfg[DST].dt, cfg[DST].eps);
        if (compare(got, dst_fp, cfg[DST].dt, eps, "DST", res, true) != OK)
            return FAIL;
    }

    return measure_perf(res->timer, prim, args);
}

} // namespace matmul
