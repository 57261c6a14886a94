// Data-type configuration tables: entries by data type and kind, names
// parsed into configurations on first use.
#include "core/dt_conf.hpp"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common.hpp"
#include "core/converters.hpp"
#include "core/vocabulary.hpp"

namespace {

// Turns names such as "u8s8u8" into interned arrays of five entries, one per kind, which callers
// hold and compare by pointer. find looks a name up, splits it into types, derives the bias and
// accumulation types and hands the built entries to intern; str2cfg wraps it for callers that
// cannot go on without a configuration. variant copies an interned array and changes thresholds.
// confs_ owns the arrays, and both maps only point into them.
struct fill_range_t {
    int min, max;
};

// Fill ranges by type and kind (SRC, WEI, BIA, DST); integer values keep
// every product and sum exact in f32.
fill_range_t fill_range(vyxl_data_type_t dt, int kind) {
    switch (dt) {
        case vyxl_f32:
        case vyxl_bf16:
        case vyxl_f16:
            return (kind == BIA || kind == DST) ? fill_range_t {-8, 8}
                                                : fill_range_t {-4, 4};
        case vyxl_s8:
            // A source of at most 8 times a weight of at most 4 gives products up to 32, so about
            // half a million of them can add up before reaching 2^24, where f32 stops holding
            // every integer.
            if (kind == WEI) return {-4, 4};
            if (kind == DST) return {-16, 16};
            return {-8, 8};
        case vyxl_u8:
            if (kind == WEI) return {0, 4};
            if (kind == DST) return {0, 16};
            return {0, 8};
        case vyxl_s32:
            if (kind == WEI) return {-4, 4};
            return {-64, 64};
        // The undefined type lands here; pool configurations use it for weights and bias.
        default: return {0, 0};
    }
}

void dt_range(vyxl_data_type_t dt, float &min, float &max) {
    switch (dt) {
        case vyxl_f32:
        case vyxl_bf16:
            min = -FLT_MAX;
            max = FLT_MAX;
            break;
        case vyxl_f16:
            min = -65504.f;
            max = 65504.f;
            break;
        case vyxl_s8:
            min = -128.f;
            max = 127.f;
            break;
        case vyxl_u8:
            min = 0.f;
            max = 255.f;
            break;
        case vyxl_s32:
            min = -2147483648.f;
            // The true limit 2147483647 would round up to 2^31 as a float, which s32 cannot hold.
            max = 2147483520.f; // largest float below 2^31
            break;
        default: min = max = 0.f; break;
    }
}

const vyxl_data_type_t known_dts[]
        = {vyxl_f32, vyxl_bf16, vyxl_f16, vyxl_s32, vyxl_s8, vyxl_u8};

} // namespace

// Brain float is exact: the library and the reference compute the same f32
// value and round it once, so a one-step error (a store that truncates) is
// a fault, not noise; f32 keeps room for a fused multiply-add.
float exact_eps(vyxl_data_type_t dt) {
    switch (dt) {
        case vyxl_f32: return 1e-6f;
        case vyxl_bf16: return 0.f;
        // For normal values this accepts a direct neighbour: 1 and 1 + 2^-10 differ by exactly the
        // threshold.
        case vyxl_f16: return 1.f / 1024.f;
        default: return 0.f;
    }
}

vyxl_data_type_t acc_dt_of(vyxl_data_type_t src_dt) {
    return (src_dt == vyxl_s8 || src_dt == vyxl_u8) ? vyxl_s32 : vyxl_f32;
}

dt_conf_entry_t make_dt_conf_entry(vyxl_data_type_t dt, int kind) {
    dt_conf_entry_t e {};
    e.dt = dt;
    dt_range(dt, e.min, e.max);
    const fill_range_t r = fill_range(dt, kind);
    e.f_min = r.min;
    e.f_max = r.max;
    e.eps = exact_eps(dt);
    return e;
}

