// The harness's model of primitive attributes: output scales, per-argument
// scales, zero points, the post-op chain and the scratchpad mode, with the
// text grammar of their options and the printers that write them back.
#ifndef HARNESS_ATTR_HPP
#define HARNESS_ATTR_HPP

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "vyxl_types.h"

// Argument ids that the attribute options may name, with their names.
extern const std::map<int, const char *> supported_args;

// The text from start_pos up to the next delim (or the end); start_pos moves
// past the delimiter, or to npos when there was none.
std::string get_substr(const std::string &s, size_t &start_pos, char delim);

// Reads a float from the start of s, optionally followed by one "*" that
// marks the value as given at execution time. OK or FAIL.
int parse_value_and_runtime(float &value, bool &runtime, const std::string &s);

struct attr_t {
    enum policy_t {
        COMMON = 0,
        PER_OC,
        PER_DIM_0,
        PER_DIM_1,
        PER_DIM_01,
        POLICY_UNKNOWN,
    };

    static policy_t str2policy(const std::string &str);
    static const char *policy2str(policy_t policy);
    // The library scale mask of a policy; fatal for an unknown policy.
    static int get_default_mask(policy_t policy);

    struct scale_t {
        scale_t(policy_t policy = COMMON, float scale = 1.f,
                bool runtime = false)
            : policy(policy), scale(scale), runtime(runtime) {}

        // POLICY[:SCALE[*]]
        int from_str(const std::string &s);
        bool is_def() const {
            return policy == COMMON && scale == 1.f && !runtime;
        }

        policy_t policy;
        float scale;
        bool runtime;
    };

    struct zero_points_t {
        struct entry_t {
            policy_t policy = COMMON;
            int value = 0;
            bool runtime = false;

            bool is_def() const {
                return policy == COMMON && value == 0 && !runtime;
            }
        };

        // ARG:POLICY:VALUE[*] items joined by "_".
        int from_str(const std::string &s);

        bool is_def() const { return points.empty(); }
        // True when arg has no zero point or only a default one.
        bool is_def(int arg) const { return get(arg).is_def(); }
        // The entry of arg; a default entry when there is none.
        entry_t get(int arg) const;
        int operator[](int arg) const { return get(arg).value; }
        bool runtime(int arg) const { return get(arg).runtime; }
        void set(int arg, policy_t policy, int value, bool runtime);

        std::map<int, entry_t> points;
    };

    struct arg_scales_t {
        // ARG:POLICY:SCALE[*] items joined by "_".
        int from_str(const std::string &s);

        bool is_def() const { return scales.empty(); }
        // The scale of arg; a default scale when there is none.
        scale_t get(int arg) const;
        void set(int arg, const scale_t &scale) { scales[arg] = scale; }

        std::map<int, scale_t> scales;
    };

    struct post_ops_t {
        enum kind_t {
            SUM = 0,
            DW_K3S1P1,
            DW_K3S2P1,
            ELTWISE_BEGIN,
            ABS,
            BRELU,
            CLIP,
            ELU,
            ELU_DST,
            EXP,
            EXP_DST,
            GELU_ERF,
            GELU_TANH,
            LINEAR,
            LOG,
            LOGISTIC,
            LOGISTIC_DST,
            POW,
            RELU,
            RELU_DST,
            ROUND,
            SQRT,
            SQRT_DST,
            SQUARE,
            SRELU,
            SWISH,
            TANH,
            TANH_DST,
            ELTWISE_END,
            BINARY_BEGIN,
            ADD,
            MAX,
            MIN,
            MUL,
            BINARY_END,
            KIND_UNDEF,
        };

        // Case-insensitive lookup in the kind table; KIND_UNDEF when absent.
        static kind_t str2kind(const std::string &str);
        static const char *kind2str(kind_t kind);
        static vyxl_alg_kind_t kind2vyxl_kind(kind_t kind);

        struct entry_t {
            // An entry of that kind with the kind's defaults.
            entry_t(kind_t kind = KIND_UNDEF);

            bool is_sum_kind() const { return kind == SUM; }
            bool is_convolution_kind() const {
                return kind == DW_K3S1P1 || kind == DW_K3S2P1;
            }
            bool is_eltwise_kind() const {
                return kind >= ABS && kind <= TANH_DST;
            }
            bool is_binary_kind() const { return kind >= ADD && kind <= MUL; }

            kind_t kind;
            union {
                struct {
                    float scale;
                    vyxl_data_type_t dt;
                } sum;
                struct {
                    vyxl_alg_kind_t alg;
                    float alpha, beta, scale;
                } eltwise;
                struct {
                    int stride;
                    vyxl_data_type_t dst_dt;
                    scale_t oscale;
                } convolution;
                struct {
                    vyxl_alg_kind_t alg;
                    vyxl_data_type_t src1_dt;
                    policy_t policy;
                } binary;
            };
        };

        // The whole chain in single quotes: entries by ";", fields by ":".
        int from_str(const std::string &s);

        int len() const { return (int)entry.size(); }
        bool is_def() const { return entry.empty(); }
        // First entry of kind among [start, end); end -1 (or beyond the
        // chain) means the chain's length. -1 when none.
        int find(kind_t kind, int start = 0, int end = -1) const;
        int convolution_index() const;
        int eltwise_index() const;
        int binary_index() const;
        // The mask of each binary entry's operand, in chain order.
        std::vector<int> get_binary_po_masks() const;

        std::vector<entry_t> entry;
    };

    bool is_def() const;

    scale_t oscale;
    arg_scales_t scales;
    zero_points_t zero_points;
    post_ops_t post_ops;
    vyxl_scratchpad_mode_t scratchpad_mode = vyxl_scratchpad_mode_library;
};

// The legacy combined option: oscale=...;zero_points=...;scales=...;
// post_ops='...'. OK or FAIL.
int str2attr(attr_t *attr, const char *str);

// The per-channel output scales of the convolution, matmul and
// inner-product problems: an alternating series starting from `scale`,
// even channels halving and odd ones doubling, each wrapped into range.
void fill_per_channel_scales(float *scales, int64_t n, float scale);

// The output-scale values of a problem with n channels: null for the
// default scale, one value for the common policy, else n per-channel values
// (fill_per_channel_scales). The caller zfree's them. A failed allocation
// ends the program with the harness line of func at common_line or
// per_channel_line, expression "scales != __null ? 0 : 1".
float *oscale_values(const attr_t::scale_t &oscale, int64_t n,
        const char *func, int common_line, int per_channel_line);
// The zero-point values of arg over n channels: null when arg has none or a
// default common one, one value for the common policy, else n values
// (value + i % 3). As above, with expression "zp != __null ? 0 : 1".
int32_t *zero_point_values(int arg, const attr_t::zero_points_t &zero_points,
        int64_t n, const char *func, int common_line, int per_channel_line);

// Merges the legacy attribute into attr; both non-default is fatal.
void handle_legacy_attr(attr_t &attr, const attr_t &attr_legacy);

std::ostream &operator<<(std::ostream &s, attr_t::policy_t policy);
std::ostream &operator<<(std::ostream &s, const attr_t::scale_t &scale);
std::ostream &operator<<(
        std::ostream &s, const attr_t::zero_points_t &zero_points);
std::ostream &operator<<(std::ostream &s, const attr_t::arg_scales_t &scales);
std::ostream &operator<<(std::ostream &s, attr_t::post_ops_t::kind_t kind);
std::ostream &operator<<(std::ostream &s, const attr_t::post_ops_t &post_ops);
std::ostream &operator<<(std::ostream &s, const attr_t &attr);

#endif
