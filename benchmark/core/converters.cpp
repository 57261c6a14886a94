// Name tables of library enumerations.
#include "core/converters.hpp"

#include <cstring>
#include <strings.h>

namespace {

// Translates library enumeration values to names and back through constant tables that pair the
// two. Two templates do all the searching: value2name goes from value to name, and find_name from
// name to table entry. The public functions only choose the table, the case rule and the result
// for a miss. Names returned are string literals, so callers may keep the pointers and must not
// free them.
template <typename T>
struct name_entry_t {
    T value;
    const char *name;
};

// Read only from value to name, for messages. A status absent here is printed as "unknown".
const name_entry_t<vyxl_status_t> status_names[] = {
        {vyxl_success, "success"},
        {vyxl_out_of_memory, "out_of_memory"},
        {vyxl_invalid_arguments, "invalid_arguments"},
        {vyxl_unimplemented, "unimplemented"},
        {vyxl_iterator_ends, "iterator_ends"},
};

// Serves both directions, so a type added here can at once be printed and parsed. The "undef"
// entry makes that word a valid name, distinct from an unrecognised one.
const name_entry_t<vyxl_data_type_t> dt_names[] = {
        {vyxl_data_type_undef, "undef"},
        {vyxl_f16, "f16"},
        {vyxl_bf16, "bf16"},
        {vyxl_f32, "f32"},
        {vyxl_s32, "s32"},
        {vyxl_s8, "s8"},
        {vyxl_u8, "u8"},
};

// Letter names of every format tag the library defines; aliases excluded,
// so each tag has exactly one name.
const name_entry_t<vyxl_format_tag_t> fmt_tag_names[] = {
        {vyxl_format_tag_undef, "undef"},
        {vyxl_format_tag_any, "any"},
        {vyxl_a, "a"},
        {vyxl_ab, "ab"},
        {vyxl_abc, "abc"},
        {vyxl_abcd, "abcd"},
        {vyxl_abcde, "abcde"},
        {vyxl_abcdef, "abcdef"},
        {vyxl_abdc, "abdc"},
        {vyxl_abdec, "abdec"},
        {vyxl_acb, "acb"},
        {vyxl_acbde, "acbde"},
        {vyxl_acbdef, "acbdef"},
        {vyxl_acdb, "acdb"},
        {vyxl_acdeb, "acdeb"},
        {vyxl_ba, "ba"},
        {vyxl_bac, "bac"},
        {vyxl_bacd, "bacd"},
        {vyxl_bca, "bca"},
        {vyxl_bcda, "bcda"},
        {vyxl_bcdea, "bcdea"},
        {vyxl_cab, "cab"},
        {vyxl_cba, "cba"},
        {vyxl_cdba, "cdba"},
        {vyxl_dcab, "dcab"},
        {vyxl_cdeba, "cdeba"},
        {vyxl_bacde, "bacde"},
        {vyxl_acdefb, "acdefb"},
        {vyxl_abdefc, "abdefc"},
        {vyxl_ABc16a16b, "ABc16a16b"},
        {vyxl_ABc4a4b, "ABc4a4b"},
        {vyxl_ABc8a8b, "ABc8a8b"},
        {vyxl_aBc16b, "aBc16b"},
        {vyxl_Abc16a, "Abc16a"},
        {vyxl_Abc4a, "Abc4a"},
        {vyxl_Abc8a, "Abc8a"},
        {vyxl_aBc4b, "aBc4b"},
        {vyxl_ABc16b16a, "ABc16b16a"},
        {vyxl_ABc8b8a, "ABc8b8a"},
        {vyxl_ABc4b4a, "ABc4b4a"},
        {vyxl_Acb16a, "Acb16a"},
        {vyxl_Acb8a, "Acb8a"},
        {vyxl_Acb4a, "Acb4a"},
        {vyxl_aCBd16b16c, "aCBd16b16c"},
        {vyxl_aCBd8b8c, "aCBd8b8c"},
        {vyxl_aBc8b, "aBc8b"},
        {vyxl_ABcd4a4b, "ABcd4a4b"},
        {vyxl_ABcd16b16a, "ABcd16b16a"},
        {vyxl_ABcd8b8a, "ABcd8b8a"},
        {vyxl_ABcd4b4a, "ABcd4b4a"},
        {vyxl_Abcd16a, "Abcd16a"},
        {vyxl_ABcd16a16b, "ABcd16a16b"},
        {vyxl_Abcd8a, "Abcd8a"},
        {vyxl_Abcd4a, "Abcd4a"},
        {vyxl_aBcd16b, "aBcd16b"},
        {vyxl_Acdb16a, "Acdb16a"},
        {vyxl_Acdb8a, "Acdb8a"},
        {vyxl_Acdb4a, "Acdb4a"},
        {vyxl_aBCd16b16c, "aBCd16b16c"},
        {vyxl_aBCd8b8c, "aBCd8b8c"},
        {vyxl_aBcd4b, "aBcd4b"},
        {vyxl_aBCd4b4c, "aBCd4b4c"},
        {vyxl_aBCd16c16b, "aBCd16c16b"},
        {vyxl_aBCd8c8b, "aBCd8c8b"},
        {vyxl_aBCd4c4b, "aBCd4c4b"},
        {vyxl_aBCde16b16c, "aBCde16b16c"},
        {vyxl_aBCde8b8c, "aBCde8b8c"},
        {vyxl_aBCde4b4c, "aBCde4b4c"},
        {vyxl_aBCde16c16b, "aBCde16c16b"},
        {vyxl_aBCde8c8b, "aBCde8c8b"},
        {vyxl_aBCde4c4b, "aBCde4c4b"},
        {vyxl_aBcdef4b, "aBcdef4b"},
        {vyxl_aBcdef8b, "aBcdef8b"},
        {vyxl_aBCdef16b16c, "aBCdef16b16c"},
        {vyxl_aBCdef8b8c, "aBCdef8b8c"},
        {vyxl_aBCdef4b4c, "aBCdef4b4c"},
        {vyxl_Acdeb16a, "Acdeb16a"},
        {vyxl_aBcd8b, "aBcd8b"},
        {vyxl_Acdeb8a, "Acdeb8a"},
        {vyxl_Acdeb4a, "Acdeb4a"},
        {vyxl_ABcde16b16a, "ABcde16b16a"},
        {vyxl_ABcde8b8a, "ABcde8b8a"},
        {vyxl_ABcde4b4a, "ABcde4b4a"},
        {vyxl_Abcde8a, "Abcde8a"},
        {vyxl_Abcde4a, "Abcde4a"},
        {vyxl_aBdc16b, "aBdc16b"},
        {vyxl_aBdc8b, "aBdc8b"},
        {vyxl_aBdc4b, "aBdc4b"},
        {vyxl_aBdec16b, "aBdec16b"},
        {vyxl_ABcde16a16b, "ABcde16a16b"},
        {vyxl_aBdec8b, "aBdec8b"},
        {vyxl_aBdec4b, "aBdec4b"},
        {vyxl_aBdefc16b, "aBdefc16b"},
        {vyxl_aBdefc8b, "aBdefc8b"},
        {vyxl_aBcde16b, "aBcde16b"},
        {vyxl_Abcde16a, "Abcde16a"},
        {vyxl_ABcde8a8b, "ABcde8a8b"},
        {vyxl_aBdefc4b, "aBdefc4b"},
        {vyxl_aCBde16b16c, "aCBde16b16c"},
        {vyxl_aCBde8b8c, "aCBde8b8c"},
        {vyxl_aCBdef16b16c, "aCBdef16b16c"},
        {vyxl_aBcde4b, "aBcde4b"},
        {vyxl_aCBdef8b8c, "aCBdef8b8c"},
        {vyxl_BAc16a16b, "BAc16a16b"},
        {vyxl_BAc8a8b, "BAc8a8b"},
        {vyxl_BAcd16a16b, "BAcd16a16b"},
        {vyxl_BAcd8a8b, "BAcd8a8b"},
        {vyxl_BAcde16a16b, "BAcde16a16b"},
        {vyxl_BAcde8a8b, "BAcde8a8b"},
        {vyxl_aCBd4b4c, "aCBd4b4c"},
        {vyxl_aCBde4b4c, "aCBde4b4c"},
        {vyxl_aCBdef4b4c, "aCBdef4b4c"},
        {vyxl_Abcdef16a, "Abcdef16a"},
        {vyxl_Abcdef8a, "Abcdef8a"},
        {vyxl_aBcde8b, "aBcde8b"},
        {vyxl_Abcdef4a, "Abcdef4a"},
        {vyxl_acbd, "acbd"},
        {vyxl_aBcdef16b, "aBcdef16b"},
        {vyxl_ABcde4a4b, "ABcde4a4b"},
        {vyxl_ABcd8a8b, "ABcd8a8b"},
};

// Holds just these two kinds; any other engine kind value is shown as "unknown".
const name_entry_t<vyxl_engine_kind_t> engine_kind_names[] = {
        {vyxl_cpu, "cpu"},
        {vyxl_gpu, "gpu"},
};

const name_entry_t<vyxl_scratchpad_mode_t> scratchpad_mode_names[] = {
        {vyxl_scratchpad_mode_library, "library"},
        {vyxl_scratchpad_mode_user, "user"},
};

// Scans the table from the start and returns the first match, or the caller's fallback text. The
// length n is deduced from the array, so adding an entry to a table needs no change here.
template <typename T, size_t n>
const char *value2name(const name_entry_t<T> (&table)[n], T value,
        const char *unknown) {
    for (const auto &e : table)
        if (e.value == value) return e.name;
    return unknown;
}

// Returns the entry and not its value, because an undefined value is itself a legal entry: a null
// pointer is the only sign that the name was not found. The entry belongs to a table with static
// lifetime, so the pointer stays valid.
template <typename T, size_t n>
const name_entry_t<T> *find_name(const name_entry_t<T> (&table)[n],
        const char *str, bool ignore_case) {
    // A null string counts as an unknown name; the string comparisons below must not receive one.
    if (!str) return nullptr;
    for (const auto &e : table) {
        // The whole name must match, not a prefix. Ignoring case, "F32" finds "f32"; with exact
        // comparison "ABCD" does not find "abcd".
        const bool eq = ignore_case ? strcasecmp(e.name, str) == 0
                                    : strcmp(e.name, str) == 0;
        if (eq) return &e;
    }
    return nullptr;
}

} // namespace

