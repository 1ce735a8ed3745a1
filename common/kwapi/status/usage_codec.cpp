/*
 * Converts a Rusage to and from a T_BYTES value of 152 bytes, 19 numbers of 8 bytes each. Field
 * positions are fixed by the push order in usage_value, which usage_from_value must mirror.
 */
#include "kwapi/status/usage_codec.h"

#include <limits.h>

#include "records/job/status.h"

namespace {

const size_t kFields = 19;

long long get64(const std::string& s, size_t field) { return usage_get64(s.data() + field * 8); }

int fitsInt(long long v) { return v >= INT_MIN && v <= INT_MAX; }

}  // namespace

void usage_put64(std::string& out, long long v)
{
    unsigned long long u = (unsigned long long)v;
    for (int i = 7; i >= 0; i--) out.push_back((char)(u >> (8 * i)));
}

long long usage_get64(const char* p)
{
    unsigned long long u = 0;
    // The unsigned char cast stops a byte such as 0xff from sign-extending and overwriting the
    // bytes already shifted in.
    for (int i = 0; i < 8; i++) u = u << 8 | (unsigned char)p[i];
    return (long long)u;
}

RecordFile::Value usage_value(const Rusage& r)
{
    RecordFile::Value v;
    v.type = RecordFile::T_BYTES;
    usage_put64(v.bytes, r.utime_sec);
    usage_put64(v.bytes, r.utime_usec);
    usage_put64(v.bytes, r.stime_sec);
    usage_put64(v.bytes, r.stime_usec);
    for (long long c : r.counters) usage_put64(v.bytes, c);
    usage_put64(v.bytes, r.value);
    return v;
}

int usage_check(const RecordFile::Value& v)
{
    if (v.type != RecordFile::T_BYTES || v.bytes.size() != kFields * 8) return 0;
    // Fields 0 to 3 and 18 land in int members, so a wider number is refused here rather than cut
    // by the casts in usage_from_value.
    for (size_t f : {size_t(0), size_t(1), size_t(2), size_t(3), kFields - 1})
        if (!fitsInt(get64(v.bytes, f))) return 0;
    return 1;
}

int usage_from_value(const RecordFile::Value& v, Rusage& r)
{
    if (!usage_check(v)) return 0;
    r.utime_sec = (int)get64(v.bytes, 0);
    r.utime_usec = (int)get64(v.bytes, 1);
    r.stime_sec = (int)get64(v.bytes, 2);
    r.stime_usec = (int)get64(v.bytes, 3);
    for (size_t i = 0; i < 14; i++) r.counters[i] = get64(v.bytes, 4 + i);
    r.value = (int)get64(v.bytes, kFields - 1);
    return 1;
}
