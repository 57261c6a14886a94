// The drivers of vyxmark, from the driver list (drivers/drivers.def): the
// word that selects each, its entry and its self-check.
#ifndef VYXMARK_DRIVER_TABLE_HPP
#define VYXMARK_DRIVER_TABLE_HPP

#include <vector>

#include "core/self_check.hpp"

struct driver_entry_t {
    const char *word; // "--" and the driver's word
    int (*bench)(int argc, char **argv);
    // The checks of the driver's own units for the self-check driver (its
    // descriptor grammar); nothing for a driver without one.
    void (*self_check)(self::check_result_t &r);
};

// In the order of the driver list.
const std::vector<driver_entry_t> &driver_table();

#endif