// Never returns null, so the result can go straight into a printf format.
const char *status2str(vyxl_status_t status) {
    return value2name(status_names, status, "unknown");
}

const char *dt2str(vyxl_data_type_t dt) {
    return value2name(dt_names, dt, "unknown");
}

// The words "undef" and "f99" both give vyxl_data_type_undef, as does null. A caller that has to
// tell them apart asks is_dt_name first.
vyxl_data_type_t str2dt(const char *str) {
    const auto *e = find_name(dt_names, str, true);
    return e ? e->value : vyxl_data_type_undef;
}

// Uses the same table and case rule as str2dt, so the two agree on what a name is; null gives
// false.
bool is_dt_name(const char *str) {
    return find_name(dt_names, str, true) != nullptr;
}

// Since each tag has one entry, a name returned here reads back through str2fmt_tag to the same
// tag. The fallback "unknown" does not: it reads back as undef.
const char *fmt_tag2str(vyxl_format_tag_t tag) {
    return value2name(fmt_tag_names, tag, "unknown");
}

// Case is significant, because capitals in a tag mark the blocked dimensions. Only letter names
// are understood: "nchw" is not in the table and gives undef.
vyxl_format_tag_t str2fmt_tag(const char *str) {
    const auto *e = find_name(fmt_tag_names, str, false);
    return e ? e->value : vyxl_format_tag_undef;
}

// True for "undef" and "any" too, as both are entries of the table. This separates a literal
// "undef" from a misspelt tag, which str2fmt_tag cannot do.
bool is_fmt_tag_name(const char *str) {
    return find_name(fmt_tag_names, str, false) != nullptr;
}

const char *engine_kind2str(vyxl_engine_kind_t kind) {
    return value2name(engine_kind_names, kind, "unknown");
}

// Goes one way only, like the engine kind above: no function here parses a mode from text.
const char *scratchpad_mode2str(vyxl_scratchpad_mode_t mode) {
    return value2name(scratchpad_mode_names, mode, "unknown");
}