// Consumes one known name at a time from the left: "u8s8f32" gives u8, s8, f32. When a later part
// does not match, the result is false and dts keeps the types read so far. Empty text also gives
// false.
bool split_dt_names(
        const std::string &text, std::vector<vyxl_data_type_t> &dts) {
    dts.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        bool matched = false;
        // No name is a prefix of another, so the first match is the only.
        for (const vyxl_data_type_t dt : known_dts) {
            const char *name = dt2str(dt);
            const size_t len = strlen(name);
            if (text.compare(pos, len, name) == 0) {
                dts.push_back(dt);
                pos += len;
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    return !dts.empty();
}

const dt_conf_entry_t *dt_conf_table_t::intern(
        const std::string &name, std::vector<dt_conf_entry_t> entries) {
    // Each conf_t has its own heap block, so the address returned stays valid when confs_ grows.
    // That address is the identity cfg2str and variant search by.
    auto conf = std::make_unique<conf_t>();
    conf->name = name;
    conf->entries = std::move(entries);
    const dt_conf_entry_t *p = conf->entries.data();
    confs_.push_back(std::move(conf));
    return p;
}

const dt_conf_entry_t *dt_conf_table_t::find(const std::string &name) {
    const auto it = by_name_.find(name);
    if (it != by_name_.end()) return it->second;

    std::vector<vyxl_data_type_t> dts;
    if (!split_dt_names(name, dts)) return nullptr;

    vyxl_data_type_t src, wei, bia, dst;
    if (pool_style_) {
        // A single name is both first and last, so "s8" gives s8 to SRC and DST alike.
        if (dts.size() > 2) return nullptr;
        src = dts[0];
        dst = dts.back();
        wei = bia = vyxl_data_type_undef;
    } else if (dts.size() == 1) {
        src = wei = dst = dts[0];
        // A lone integer name is refused; integer sources need the three-name form.
        if (src != vyxl_f32 && src != vyxl_bf16 && src != vyxl_f16)
            return nullptr;
        bia = src == vyxl_f16 ? vyxl_f16 : vyxl_f32;
    } else if (dts.size() == 3) {
        src = dts[0];
        wei = dts[1];
        dst = dts[2];
        bia = vyxl_f32;
    } else {
        return nullptr;
    }

    std::vector<dt_conf_entry_t> e(dt_conf_nkinds);
    e[SRC] = make_dt_conf_entry(src, SRC);
    e[WEI] = make_dt_conf_entry(wei, WEI);
    e[BIA] = make_dt_conf_entry(bia, BIA);
    e[DST] = make_dt_conf_entry(dst, DST);
    // Only the source decides the accumulation type: "u8s8f32" accumulates in s32 although its
    // destination is f32.
    e[ACC] = make_dt_conf_entry(acc_dt_of(src), ACC);
    const dt_conf_entry_t *p = intern(name, std::move(e));
    by_name_[name] = p;
    return p;
}

const dt_conf_entry_t *dt_conf_table_t::str2cfg(const char *name) {
    // A null name is looked up as empty text, which never parses, and so ends in the error exit.
    const dt_conf_entry_t *p = find(name ? name : "");
    if (!p) {
        flush_all_streams();
        fprintf(stderr, "ERROR: unknown configuration '%s'\n",
                name ? name : "");
        flush_all_streams();
        exit(1);
    }
    return p;
}

const char *dt_conf_table_t::cfg2str(const dt_conf_entry_t *cfg) const {
    for (const auto &c : confs_)
        if (c->entries.data() == cfg) return c->name.c_str();
    return "?";
}

// One variant is kept per cfg and returned on later calls, so a given cfg must be used with one
// eps. It is not entered in by_name_, so find still returns the plain configuration.
const dt_conf_entry_t *dt_conf_table_t::variant(
        const dt_conf_entry_t *cfg, float eps) {
    const auto it = variants_.find(cfg);
    if (it != variants_.end()) return it->second;
    std::vector<dt_conf_entry_t> e(cfg, cfg + dt_conf_nkinds);
    // For "u8s8f32" this changes BIA and DST, while the integer SRC and WEI keep a threshold of 0.
    for (int k = 0; k < dt_conf_nkinds; ++k)
        if (e[k].dt == vyxl_f32 && k != ACC) e[k].eps = eps;
    const dt_conf_entry_t *p = intern(cfg2str(cfg), std::move(e));
    variants_[cfg] = p;
    return p;
}
