// Run of one matmul problem: primitive, memories, fills, the reference and
// the comparison of the destination.
#include <cstring>

#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "core/run_road.hpp"
#include "drivers/matmul/matmul.hpp"

namespace matmul {

namespace {

using namespace fill_compare;

// One size list per tensor, used both for real sizes and for sizes holding run-time placeholders.
struct dims_set_t {
    dims_t src, wei, dst, bia;
};

// Real sizes of every tensor; bias sizes are 1 outside its mask.
dims_set_t real_dims(const prb_t *prb) {
    // m2n3k4 gives a source of {2, 4}, weights of {4, 3} and a destination of {2, 3}.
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
    // Bit i of the mask keeps dimension i of the destination. The same mask therefore means
    // different axes by rank: 2 keeps the columns of a two-dimensional problem but the rows of a
    // batched one, where the columns need 4.
    d.bia = d.dst;
    for (int i = 0; i < prb->ndims; ++i)
        if (!(prb->bia_mask & (1 << i))) d.bia[i] = 1;
    return d;
}

// The sizes given at execution time put VYXL_RUNTIME_DIM_VAL in place.
dims_set_t creation_dims(const prb_t *prb) {
    dims_set_t d = real_dims(prb);
    // Position of the first matrix axis, past the batch if there is one. The indices below are
    // counted from it.
    const int b = prb->ndims == 3 ? 1 : 0;
    // For the bias, a size of 1 stays as it is, since it expresses broadcasting along that axis. A
    // placeholder there would hide this from the primitive. The other tensors use rt_all, which
    // replaces the size whatever it is.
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
    // Each of the flags has to reach all tensors that share the axis. k is the last axis of the
    // source and the first matrix axis of the weights, and it does not occur in the destination or
    // the bias.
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
        // Strides count elements. Real sizes {3, 2, 4} with ld 5 give {10, 5, 1}: one unused
        // element after each row of four, and a new matrix every ten. Tag is not consulted on this
        // path, so keep_away skips problems that combine ld with a tag other than abx.
        vyxl_dims_t strides = {0};
        strides[nd - 1] = 1;
        strides[nd - 2] = ld;
        if (nd == 3) strides[0] = real[1] * ld;
        st = vyxl_memory_desc_init_by_strides(
                &md, nd, dims.data(), dt, strides);
    }
    return st;
}

// The last size is k for the source and n for the weights and the destination, which is the lower
// limit for the respective leading dimension.
int64_t row_length(const dims_t &real) {
    return real[real.size() - 1];
}

const char *init_pd_sig
        = "int matmul::init_pd(vyxl_engine_t, const matmul::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

// A common scale has mask 0. Otherwise the bit of the last axis is set, one scale per column: 2
// for two dimensions, 4 for three. Both per-column policies that keep_away lets through end up
// here.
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
    // Each later descriptor is attempted only while the status is still success, so the first
    // failure is the one handed to end_init_pd.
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
    // Absence of a bias is expressed by a null pointer, not by an empty descriptor.
    st = vyxl_matmul_desc_init(&op_d, &src_d, &wei_d,
            prb->bia_dt != vyxl_data_type_undef ? &bia_d : nullptr, &dst_d);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 101);

    attr_args_t attr_args;
    // With default scales nothing is prepared, so creating the primitive does not trigger their
    // generation. Otherwise the count is n, matching the one-per-column mask.
    if (!prb->attr.oscale.is_def())
        attr_args.prepare_output_scales(
                prb->attr, prb->oscales(), prb->n, out_scale_mask(prb));
    // Uses the real destination sizes even when the primitive is created with placeholders. The
    // early return comes before the attribute exists, so there is nothing to release.
    if (run_road::has_binary_po(prb->attr)
            && attr_args.prepare_binary_post_op_mds(
                       prb->attr, prb->ndims, rd.dst.data())
                    != OK)
        return FAIL;
    vyxl_primitive_attr_t vyxl_attr = create_vyxl_attr(prb->attr, attr_args);
    st = vyxl_primitive_desc_create(&pd, &op_d, vyxl_attr, engine, nullptr);
    // Destroyed right after creation and before the status is looked at, so both outcomes release
    // it.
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
    // The reference reads a single zero point per tensor, at index 0, so one policy other than
    // common is enough to skip the problem.
    for (const auto &zp : a.zero_points.points)
        if (zp.second.policy != attr_t::COMMON) {
            skip_case(res, "zero points with a policy other than common");
            return true;
        }
    // With run-time sizes the memories are laid out from the tag by md_of and not from the
    // primitive's own descriptor, so the tag has to name a concrete layout.
    if (has_runtime_dims(prb)
            && (prb->stag == tag::any || prb->wtag == tag::any
                    || prb->dtag == tag::any)) {
        skip_case(res, "run-time dims with tag any");
        return true;
    }
    // A leading dimension replaces the tag in init_md. Accepting another tag would report a layout
    // that was not used.
    if ((prb->ld_src != LD_NONE && prb->stag != tag::abx)
            || (prb->ld_wei != LD_NONE && prb->wtag != tag::abx)
            || (prb->ld_dst != LD_NONE && prb->dtag != tag::abx)) {
        skip_case(res, "leading dimension with a tag other than abx");
        return true;
    }
    return false;
}

