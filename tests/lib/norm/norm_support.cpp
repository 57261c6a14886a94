// Memory plumbing and references of the normalization tests.
#include "norm_support.hpp"

#include <cstdio>
#include <cstdlib>

namespace norm_test {

// The engine is built on the first call and then shared by all memories and primitives made here,
// so memories can be passed to any primitive without a transfer between engines.
engine_t &eng() {
    static engine_t e;
    return e;
}

vyxl_memory_desc_t md_tag(const dims_t &dims, int tag, int dt) {
    vyxl_memory_desc_t md;
    EXPECT_EQ(vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), dims.data(),
                      (vyxl_data_type_t)dt, (vyxl_format_tag_t)tag),
            vyxl_success);
    return md;
}

vyxl_memory_desc_t md_strides(const dims_t &dims, const dims_t &strides, int dt) {
    vyxl_memory_desc_t md;
    EXPECT_EQ(vyxl_memory_desc_init_by_strides(&md, (int)dims.size(),
                      dims.data(), (vyxl_data_type_t)dt, strides.data()),
            vyxl_success);
    return md;
}

dims_t dims_of(const vyxl_memory_desc_t &md) {
    return dims_t(md.dims, md.dims + md.ndims);
}

// A zero dimension gives 0 and an empty dims gives 1, the value of the empty product.
int64_t nelems(const dims_t &dims) {
    int64_t n = 1;
    for (auto d : dims)
        n *= d;
    return n;
}

// An f32 or bf16 element whose bytes are all 0xff is a NaN, so an element that a primitive fails
// to write shows up in a bitwise comparison, and unwritten padding fails padding_is_zero.
mem_t::mem_t(const vyxl_memory_desc_t &d) : md(d) {
    EXPECT_EQ(vyxl_memory_create(&m, &md, eng().e, VYXL_MEMORY_ALLOCATE),
            vyxl_success);
    if (void *p = ptr()) std::memset(p, 0xff, vyxl_memory_desc_get_size(&md));
}

mem_t::~mem_t() {
    vyxl_memory_destroy(m);
}

void *mem_t::ptr() const {
    void *p = nullptr;
    if (m) vyxl_memory_get_data_handle(m, &p);
    return p;
}

namespace {

// Built from dims, not padded_dims, and with null strides for a dense row-major layout. write and
// read depend on that, since they copy the buffer straight to and from a vector.
vyxl_memory_desc_t plain_f32(const vyxl_memory_desc_t &md) {
    vyxl_memory_desc_t p;
    vyxl_memory_desc_init_by_strides(&p, md.ndims, md.dims, vyxl_f32, nullptr);
    return p;
}

void reorder(vyxl_memory_t from, vyxl_memory_t to) {
    const vyxl_memory_desc_t *a, *b;
    vyxl_memory_get_memory_desc(from, &a);
    vyxl_memory_get_memory_desc(to, &b);
    vyxl_primitive_desc_t pd;
    ASSERT_EQ(vyxl_reorder_primitive_desc_create(&pd, a, eng().e, b, eng().e, nullptr),
            vyxl_success);
    ASSERT_EQ(execute(pd, {{VYXL_ARG_SRC, from}, {VYXL_ARG_DST, to}}), vyxl_success);
    vyxl_primitive_desc_destroy(pd);
}

} // namespace

void write(const mem_t &m, const std::vector<float> &v) {
    mem_t plain(plain_f32(m.md));
    // The size is checked before the copy, because std::copy would run past the plain buffer on a
    // longer vector.
    ASSERT_EQ((int64_t)v.size(), nelems(dims_of(m.md)));
    std::copy(v.begin(), v.end(), plain.f32());
    reorder(plain.m, m.m);
}

std::vector<float> read(const mem_t &m) {
    mem_t plain(plain_f32(m.md));
    reorder(m.m, plain.m);
    const float *p = plain.f32();
    return std::vector<float>(p, p + nelems(dims_of(m.md)));
}

