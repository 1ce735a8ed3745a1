// A resource usage record (Rusage) as a value of a record file: 19 signed
// 64-bit big-endian numbers, user seconds, user microseconds, system
// seconds, system microseconds, the 14 counters (maxrss .. nivcsw) and
// the value field.
#ifndef VORAX_KWAPI_STATUS_USAGE_CODEC_H
#define VORAX_KWAPI_STATUS_USAGE_CODEC_H

#include "kwapi/status/record_file.h"

class Rusage;

RecordFile::Value usage_value(const Rusage& r);
// A signed 64-bit number appended big-endian; read back from p.
void usage_put64(std::string& out, long long v);
long long usage_get64(const char* p);
// 1 when v is a usage value (the right type and length, the 32-bit fields
// within range).
int usage_check(const RecordFile::Value& v);
// Fills r from v when usage_check passes (r untouched otherwise). 1 or 0.
int usage_from_value(const RecordFile::Value& v, Rusage& r);

#endif
