// Texts of the listings for limits, times and amounts of memory.
#include "kwapi/client/limit_format.h"

#include <climits>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <string>

namespace {

// value / 1024^power with three decimals, trailing zeros (and a bare
// point) dropped; the whole number when the division is exact.
std::string scaled(long long value, int power, const char* unit)
{
    long long div = 1LL << (10 * power);
    char buf[64];
    if (value % div == 0) {
        std::snprintf(buf, sizeof buf, "%lld %s", value / div, unit);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(value) / static_cast<double>(div));
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s + " " + unit;
}

// The largest unit of the table (1024 each, the first one for the smaller
// amounts) that the amount reaches.
std::string in_units(long long value, const char* const* units, int count)
{
    int power = 0;
    while (power + 1 < count && value >= (1LL << (10 * (power + 1)))) power++;
    return scaled(value, power, units[power]);
}

bool unlimited(long long v) { return v < 0 || v == LLONG_MAX; }

std::string time_side(long long v)
{
    if (unlimited(v)) return "unlimited";
    string t;
    AbbreviatedTimeFormat(t, v);
    return std::string(t.chars()) + " (" + std::to_string(v) + " seconds)";
}

std::string byte_side(long long v)
{
    static const char* const units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    if (unlimited(v)) return "unlimited";
    return in_units(v, units, 7);
}

std::string unit_side(long long v) { return unlimited(v) ? "unlimited" : std::to_string(v); }

string& pair(string& out, const std::string& hard, const std::string& soft)
{
    out = (hard + ", " + soft).c_str();
    return out;
}

}  // namespace

string& AbbreviatedTimeFormat(string& out, long long seconds)
{
    if (seconds < 0) {
        out = "undefined";
        return out;
    }
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    char buf[64];
    if (days > 0)
        std::snprintf(buf, sizeof buf, "%lld+%02lld:%02lld:%02lld", days, rest / 3600, rest % 3600 / 60, rest % 60);
    else
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", rest / 3600, rest % 3600 / 60, rest % 60);
    out = buf;
    return out;
}

string& AbbreviatedByteFormat3(string& out, long long megabytes)
{
    static const char* const units[] = {"mb", "gb", "tb", "pb"};
    if (megabytes < 0) {
        out = "undefined";
        return out;
    }
    out = in_units(megabytes, units, 4).c_str();
    return out;
}

string& FormatTimeLimits(string& out, long long hard, long long soft) { return pair(out, time_side(hard), time_side(soft)); }

string& FormatByteLimits(string& out, long long hard, long long soft) { return pair(out, byte_side(hard), byte_side(soft)); }

string& FormatUnitLimits(string& out, long long hard, long long soft) { return pair(out, unit_side(hard), unit_side(soft)); }

string& FormatTimeLimit(string& out, long long value)
{
    out = time_side(value).c_str();
    return out;
}

string& FormatByteLimit(string& out, long long value)
{
    out = byte_side(value).c_str();
    return out;
}

string& FormatUnitLimit(string& out, long long value)
{
    out = unit_side(value).c_str();
    return out;
}

string& AbbreviatedByteFormat2(string& out, long long bytes)
{
    if (bytes < 0) out = "undefined";
    else out = byte_side(bytes).c_str();
    return out;
}

string& format_time(string& out, double seconds)
{
    return AbbreviatedTimeFormat(out, static_cast<long long>(std::floor(seconds)));
}

const char* NLS_Time_r(int when, char* buf, size_t n)
{
    if (when == 0) return "UNKNOWN";
    time_t t = when;
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, n, "%a %b %d %H:%M:%S %Y", &tm);
    return buf;
}
