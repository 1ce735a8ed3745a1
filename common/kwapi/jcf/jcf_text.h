// Text helpers of the job command file parser and writer: numbers, sizes,
// times, limits, start dates, resource lists and task geometries as the
// keyword values write them.
#ifndef VORAX_KWAPI_JCF_JCF_TEXT_H
#define VORAX_KWAPI_JCF_JCF_TEXT_H

#include <string>
#include <utility>
#include <vector>

// Limit text "hard[,soft]": numbers with units (sizes: b, w, kb, mb, gb,
// tb, pb, eb; times: [[hh:]mm:]ss), or "unlimited"/"rlim_infinity".
// Results in bytes or seconds, -1 for unlimited or not given. 1 when good.
int jcf_parse_limit(const std::string& text, int isTime, long long& hard, long long& soft);
// Writes a limit back in the form jcf_parse_limit reads.
std::string jcf_format_limit(long long hard, long long soft, int isTime);
// Start date "MM/DD/YYYY HH:MM[:SS]" (date and time in either order, the
// year also with two digits); local time. 1 when good.
int jcf_parse_startdate(const std::string& text, long long& when);
std::string jcf_format_startdate(long long when);

// The parser's own helpers. The parse_ forms answer 1 and set out when
// the whole text (white space around it dropped) is of their form, else
// 0; the check_ and valid_ forms answer 1 for a good text.
namespace jcf {

// The non-empty substrings of s between any of the separator characters.
std::vector<std::string> split_words(const std::string& s, const char* seps);
// Decimal integer with an optional sign.
int parse_ll(const std::string& text, long long& out);
// The same between minValue and INT_MAX.
int parse_int(const std::string& text, int& out, int minValue);
// "[[hh:]mm:]ss" in seconds.
int parse_time(const std::string& text, long long& out);
// One side of a limit; kind 0 size, 1 time, 2 count; unlimited is -1.
int parse_limit_part(const std::string& text, int kind, long long& out);
// "name(count) ..." with counts optionally carrying a size unit (converted
// to megabytes, rounded up; the items as config_next_resource_item reads
// them); each name once (any case). 1 when good and not empty.
int parse_resources(const std::string& v, std::vector<std::pair<std::string, long long>>& out);
// "{(0,1) (2,3)}": task ids, each once, together 0 .. n-1.
int check_task_geometry(const std::string& v);
// One printable word of at most 1024 bytes.
int valid_name_word(const std::string& v);

}  // namespace jcf

#endif
