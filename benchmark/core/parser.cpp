// The option parser of vyxmark: global, list, attribute, pattern, template
// and problem-size options.
#include "core/parser.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <strings.h>

#include "core/common.hpp"
#include "core/converters.hpp"
#include "core/utils.hpp"

namespace parser {

namespace {

// Also stands in for the driver's name in post_ops_entries_ok, where a missing or empty name
// therefore counts as "not conv".
const char *driver_or_program() {
    return (driver_name && *driver_name) ? driver_name : "vyxmark";
}

// "ERROR: <driver>: <what> '<text>'", exit 1.
[[noreturn]] void fatal(const char *what, const char *text) {
    // Flushed before and after, so that the message follows the output already printed and is not
    // left in a buffer at exit.
    flush_all_streams();
    fprintf(stderr, "ERROR: %s: %s '%s'\n", driver_or_program(), what, text);
    flush_all_streams();
    exit(1);
}

// Cuts s at every delim; empty pieces are kept.
std::vector<std::string> split(const std::string &s, char delim) {
    // The result has at least one piece: "a,,b" gives "a", "" and "b", and an empty string gives
    // one empty piece. Callers rely on this to refuse doubled or trailing delimiters.
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (true) {
        const size_t end = s.find(delim, pos);
        pieces.push_back(s.substr(
                pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return pieces;
}

// Guards strtoll, which would by itself skip leading blanks. One sign is allowed, so "+-5" fails
// at the second sign.
bool begins_with_number(const char *s) {
    if (*s == '+' || *s == '-') ++s;
    return *s >= '0' && *s <= '9';
}

// The strict list option: an empty value restores def; every piece must
// convert (convert returns false for a piece it cannot read).
template <typename T, typename F>
bool parse_strict_list(std::vector<T> &vec, const std::vector<T> &def,
        const char *arg, const std::string &name, F convert) {
    // Null means that arg is some other option; returning false lets the caller offer it to the
    // next parser.
    const char *value = option_value(arg, name);
    if (!value) return false;
    if (*value == '\0') {
        vec = def;
        return true;
    }
    // Pieces are collected aside and moved in at the end, so vec only ever changes to a complete
    // list. One bad piece refuses the whole option, and bad_value does not come back.
    std::vector<T> parsed;
    for (const auto &piece : split(value, ',')) {
        T item;
        if (!convert(piece, item)) bad_value(name, value);
        parsed.push_back(item);
    }
    vec = std::move(parsed);
    return true;
}

bool read_bool_piece(const std::string &piece, bool &v) {
    return try_str2bool(piece.c_str(), v);
}

bool read_dt_piece(const std::string &piece, vyxl_data_type_t &dt) {
    if (!is_dt_name(piece.c_str())) return false;
    dt = str2dt(piece.c_str());
    return true;
}

// Accepts the harness's own tag names as well as the library's format tag names, and keeps the tag
// as text.
bool read_tag_piece(const std::string &piece, std::string &tag) {
    if (!is_harness_tag_name(piece) && !is_fmt_tag_name(piece.c_str()))
        return false;
    tag = piece;
    return true;
}

// Zero is a valid size, a negative one is not. Batch sizes, axes and problem dimensions all pass
// through here.
bool read_size_piece(const std::string &piece, int64_t &v) {
    return read_int64(piece.c_str(), v) && v >= 0;
}

// The chain text of each entry's fields, for the checks that the structure
// alone cannot make (a data-type field that is not a data-type name).
bool post_ops_text_ok(const std::string &chain) {
    // The quotes around a chain are optional here: parse_attr passes the chain with them, a list
    // piece may come either way.
    std::string body = chain;
    if (body.size() >= 2 && body.front() == '\'' && body.back() == '\'')
        body = body.substr(1, body.size() - 2);
    for (const auto &e : split(body, ';')) {
        // Empty entries, such as the one after a trailing semicolon, are left to the structural
        // reader.
        if (e.empty()) continue;
        const auto fields = split(e, ':');
        const auto kind = attr_t::post_ops_t::str2kind(fields[0]);
        // Index of the field that holds a data type. 0 means there is nothing to check, since
        // field 0 is the kind's name. A sum entry has its type in the third field, a depthwise
        // entry in the second; an entry too short to reach that field passes.
        size_t dt_field = 0;
        if (kind == attr_t::post_ops_t::SUM) dt_field = 2;
        if (kind == attr_t::post_ops_t::DW_K3S1P1
                || kind == attr_t::post_ops_t::DW_K3S2P1)
            dt_field = 1;
        if (dt_field && fields.size() > dt_field
                && !is_dt_name(fields[dt_field].c_str()))
            return false;
    }
    return true;
}

// Refuses entries that were read without an error but cannot be run: the begin and end markers of
// the kind ranges, undefined kinds and binary entries with an unknown policy.
bool post_ops_entries_ok(const attr_t::post_ops_t &po) {
    using po_t = attr_t::post_ops_t;
    for (const auto &e : po.entry) {
        switch (e.kind) {
            case po_t::ELTWISE_BEGIN:
            case po_t::ELTWISE_END:
            case po_t::BINARY_BEGIN:
            case po_t::BINARY_END:
            case po_t::KIND_UNDEF: return false;
            default: break;
        }
        if (e.is_binary_kind() && e.binary.policy == attr_t::POLICY_UNKNOWN)
            return false;
        // Convolution post-ops are accepted by the conv driver alone; strcmp is nonzero for every
        // other name.
        if (e.is_convolution_kind() && strcmp(driver_or_program(), "conv"))
            return false;
    }
    return true;
}

// Runs a from_str reader; a FAIL or any exception it raises is a refusal.
template <typename T>
bool read_attr_piece(const std::string &piece, T &item) {
    // Both ways of failing become false here, so that the caller reports a bad value instead of
    // ending on an uncaught exception.
    try {
        return item.from_str(piece) == OK;
    } catch (const std::exception &) { return false; }
}

// Differs from parse_strict_list in its empty value: without a default list, the option resets to
// one default-constructed item, so a driver looping over the list still runs once. Items are read
// by their own from_str, behind read_attr_piece.
template <typename T>
bool parse_attr_list(std::vector<T> &vec, const std::vector<T> *def,
        const char *arg, const std::string &name) {
    const char *value = option_value(arg, name);
    if (!value) return false;
    if (*value == '\0') {
        vec = def ? *def : std::vector<T>(1);
        return true;
    }
    std::vector<T> parsed;
    for (const auto &piece : split(value, ',')) {
        T item;
        if (!read_attr_piece(piece, item)) bad_value(name, value);
        parsed.push_back(item);
    }
    vec = std::move(parsed);
    return true;
}

// Sizes whose element count does not fit in 64 bits are refused, so that
// no driver computes a wrapped-around size.
bool read_dims_text(const std::string &text, dims_t &dims) {
    // An empty text is refused here, and an empty piece, as in "2xx3", is refused by
    // read_size_piece.
    if (text.empty()) return false;
    dims_t parsed;
    int64_t nelems = 1;
    for (const auto &piece : split(text, 'x')) {
        int64_t v = 0;
        if (!read_size_piece(piece, v)) return false;
        // Tests by division before multiplying, since a signed overflow would be undefined. For
        // 4294967296x4294967296 the second step compares 4294967296 with INT64_MAX / 4294967296 =
        // 2147483647 and refuses. A size of 0 skips the division and keeps the count at 0 from
        // then on.
        if (v > 0 && nelems > INT64_MAX / v) return false;
        nelems *= v;
        parsed.push_back(v);
    }
    dims = std::move(parsed);
    return true;
}

} // namespace

// Ends the program with status 1, so the parsers carry on after a call to it as if the value were
// good.
void bad_value(const std::string &name, const char *text) {
    flush_all_streams();
    fprintf(stderr, "ERROR: %s: bad value for --%s: '%s'\n",
            driver_or_program(), name.c_str(), text);
    flush_all_streams();
    exit(1);
}

// Reads a whole decimal number: "12x", " 12" and an empty text are refused, and value is left as
// it was on failure.
bool read_int64(const char *str, int64_t &value) {
    if (!str || !begins_with_number(str)) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an earlier ERANGE would
    // be taken for this call's.
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(str, &end, 10);
    if (errno == ERANGE || *end != '\0') return false;
    value = v;
    return true;
}

bool read_double(const char *str, double &value) {
    if (!str) return false;
    const char *p = str;
    if (*p == '+' || *p == '-') ++p;
    // Requires a digit, or a point followed by a digit, after the optional sign. This keeps out
    // the words strtod accepts, such as "inf" and "nan", and leading blanks.
    if (!((*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9')))
        return false;
    errno = 0;
    char *end = nullptr;
    const double v = strtod(str, &end);
    // Overflow such as "1e999" and trailing text such as "1.5ms" are both refused.
    if (errno == ERANGE || *end != '\0' || !std::isfinite(v)) return false;
    value = v;
    return true;
}

// The lenient counterpart of read_int64: skips leading white space, stops at the first character
// that is not a digit and gives 0 when there are no digits. Values beyond the int range saturate:
// "-3000000000" reaches the limit 2147483648 and returns -2147483648. str must not be null.
int64_t atoi_item(const char *str) {
    const char *p = str;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    int64_t v = 0;
    // INT_MIN is widened before the negation, because its positive counterpart does not fit in an
    // int.
    const int64_t limit = neg ? -(int64_t)INT_MIN : INT_MAX;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Stopping here is exact, as further digits could only enlarge the value. It also keeps v
        // below 2^31 before each multiplication, so the 64-bit arithmetic cannot overflow however
        // long the text is.
        if (v >= limit) {
            v = limit;
            break;
        }
    }
    return neg ? -v : v;
}

// No check is made: text that does not start with a number gives 0.
float atof_item(const char *str) {
    return (float)atof(str);
}

// Handles the options that set program-wide variables. The first name that matches takes arg, and
// its variable is written only after the value has been checked. False means that arg is none of
// these options and is still to be handled.
bool parse_bench_settings(const char *arg) {
    const char *v = nullptr;
    bool b = false;
    int64_t i = 0;
    double d = 0;

    if ((v = option_value(arg, "canonical"))) {
        if (!try_str2bool(v, b)) bad_value("canonical", v);
        canonical = b;
    } else if ((v = option_value(arg, "engine"))) {
        // Only the first three letters are compared, in any case, so a longer text starting with
        // "cpu" or "gpu" passes and goes whole to str2engine_kind.
        if (strncasecmp(v, "cpu", 3) != 0 && strncasecmp(v, "gpu", 3) != 0)
            bad_value("engine", v);
        engine_tgt_kind = str2engine_kind(v);
    } else if ((v = option_value(arg, "fast-ref-gpu"))) {
        if (!try_str2bool(v, b)) bad_value("fast-ref-gpu", v);
        fast_ref_gpu = b;
    } else if ((v = option_value(arg, "skip-impl"))) {
        // Stored as given, with no check of the text; an empty value is stored too.
        skip_impl = v;
    } else if ((v = option_value(arg, "mem-check"))) {
        if (!try_str2bool(v, b)) bad_value("mem-check", v);
        mem_check = b;
    } else if ((v = option_value(arg, "mode"))) {
        // Correctness and performance are bits that combine, and "CP" and "PC" set both. Listing
        // stands alone, and an empty value means correctness.
        int mode = 0;
        if (*v == '\0')
            mode = MODE_CORRECTNESS;
        else if (strcasecmp(v, "C") == 0)
            mode = MODE_CORRECTNESS;
        else if (strcasecmp(v, "P") == 0)
            mode = MODE_PERF;
        else if (strcasecmp(v, "CP") == 0 || strcasecmp(v, "PC") == 0)
            mode = MODE_CORRECTNESS | MODE_PERF;
        else if (strcasecmp(v, "L") == 0)
            mode = MODE_LIST;
        else
            bad_value("mode", v);
        bench_mode = mode;
    } else if ((v = option_value(arg, "verbose"))) {
        // Parsed in 64 bits and range-checked before the cast, so a large number is refused
        // instead of being cut to an int. Negative levels are accepted.
        if (!read_int64(v, i) || i < INT_MIN || i > INT_MAX)
            bad_value("verbose", v);
        verbose = (int)i;
    } else if ((v = option_value(arg, "max-ms-per-prb"))) {
        // Zero and negative times are refused; fractions of a millisecond are allowed.
        if (!read_double(v, d) || !(d > 0)) bad_value("max-ms-per-prb", v);
        max_ms_per_prb = d;
    } else if ((v = option_value(arg, "min-times-per-prb"))) {
        if (!read_int64(v, i) || i < 1 || i > INT_MAX)
            bad_value("min-times-per-prb", v);
        min_times_per_prb = (int)i;
    } else if ((v = option_value(arg, "fix-times-per-prb"))) {
        // Zero is accepted here, while min-times-per-prb starts at 1.
        if (!read_int64(v, i) || i < 0 || i > INT_MAX)
            bad_value("fix-times-per-prb", v);
        fix_times_per_prb = (int)i;
    } else {
        return false;
    }
    return true;
}

bool parse_dir(std::vector<dir_t> &dir, const std::vector<dir_t> &def_dir,
        const char *arg, const std::string &name) {
    return parse_strict_list(
            dir, def_dir, arg, name, [](const std::string &p, dir_t &d) {
                // DIR_UNDEF is the converter's answer for a name it does not know, so it doubles
                // as the refusal.
                d = str2dir(p.c_str());
                return d != DIR_UNDEF;
            });
}

bool parse_dt(std::vector<vyxl_data_type_t> &dt,
        const std::vector<vyxl_data_type_t> &def_dt, const char *arg,
        const std::string &name) {
    return parse_strict_list(dt, def_dt, arg, name, read_dt_piece);
}

bool parse_tag(std::vector<std::string> &tag,
        const std::vector<std::string> &def_tag, const char *arg,
        const std::string &name) {
    return parse_strict_list(tag, def_tag, arg, name, read_tag_piece);
}

bool parse_mb(std::vector<int64_t> &mb, const std::vector<int64_t> &def_mb,
        const char *arg, const std::string &name) {
    return parse_strict_list(mb, def_mb, arg, name, read_size_piece);
}

bool parse_axis(std::vector<int> &axis, const std::vector<int> &def_axis,
        const char *arg, const std::string &name) {
    return parse_strict_list(
            axis, def_axis, arg, name, [](const std::string &p, int &a) {
                int64_t v = 0;
                // Axes are stored as int, so the 64-bit value is bounded before it is narrowed.
                // Whether the axis exists in the problem's shape is not checked here.
                if (!read_size_piece(p, v) || v > INT_MAX) return false;
                a = (int)v;
                return true;
            });
}

bool parse_inplace(std::vector<bool> &inplace,
        const std::vector<bool> &def_inplace, const char *arg,
        const std::string &name) {
    return parse_strict_list(inplace, def_inplace, arg, name, read_bool_piece);
}

bool parse_skip_nonlinear(std::vector<bool> &skip,
        const std::vector<bool> &def_skip, const char *arg,
        const std::string &name) {
    return parse_strict_list(skip, def_skip, arg, name, read_bool_piece);
}

bool parse_trivial_strides(std::vector<bool> &ts,
        const std::vector<bool> &def_ts, const char *arg,
        const std::string &name) {
    return parse_strict_list(ts, def_ts, arg, name, read_bool_piece);
}

bool parse_scale_policy(std::vector<attr_t::policy_t> &policy,
        const std::vector<attr_t::policy_t> &def_policy, const char *arg,
        const std::string &name) {
    return parse_strict_list(policy, def_policy, arg, name,
            [](const std::string &p, attr_t::policy_t &pol) {
                pol = attr_t::str2policy(p);
                return pol != attr_t::POLICY_UNKNOWN;
            });
}

bool parse_attr_scratchpad_mode(std::vector<vyxl_scratchpad_mode_t> &mode,
        const std::vector<vyxl_scratchpad_mode_t> &def_mode, const char *arg,
        const std::string &name) {
    return parse_strict_list(mode, def_mode, arg, name,
            [](const std::string &p, vyxl_scratchpad_mode_t &m) {
                // The names are compared first, ignoring case, so str2scratchpad_mode is called
                // with one of these two words only.
                if (strcasecmp(p.c_str(), "library") != 0
                        && strcasecmp(p.c_str(), "user") != 0)
                    return false;
                m = str2scratchpad_mode(p.c_str());
                return true;
            });
}

namespace {

// Commas separate alternatives and colons separate the items of one alternative: "f32:s8,u8" gives
// {f32, s8} and {u8}. It reuses parse_strict_list with a whole vector as the item, so the empty
// value and refusals work as they do there.
template <typename T, typename F>
bool parse_multi_list(std::vector<std::vector<T>> &vec,
        const std::vector<std::vector<T>> &def, const char *arg,
        const std::string &name, F convert) {
    return parse_strict_list(vec, def, arg, name,
            [&](const std::string &alt, std::vector<T> &items) {
                items.clear();
                for (const auto &piece : split(alt, ':')) {
                    T item;
                    // An empty piece is refused before convert sees it, so neither "f32::s8" nor
                    // an empty alternative such as in "f32,,s8" gets through.
                    if (piece.empty() || !convert(piece, item)) return false;
                    items.push_back(item);
                }
                return true;
            });
}

} // namespace

bool parse_multi_dt(std::vector<std::vector<vyxl_data_type_t>> &dt,
        const std::vector<std::vector<vyxl_data_type_t>> &def_dt,
        const char *arg, const std::string &name) {
    return parse_multi_list(dt, def_dt, arg, name, read_dt_piece);
}

bool parse_multi_tag(std::vector<std::vector<std::string>> &tag,
        const std::vector<std::vector<std::string>> &def_tag, const char *arg,
        const std::string &name) {
    return parse_multi_list(tag, def_tag, arg, name, read_tag_piece);
}

bool parse_attr_oscale(std::vector<attr_t::scale_t> &oscale, const char *arg,
        const std::string &name) {
    // The null default makes an empty value reset to one default item; the overload below restores
    // the caller's list instead. The scales and zero-points pairs follow the same scheme.
    return parse_attr_list<attr_t::scale_t>(oscale, nullptr, arg, name);
}

bool parse_attr_oscale(std::vector<attr_t::scale_t> &oscale,
        const std::vector<attr_t::scale_t> &def_oscale, const char *arg,
        const std::string &name) {
    return parse_attr_list(oscale, &def_oscale, arg, name);
}

bool parse_attr_scales(std::vector<attr_t::arg_scales_t> &scales,
        const char *arg, const std::string &name) {
    return parse_attr_list<attr_t::arg_scales_t>(scales, nullptr, arg, name);
}

bool parse_attr_scales(std::vector<attr_t::arg_scales_t> &scales,
        const std::vector<attr_t::arg_scales_t> &def_scales, const char *arg,
        const std::string &name) {
    return parse_attr_list(scales, &def_scales, arg, name);
}

bool parse_attr_zero_points(std::vector<attr_t::zero_points_t> &zp,
        const char *arg, const std::string &name) {
    return parse_attr_list<attr_t::zero_points_t>(zp, nullptr, arg, name);
}

bool parse_attr_zero_points(std::vector<attr_t::zero_points_t> &zp,
        const std::vector<attr_t::zero_points_t> &def_zp, const char *arg,
        const std::string &name) {
    return parse_attr_list(zp, &def_zp, arg, name);
}

// Commas separate chains and semicolons separate the entries of a chain. It does not use
// parse_attr_list because each chain must pass two checks beyond from_str.
bool parse_attr_post_ops(std::vector<attr_t::post_ops_t> &po,
        const char *arg, const std::string &name) {
    const char *value = option_value(arg, name);
    if (!value) return false;
    if (*value == '\0') {
        po.assign(1, attr_t::post_ops_t());
        return true;
    }
    std::vector<attr_t::post_ops_t> parsed;
    for (const auto &piece : split(value, ',')) {
        attr_t::post_ops_t chain;
        // The order matters: the chain's entries mean something only once from_str has succeeded.
        // The text is checked last, for data-type fields that the parsed structure does not show
        // to be wrong.
        if (!read_attr_piece(piece, chain) || !post_ops_entries_ok(chain)
                || !post_ops_text_ok(piece))
            bad_value(name, value);
        parsed.push_back(chain);
    }
    po = std::move(parsed);
    return true;
}

// Reads one complete attribute set from a single text, not a list. An empty value resets attr to
// its defaults, and attr is assigned only after every check has passed.
bool parse_attr(attr_t &attr, const char *arg, const std::string &name) {
    const char *value = option_value(arg, name);
    if (!value) return false;
    attr_t parsed;
    if (*value != '\0') {
        bool ok = false;
        try {
            ok = str2attr(&parsed, value) == OK;
        } catch (const std::exception &) { ok = false; }
        // A text naming none of the four keys sets nothing: a typo.
        if (ok) {
            // Each check runs only if the earlier ones passed. One of the keys anywhere in the
            // text is enough here; reading their values was the job of str2attr.
            const std::string s(value);
            ok = false;
            for (const char *key :
                    {"oscale=", "zero_points=", "scales=", "post_ops="})
                ok = ok || s.find(key) != std::string::npos;
        }
        if (ok) ok = post_ops_entries_ok(parsed.post_ops);
        if (ok) {
            const std::string s(value);
            const size_t key = s.find("post_ops=");
            if (key != std::string::npos) {
                // Cuts out the quoted chain after the key, quotes included, since post_ops_text_ok
                // strips them. Without a pair of quotes the text check is skipped and str2attr's
                // verdict stands.
                const size_t q1 = s.find('\'', key);
                const size_t q2 = q1 == std::string::npos
                        ? q1
                        : s.find('\'', q1 + 1);
                if (q2 != std::string::npos)
                    ok = post_ops_text_ok(s.substr(q1, q2 - q1 + 1));
            }
        }
        if (!ok) bad_value(name, value);
    }
    attr = parsed;
    return true;
}

bool parse_test_pattern_match(const char *&pattern, const char *arg,
        const std::string &name) {
    const char *value = option_value(arg, name);
    if (!value) return false;
    if (*value == '\0') {
        // Null stands for "no pattern", so users of pattern must test it before matching.
        pattern = nullptr;
        return true;
    }
    if (!is_valid_regex(value)) bad_value(name, value);
    // Keeps the pointer without copying the text, so the argument must stay alive for as long as
    // pattern is used.
    pattern = value;
    return true;
}

bool parse_perf_template(const char *&pt, const char *pt_def,
        const char *pt_csv, const char *arg, const std::string &name) {
    const char *value = option_value(arg, name);
    if (!value) return false;
    // The words "def" and "csv" choose the caller's two ready-made templates; other text becomes
    // the template itself, kept by pointer and not checked here.
    if (*value == '\0' || strcmp(value, "def") == 0)
        pt = pt_def;
    else if (strcmp(value, "csv") == 0)
        pt = pt_csv;
    else
        pt = value;
    return true;
}

void parse_dims(dims_t &dims, const char *arg) {
    // A null arg is treated as an empty text, which read_dims_text refuses, so it ends the program
    // like any other bad shape.
    if (!read_dims_text(arg ? arg : "", dims))
        fatal("bad dimensions", arg ? arg : "");
}

void parse_multi_dims(std::vector<dims_t> &dims, const char *arg) {
    const std::string text(arg ? arg : "");
    std::vector<dims_t> parsed;
    // "2x3:4x5" gives two shapes. An empty text still yields one empty piece and is refused, and
    // the error shows the whole text, not just the bad shape.
    for (const auto &piece : split(text, ':')) {
        dims_t d;
        if (!read_dims_text(piece, d)) fatal("bad dimensions", text.c_str());
        parsed.push_back(std::move(d));
    }
    dims = std::move(parsed);
}

void catch_unknown_options(const char *arg) {
    // To be called after the option parsers have all declined arg, since it exits on anything that
    // starts with a dash. Other text, such as a problem's sizes, passes through, and so does null.
    if (arg && arg[0] == '-') fatal("unknown option", arg);
}

int parse_last_argument() {
    return OK;
}

} // namespace parser
