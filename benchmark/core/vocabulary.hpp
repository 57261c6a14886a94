// Shared vocabulary of vyxmark: dimension vectors, directions, data kinds,
// the harness's layout names and the global part of reproducer lines.
#ifndef VYXMARK_VOCABULARY_HPP
#define VYXMARK_VOCABULARY_HPP

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "vyxl_types.h"

using dims_t = std::vector<int64_t>;

enum dir_t {
    DIR_UNDEF = 0,
    DIR_FLAG_DATA = 1,
    DIR_FLAG_WEIGHTS = 2,
    DIR_FLAG_BIAS = 4,
    DIR_FLAG_FWD = 32,
    DIR_FLAG_BWD = 64,
    DIR_FLAG_INF = 128,
    FWD_D = DIR_FLAG_FWD + DIR_FLAG_DATA,
    FWD_I = DIR_FLAG_FWD + DIR_FLAG_DATA + DIR_FLAG_INF,
    FWD_B = DIR_FLAG_FWD + DIR_FLAG_DATA + DIR_FLAG_BIAS,
    BWD_D = DIR_FLAG_BWD + DIR_FLAG_DATA,
    BWD_W = DIR_FLAG_BWD + DIR_FLAG_WEIGHTS,
    BWD_DW = DIR_FLAG_BWD + DIR_FLAG_DATA + DIR_FLAG_WEIGHTS,
    BWD_WB = DIR_FLAG_BWD + DIR_FLAG_WEIGHTS + DIR_FLAG_BIAS,
};

// Data kinds, indexes of the drivers' per-kind tables.
enum data_kind_t {
    SRC = 0,
    WEI,
    BIA,
    DST,
    ACC,
    DATA,
    MEAN,
    VAR,
    SS,
    GWEI,
    DAT_TOTAL,
};

namespace tag {
extern const char *abx;
extern const char *any;
extern const char *undef;
} // namespace tag

// The indices of linear offset off in dims, the last dimension fastest.
dims_t off2dims_idx(const dims_t &dims, int64_t off);

// Global printers: a namespace that declares an operator<< of its own hides
// them from its functions for std types (dims_t), so such code writes
// "using ::operator<<;".
std::ostream &operator<<(std::ostream &s, const dims_t &dims);
// Fatal for a value without a name (DIR_UNDEF included).
std::ostream &operator<<(std::ostream &s, dir_t dir);
std::ostream &operator<<(std::ostream &s, vyxl_data_type_t dt);
std::ostream &operator<<(std::ostream &s, vyxl_engine_kind_t kind);
std::ostream &operator<<(std::ostream &s, vyxl_scratchpad_mode_t mode);

// Case-insensitive whole-text match of a direction name; DIR_UNDEF else.
dir_t str2dir(const char *str);
vyxl_prop_kind_t prop2prop_kind(dir_t dir);
const char *prop2str(vyxl_prop_kind_t prop);
const char *data_kind2str(int kind);

// The first three characters, any case: "gpu" gives the GPU, all else the
// CPU.
vyxl_engine_kind_t str2engine_kind(const char *str);
vyxl_scratchpad_mode_t str2scratchpad_mode(const char *str);

vyxl_format_tag_t get_abx_tag(int ndims);
vyxl_format_tag_t get_axb_tag(int ndims);
vyxl_format_tag_t get_xba_tag(int ndims);
vyxl_format_tag_t get_aBx4b_tag(int ndims);
vyxl_format_tag_t get_aBx8b_tag(int ndims);
vyxl_format_tag_t get_aBx16b_tag(int ndims);
vyxl_format_tag_t get_ABx16a16b_tag(int ndims);

// True for the seven harness layout names ("abx", "axb", ...).
bool is_harness_tag_name(const std::string &tag);
// A harness layout name for ndims, "any", or a library tag name.
vyxl_format_tag_t convert_tag(const std::string &tag, int ndims);

// "--<driver> " and every global option that differs from its default.
std::ostream &dump_global_params(std::ostream &s);

// True when md equals the descriptor built from its dims and data type with
// the layout tag; false (after the library error line) when the library
// refuses that descriptor.
bool check_md_consistency_with_tag(
        const vyxl_memory_desc_t &md, const std::string &tag);

#endif
