// The format tags the library defines, by number and letter name. Every
// layout is derived from its name by the one rule of memory_desc.cpp.
#include "memory_desc.hpp"

namespace vyxl {
namespace lib {
namespace {

// Translates between numeric format tags and their letter names, in both directions, by scanning
// one constant table. The names "undef" and "any" have no row and are handled before the scan. An
// unknown name gives 0 and an unknown number gives a null pointer, so callers must test for both.
// Nothing is modified after initialisation, so the lookups share no mutable state.
struct tag_entry_t {
    int tag;
    const char *name;
};

// The numbers ascend but have gaps, such as 70 to 72 and 120 to 142, so a tag cannot be used as an
// index. Letter case and block order are significant: "ABc16a16b" is 29 while "ABc16b16a" is 37.
// Since layouts are derived from these names, changing a spelling changes the layout and not just
// a label.
const tag_entry_t tag_table[] = {
        {2, "a"},
        {3, "ab"},
        {4, "abc"},
        {5, "abcd"},
        {6, "abcde"},
        {7, "abcdef"},
        {8, "abdc"},
        {9, "abdec"},
        {10, "acb"},
        {11, "acbde"},
        {12, "acbdef"},
        {13, "acdb"},
        {14, "acdeb"},
        {15, "ba"},
        {16, "bac"},
        {17, "bacd"},
        {18, "bca"},
        {19, "bcda"},
        {20, "bcdea"},
        {21, "cab"},
        {22, "cba"},
        {23, "cdba"},
        {24, "dcab"},
        {25, "cdeba"},
        {26, "bacde"},
        {27, "acdefb"},
        {28, "abdefc"},
        {29, "ABc16a16b"},
        {30, "ABc4a4b"},
        {31, "ABc8a8b"},
        {32, "aBc16b"},
        {33, "Abc16a"},
        {34, "Abc4a"},
        {35, "Abc8a"},
        {36, "aBc4b"},
        {37, "ABc16b16a"},
        {38, "ABc8b8a"},
        {39, "ABc4b4a"},
        {40, "Acb16a"},
        {41, "Acb8a"},
        {42, "Acb4a"},
        {43, "aCBd16b16c"},
        {44, "aCBd8b8c"},
        {45, "aBc8b"},
        {46, "ABcd4a4b"},
        {47, "ABcd16b16a"},
        {48, "ABcd8b8a"},
        {49, "ABcd4b4a"},
        {50, "Abcd16a"},
        {51, "ABcd16a16b"},
        {52, "Abcd8a"},
        {53, "Abcd4a"},
        {54, "aBcd16b"},
        {55, "Acdb16a"},
        {56, "Acdb8a"},
        {57, "Acdb4a"},
        {58, "aBCd16b16c"},
        {59, "aBCd8b8c"},
        {60, "aBcd4b"},
        {61, "aBCd4b4c"},
        {62, "aBCd16c16b"},
        {63, "aBCd8c8b"},
        {64, "aBCd4c4b"},
        {65, "aBCde16b16c"},
        {66, "aBCde8b8c"},
        {67, "aBCde4b4c"},
        {68, "aBCde16c16b"},
        {69, "aBCde8c8b"},
        {70, "aBCde4c4b"},
        {72, "aBcdef4b"},
        {73, "aBcdef8b"},
        {74, "aBCdef16b16c"},
        {75, "aBCdef8b8c"},
        {76, "aBCdef4b4c"},
        {77, "Acdeb16a"},
        {78, "aBcd8b"},
        {79, "Acdeb8a"},
        {80, "Acdeb4a"},
        {81, "ABcde16b16a"},
        {82, "ABcde8b8a"},
        {83, "ABcde4b4a"},
        {84, "Abcde8a"},
        {85, "Abcde4a"},
        {88, "aBdc16b"},
        {89, "aBdc8b"},
        {90, "aBdc4b"},
        {91, "aBdec16b"},
        {92, "ABcde16a16b"},
        {93, "aBdec8b"},
        {94, "aBdec4b"},
        {95, "aBdefc16b"},
        {96, "aBdefc8b"},
        {97, "aBcde16b"},
        {98, "Abcde16a"},
        {99, "ABcde8a8b"},
        {100, "aBdefc4b"},
        {101, "aCBde16b16c"},
        {102, "aCBde8b8c"},
        {103, "aCBdef16b16c"},
        {104, "aBcde4b"},
        {105, "aCBdef8b8c"},
        {106, "BAc16a16b"},
        {107, "BAc8a8b"},
        {108, "BAcd16a16b"},
        {109, "BAcd8a8b"},
        {110, "BAcde16a16b"},
        {111, "BAcde8a8b"},
        {112, "aCBd4b4c"},
        {113, "aCBde4b4c"},
        {114, "aCBdef4b4c"},
        {116, "Abcdef16a"},
        {117, "Abcdef8a"},
        {118, "aBcde8b"},
        {119, "Abcdef4a"},
        {120, "acbd"},
        {142, "aBcdef16b"},
        {186, "ABcde4a4b"},
        {201, "ABcd8a8b"},
};

} // namespace

// The comparison is exact and case-sensitive: "abc" gives 4, but "Abc" matches no row and gives 0.
// The null test must come first because strcmp needs a valid string.
int tag_from_name(const char *name) {
    if (!name) return 0;
    if (std::strcmp(name, "undef") == 0) return vyxl_format_tag_undef;
    if (std::strcmp(name, "any") == 0) return vyxl_format_tag_any;
    for (const auto &e : tag_table)
        if (std::strcmp(e.name, name) == 0) return e.tag;
    return 0;
}

// Inverse of tag_from_name for the listed tags. Returned names are string literals, so they stay
// valid for the whole program and must not be freed.
const char *tag_name(int tag) {
    if (tag == vyxl_format_tag_undef) return "undef";
    if (tag == vyxl_format_tag_any) return "any";
    for (const auto &e : tag_table)
        if (e.tag == tag) return e.name;
    // Numbers in the gaps, 71 for example, end here.
    return nullptr;
}

} // namespace lib
} // namespace vyxl
