#include "kwapi/jcf/jcf_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <strings.h>

#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_stanza.h"

namespace jcf {

std::vector<std::string> split_words(const std::string& s, const char* seps)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < s.size()) {
        size_t q = s.find_first_of(seps, p);
        if (q == std::string::npos) q = s.size();
        if (q > p) out.push_back(s.substr(p, q - p));
        p = q + 1;
    }
    return out;
}

// Decimal integer with an optional sign; 1 when the whole text is one.
int parse_ll(const std::string& text, long long& out)
{
    std::string t = config_trim(text);
    if (t.empty()) return 0;
    size_t i = 0;
    if (t[0] == '+' || t[0] == '-') i = 1;
    if (i >= t.size()) return 0;
    for (size_t k = i; k < t.size(); k++)
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return 0;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno == ERANGE || !end || *end) return 0;
    out = v;
    return 1;
}

int parse_int(const std::string& text, int& out, int minValue)
{
    long long v;
    if (!parse_ll(text, v) || v < minValue || v > INT_MAX) return 0;
    out = static_cast<int>(v);
    return 1;
}

// "[[hh:]mm:]ss" in seconds.
int parse_time(const std::string& text, long long& out)
{
    std::vector<std::string> parts;
    std::string t = config_trim(text);
    if (t.empty()) return 0;
    size_t p = 0;
    for (;;) {
        size_t q = t.find(':', p);
        parts.push_back(t.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos) break;
        p = q + 1;
    }
    if (parts.size() > 3) return 0;
    long long total = 0;
    for (size_t k = 0; k < parts.size(); k++) {
        long long v;
        if (!parse_ll(parts[k], v) || v < 0 || parts[k][0] == '+' || parts[k][0] == '-') return 0;
        if (k > 0 && v > 59) return 0;
        if (total > (LLONG_MAX - v) / 60) return 0;
        total = total * 60 + v;
    }
    out = total;
    return 1;
}

static int is_unlimited(const std::string& t)
{
    std::string l = config_lower(config_trim(t));
    return l == "unlimited" || l == "rlim_infinity";
}

// kind: 0 size, 1 time, 2 count.
int parse_limit_part(const std::string& text, int kind, long long& out)
{
    if (is_unlimited(text)) {
        out = -1;
        return 1;
    }
    if (kind == 1) return parse_time(text, out);
    if (kind == 2) {
        long long v;
        if (!parse_ll(text, v) || v < 0) return 0;
        out = v;
        return 1;
    }
    return config_parse_size(text, out);
}

// "name(count) ..." with counts optionally carrying a size unit (converted
// to megabytes, rounded up).
int parse_resources(const std::string& v, std::vector<std::pair<std::string, long long>>& out)
{
    out.clear();
    size_t p = 0;
    std::set<std::string> seen;
    ResourceItem item;
    std::string why;
    int rc;
    while ((rc = config_next_resource_item(v, p, item, why, 0)) != -1) {
        if (rc == 0) return 0;
        std::string key = config_lower(item.name);
        if (seen.count(key)) return 0;
        seen.insert(key);
        out.push_back({item.name, item.amount});
    }
    return out.empty() ? 0 : 1;
}

// "{(0,1) (2,3)}": task ids, each once, together 0 .. n-1.
int check_task_geometry(const std::string& v)
{
    std::string t = config_trim(v);
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') return 0;
    std::set<long long> ids;
    size_t p = 1;
    int groups = 0;
    while (p < t.size() - 1) {
        char c = t[p];
        if (std::isspace(static_cast<unsigned char>(c))) {
            p++;
            continue;
        }
        if (c != '(') return 0;
        size_t e = t.find(')', p);
        if (e == std::string::npos || e >= t.size() - 1) return 0;
        std::vector<std::string> parts = split_words(t.substr(p + 1, e - p - 1), ",");
        if (parts.empty()) return 0;
        for (const std::string& s : parts) {
            long long id;
            std::string w = config_trim(s);
            if (w.empty() || !std::isdigit(static_cast<unsigned char>(w[0])) || !parse_ll(w, id)) return 0;
            if (!ids.insert(id).second) return 0;
        }
        groups++;
        p = e + 1;
    }
    if (groups == 0) return 0;
    long long expect = 0;
    for (long long id : ids)
        if (id != expect++) return 0;
    return 1;
}

int valid_name_word(const std::string& v)
{
    if (v.empty() || v.size() > 1024) return 0;
    for (char c : v)
        if (std::isspace(static_cast<unsigned char>(c)) || !std::isprint(static_cast<unsigned char>(c))) return 0;
    return 1;
}

}  // namespace jcf

using namespace jcf;

int jcf_parse_limit(const std::string& text, int isTime, long long& hard, long long& soft)
{
    size_t comma = text.find(',');
    std::string h = config_trim(text.substr(0, comma));
    std::string s = comma == std::string::npos ? std::string() : config_trim(text.substr(comma + 1));
    int kind = isTime ? 1 : 0;
    hard = soft = -1;
    if (h.empty() || !parse_limit_part(h, kind, hard)) return 0;
    if (comma != std::string::npos && (s.empty() || !parse_limit_part(s, kind, soft))) return 0;
    if (comma == std::string::npos) soft = hard;
    if (hard >= 0 && (soft < 0 || soft > hard)) return 0;
    return 1;
}

std::string jcf_format_limit(long long hard, long long soft, int)
{
    auto one = [](long long v) { return v < 0 ? std::string("unlimited") : std::to_string(v); };
    if (soft == hard) return one(hard);
    return one(hard) + "," + one(soft);
}

int jcf_parse_startdate(const std::string& text, long long& when)
{
    std::vector<std::string> parts = split_words(config_trim(text), " \t");
    if (parts.size() != 2) return 0;
    std::string date = parts[0], time = parts[1];
    if (date.find(':') != std::string::npos) std::swap(date, time);
    int mo, dd, yy, hh, mi, ss = 0;
    char c1, c2;
    if (std::sscanf(date.c_str(), "%d%c%d%c%d", &mo, &c1, &dd, &c2, &yy) != 5 || c1 != '/' || c2 != '/') return 0;
    for (char c : date)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '/') return 0;
    for (char c : time)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != ':') return 0;
    int colons = static_cast<int>(std::count(time.begin(), time.end(), ':'));
    if (colons == 1) {
        if (std::sscanf(time.c_str(), "%d:%d", &hh, &mi) != 2) return 0;
    } else if (colons == 2) {
        if (std::sscanf(time.c_str(), "%d:%d:%d", &hh, &mi, &ss) != 3) return 0;
    } else {
        return 0;
    }
    if (yy < 100) yy += yy < 70 ? 2000 : 1900;
    if (mo < 1 || mo > 12 || dd < 1 || dd > 31 || yy > 2100 || hh > 23 || mi > 59 || ss > 59) return 0;
    struct tm tmv;
    std::memset(&tmv, 0, sizeof(tmv));
    tmv.tm_year = yy - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = dd;
    tmv.tm_hour = hh;
    tmv.tm_min = mi;
    tmv.tm_sec = ss;
    tmv.tm_isdst = -1;
    time_t t = mktime(&tmv);
    if (t == static_cast<time_t>(-1) || tmv.tm_mday != dd) return 0;
    when = static_cast<long long>(t);
    return 1;
}

std::string jcf_format_startdate(long long when)
{
    time_t t = static_cast<time_t>(when);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%m/%d/%Y %H:%M:%S", &tmv);
    return buf;
}