// A leading dimension shorter than a row makes rows overlap: with k 4 and ld_src 3, the last
// element of row 0 and the first of row 1 would both sit at offset 3. The first violated limit
// gives the reason.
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

// The descriptors of the problem at its real sizes, for the memory check of
// a problem whose sizes the primitive learns only at execution.
std::vector<vyxl_memory_desc_t> real_mds(const prb_t *prb) {
    const dims_set_t rd = real_dims(prb);
    const dt_conf_t *cfg = prb->cfg;
    // Source, weights and destination are present in any case, a bias descriptor is appended only
    // when the problem has one.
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
    // A problem without bias has no such argument in its table, so an uninitialized memory is the
    // sign to leave the bias out.
    const float *bia = bia_m.is_initialized() ? (const float *)bia_m : nullptr;
    float *dst = (float *)dst_m;
    const dims_t dst_dims = run_road::mem_dims(dst_m);
    const dims_t bia_dims = real_dims(prb).bia;
    const int32_t src_zp = attr.zero_points[VYXL_ARG_SRC];
    const int32_t wei_zp = attr.zero_points[VYXL_ARG_WEIGHTS];
    const int32_t dst_zp = attr.zero_points[VYXL_ARG_DST];
    const int b = prb->ndims == 3 ? 1 : 0;

    // Fetched before the parallel loop, because the first call may generate the array and store it
    // in the problem.
    const float *scales = prb->oscales();
    vyxl::impl::parallel_nd(MB, M, N, [&](int64_t mb, int64_t m, int64_t n) {
        float acc = 0;
        for (int64_t k = 0; k < K; ++k) {
            // The offsets assume dense row-major reference copies, whatever tag or leading
            // dimension the library's memories have. In two dimensions MB is 1 and the batch terms
            // vanish.
            float s = src[(mb * M + m) * K + k];
            float w = wei[(mb * K + k) * N + n];
            maybe_zero_point(attr, s, &src_zp, 0, VYXL_ARG_SRC);
            maybe_zero_point(attr, w, &wei_zp, 0, VYXL_ARG_WEIGHTS);
            acc += s * w;
        }
        // The order from here on is part of the result: the bias joins the sum before scaling, so
        // it is scaled too, then come the post-ops and last the destination zero point.
        if (bia) {
            const int64_t pos[3] = {mb, m, n};
            int64_t off = 0;
            // Row-major offset in which broadcast axes add nothing. The index d + 1 - b skips the
            // batch position in two dimensions. At m 1, n 2 a bias of {1, 3} gives 0 * 3 + 2 = 2,
            // and a bias of {2, 1} gives 1 * 1 + 0 = 1.
            for (int d = 0; d < prb->ndims; ++d) {
                const int64_t p = bia_dims[d] == 1 ? 0 : pos[d + 1 - b];
                off = off * bia_dims[d] + p;
            }
            acc += bia[off];
        }
        maybe_oscale(attr, acc, scales, n);
        const int64_t o = (mb * M + m) * N + n;
        // dst[o] still holds the old destination here, which a sum post-op needs, and is
        // overwritten just below. Running the reference twice on the same memory would therefore
        // feed the first result into the second.
        maybe_post_ops(attr, acc, dst[o],
                run_road::binary_po_vals(po, dst_dims, o));
        maybe_zero_point(attr, acc, &dst_zp, 0, VYXL_ARG_DST, true);
        dst[o] = acc;
    });
}

