// vyxmark limited to the AVX2 instruction-set level: sets the library's
// limit before anything reads it, then runs vyxmark's entry in the same
// process, so that a machine with wider vectors tests the AVX2 paths too.
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

#include "core/vyxmark_main.hpp"
#include "vyxl.h"

namespace {

// Whether the library would use more than AVX2 here without a limit. Asked
// in a child process: the limit can only be set before the level is read.
bool machine_above_avx2() {
    const pid_t pid = fork();
    if (pid == 0) {
        const unsigned level = (unsigned)vyxl_get_effective_cpu_isa();
        _exit((level & ~(unsigned)vyxl_cpu_isa_avx2) != 0 ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return true;
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

} // namespace

int main(int argc, char **argv) {
    if (!machine_above_avx2()) {
        printf("vyxmark_avx2: this machine's instruction-set level is AVX2 "
               "or lower: the limited run is the same as the plain one\n");
        fflush(stdout);
    }
    const vyxl_status_t st = vyxl_set_max_cpu_isa(vyxl_cpu_isa_avx2);
    if (st != vyxl_success) {
        fprintf(stderr, "vyxmark_avx2: the AVX2 limit was refused (status %d)\n",
                (int)st);
        return 1;
    }
    return vyxmark_main(argc, argv);
}
