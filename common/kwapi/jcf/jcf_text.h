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
// Multiplier of a size unit (bytes): b, w, kb/k ... eb/e, any case, none
// for bytes; 0 when unknown.
long long size_unit(const std::string& u);
// "number[unit]" in bytes (a fraction allowed before a unit).
int parse_size(const std::string& text, long long& out);
// "[[hh:]mm:]ss" in seconds.
int parse_time(const std::string& text, long long& out);
// One side of a limit; kind 0 size, 1 time, 2 count; unlimited is -1.
int parse_limit_part(const std::string& text, int kind, long long& out);
// "name(count) ..." with counts optionally carrying a size unit (converted
// to megabytes, rounded up); each name once (any case). 1 when good and
// not empty.
int parse_resources(const std::string& v, std::vector<std::pair<std::string, long long>>& out);
// One item of such a statement: the name, the amount (megabytes when a
// size unit was given), whether the amount was the word ALL, and the
// item's text as written.
struct ResourceItem {
    std::string name;
    long long amount = 0;
    int all = 0;
    std::string text;
};
// Reads the item that starts at p (blanks and commas before it skipped)
// and moves p past it, past a bad item too: a bad item ends at its ")", or
// at the next blank when it has none. 1 for a good item, 0 for a bad one
// (why says what is wrong with it), -1 when no item is left. allowAll
// lets ConsumableCpus take ALL as its amount.
int next_resource_item(const std::string& v, size_t& p, ResourceItem& out, std::string& why, int allowAll);
// "{(0,1) (2,3)}": task ids, each once, together 0 .. n-1.
int check_task_geometry(const std::string& v);
// One printable word of at most 1024 bytes.
int valid_name_word(const std::string& v);

}  // namespace jcf

#endif
