// Shared vocabulary of vyxmark.
#include "core/vocabulary.hpp"

#include <cstring>
#include <strings.h>

#include "core/common.hpp"
#include "core/converters.hpp"
#include "core/utils.hpp"
#include "vyxl.h"

namespace tag {
// Converts the harness's directions, data kinds, engine kinds, scratchpad modes and layout tags to
// and from text, mostly by searching small constant tables. Layout names go through one table from
// name and rank to a library tag; convert_tag tries it first and hands other names to the
// library's own tag parser. check_md_consistency_with_tag builds on convert_tag, and
// dump_global_params uses the printers here to write the global options as command-line text.
const char *abx = "abx";
const char *any = "any";
const char *undef = "undef";
} // namespace tag

// Row-major, last dimension fastest: for 2x3x4, offset 17 gives 17 % 4 = 1, then 4 % 3 = 1, then 1
// % 2 = 1, so (1, 1, 1). Every dimension must be non-zero, as each one is a divisor.
dims_t off2dims_idx(const dims_t &dims, int64_t off) {
    dims_t idx(dims.size(), 0);
    for (int i = (int)dims.size() - 1; i >= 0; --i) {
        idx[i] = off % dims[i];
        if (i > 0) off /= dims[i];
    }
    return idx;
}

// Sizes are joined by 'x', as in 2x3x4; empty dims print nothing.
std::ostream &operator<<(std::ostream &s, const dims_t &dims) {
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) s << 'x';
        s << dims[i];
    }
    return s;
}

namespace {

struct dir_name_t {
    dir_t dir;
    const char *name;
};

// In the order in which str2dir compares them.
const dir_name_t dir_names[] = {
        {FWD_D, "FWD_D"},
        {FWD_I, "FWD_I"},
        {FWD_B, "FWD_B"},
        {BWD_D, "BWD_D"},
        {BWD_W, "BWD_W"},
        {BWD_WB, "BWD_WB"},
        {BWD_DW, "BWD_DW"},
};

// Indexed directly by data kind, so the order must follow the values of the kind enumeration.
const char *data_kind_names[DAT_TOTAL]
        = {"SRC", "WEI", "BIA", "DST", "ACC", "DATA", "MEAN", "VAR", "SS",
                "GWEI"};

// by_ndims[n - 1] is the library tag for rank n, from 1 to 6; undef marks a rank for which the
// name has no layout.
struct harness_tag_row_t {
    const char *name;
    vyxl_format_tag_t by_ndims[6];
};

// The get_*_tag functions pick rows by fixed position, 0 for abx to 6 for ABx16a16b, so a new row
// belongs at the end; inserting or reordering rows would silently change what they return.
const harness_tag_row_t harness_tags[] = {
        {"abx", {vyxl_a, vyxl_ab, vyxl_abc, vyxl_abcd, vyxl_abcde,
                        vyxl_abcdef}},
        {"axb", {vyxl_a, vyxl_ab, vyxl_acb, vyxl_acdb, vyxl_acdeb,
                        vyxl_format_tag_undef}},
        {"xba", {vyxl_a, vyxl_ba, vyxl_cba, vyxl_cdba, vyxl_cdeba,
                        vyxl_format_tag_undef}},
        {"aBx4b", {vyxl_format_tag_undef, vyxl_format_tag_undef, vyxl_aBc4b,
                          vyxl_aBcd4b, vyxl_aBcde4b, vyxl_format_tag_undef}},
        {"aBx8b", {vyxl_format_tag_undef, vyxl_format_tag_undef, vyxl_aBc8b,
                          vyxl_aBcd8b, vyxl_aBcde8b, vyxl_format_tag_undef}},
        {"aBx16b", {vyxl_format_tag_undef, vyxl_format_tag_undef,
                           vyxl_aBc16b, vyxl_aBcd16b, vyxl_aBcde16b,
                           vyxl_format_tag_undef}},
        {"ABx16a16b", {vyxl_format_tag_undef, vyxl_format_tag_undef,
                              vyxl_ABc16a16b, vyxl_ABcd16a16b,
                              vyxl_ABcde16a16b, vyxl_format_tag_undef}},
};

// The match is exact and case-sensitive, which matters because capitals mark blocked dimensions:
// "aBx16b" is a row, "abx16b" is not.
const harness_tag_row_t *find_harness_tag(const std::string &tag) {
    for (const auto &r : harness_tags)
        if (tag == r.name) return &r;
    return nullptr;
}

// The range check guards the array index; rank 4 of the axb row, for example, reads by_ndims[3],
// vyxl_acdb.
vyxl_format_tag_t harness_tag(const harness_tag_row_t &row, int ndims) {
    if (ndims < 1 || ndims > 6) return vyxl_format_tag_undef;
    return row.by_ndims[ndims - 1];
}

} // namespace

std::ostream &operator<<(std::ostream &s, dir_t dir) {
    for (const auto &d : dir_names)
        if (d.dir == dir) return s << d.name;
    // Reached for a direction without a row in dir_names, such as DIR_UNDEF, which has no
    // printable name.
    harness_check_fatal("std::ostream &operator<<(std::ostream &, dir_t)", 73,
            "1", 1);
    return s;
}

std::ostream &operator<<(std::ostream &s, vyxl_data_type_t dt) {
    return s << dt2str(dt);
}

std::ostream &operator<<(std::ostream &s, vyxl_engine_kind_t kind) {
    return s << engine_kind2str(kind);
}

