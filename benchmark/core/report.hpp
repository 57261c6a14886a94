// Performance report base: the output template and its expansion into one
// report line per problem.
#ifndef VYXMARK_REPORT_HPP
#define VYXMARK_REPORT_HPP

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/harness_attr.hpp"
#include "core/vocabulary.hpp"
#include "vyxl_types.h"

// Items joined by ":".
template <typename T>
std::ostream &operator<<(std::ostream &s, const std::vector<T> &v) {
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s << ':';
        s << v[i];
    }
    return s;
}

struct base_perf_report_t {
    explicit base_perf_report_t(const char *perf_template)
        : template_(perf_template) {}
    virtual ~base_perf_report_t() = default;

    // Prints the template line once per process, then the expanded
    // template, at verbose >= 0.
    void base_report(const res_t *res, const char *prb_str) const;

    // Expands the token starting at cursor (just after its opening '%')
    // and moves cursor past the closing '%'.
    void handle_option(std::ostream &s, const char *&cursor, const res_t *res,
            const char *prb_str) const;

    // "Output template: %s" once per process.
    void dump_perf_footer() const;

    virtual double ops() const { return 0.0; }
    virtual const attr_t *attr() const { return nullptr; }
    virtual const int *axis() const { return nullptr; }
    virtual const char *name() const { return nullptr; }
    virtual const int64_t *group() const { return nullptr; }
    virtual const dir_t *dir() const { return nullptr; }
    virtual const vyxl_data_type_t *dt() const { return nullptr; }
    virtual const std::vector<vyxl_data_type_t> *sdt() const {
        return nullptr;
    }
    virtual const vyxl_data_type_t *ddt() const { return nullptr; }
    virtual const std::string *tag() const { return nullptr; }
    virtual const std::string *stat_tag() const { return nullptr; }
    virtual const std::vector<std::string> *stag() const { return nullptr; }
    virtual const std::string *dtag() const { return nullptr; }
    virtual const std::string *wtag() const { return nullptr; }
    virtual const vyxl_prop_kind_t *prop() const { return nullptr; }

    virtual void dump_engine(std::ostream &s) const;
    virtual void dump_alg(std::ostream &s) const;
    virtual void dump_cfg(std::ostream &s) const;
    virtual void dump_desc(std::ostream &s) const = 0;
    virtual void dump_desc_csv(std::ostream &s) const = 0;
    virtual void dump_flags(std::ostream &s) const;
    virtual void dump_rnn_activation(std::ostream &s) const;
    virtual void dump_rnn_direction(std::ostream &s) const;

protected:
    const char *template_;
};

#endif
