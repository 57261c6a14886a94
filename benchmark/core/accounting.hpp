// Result accounting: one problem's verdict into the run totals.
#ifndef VYXMARK_ACCOUNTING_HPP
#define VYXMARK_ACCOUNTING_HPP

#include "core/common.hpp"

// Counts the problem into vyxmark_stat (every counter but tests), prints
// its verdict line and sets want_report when a report line is due.
// Returns OK.
int parse_result(
        res_t &res, bool &want_report, int status, const char *prb_str);

// The totals line of the run, and in performance mode its timing line.
void print_totals();

// Ends a run that a failed check inside the problem under way cannot let
// go on: that problem's verdict line (failed), the totals so far with it
// counted, and exit status 1.
[[noreturn]] void end_run_at_failed_problem();

#endif
