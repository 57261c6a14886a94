// See fuzz_vyxmark.hpp.
#include "fuzz_vyxmark.hpp"

#include <cstdint>
#include <cstdlib>
#include <iostream>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Runs a callback with the process's standard streams redirected to memory files and turns an
// exit() inside it into an ordinary return. run_captured sets this jump target for the duration of
// the call, and __wrap_exit jumps to it when it is set. With no call running it is null and exit()
// really ends the process.
std::jmp_buf *active = nullptr;

void flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

// A file in memory standing in for an output stream while a call runs.
struct redirect_t {
    int fd, saved;
    redirect_t(int fd, int to) : fd(fd), saved(dup(fd)) { dup2(to, fd); }
    ~redirect_t() {
        dup2(saved, fd);
        close(saved);
    }
};

} // namespace

extern "C" [[noreturn]] void __real_exit(int status);
// The sanitizers' report goes to the real standard error even while a
// call's output is kept.
extern "C" __attribute__((weak)) void __sanitizer_set_report_fd(void *fd);

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (active) std::longjmp(*active, 1);
    __real_exit(status);
}

captured_t run_captured(void (*f)(void *), void *arg) {
    static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
    static const bool reports_kept = [] {
        if (__sanitizer_set_report_fd)
            __sanitizer_set_report_fd(reinterpret_cast<void *>(
                    static_cast<intptr_t>(dup(2))));
        return true;
    }();
    (void)reports_kept;
    static const int sink = memfd_create("fuzz_output", 0);
    static const int quiet = memfd_create("fuzz_errors", 0);
    captured_t c;
    flush();
    // The memory files are shared by all calls, so each call empties and rewinds them first.
    ftruncate(sink, 0);
    lseek(sink, 0, SEEK_SET);
    ftruncate(quiet, 0);
    lseek(quiet, 0, SEEK_SET);
    {
        redirect_t out(1, sink);
        redirect_t err(2, verbose ? 2 : quiet);
        std::jmp_buf env;
        active = &env;
        if (setjmp(env) == 0)
            f(arg);
        else
            c.exited = true;
        active = nullptr;
        // Must run before the redirects are undone, or text still buffered would reach the real
        // streams.
        flush();
    }
    const off_t n = lseek(sink, 0, SEEK_END);
    c.out.resize((size_t)n);
    // A short or failed read gives an empty text, not a partly filled one.
    if (n > 0 && pread(sink, &c.out[0], (size_t)n, 0) != n) c.out.clear();
    return c;
}