// Walks the padded box as one flat index, splits it into a position per dimension, skips positions
// inside dims and looks up the rest in the buffer. With 20 channels padded to 32, channels 20 to
// 31 are checked.
bool padding_is_zero(const mem_t &m) {
    const auto &md = m.md;
    const auto &b = md.blocking;
    // Any type other than f32 and u8 is taken as two bytes wide, so a type of another width needs
    // its own case here.
    const size_t esz = md.data_type == vyxl_f32 ? 4 : md.data_type == vyxl_u8 ? 1 : 2;
    const char *base = static_cast<const char *>(m.ptr());
    int64_t total = 1;
    for (int d = 0; d < md.ndims; ++d)
        total *= md.padded_dims[d];
    for (int64_t i = 0; i < total; ++i) {
        int64_t pos[VYXL_MAX_NDIMS], l = i;
        bool pad = false;
        for (int d = md.ndims - 1; d >= 0; --d) {
            pos[d] = l % md.padded_dims[d];
            l /= md.padded_dims[d];
            pad = pad || pos[d] >= md.dims[d];
        }
        if (!pad) continue;
        // Inner blocks from the innermost outwards, then the outer strides.
        int64_t off = md.offset0, stride = 1;
        // The remainder places the element within the block and the quotient is passed on, so a
        // dimension blocked twice is split again by its next block. With one block of 16, position
        // 21 adds 5 here and leaves 1 for the outer stride.
        for (int k = b.inner_nblks - 1; k >= 0; --k) {
            const int d = (int)b.inner_idxs[k];
            off += (pos[d] % b.inner_blks[k]) * stride;
            pos[d] /= b.inner_blks[k];
            stride *= b.inner_blks[k];
        }
        for (int d = 0; d < md.ndims; ++d)
            off += pos[d] * b.strides[d];
        // Bytes are compared, not values, so a negative zero in the padding counts as nonzero.
        for (size_t k = 0; k < esz; ++k)
            if (base[off * esz + k] != 0) return false;
    }
    return true;
}

float round_to(int dt, float v) {
    if (dt != vyxl_bf16) return v;
    uint32_t u;
    std::memcpy(&u, &v, 4);
    // Adding 0x7fff plus the lowest kept bit carries only above a tie, or on a tie when that bit
    // is odd. 0x3f808000 becomes 0x3f80, while 0x3f818000 becomes 0x3f82. Shifting back leaves an
    // f32 that equals the bf16 value widened.
    u = ((u + 0x7fffu + ((u >> 16) & 1u)) >> 16) << 16;
    std::memcpy(&v, &u, 4);
    return v;
}

vyxl_status_t execute(const vyxl_primitive_desc_t pd,
        const std::vector<vyxl_exec_arg_t> &args) {
    vyxl_primitive_t p;
    vyxl_status_t st = vyxl_primitive_create(&p, pd);
    if (st != vyxl_success) return st;
    st = vyxl_primitive_execute(p, eng().s, (int)args.size(), args.data());
    vyxl_primitive_destroy(p);
    return st;
}

// On success the caller owns the descriptor and destroys it; st is written in both cases and must
// not be null.
vyxl_primitive_desc_t make_pd(const void *od, vyxl_primitive_attr_t attr,
        const_vyxl_primitive_desc_t hint, vyxl_status_t *st) {
    vyxl_primitive_desc_t pd = nullptr;
    *st = vyxl_primitive_desc_create(&pd, od, attr, eng().e, hint);
    return *st == vyxl_success ? pd : nullptr;
}

std::string impl_name(const_vyxl_primitive_desc_t pd) {
    const char *name = nullptr;
    vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
    return name ? name : "";
}

const vyxl_memory_desc_t &arg_md(const_vyxl_primitive_desc_t pd, int arg) {
    return *vyxl_primitive_desc_query_md(pd, vyxl_query_exec_arg_md, arg);
}

// mean and var are inputs and are not computed here. ss holds C gammas followed by C betas and is
// read only with use_ss; ws is written only with relu and training, so it may be empty otherwise.
void bnorm_ref_t::fwd(const std::vector<float> &src,
        const std::vector<float> &mean, const std::vector<float> &var,
        const std::vector<float> &ss, std::vector<float> &dst,
        std::vector<float> &ws) const {
    for (int64_t c = 0; c < C; ++c) {
        const float rcp = 1.f / std::sqrt(var[c] + eps);
        const float gamma = use_ss ? ss[c] : 1.f;
        const float beta = use_ss ? ss[C + c] : 0.f;
        for (int64_t n = 0; n < N; ++n)
            for (int64_t s = 0; s < SP; ++s) {
                const int64_t i = at(n, c, s);
                const float x_hat = (src[i] - mean[c]) * rcp;
                float y = gamma * x_hat + beta;
                if (relu && y < 0.f) y = 0.f;
                // The mask is taken after the clamp and before the post-op: 0 where the ReLU
                // output is zero, 1 elsewhere. bwd reads it to drop gradients.
                if (relu && training) ws[i] = y != 0.f;
                dst[i] = po.apply(y);
            }
    }
}

