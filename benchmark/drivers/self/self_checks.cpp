// Checks of the harness's own units: converters, vocabulary, attribute
// grammar, problem sizes, GEMM, conversions, allocation, the coin, the
// timer and the parallel runtime's splitting.
#include "drivers/self/self_checks.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "core/common.hpp"
#include "core/converters.hpp"
#include "core/driver_table.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_parallel.hpp"
#include "core/parser.hpp"
#include "core/utils.hpp"
#include "core/vocabulary.hpp"

namespace self {

namespace {

// Each group below pairs a value with its printed name and, where a reader exists, reads the name
// back. The cast 77 stands for a status outside the listed ones and must print as "unknown"
// instead of failing.
void check_converters(check_result_t &r) {
    const struct {
        vyxl_status_t st;
        const char *name;
    } statuses[] = {{vyxl_success, "success"},
            {vyxl_out_of_memory, "out_of_memory"},
            {vyxl_invalid_arguments, "invalid_arguments"},
            {vyxl_unimplemented, "unimplemented"},
            {vyxl_iterator_ends, "iterator_ends"},
            {(vyxl_status_t)77, "unknown"}};
    for (const auto &s : statuses)
        r.expect(strcmp(status2str(s.st), s.name) == 0,
                std::string("status2str ") + s.name);

    const char *dts[] = {"undef", "f16", "bf16", "f32", "s32", "s8", "u8"};
    // The round trip runs on the lower-case names first, then an upper-case copy has to give the
    // same type, so "BF16" and "bf16" are one spelling. A name that is not in the list, such as
    // f64 below, reads as undef.
    for (const char *n : dts) {
        r.expect(strcmp(dt2str(str2dt(n)), n) == 0,
                std::string("dt round trip ") + n);
        std::string upper(n);
        for (auto &c : upper)
            c = (char)toupper(c);
        r.expect(str2dt(upper.c_str()) == str2dt(n),
                "str2dt ignores case: " + upper);
    }
    r.expect(str2dt("f64") == vyxl_data_type_undef, "str2dt f64 is undef");

    // Walks the whole tag enumeration, so a tag whose printed name reads back as another tag is
    // caught. Values that print as "unknown" are skipped, because there is no name to read back.
    for (int t = 0; t < vyxl_format_tag_last; ++t) {
        const char *n = fmt_tag2str((vyxl_format_tag_t)t);
        if (strcmp(n, "unknown") == 0) continue;
        r.expect(str2fmt_tag(n) == t, std::string("fmt tag round trip ") + n);
    }
    r.expect(strcmp(fmt_tag2str(vyxl_aBcd16b), "aBcd16b") == 0,
            "fmt_tag2str aBcd16b");
    r.expect(str2fmt_tag("nonsense") == vyxl_format_tag_undef,
            "str2fmt_tag unknown name");

    r.expect(strcmp(engine_kind2str(vyxl_cpu), "cpu") == 0, "engine cpu");
    r.expect(strcmp(engine_kind2str(vyxl_gpu), "gpu") == 0, "engine gpu");
    r.expect(strcmp(engine_kind2str(vyxl_any_engine), "unknown") == 0,
            "engine any");
    // The reader has no failure result: "GPUx" still counts as gpu despite its case and its extra
    // letter, and an unrecognised name falls back to cpu.
    r.expect(str2engine_kind("GPUx") == vyxl_gpu, "str2engine_kind GPUx");
    r.expect(str2engine_kind("tpu") == vyxl_cpu, "str2engine_kind tpu");
    r.expect(str2scratchpad_mode(scratchpad_mode2str(
                     vyxl_scratchpad_mode_user))
                    == vyxl_scratchpad_mode_user,
            "scratchpad user round trip");
    r.expect(str2scratchpad_mode("bogus") == vyxl_scratchpad_mode_library,
            "scratchpad bogus");

    r.expect(str2bool(bool2str(true)) && !str2bool(bool2str(false)),
            "bool round trip");
    // One variable serves both reads: it starts false, "1" must turn it true and "FALSE" must turn
    // it false again. The left-to-right order of && makes this valid, so the terms can't be
    // reordered.
    bool b = false;
    r.expect(try_str2bool("1", b) && b && try_str2bool("FALSE", b) && !b,
            "str2bool 1 and FALSE");
    // A refusal is signalled by the return value, which lets a caller tell a malformed text from a
    // proper false.
    r.expect(!try_str2bool("", b) && !try_str2bool("yes", b),
            "str2bool refuses empty and yes");
}

void check_vocabulary(check_result_t &r) {
    const dir_t dirs[] = {FWD_D, FWD_B, FWD_I, BWD_D, BWD_W, BWD_DW, BWD_WB};
    for (dir_t d : dirs)
        r.expect(str2dir(str(d).c_str()) == d, "dir round trip " + str(d));
    r.expect(str2dir("bwd_wb") == BWD_WB, "str2dir lower case");
    // A cut-off name must not match a longer one: "BWD" is a prefix of several directions and
    // reads as DIR_UNDEF.
    r.expect(str2dir("BWD") == DIR_UNDEF, "str2dir cut short");

    // The last dimension varies fastest. In 2x3x4 the strides are 12, 4 and 1, so 23 = 1 * 12 + 2
    // * 4 + 3 gives {1, 2, 3}, the last element.
    r.expect(off2dims_idx({2, 3, 4}, 23) == dims_t({1, 2, 3}),
            "off2dims_idx 23");
    r.expect(off2dims_idx({2, 3, 4}, 0) == dims_t({0, 0, 0}),
            "off2dims_idx 0");
    r.expect(str(dims_t {2, 3, 4}) == "2x3x4", "dims printer");

    r.expect(convert_tag("axb", 4) == 13, "convert_tag axb 4");
    // A rank that a tag with x can't be expanded to gives 0 and not an error, here the blocked tag
    // at 2 dimensions and abx at 7. Tags without an x, such as acdb, stand for themselves.
    r.expect(convert_tag("aBx16b", 2) == 0, "convert_tag aBx16b 2");
    r.expect(convert_tag("abx", 7) == 0, "convert_tag abx 7");
    r.expect(convert_tag("any", 4) == vyxl_format_tag_any, "convert_tag any");
    r.expect(convert_tag("acdb", 4) == vyxl_acdb, "convert_tag acdb");
    r.expect(get_abx_tag(0) == 0 && get_abx_tag(6) == vyxl_abcdef,
            "get_abx_tag 0 and 6");

    // FWD_I has no answer here and must give undef, so a driver that runs inference has to choose
    // that kind itself, as the shuffle driver's init_pd does.
    r.expect(prop2prop_kind(FWD_D) == vyxl_forward_training
                    && prop2prop_kind(BWD_DW) == vyxl_backward
                    && prop2prop_kind(FWD_I) == vyxl_prop_kind_undef,
            "prop2prop_kind");
    r.expect(strcmp(prop2str(vyxl_backward_data), "unknown prop_kind") == 0,
            "prop2str other");
    r.expect(strcmp(data_kind2str(8), "SS") == 0
                    && strcmp(data_kind2str(10), "incorrect data kind") == 0,
            "data_kind2str");
}

// Reads text with from_str and prints it back; expect gives the printed
// form, or null when the reader must refuse the text.
template <typename T>
void attr_row(check_result_t &r, const std::string &text, const char *expect) {
    T v;
    int st = FAIL;
    // A reader may refuse by returning a status or by throwing, for example from a number
    // conversion. Both end up as FAIL, so a row needs only one way to expect a refusal.
    try {
        st = v.from_str(text);
    } catch (const std::exception &) { st = FAIL; }
    if (!expect) {
        r.expect(st != OK, "from_str accepts '" + text + "'");
        return;
    }
    r.expect(st == OK, "from_str refuses '" + text + "'");
    // After a refusal the value may be half filled, so printing it would only add a misleading
    // second error.
    if (st != OK) return;
    const std::string printed = str(v);
    r.expect(printed == expect,
            "'" + text + "' prints as '" + printed + "', not '" + expect
                    + "'");
    // The printed form is read into a fresh object and has to print the same again. This holds
    // even where the first text was not canonical: "per_oc" becomes "per_oc:1", and that form must
    // then be stable.
    T again;
    r.expect(again.from_str(printed) == OK && str(again) == printed,
            "'" + printed + "' does not read back");
}

void check_attr_grammar(check_result_t &r) {
    using sc = attr_t::scale_t;
    using zp = attr_t::zero_points_t;
    using as = attr_t::arg_scales_t;
    using po = attr_t::post_ops_t;

    // A missing scale defaults to 1 and is printed out, and a trailing star is kept. A policy with
    // an empty, negative or partly numeric scale is refused, while case is ignored and a third
    // field is dropped.
    attr_row<sc>(r, "per_oc", "per_oc:1");
    attr_row<sc>(r, "common:0.5*", "common:0.5*");
    attr_row<sc>(r, "common:", nullptr);
    attr_row<sc>(r, "common:-1", nullptr);
    attr_row<sc>(r, "common:2x", nullptr);
    attr_row<sc>(r, "common:0", "common:0");
    attr_row<sc>(r, "Common:2:junk", "common:2");

    // A zero point of 0 is the default and prints as nothing. For a repeated argument the later
    // nonzero entry wins, giving 2, but a later 0 does not clear an earlier 1. Fractions are cut,
    // so 3.9 becomes 3.
    attr_row<zp>(r, "src:common:0", "");
    attr_row<zp>(r, "src:common:1_src:common:2", "src:common:2");
    attr_row<zp>(r, "src:common:1_src:common:0", "src:common:1");
    attr_row<zp>(r, "dst:per_dim_1:3.9*", "dst:per_dim_1:3*");
    attr_row<zp>(r, "bias:common:1", nullptr);

    // Repeated arguments follow the opposite rule from zero points: the first entry stays, so src
    // keeps 2 and the later 4 is ignored.
    attr_row<as>(r, "src:common:2_src:common:4", "src:common:2");
    attr_row<as>(r, "wei:per_oc:0.5", "wei:per_oc:0.5");
    attr_row<as>(r, "src:common", nullptr);

    // The single quotes are part of the grammar, so a bare relu is refused while '' is a valid
    // empty list. Aliases print under one name, as BReLU becomes bounded_relu, and a trailing
    // semicolon adds no empty entry.
    attr_row<po>(r, "'relu'", "'relu'");
    attr_row<po>(r, "'BReLU:6'", "'bounded_relu:6'");
    attr_row<po>(r, "'relu:0:0:0'", nullptr);
    attr_row<po>(r, "'sum:0.5:s8;relu'", "'sum:0.5:s8;relu'");
    attr_row<po>(r, "'add:f33'", nullptr);
    attr_row<po>(r, "'add:f32:per_oc'", "'add:f32:per_oc'");
    attr_row<po>(r, "relu", nullptr);
    attr_row<po>(r, "''", "''");
    attr_row<po>(r, "'relu;'", "'relu'");
    attr_row<po>(r, "'dw_k3s1p1:f32:per_oc:2'", "'dw_k3s1p1:f32:per_oc:2'");

    // The expected text ends in a space, because a reproducer line streams the attribute directly
    // before the problem text. Without it the two would run together.
    attr_t a;
    a.scratchpad_mode = vyxl_scratchpad_mode_user;
    r.expect(!a.is_def() && str(a) == "--attr-scratchpad=user ",
            "scratchpad-only attribute prints '" + str(a) + "'");
    r.expect(str(attr_t()).empty(), "default attribute prints nothing");

    // The older one-string form separates attributes with semicolons but also uses them inside the
    // quoted post_ops list. Both entries, sum and relu, must arrive, which shows that the quotes
    // protect the inner semicolon.
    attr_t legacy;
    r.expect(str2attr(&legacy, "oscale=per_oc:2;post_ops='sum;relu'") == OK
                    && legacy.oscale.policy == attr_t::PER_OC
                    && legacy.oscale.scale == 2.f
                    && legacy.post_ops.len() == 2,
            "legacy attribute text");
}

// An x separates the sizes of one tensor and a colon separates tensors. A lone "0" is one
// dimension of size zero, which differs from an empty dims_t.
void check_dims(check_result_t &r) {
    dims_t d;
    parser::parse_dims(d, "2x3x4");
    r.expect(d == dims_t({2, 3, 4}), "parse_dims 2x3x4");
    parser::parse_dims(d, "0");
    r.expect(d == dims_t({0}), "parse_dims 0");
    std::vector<dims_t> md;
    parser::parse_multi_dims(md, "8x3:8x1");
    r.expect(md.size() == 2 && md[0] == dims_t({8, 3})
                    && md[1] == dims_t({8, 1}),
            "parse_multi_dims 8x3:8x1");
}

// The descriptor drivers' groups of members per spatial dimension, output
// and/or input size first, with their defaults.
struct desc_layout_t {
    const char *driver;
    // Values a dimension takes when the problem text does not give it. The length also sets how
    // many members check_sanitize puts in each group, so it has to match the driver's own
    // descriptor.
    std::vector<int64_t> defaults;
    // True when a problem without any spatial size is refused; otherwise such a problem is
    // accepted as one with ndims 2.
    bool required;
};

const desc_layout_t desc_layouts[] = {
        {"conv", {1, 1, 1, 1, 0, 0}, true},
        {"pool", {1, 1, 1, 1, 0}, true},
        {"resampling", {1, 1}, true},
        {"bnorm", {1}, false},
        {"ip", {1}, false},
        {"lrn", {1}, false},
};

using group_t = std::vector<int64_t>; // the members of one dimension

// Runs sanitize_desc on the groups in the order depth, height, width. It fills missing members of
// g in place, sets ndims, and returns nonzero when it refuses the sizes.
int sanitize(const desc_layout_t &l, group_t (&g)[3], int &ndims) {
    // sanitize_desc writes through these references, so the lambda must take the group itself;
    // with a copy the defaults would be lost and the references would dangle.
    auto refs = [](group_t &v) {
        std::vector<std::reference_wrapper<int64_t>> r;
        for (auto &x : v)
            r.emplace_back(x);
        return r;
    };
    return sanitize_desc(
            ndims, refs(g[0]), refs(g[1]), refs(g[2]), l.defaults, l.required);
}

void check_sanitize(check_result_t &r) {
    // Given sizes per dimension (d, h, w); the first member of each group.
    struct row_t {
        const char *name;
        int64_t d, h, w;
        int ndims; // -1: refused when spatial sizes are required
    } rows[] = {
            {"1x1 image", 0, 0, 1, 3},
            {"width only", 0, 0, 7, 3},
            {"height only", 0, 5, 0, 4},
            {"height and width", 0, 5, 6, 4},
            {"depth only", 3, 0, 0, 5},
            {"depth and width", 3, 0, 6, 5},
            {"no spatial size", 0, 0, 0, -1},
    };
    // Crosses the 6 layouts with the 7 size rows, 42 cases, so every driver's defaults meet every
    // pattern of given and missing dimensions.
    for (const auto &l : desc_layouts)
        for (const auto &row : rows) {
            const size_t n = l.defaults.size();
            const std::string what
                    = std::string(l.driver) + " " + row.name + ": ";
            group_t g[3] = {group_t(n, 0), group_t(n, 0), group_t(n, 0)};
            // Zero in the first member means the dimension was not given. With h = 5, the conv
            // height group becomes {5, 2, 3, 4, 5, 6} after the loop below, while its depth and
            // width groups stay all zero.
            g[0][0] = row.d;
            g[1][0] = row.h;
            g[2][0] = row.w;
            // Inner members of given dimensions hold values of their own.
            for (int i = 0; i < 3; ++i)
                for (size_t j = 1; j < n && g[i][0]; ++j)
                    g[i][j] = (int64_t)(j + 1);
            int ndims = -1;
            const int ret = sanitize(l, g, ndims);
            // The row without sizes has two right answers: refusal for layouts that require a
            // size, and ndims 2 for bnorm, ip and lrn.
            const int want_ndims
                    = row.ndims == -1 ? (l.required ? -1 : 2) : row.ndims;
            r.expect((ret != 0) == (want_ndims == -1),
                    what + "result " + std::to_string(ret));
            // A refused problem has no ndims or filled groups worth checking, and a wrongly
            // accepted one has already been reported above.
            if (ret != 0 || want_ndims == -1) continue;
            r.expect(ndims == want_ndims,
                    what + "ndims " + std::to_string(ndims));
            // The original sizes are needed here because sanitize has overwritten the zeros in g.
            // For "depth only", ndims is 5 and both the height and width groups must now equal the
            // defaults.
            const int64_t given[3] = {row.d, row.h, row.w};
            for (int i = 0; i < 3; ++i)
                if (!given[i])
                    r.expect(g[i] == l.defaults, what + "defaults not given");

            // A printer shows exactly the dimensions inside ndims; reading
            // that back gives the same problem.
            bool pd = false, ph = false, pw = false;
            print_dhw(pd, ph, pw, ndims, g[0], g[1], g[2]);
            const bool shown[3] = {pd, ph, pw};
            // The flags nest: a shown dimension brings the smaller ones with it. "Height only" has
            // ndims 4, so height and the defaulted width are shown and depth is not.
            r.expect(pw == (ndims >= 3) && ph == (ndims >= 4)
                            && pd == (ndims >= 5),
                    what + "print_dhw flags");
            // Rebuilds what a reader would hold after parsing the printed text: shown groups keep
            // their values and hidden ones go back to zero. The second sanitize must then restore
            // the same groups and the same ndims.
            group_t back[3];
            for (int i = 0; i < 3; ++i)
                back[i] = shown[i] ? g[i] : group_t(n, 0);
            int ndims2 = -1;
            const int ret2 = sanitize(l, back, ndims2);
            bool same = ret2 == 0 && ndims2 == ndims;
            for (int i = 0; i < 3; ++i)
                same = same && back[i] == g[i];
            r.expect(same, what + "printed form reads back differently");
        }
}

// Every driver's descriptor round trips.
void check_descriptors(check_result_t &r) {
    // Each driver adds its checks to the same result, so they count as one problem of the
    // self-check. A driver with nothing to verify supplies an empty self_check, as shuffle does.
    for (const auto &d : driver_table())
        d.self_check(r);
}

// Reference GEMM in double precision over the same operands.
void gemm_row(check_result_t &r, const char *ta, const char *tb, int64_t M,
        int64_t N, int64_t K, int64_t pad, float beta, bool nan_c) {
    const bool tra = *ta == 'T' || *ta == 't';
    const bool trb = *tb == 'T' || *tb == 't';
    // Storage is row by row, so a leading dimension is the row length of the matrix as stored.
    // With ta = "T", M = 4, K = 6 and pad = 3, A is stored as 6 rows of 4 values and lda is 7.
    const int64_t lda = (tra ? M : K) + pad, ldb = (trb ? K : N) + pad,
                  ldc = N + pad;
    // A zero extent would give an empty vector whose data() may be null, so at least one element
    // is kept.
    std::vector<float> A((size_t)std::max<int64_t>(1, (tra ? K : M) * lda)),
            B((size_t)std::max<int64_t>(1, (trb ? N : K) * ldb)),
            C((size_t)std::max<int64_t>(1, M * ldc));
    // The values are small quarters from -1.25 to 1.25, which float holds exactly. The remainder
    // is cast to int before 5 is subtracted, since unsigned arithmetic would wrap below zero.
    for (size_t i = 0; i < A.size(); ++i)
        A[i] = (float)((int)(i * 7 % 11) - 5) / 4;
    for (size_t i = 0; i < B.size(); ++i)
        B[i] = (float)((int)(i * 5 % 13) - 6) / 8;
    // With nan_c, C starts as NaN to prove that beta = 0 overwrites it. An implementation that
    // multiplied the old value by zero would leave NaN in the result.
    for (size_t i = 0; i < C.size(); ++i)
        C[i] = nan_c ? std::numeric_limits<float>::quiet_NaN()
                     : (float)((int)(i % 7) - 3);
    // gemm overwrites C, while the reference still needs the old values for the beta term and for
    // the padding comparison.
    std::vector<float> C0 = C;
    const float alpha = 1.5f;
    gemm("C", ta, tb, M, N, K, alpha, A.data(), lda, B.data(), ldb, beta,
            C.data(), ldc);
    const std::string row = std::string(ta) + tb + " " + std::to_string(M)
            + "x" + std::to_string(N) + "x" + std::to_string(K);
    for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < N; ++n) {
            double acc = 0;
            for (int64_t k = 0; k < K; ++k) {
                const double a = tra ? A[k * lda + m] : A[m * lda + k];
                const double b = trb ? B[n * ldb + k] : B[k * ldb + n];
                acc += a * b;
            }
            double ref = alpha * acc;
            // The beta term is left out entirely at zero, because 0 * NaN is NaN and would spoil
            // the reference as well.
            if (beta != 0.f) ref += beta * (double)C0[m * ldc + n];
            const double got = C[m * ldc + n];
            // The tolerance is absolute near zero and relative for large values: 1e-5 at ref 0 and
            // 1e-3 at ref 99. A NaN result makes the comparison false and is therefore reported.
            r.expect(std::fabs(got - ref) <= 1e-5 * (1 + std::fabs(ref)),
                    "gemm " + row + " at " + std::to_string(m) + ","
                            + std::to_string(n) + ": " + std::to_string(got)
                            + " vs " + std::to_string(ref));
        }
    // Padding of C past the width is untouched.
    for (int64_t m = 0; m < M; ++m)
        for (int64_t n = N; n < ldc; ++n) {
            // NaN differs from itself, so untouched NaN padding needs the isnan test before the
            // plain comparison.
            const float a = C[m * ldc + n], b = C0[m * ldc + n];
            r.expect((std::isnan(a) && std::isnan(b)) || a == b,
                    "gemm " + row + " wrote into the padding of C");
        }
}

void check_gemm(check_result_t &r) {
    const char *tr[] = {"N", "T"};
    for (const char *ta : tr)
        for (const char *tb : tr) {
            // Each transpose pair runs once packed with beta 0 over a NaN-filled C, and once with
            // 3 padding columns and beta 0.5, which reads the old C.
            gemm_row(r, ta, tb, 5, 7, 9, 0, 0.f, true);
            gemm_row(r, ta, tb, 4, 3, 6, 3, 0.5f, false);
        }
    // With K = 0 the product is empty and C must become 2 * C. The row also covers lower-case
    // transpose letters.
    gemm_row(r, "n", "t", 3, 4, 0, 0, 2.f, false);
    gemm_row(r, "N", "N", 0, 4, 3, 0, 0.f, false);
    // With N = 0 and pad = 1 every stored element of C is padding, so the row checks that an empty
    // product writes nothing.
    gemm_row(r, "N", "N", 3, 0, 3, 1, 0.f, false);
    // Large enough to be split over threads.
    gemm_row(r, "T", "N", 64, 72, 64, 2, 0.f, true);
}

void check_mxcsr_cvt(check_result_t &r) {
    // Halves round to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. Values outside the int
    // range clamp to its nearest end, starting at 2147483648, one past the maximum, and NaN gives
    // 0.
    const struct {
        float in;
        int out;
    } rows[] = {{2.5f, 2}, {3.5f, 4}, {-2.5f, -2}, {2147483648.f, 2147483647},
            {1e20f, 2147483647}, {-2147483648.f, (int)-2147483648LL},
            {-1e20f, (int)-2147483648LL},
            {std::numeric_limits<float>::quiet_NaN(), 0},
            {std::numeric_limits<float>::infinity(), 2147483647}};
    for (const auto &row : rows)
        r.expect(mxcsr_cvt(row.in) == row.out,
                "mxcsr_cvt(" + str(row.in) + ") = "
                        + std::to_string(mxcsr_cvt(row.in)));
}

void check_alloc_and_helpers(check_result_t &r) {
    // A request for zero bytes must still return an aligned, non-null block that can be freed, so
    // callers need no special case for empty memories.
    void *p = zmalloc(0, 64);
    r.expect(p != nullptr && (uintptr_t)p % 64 == 0, "zmalloc(0, 64)");
    zfree(p);
    // An alignment below the pointer size is expected to be raised to it.
    void *q = zmalloc(100, 4);
    r.expect(q != nullptr && (uintptr_t)q % sizeof(void *) == 0,
            "zmalloc(100, 4)");
    zfree(q);
    // Nothing is recorded here; the check is that freeing null returns normally.
    zfree(nullptr);
    void *big = zmalloc(4096, 2 * 1024 * 1024);
    r.expect(big && (uintptr_t)big % (2 * 1024 * 1024) == 0,
            "zmalloc with 2 MiB alignment");
    zfree(big);

    r.expect(next_pow2(16) == 16 && next_pow2(10) == 16 && next_pow2(3) == 4
                    && next_pow2(1) == 1 && next_pow2(0) == 1,
            "next_pow2");
    r.expect(div_up(10, 4) == 3 && div_up(8, 4) == 2 && div_up(0, 3) == 0,
            "div_up");
    unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    array_set(buf, 5);
    // Elements 0 to 4 become zero and element 5 keeps its 6, so a write one byte too long would
    // show.
    r.expect(buf[4] == 0 && buf[5] == 6, "array_set zeroes exactly n bytes");

    // skip_impl is a harness-wide setting that later problems read, so it has to be put back on
    // each way out; a return added before the restore would leave the test filter active.
    const std::string saved = skip_impl;
    skip_impl = "ref,gemm";
    // Each comma-separated item matches as a substring: "gemm:jit" contains gemm and "x_ref"
    // contains ref. An empty filter must skip nothing, although an empty string is a substring of
    // everything.
    r.expect(maybe_skip("gemm:jit") && maybe_skip("x_ref") && !maybe_skip("jit"),
            "maybe_skip list");
    skip_impl = "";
    r.expect(!maybe_skip("ref"), "maybe_skip empty filter");
    skip_impl = saved;

    // The pattern may match anywhere in the text, so tying it to the start takes an explicit ^.
    r.expect(match_regex("--conv mb2ic16", "ic16")
                    && !match_regex("--conv mb2ic16", "^ic16")
                    && match_regex("--conv mb2ic16", "^--conv"),
            "match_regex searches");
}

void check_flip_coin(check_result_t &r) {
    // With 65536 seeds the allowed deviation of 0.02 is about 1310 hits, so p = 0.1 passes between
    // 5243 and 7864. The outcome depends only on seed and p, so a pass is repeatable.
    const int n = 1 << 16;
    const float ps[] = {0.1f, 0.5f, 0.9f};
    for (float p : ps) {
        int hits = 0;
        bool stable = true;
        for (int64_t s = 0; s < n; ++s) {
            const bool v = flip_coin(s, p);
            hits += v;
            stable = stable && v == flip_coin(s, p);
        }
        r.expect(stable, "flip_coin not deterministic at p " + str(p));
        r.expect(std::fabs((double)hits / n - p) <= 0.02,
                "flip_coin fraction " + str((double)hits / n) + " at p "
                        + str(p));
    }
    r.expect(!flip_coin(12345, 0.f) && flip_coin(12345, 1.f),
            "flip_coin p 0 and 1");
}

void check_timer(check_result_t &r) {
    vyxmark_timer_t t;
    t.reset();
    // account takes a number of runs with their total time and ticks. Per run the three calls give
    // 5, 2 and 10 ms and 500, 300 and 100 ticks.
    t.account(2, 10.0, 1000);
    t.stop(0);
    t.account(1, 2.0, 300);
    t.account(4, 40.0, 400);
    r.expect(t.times == 7, "timer times " + std::to_string(t.times));
    // Slot 0 holds the smallest per-run time, slot 1 the plain sum 10 + 2 + 40 = 52, and slot 2
    // the largest per-run time. The stop(0) in between must not disturb any of them.
    r.expect(t.ms[0] == 2.0 && t.ms[1] == 52.0 && t.ms[2] == 10.0,
            "timer ms " + str(t.ms[0]) + "/" + str(t.ms[1]) + "/"
                    + str(t.ms[2]));
    r.expect(t.ticks[0] == 100 && t.ticks[1] == 1700 && t.ticks[2] == 500,
            "timer ticks");
    t.reset();
    t.stop(0);
    r.expect(t.times == 0 && t.ms[1] == 0 && t.ticks[1] == 0,
            "timer stop(0) accounts nothing");
    // This uses the real clock, so only relations can be checked: the run count, minimum not above
    // maximum, and a total that is not negative.
    t.stop(3);
    r.expect(t.times == 3 && t.ms[0] <= t.ms[2] && t.ms[1] >= 0,
            "timer stop(3)");
}

void check_parallel_split(check_result_t &r) {
    // The first chunks take the remainder: 10 over 4 gives sizes 3, 3, 2, 2. With more threads
    // than items, 3 over 4 leaves the last chunk empty.
    const struct {
        int64_t n;
        int nthr;
        std::vector<std::pair<int64_t, int64_t>> chunks;
    } rows[] = {{10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
            {3, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 3}}},
            {8, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}}};
    for (const auto &row : rows)
        for (int i = 0; i < row.nthr; ++i) {
            int64_t s = -1, e = -1;
            vyxl::impl::balanced_split(row.n, row.nthr, i, s, e);
            // An empty chunk may be reported with any bounds that have s >= e, since a loop over
            // them runs nothing.
            const bool empty_ok = row.chunks[i].first == row.chunks[i].second
                    && s >= e;
            r.expect((s == row.chunks[i].first && e == row.chunks[i].second)
                            || empty_ok,
                    "balanced_split " + std::to_string(row.n) + " over "
                            + std::to_string(row.nthr) + " chunk "
                            + std::to_string(i));
        }

    // The 6 tuples of (2, 3) are split by their linear position, so the second of two threads gets
    // positions 3 to 5, which are (1, 0), (1, 1) and (1, 2).
    std::vector<std::pair<int64_t, int64_t>> seen;
    vyxl::impl::for_nd(1, 2, 2, 3, [&](int64_t a, int64_t b) {
        seen.emplace_back(a, b);
    });
    r.expect(seen
                    == std::vector<std::pair<int64_t, int64_t>> {
                            {1, 0}, {1, 1}, {1, 2}},
            "for_nd (2, 3) chunk 1 of 2");

    std::vector<int> count(24, 0);
    int64_t last = -1;
    bool ordered = true;
    vyxl::impl::for_nd(0, 1, 2, 3, 4, [&](int64_t a, int64_t b, int64_t c) {
        // Position of the tuple with the last index fastest; (1, 2, 3) gives (1 * 3 + 2) * 4 + 3 =
        // 23. Starting last at -1 makes the first expected position 0.
        const int64_t lin = (a * 3 + b) * 4 + c;
        ordered = ordered && lin == last + 1;
        last = lin;
        ++count[lin];
    });
    bool once = true;
    for (int c : count)
        once = once && c == 1;
    r.expect(once && ordered, "for_nd (2, 3, 4) visits each tuple once");

    // A negative extent has to count as empty; multiplied into a size it could otherwise drive the
    // loop.
    int calls = 0;
    vyxl::impl::for_nd(0, 1, 3, -2, [&](int64_t, int64_t) { ++calls; });
    r.expect(calls == 0, "for_nd with a negative extent runs nothing");
}

} // namespace

const std::vector<self_check_t> &self_checks() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The table order is the run order, and the names appear in the problem text after
    // --self.
    static const std::vector<self_check_t> table = {
            {"converters", check_converters},
            {"vocabulary", check_vocabulary},
            {"attr_grammar", check_attr_grammar},
            {"dims", check_dims},
            {"sanitize_desc", check_sanitize},
            {"descriptors", check_descriptors},
            {"gemm", check_gemm},
            {"mxcsr_cvt", check_mxcsr_cvt},
            {"alloc_and_helpers", check_alloc_and_helpers},
            {"flip_coin", check_flip_coin},
            {"timer", check_timer},
            {"parallel_split", check_parallel_split},
    };
    return table;
}

} // namespace self