// The steps of a matmul run. With sizes given at execution only, the
// memories take the creation layout at the real sizes.
struct matmul_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    static constexpr auto init_pd = &matmul::init_pd;
    std::vector<dims_t> tensors() const {
        const dims_set_t d = real_dims(prb);
        return {d.src, d.wei, d.dst};
    }

    std::string invalid_reason() const { return check_validity(prb); }

    void check_known_skipped_case(res_t *res) const {
        const dt_conf_t *cfg = prb->cfg;
        check_known_skipped_case_common(
                {cfg[SRC].dt, cfg[WEI].dt, cfg[DST].dt}, FWD_D, res);
        // Checked only when the common rules have not skipped the problem, so that their reason is
        // not replaced by a second one.
        if (res->state != SKIPPED) keep_away(prb, res);
    }

    // With all sizes known at creation the list stays empty. With placeholders in the primitive
    // descriptor the memory check is given descriptors at the real sizes instead.
    bool fits_reference(const_vyxl_primitive_desc_t pd) const {
        return reference_copies_fit(pd,
                has_runtime_dims(prb) ? real_mds(prb)
                                      : std::vector<vyxl_memory_desc_t>());
    }

    // The source thinned by the reduction, the weights, the bias and, for a
    // sum post-op, the old destination.
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) const {
        const dt_conf_t *cfg = prb->cfg;
        const dims_set_t rd = real_dims(prb);
        // The closure copies kind, range and density, since it is called after this function has
        // returned.
        auto fill = [](int kind, const dt_conf_entry_t &e, float density) {
            return run_road::fill_t([=](vyx_mem_t &dt, vyx_mem_t &fp) {
                return fill_int(dt, fp, kind, e.f_min, e.f_max, density);
            });
        };
        std::vector<run_road::run_arg_t> table = {
                {VYXL_ARG_SRC,
                        md_of(pd, VYXL_ARG_SRC, rd.src, cfg[SRC].dt, prb->stag,
                                prb->ld_src),
                        fill(SRC, cfg[SRC], fill_density(prb->k))},
                {VYXL_ARG_WEIGHTS,
                        md_of(pd, VYXL_ARG_WEIGHTS, rd.wei, cfg[WEI].dt,
                                prb->wtag, prb->ld_wei),
                        fill(WEI, cfg[WEI], 1.f)}};
        // The value range comes from the configuration's bias entry, while the data type is the
        // problem's own bia_dt.
        if (prb->bia_dt != vyxl_data_type_undef)
            table.push_back({VYXL_ARG_BIAS,
                    md_of(pd, VYXL_ARG_BIAS, rd.bia, prb->bia_dt, tag::abx,
                            LD_NONE),
                    fill(BIA, cfg[BIA], 1.f)});
        // A sum post-op reads the destination, so the library and the reference must start from
        // the same filled values. In other cases the empty fill marks it as output only.
        table.push_back({VYXL_ARG_DST,
                md_of(pd, VYXL_ARG_DST, rd.dst, cfg[DST].dt, prb->dtag,
                        prb->ld_dst),
                prb->attr.post_ops.find(attr_t::post_ops_t::SUM) != -1
                        ? fill(DST, cfg[DST], 1.f)
                        : run_road::fill_t()});
        return table;
    }

    // Supplies what the primitive may receive only at execution: output scales, zero points and
    // the second operands of binary post-ops, drawn from the source's value range. Only the last
    // step can fail, and its status is the result.
    int setup(const_vyxl_primitive_desc_t pd, res_t *) {
        const attr_t &attr = prb->attr;
        mems.set_runtime_scales(attr, prb->n, prb->oscales());
        mems.set_runtime_zero_points(attr, VYXL_ARG_SRC);
        mems.set_runtime_zero_points(attr, VYXL_ARG_WEIGHTS);
        mems.set_runtime_zero_points(attr, VYXL_ARG_DST);
        const dt_conf_t *cfg = prb->cfg;
        return mems.set_binary_po(pd, attr, cfg[SRC].f_min, cfg[SRC].f_max);
    }

    int check(res_t *res) {
        const dt_conf_t *cfg = prb->cfg;
        // The reference destination is input and output at once: it enters with the old values of
        // a sum post-op and leaves with the expected ones, which compare_arg then reads.
        compute_ref(prb, mems.fp(VYXL_ARG_SRC), mems.fp(VYXL_ARG_WEIGHTS),
                mems.fp(VYXL_ARG_BIAS), mems.fp(VYXL_ARG_DST),
                mems.binary_po());
        return run_road::compare_arg(mems, VYXL_ARG_DST, cfg[DST].dt,
                post_ops_eps(prb->attr, cfg[DST].dt, cfg[DST].eps), "DST",
                res);
    }

private:
    // The descriptor pd reports for arg, or with run-time sizes the creation
    // layout at the real sizes.
    vyxl_memory_desc_t md_of(const_vyxl_primitive_desc_t pd, int arg,
            const dims_t &real, vyxl_data_type_t dt, const std::string &tag,
            int64_t ld) const {
        // With sizes fixed at creation the primitive is asked, which also resolves the tag any.
        // With run-time sizes its descriptors contain placeholders from which no memory can be
        // sized, so the layout is rebuilt here with the rules init_pd used.
        if (!has_runtime_dims(prb)) return query_md(pd, arg);
        vyxl_memory_desc_t md;
        init_md(md, real, real, dt, tag, ld);
        return md;
    }
};

} // namespace

int doit(const prb_t *prb, res_t *res) {
    return run_road::run<matmul_run_t>(prb, res,
            run_road::quiet_sites(
                    "int matmul::doit(const matmul::prb_t *, res_t *)", 289));
}

} // namespace matmul