// Each channel takes two passes, because dsrc needs the finished sums dg and db. They are also
// stored in dss without use_ss, so dss must always hold 2 * C values.
void bnorm_ref_t::bwd(const std::vector<float> &src,
        const std::vector<float> &mean, const std::vector<float> &var,
        const std::vector<float> &ss, const std::vector<float> &ws,
        const std::vector<float> &ddst, std::vector<float> &dsrc,
        std::vector<float> &dss) const {
    const float L = (float)(N * SP);
    for (int64_t c = 0; c < C; ++c) {
        const float rcp = 1.f / std::sqrt(var[c] + eps);
        const float gamma = use_ss ? ss[c] : 1.f;
        auto dd_at = [&](int64_t i) {
            return relu && ws[i] == 0.f ? 0.f : ddst[i];
        };
        float dg = 0.f, db = 0.f;
        for (int64_t n = 0; n < N; ++n)
            for (int64_t s = 0; s < SP; ++s) {
                const int64_t i = at(n, c, s);
                const float x_hat = (src[i] - mean[c]) * rcp;
                dg += x_hat * dd_at(i);
                db += dd_at(i);
            }
        dss[c] = dg;
        dss[C + c] = db;
        for (int64_t n = 0; n < N; ++n)
            for (int64_t s = 0; s < SP; ++s) {
                const int64_t i = at(n, c, s);
                const float x_hat = (src[i] - mean[c]) * rcp;
                float dd = dd_at(i);
                // Without global statistics, the gradient through mean and variance is subtracted.
                // For src 1 and 3, mean 2, variance 1, eps 0 and ddst 1 and 0, dg is -1 and db is
                // 1, so both results are 0.
                if (!global) dd = dd - (x_hat * dg + db) / L;
                dsrc[i] = (rcp * dd) * gamma;
            }
    }
}

void lnorm_ref_t::fwd(const std::vector<float> &src,
        const std::vector<float> &mean, const std::vector<float> &var,
        const std::vector<float> &ss, std::vector<float> &dst) const {
    for (int64_t i = 0; i < N; ++i) {
        const float sigma = std::sqrt(var[i] + eps);
        for (int64_t j = 0; j < C; ++j) {
            const float g = use_ss ? ss[j] : 1.f, b = use_ss ? ss[C + j] : 0.f;
            // gamma is divided by sigma before it multiplies the deviation, unlike the reciprocal
            // in the batch version. Regrouping would change the rounding and break bitwise
            // comparison.
            dst[i * C + j] = (g / sigma) * (src[i * C + j] - mean[i]) + b;
        }
    }
}

void lnorm_ref_t::bwd(const std::vector<float> &src,
        const std::vector<float> &mean, const std::vector<float> &var,
        const std::vector<float> &ss, const std::vector<float> &ddst,
        bool weights, std::vector<float> &dsrc,
        std::vector<float> &dss) const {
    auto x = [&](int64_t i, int64_t j) { return src[i * C + j]; };
    auto dy = [&](int64_t i, int64_t j) { return ddst[i * C + j]; };
    auto rho = [&](int64_t i) { return 1.f / std::sqrt(var[i] + eps); };
    // gamma and beta belong to columns while the statistics belong to rows, so this sum runs down
    // the rows. Otherwise dss is left untouched.
    if (use_ss && weights)
        for (int64_t j = 0; j < C; ++j) {
            float dg = 0.f, db = 0.f;
            for (int64_t i = 0; i < N; ++i) {
                dg += ((x(i, j) - mean[i]) * dy(i, j)) * rho(i);
                db += dy(i, j);
            }
            dss[j] = dg;
            dss[C + j] = db;
        }
    for (int64_t i = 0; i < N; ++i) {
        const float mu = mean[i], r = rho(i);
        // gamma varies along the row, so it has to be inside the sums A and B; in batch
        // normalization it is constant per channel and can be applied last.
        auto gdy = [&](int64_t j) { return use_ss ? ss[j] * dy(i, j) : dy(i, j); };
        if (global) {
            for (int64_t j = 0; j < C; ++j)
                dsrc[i * C + j] = gdy(j) * r;
            continue;
        }
        float A = 0.f, B = 0.f;
        for (int64_t j = 0; j < C; ++j) {
            A += (x(i, j) - mu) * gdy(j);
            B += gdy(j);
        }
        const float t = r * A;
        for (int64_t j = 0; j < C; ++j)
            dsrc[i * C + j]
                    = (gdy(j) - (((x(i, j) - mu) * t) * r + B) / (float)C) * r;
    }
}

