// Links the library together with the C++ runtime and OpenMP.
#include "vyxl.h"

int main(int, char **) {
    return 0;
}
