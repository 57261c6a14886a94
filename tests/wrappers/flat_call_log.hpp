// The record of flat calls made by the wrapper header during a test.
#ifndef FLAT_CALL_LOG_HPP
#define FLAT_CALL_LOG_HPP

#include <map>
#include <string>

#include "vyxl.h"

namespace flat_call_log {

struct record {
    std::map<std::string, int> calls;
    std::string last_call;
    vyxl_status_t last_status = vyxl_success;
    // Library objects created through the wrappers and not yet destroyed.
    long live = 0;
    bool last_strides_null = false;
    bool last_fetch_iterator_null = false;
    int last_nargs = -1;
};

record &log();
// Forgets the calls made so far; the tally of live objects is kept.
void clear_calls();
int total_calls();

} // namespace flat_call_log

#endif