// The mean is a pointer so that a mean of 0 still selects squared deviations. The result is the
// plain sum, not divided by n, and is 0 for n = 0.
float lane64_sum(const float *x, int64_t n, const float *mean) {
    float lane[64] = {};
    for (int64_t i = 0; i < n; ++i) {
        const float d = mean ? x[i] - *mean : x[i];
        lane[i % 64] += mean ? d * d : d;
    }
    float t[16];
    for (int l = 0; l < 16; ++l)
        t[l] = (lane[l] + lane[l + 32]) + (lane[l + 16] + lane[l + 48]);
    // Four rounds bring 16 partial sums into t[0]. For example, t[14] joins t[6], then t[2], then
    // t[0].
    for (int w = 8; w > 0; w /= 2)
        for (int l = 0; l < w; ++l)
            t[l] += t[l + w];
    return t[0];
}

// Only source, destination, mean and variance are passed, so op_desc must need no other argument.
// The destination is not compared.
void expect_statistics(const std::string &what, const void *op_desc,
        const vyxl_memory_desc_t &data, const std::vector<float> &src,
        const std::vector<float> &mean, const std::vector<float> &var,
        const char *impl) {
    vyxl_status_t st;
    vyxl_primitive_desc_t pd = make_pd(op_desc, nullptr, nullptr, &st);
    ASSERT_EQ(st, vyxl_success) << what;
    EXPECT_EQ(impl_name(pd), impl) << what;
    mem_t src_m(data), dst_m(data), mean_m(arg_md(pd, VYXL_ARG_MEAN)),
            var_m(arg_md(pd, VYXL_ARG_VARIANCE));
    write(src_m, src);
    EXPECT_EQ(execute(pd, {{VYXL_ARG_SRC, src_m.m}, {VYXL_ARG_DST, dst_m.m},
                      {VYXL_ARG_MEAN, mean_m.m}, {VYXL_ARG_VARIANCE, var_m.m}}),
            vyxl_success)
            << what;
    expect_same(what, "mean", read(mean_m), mean);
    expect_same(what, "variance", read(var_m), var);
    vyxl_primitive_desc_destroy(pd);
}

std::vector<float> rounding_values(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (auto &e : v) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits fit an f32 exactly, so the division gives a value in [0, 1) and the
        // result stays below 3.
        e = (float)(seed >> 8) / 16777216.f * 4.f - 1.f;
    }
    return v;
}

// Only expect is rounded; got should come from read, which already holds stored values. Comparing
// bits tells 0 from -0 and accepts identical NaNs. A size mismatch is reported as index 0.
int64_t first_difference(const std::vector<float> &got,
        const std::vector<float> &expect, int dt) {
    if (got.size() != expect.size()) return 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const float e = round_to(dt, expect[i]);
        if (std::memcmp(&got[i], &e, 4) != 0) return (int64_t)i;
    }
    return -1;
}

void expect_same(const std::string &what, const char *tensor,
        const std::vector<float> &got, const std::vector<float> &expect,
        int dt) {
    const int64_t i = first_difference(got, expect, dt);
    if (i >= 0)
        ADD_FAILURE() << what << ": " << tensor << " differs at " << i
                      << ": got " << got[i] << ", expected "
                      << round_to(dt, expect[i]);
}

// Indexed by dir_t, so the order must follow that enum.
const char *const dir_name[4] = {"FWD_D", "FWD_I", "BWD_D", "BWD_DW"};

} // namespace norm_test
