// The driver table, declared and filled from the driver list.
#include "core/driver_table.hpp"

// Expands the driver list twice, first into declarations of bench and self_check, then into table
// rows, so that one list feeds both and sets the order.
#define VYXMARK_DRIVER(word, ns, batches) \
    namespace ns { \
    int bench(int argc, char **argv); \
    void self_check(self::check_result_t &r); \
    }
#include "drivers/drivers.def"
#undef VYXMARK_DRIVER

const std::vector<driver_entry_t> &driver_table() {
    static const std::vector<driver_entry_t> table = {
#define VYXMARK_DRIVER(word, ns, batches) {"--" #word, ns::bench, ns::self_check},
#include "drivers/drivers.def"
#undef VYXMARK_DRIVER
    };
    return table;
}
