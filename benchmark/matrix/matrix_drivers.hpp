// Entries of the matrix and data-movement drivers, for the program's
// driver table.
#ifndef MATRIX_DRIVERS_HPP
#define MATRIX_DRIVERS_HPP

namespace matmul {
int bench(int argc, char **argv);
}
namespace ip {
int bench(int argc, char **argv);
}
namespace reorder {
int bench(int argc, char **argv);
}
namespace binary {
int bench(int argc, char **argv);
}
namespace sum {
int bench(int argc, char **argv);
}
namespace concat {
int bench(int argc, char **argv);
}

#endif
