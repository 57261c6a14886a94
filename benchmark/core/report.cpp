// Expansion of the output template.
#include "core/report.hpp"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace {

// Expands the output template into one text line per problem. base_report copies literal
// characters and hands each '%' to handle_option, which reads an optional statistic sign and unit
// letter, then one token name, and advances the shared cursor. Values come from the timer in res
// and from virtual getters that derived reports override; a null getter leaves its field empty.
// The line is gathered in a string stream first and reaches stdout only at verbose >= 0.
bool footer_printed = false;

struct unit_stat_t {
    int stat; // 0 min, 1 avg, 2 max
    double unit;
};

} // namespace

// The flag is set before the verbosity test, so a first call at negative verbose uses up the
// single print, and raising verbose later does not bring the line back.
void base_perf_report_t::dump_perf_footer() const {
    if (footer_printed) return;
    footer_printed = true;
    if (verbose >= 0) {
        printf("Output template: %s\n", template_);
        flush_all_streams();
    }
}

void base_perf_report_t::base_report(
        const res_t *res, const char *prb_str) const {
    dump_perf_footer();
    std::stringstream ss;
    // The loop header has no increment because both branches move c: the literal branch by one
    // character, handle_option by the whole token.
    for (const char *c = template_; *c;) {
        if (*c == '%') {
            ++c;
            handle_option(ss, c, res, prb_str);
        } else {
            ss << *c++;
        }
    }
    if (verbose >= 0) {
        std::cout << ss.str() << "\n";
        flush_all_streams();
    }
}

// The order is fixed: statistic sign, unit letter, token. For example "-Gflops%" selects the
// minimum time and divides by 1e9; with ops() at 2e9 and a time of 4 ms it prints 2e9 / 0.004 /
// 1e9 = 500. With the letter before the sign, no token matches and the program ends.
void base_perf_report_t::handle_option(std::ostream &s, const char *&cursor,
        const res_t *res, const char *prb_str) const {
    unit_stat_t us {0, 1.0};
    if (*cursor == '-') {
        us.stat = 0;
        ++cursor;
    } else if (*cursor == '0') {
        us.stat = 1;
        ++cursor;
    } else if (*cursor == '+') {
        us.stat = 2;
        ++cursor;
    }
    if (*cursor == 'K') {
        us.unit = 1e3;
        ++cursor;
    } else if (*cursor == 'M') {
        us.unit = 1e6;
        ++cursor;
    } else if (*cursor == 'G') {
        us.unit = 1e9;
        ++cursor;
    }

    const auto &t = res->timer;
    double time = 0, ticks = 0;
    // Without timed runs both values stay 0, and the guards below print rates as 0 instead of
    // dividing by zero.
    if (t.times > 0) {
        time = t.ms[us.stat];
        uint64_t tk = t.ticks[us.stat];
        // Slot 1 holds a sum over the runs, so it is divided here: 12 ms over 4 runs gives 3.
        // Ticks use integer division and lose the fraction, so 10 ticks over 4 runs give 2.
        if (us.stat == 1) {
            time /= t.times;
            tk /= (uint64_t)t.times;
        }
        ticks = (double)tk;
    }
    // Times are in milliseconds, hence the division by 1000 to get a rate per second.
    const double rate_ops = time != 0 ? ops() / (time / 1000) / us.unit : 0;

    // Moves the cursor only on a match. Tokens include their closing '%', so "dt%" cannot take the
    // start of "dtag%" and the order of the tests below does not matter. strncmp stops at the
    // terminator, so a short rest of the template is not overrun.
    auto is = [&](const char *token) {
        const size_t n = strlen(token);
        if (strncmp(cursor, token, n) != 0) return false;
        cursor += n;
        return true;
    };

    if (is("alg%"))
        dump_alg(s);
    else if (is("cfg%"))
        dump_cfg(s);
    else if (is("desc%"))
        dump_desc(s);
    else if (is("DESC%"))
        dump_desc_csv(s);
    else if (is("engine%"))
        dump_engine(s);
    else if (is("flags%"))
        dump_flags(s);
    else if (is("activation%"))
        dump_rnn_activation(s);
    else if (is("direction%"))
        dump_rnn_direction(s);
    else if (is("attr%")) {
        if (attr() && !attr()->is_def()) s << *attr();
    } else if (is("axis%")) {
        if (axis()) s << *axis();
    } else if (is("dir%")) {
        if (dir()) s << *dir();
    } else if (is("dt%")) {
        if (dt()) s << *dt();
    } else if (is("group%")) {
        if (group()) s << *group();
    } else if (is("sdt%")) {
        if (sdt()) s << *sdt();
    } else if (is("stag%")) {
        if (stag()) s << *stag();
    } else if (is("name%")) {
        if (name()) s << name();
    } else if (is("ddt%")) {
        if (ddt()) s << *ddt();
    } else if (is("dtag%")) {
        if (dtag()) s << *dtag();
    } else if (is("prop%")) {
        if (prop()) s << prop2str(*prop());
    } else if (is("tag%")) {
        if (tag()) s << *tag();
    } else if (is("stat_tag%")) {
        if (stat_tag()) s << *stat_tag();
    } else if (is("wtag%")) {
        // Both names print the same number; what is counted depends on the ops() override.
        if (wtag()) s << *wtag();
    } else if (is("bw%") || is("flops%"))
        s << rate_ops;
    else if (is("clocks%"))
        s << ticks / us.unit;
    else if (is("prb%"))
        s << prb_str;
    else if (is("freq%"))
        s << (time != 0 ? ticks / (time / 1000) / us.unit : 0.0);
    else if (is("ops%"))
        s << ops() / us.unit;
    else if (is("time%"))
        s << time / us.unit;
    else if (is("impl%"))
        s << res->impl_name;
    else
        harness_check_fatal(
                "void base_perf_report_t::handle_option(std::ostream &, "
                "const char *&, const res_t *, const char *) const",
                108, "1", 1);
}

void base_perf_report_t::dump_engine(std::ostream &s) const {
    s << engine_tgt_kind;
}

// A template may use this token only with a report that overrides the method; otherwise the run
// ends here. The same holds for the four methods below.
void base_perf_report_t::dump_alg(std::ostream &) const {
    harness_check_fatal(
            "virtual void base_perf_report_t::dump_alg(std::ostream &) const",
            151, "1", 1);
}

void base_perf_report_t::dump_cfg(std::ostream &) const {
    harness_check_fatal(
            "virtual void base_perf_report_t::dump_cfg(std::ostream &) const",
            152, "1", 1);
}

void base_perf_report_t::dump_flags(std::ostream &) const {
    harness_check_fatal(
            "virtual void base_perf_report_t::dump_flags(std::ostream &) "
            "const",
            155, "1", 1);
}

void base_perf_report_t::dump_rnn_activation(std::ostream &) const {
    harness_check_fatal(
            "virtual void base_perf_report_t::dump_rnn_activation("
            "std::ostream &) const",
            156, "1", 1);
}

void base_perf_report_t::dump_rnn_direction(std::ostream &) const {
    harness_check_fatal(
            "virtual void base_perf_report_t::dump_rnn_direction("
            "std::ostream &) const",
            157, "1", 1);
}
