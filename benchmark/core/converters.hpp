// Names of library enumerations: status, data type, format tag, engine
// kind and scratchpad mode. Every pair reads one table.
#ifndef VYXMARK_CONVERTERS_HPP
#define VYXMARK_CONVERTERS_HPP

#include "vyxl_types.h"

const char *status2str(vyxl_status_t status);

const char *dt2str(vyxl_data_type_t dt);
// Case-insensitive; undef for an unknown name.
vyxl_data_type_t str2dt(const char *str);
// True when str names a data type ("undef" included), case-insensitive.
bool is_dt_name(const char *str);

const char *fmt_tag2str(vyxl_format_tag_t tag);
// Exact letter name; undef for an unknown name.
vyxl_format_tag_t str2fmt_tag(const char *str);
// True when str is the letter name of a library format tag.
bool is_fmt_tag_name(const char *str);

const char *engine_kind2str(vyxl_engine_kind_t kind);
const char *scratchpad_mode2str(vyxl_scratchpad_mode_t mode);

#endif
