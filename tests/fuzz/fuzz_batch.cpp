// The batch-file reader fed arbitrary text: every argument it gives is a
// non-empty word without blanks or double quotes, at most 1 MiB; and the
// arguments written back one per line, each in double quotes (so that one
// beginning with "#" is no comment), read as the same arguments.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "core/parser.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::istringstream text(
            std::string(reinterpret_cast<const char *>(data), size));
    std::vector<std::string> args;
    if (!parser::read_batch_args(text, args)) return 0;
    std::string joined;
    for (const std::string &a : args) {
        FUZZ_CHECK(!a.empty() && a.size() <= (size_t(1) << 20),
                "argument of %zu bytes", a.size());
        for (const char c : a)
            FUZZ_CHECK(c != '"' && !std::isspace((unsigned char)c),
                    "argument '%s' holds a quote or blank", a.c_str());
        joined += "\"" + a + "\"\n";
    }
    std::istringstream again(joined);
    std::vector<std::string> back;
    FUZZ_CHECK(parser::read_batch_args(again, back) && back == args,
            "%zu arguments read back as %zu", args.size(), back.size());
    return 0;
}
