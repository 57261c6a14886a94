// Data-type configurations of the drivers whose problems mix data kinds
// (conv, ip, matmul, pool): one entry per kind SRC, WEI, BIA, DST, ACC with
// the library data type, its representable range, the fill range and the
// comparison threshold. Configurations are interned per table, never freed,
// and compared by address.
#ifndef VYXMARK_DT_CONF_HPP
#define VYXMARK_DT_CONF_HPP

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vyxl_types.h"

struct dt_conf_entry_t {
    vyxl_data_type_t dt;
    float min, max; // representable range
    int f_min, f_max; // fill range (integers)
    float eps; // comparison threshold of outputs of this kind
};

// Number of entries of one configuration: SRC, WEI, BIA, DST, ACC.
constexpr int dt_conf_nkinds = 5;

// Range, fill ranges and threshold of data type dt. The fill range of the
// kind: SRC (inputs and diff_dst), WEI, BIA, DST (old destination).
dt_conf_entry_t make_dt_conf_entry(vyxl_data_type_t dt, int kind);

// The accumulation type of a source type: s32 for s8 and u8, else f32.
vyxl_data_type_t acc_dt_of(vyxl_data_type_t src_dt);

// The threshold of exact-arithmetic outputs of type dt: f32 1e-6, bf16 0,
// f16 2^-10, integers 0.
float exact_eps(vyxl_data_type_t dt);

// A process-wide table of configurations of one driver family.
class dt_conf_table_t {
public:
    // Names: "f32", "bf16", "f16" for that type on SRC, WEI and DST;
    // otherwise three data-type names joined ("u8s8u8"), BIA f32 (f16 for
    // "f16"), ACC by acc_dt_of. In pool style every single name means that
    // type on SRC and DST, and two names joined give SRC then DST.
    explicit dt_conf_table_t(bool pool_style = false)
        : pool_style_(pool_style) {}

    // The configuration of name, built on first use; null when the name is
    // ill-formed.
    const dt_conf_entry_t *find(const std::string &name);
    // As find, but an ill-formed name ends the program with
    // "ERROR: unknown configuration '%s'", exit 1.
    const dt_conf_entry_t *str2cfg(const char *name);
    // The name of a configuration of this table (variants included); "?"
    // for a foreign pointer.
    const char *cfg2str(const dt_conf_entry_t *cfg) const;
    // The Winograd variant of cfg: same data types, f32 outputs compared
    // with threshold eps. Printed under the same name.
    const dt_conf_entry_t *variant(const dt_conf_entry_t *cfg, float eps);

private:
    struct conf_t {
        std::string name;
        std::vector<dt_conf_entry_t> entries;
    };
    const dt_conf_entry_t *intern(const std::string &name,
            std::vector<dt_conf_entry_t> entries);

    bool pool_style_;
    std::map<std::string, const dt_conf_entry_t *> by_name_;
    std::map<const dt_conf_entry_t *, const dt_conf_entry_t *> variants_;
    std::vector<std::unique_ptr<conf_t>> confs_;
};

// Splits a run of data-type names ("u8s8f32") into types; false when the
// text is not such a run.
bool split_dt_names(const std::string &text, std::vector<vyxl_data_type_t> &dts);

#endif
