// The vyxmark program.
#include "core/vyxmark_main.hpp"

int main(int argc, char **argv) {
    return vyxmark_main(argc, argv);
}