std::ostream &operator<<(std::ostream &s, vyxl_scratchpad_mode_t mode) {
    return s << scratchpad_mode2str(mode);
}

// Case is ignored, so "fwd_d" reads as FWD_D; null or unknown text gives DIR_UNDEF.
dir_t str2dir(const char *str) {
    if (!str) return DIR_UNDEF;
    for (const auto &d : dir_names)
        if (strcasecmp(d.name, str) == 0) return d.dir;
    return DIR_UNDEF;
}

// Only FWD_D and BWD_DW have a counterpart here; other directions, FWD_I and BWD_W among them,
// give undef. prop2str covers the same two pairs in reverse.
vyxl_prop_kind_t prop2prop_kind(dir_t dir) {
    if (dir == FWD_D) return vyxl_forward_training;
    if (dir == BWD_DW) return vyxl_backward;
    return vyxl_prop_kind_undef;
}

const char *prop2str(vyxl_prop_kind_t prop) {
    if (prop == vyxl_forward_training) return "FWD_D";
    if (prop == vyxl_backward) return "BWD_DW";
    return "unknown prop_kind";
}

// The bounds check lets callers pass any integer without reading outside the name table.
const char *data_kind2str(int kind) {
    if (kind < 0 || kind >= DAT_TOTAL) return "incorrect data kind";
    return data_kind_names[kind];
}

// Only the first three letters are compared, so "GPU:1" also selects the GPU; everything else,
// null included, means CPU.
vyxl_engine_kind_t str2engine_kind(const char *str) {
    if (str && strncasecmp(str, "gpu", 3) == 0) return vyxl_gpu;
    return vyxl_cpu;
}

// Matches by prefix, ignoring case; null and unknown text fall back to library mode.
vyxl_scratchpad_mode_t str2scratchpad_mode(const char *str) {
    if (str && strncasecmp(str, "library", 7) == 0)
        return vyxl_scratchpad_mode_library;
    if (str && strncasecmp(str, "user", 4) == 0)
        return vyxl_scratchpad_mode_user;
    return vyxl_scratchpad_mode_library;
}

vyxl_format_tag_t get_abx_tag(int ndims) {
    return harness_tag(harness_tags[0], ndims);
}
vyxl_format_tag_t get_axb_tag(int ndims) {
    return harness_tag(harness_tags[1], ndims);
}
vyxl_format_tag_t get_xba_tag(int ndims) {
    return harness_tag(harness_tags[2], ndims);
}
vyxl_format_tag_t get_aBx4b_tag(int ndims) {
    return harness_tag(harness_tags[3], ndims);
}
vyxl_format_tag_t get_aBx8b_tag(int ndims) {
    return harness_tag(harness_tags[4], ndims);
}
vyxl_format_tag_t get_aBx16b_tag(int ndims) {
    return harness_tag(harness_tags[5], ndims);
}
vyxl_format_tag_t get_ABx16a16b_tag(int ndims) {
    return harness_tag(harness_tags[6], ndims);
}

bool is_harness_tag_name(const std::string &tag) {
    return find_harness_tag(tag) != nullptr;
}

vyxl_format_tag_t convert_tag(const std::string &tag, int ndims) {
    // A harness name ends the lookup even when its rank has no layout: "aBx16b" with 2 dimensions
    // gives undef and is not passed on to str2fmt_tag.
    if (const auto *row = find_harness_tag(tag))
        return harness_tag(*row, ndims);
    return str2fmt_tag(tag.c_str());
}

// Options at their default are left out unless canonical is set, which keeps the line short but
// still enough to repeat the run. Each item ends with a space so the driver's own options can
// follow directly. The skip filter is the exception: when empty it is omitted even in canonical
// form.
std::ostream &dump_global_params(std::ostream &s) {
    s << "--" << driver_name << " ";
    if (canonical) s << "--canonical=" << bool2str(canonical) << " ";
    if (canonical || engine_tgt_kind != vyxl_cpu)
        s << "--engine=" << engine_tgt_kind << " ";
    if (canonical || !fast_ref_gpu)
        s << "--fast-ref-gpu=" << bool2str(fast_ref_gpu) << " ";
    if (!skip_impl.empty()) s << "--skip-impl=" << skip_impl << " ";
    if (canonical || !mem_check)
        s << "--mem-check=" << bool2str(mem_check) << " ";
    return s;
}

// Builds a fresh descriptor with md's dims and data type in the layout of tag, then compares the
// two whole descriptors, so a difference in strides or padding also counts as a mismatch.
bool check_md_consistency_with_tag(
        const vyxl_memory_desc_t &md, const std::string &tag) {
    vyxl_memory_desc_t md_new_tag;
    const int st = library_check(
            "bool check_md_consistency_with_tag(const vyxl_memory_desc_t &, "
            "const std::string &)",
            221,
            "vyxl_memory_desc_init_by_tag(&md_new_tag, md.ndims, md.dims, "
            "md.data_type, convert_tag(tag, md.ndims))",
            vyxl_memory_desc_init_by_tag(&md_new_tag, md.ndims, md.dims,
                    (vyxl_data_type_t)md.data_type,
                    convert_tag(tag, md.ndims)));
    // A tag the library cannot apply to these dims counts as inconsistent, not as a separate
    // error.
    if (st != OK) return false;
    return vyxl_memory_desc_equal(&md_new_tag, &md) != 0;
}
