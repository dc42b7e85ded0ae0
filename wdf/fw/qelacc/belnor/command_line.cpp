// The command line: options before the net number, which is the last argument and may be
// decimal, 0x hexadecimal or 0-prefixed octal.
#include "command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "updater.h"

namespace belnor {
namespace {

enum class NetParse { ok, malformed, out_of_range };

// An unsigned conversion as the C run time makes it, bounded: a negative number or one beyond
// 32 bits is out of range rather than wrapped into another net's number.
NetParse parse_net(const char *text, uint32_t *net) {
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0') return NetParse::malformed;
    const unsigned long long magnitude = negative ? 0ULL - value : value;
    if (errno == ERANGE || (negative && magnitude != 0) || value > 255) return NetParse::out_of_range;
    *net = static_cast<uint32_t>(value);
    return NetParse::ok;
}

}  // namespace

void print_usage(std::FILE *out) {
    std::fprintf(out, "\nUsage: %s %s[-f] net-number%s\n", kProgramName, "", "");
    std::fprintf(out, "\nOptions:\n");
    std::fprintf(out, "\t-f\tForce update without interactive security check\n");
}

bool parse_command_line(int argc, char **argv, CommandLine *line, std::FILE *out) {
    if (argc < 2) {
        print_usage(out);
        return false;
    }
    uint32_t net = 0;
    const NetParse parsed = parse_net(argv[argc - 1], &net);
    if (parsed == NetParse::malformed) {
        print_usage(out);
        return false;
    }
    bool usage_error = false;
    line->force = false;
    for (int i = 1; i < argc - 1; ++i) {
        if (std::strcmp(argv[i], "-f") == 0) {
            line->force = true;
            continue;
        }
        std::fprintf(out, "Unknown option '%s' !!\n", argv[i]);
        usage_error = true;
        break;
    }
    if (parsed == NetParse::out_of_range) {
        std::fprintf(out, "Logical net number out of range (0-255)\n");
        usage_error = true;
    }
    if (usage_error) {
        print_usage(out);
        return false;
    }
    line->net = net;
    return true;
}

}  // namespace belnor
