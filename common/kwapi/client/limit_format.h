// Texts of the listings for limits, times and amounts of memory.
//
// Forms (each routine replaces out and answers it):
//   AbbreviatedTimeFormat   seconds as "hh:mm:ss", or "d+hh:mm:ss" from one
//                           day on (90061 is "1+01:01:01"); a negative
//                           value is "undefined".
//   AbbreviatedByteFormat3  an amount in megabytes, as consumable memory is
//                           held, in the largest unit of mb, gb, tb, pb
//                           (1024 each) that it reaches: a whole number
//                           when exact ("512 mb", "2 gb"), else three
//                           decimals without trailing zeros ("1.5 gb");
//                           a negative amount is "undefined".
//   FormatTimeLimits        "hard, soft", each side "unlimited" (negative,
//                           or INT64_MAX) or the abbreviated time followed
//                           by the seconds: "01:00:00 (3600 seconds)".
//   FormatByteLimits        "hard, soft", each side "unlimited" or the
//                           bytes in the largest unit of b, kb, mb, gb,
//                           tb, pb, eb (1024 each) that they reach, whole
//                           when exact, else three decimals without
//                           trailing zeros: "1 gb", "1.5 kb", "100 b".
//   FormatUnitLimits        "hard, soft", each side "unlimited" or the
//                           count in decimal.
//   FormatTimeLimit, FormatByteLimit, FormatUnitLimit
//                           one side of the pairs above.
//   AbbreviatedByteFormat2  an amount in bytes in the form of one side of
//                           FormatByteLimits; a negative amount is
//                           "undefined".
//   format_time             whole seconds of a time as
//                           AbbreviatedTimeFormat writes them.
//   NLS_Time_r              a time (seconds since the epoch) in local time,
//                           "Mon Jan 02 15:04:05 2006", written into buf;
//                           "UNKNOWN" for 0.
#ifndef VORAX_KWAPI_CLIENT_LIMIT_FORMAT_H
#define VORAX_KWAPI_CLIENT_LIMIT_FORMAT_H

#include <cstddef>

#include "foundation/containers/kw_string.h"

string& AbbreviatedTimeFormat(string& out, long long seconds);
string& AbbreviatedByteFormat3(string& out, long long megabytes);
string& FormatTimeLimits(string& out, long long hard, long long soft);
string& FormatByteLimits(string& out, long long hard, long long soft);
string& FormatUnitLimits(string& out, long long hard, long long soft);
string& FormatTimeLimit(string& out, long long value);
string& FormatByteLimit(string& out, long long value);
string& FormatUnitLimit(string& out, long long value);
string& AbbreviatedByteFormat2(string& out, long long bytes);
string& format_time(string& out, double seconds);
const char* NLS_Time_r(int when, char* buf, size_t n);

#endif
