// The command line of kwprio.
#include "scan/prio_scan.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/cmd_lists.h"

namespace {

// Reads the argument words from left to right into a PrioScan and stops at the first error, at a
// help or version word, or at the first word without a sign, where GetProcs takes the rest. The
// signed amounts and "-p" share the changed flag, so a command line can carry one priority change.
// This check runs before to_int32 because strtoll by itself would accept leading blanks and
// another sign. The PrioScan must be fresh, as flags left from an earlier scan would still count.
bool digits(const char* s)
{
    if (!*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The whole word as a signed 32-bit number; false on overflow.
bool to_int32(const char* w, int& out)
{
    // strtoll does not clear errno on success, so an old ERANGE would refuse a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(w, &end, 10);
    // The int range needs its own test because long long is wider: 2147483648 passes strtoll but
    // is refused here, while -2147483648 is accepted.
    if (errno == ERANGE || !end || *end || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// "+n" or "-n": the sign, then digits only.
PrioScanResult amount(const char* w, PrioScan& out)
{
    if (out.changed) return PRIO_SCAN_USAGE;
    // In "+ 5" the sign arrives as a word of its own, with nothing after it.
    if (!w[1]) return PRIO_SCAN_BLANK_SIGN;
    // The digit test skips the sign but the conversion takes the whole word, so "-5" gives -5 and
    // "+-5" is refused.
    if (!digits(w + 1) || !to_int32(w, out.value)) return PRIO_SCAN_USAGE;
    out.prioType = 1;
    out.changed = 1;
    return PRIO_SCAN_OK;
}

}  // namespace

PrioScan::~PrioScan() { std::free(ids); }

PrioScanResult prio_scan(int argc, char** argv, PrioScan& out)
{
    for (int i = 1; i < argc; i++) {
        const char* w = argv[i];
        if (w[0] == '+') {
            PrioScanResult r = amount(w, out);
            if (r != PRIO_SCAN_OK) return r;
            continue;
        }
        if (w[0] == '-') {
            // The second character alone selects the option; letters after it are not looked at.
            switch (w[1]) {
            case '?': return PRIO_SCAN_HELP;
            case 'H': return PRIO_SCAN_EXTENDED_HELP;
            case 'v': return PRIO_SCAN_VERSION;
            case 'q': out.quiet = 1; continue;
            case 'X': {
                if (i + 1 >= argc || argv[i + 1][0] == '-') return PRIO_SCAN_NO_CLUSTER;
                const char* v = argv[++i];
                if (strcasecmp(v, "all") == 0 || strcasecmp(v, "any") == 0) {
                    out.word = v;
                    return PRIO_SCAN_RESERVED;
                }
                out.cluster = v;
                out.remote = 1;
                continue;
            }
            // Takes its word and is refused.
            case 'o': return PRIO_SCAN_USAGE;
            case 'p': {
                if (out.changed || i + 1 >= argc) return PRIO_SCAN_USAGE;
                const char* v = argv[++i];
                if (!digits(v) || !to_int32(v, out.value)) return PRIO_SCAN_USAGE;
                out.prioType = 0;
                out.changed = 1;
                continue;
            }
            default: {
                // Negative amounts such as "-5" end up here, as do a lone "-" and unknown letters;
                // amount refuses the last two.
                PrioScanResult r = amount(w, out);
                if (r != PRIO_SCAN_OK) return r;
                continue;
            }
            }
        }
        // The job words: this one and every one after it.
        char** cursor = argv + i;
        std::free(out.ids);
        out.ids = nullptr;
        if (!GetProcs(&cursor, &out.ids)) return PRIO_SCAN_BAD_JOB;
        break;
    }
    // No job words leaves ids null, and a first entry with cluster 0 is an empty list.
    if (!out.ids || out.ids[0].cluster == 0 || !out.changed) return PRIO_SCAN_USAGE;
    return PRIO_SCAN_OK;
}
