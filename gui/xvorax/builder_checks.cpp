// The task geometry and resources statement checks.
#include "builder_checks.h"

#include <Xm/Xm.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "nodes_dialog.h"

// Two scanners check text typed into the builder or restored from a file, one for a task geometry
// and one for a resources statement, and both stop at the first fault. On the geometry side,
// finding the fault, wording it and showing it are separate steps: build_check_geometry passes the
// number from geometry_fault to geometry_message. The resources side logs its own messages and
// hands an amount to the pointer below as soon as its item passes, so items ahead of a fault have
// already been delivered. While the pointer is null, items are still checked but their amounts go
// nowhere.
void (*resource_control_set)(int index, const char* amount) = nullptr;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

struct GeometryDefault {
    int number;
    const char* text;
};
// Fallback texts handed to vorax_catgets along with their numbers. A new fault number in
// geometry_fault needs a row here, or geometry_message returns an empty string for it. Only 256
// has a placeholder.
const GeometryDefault geometry_texts[] = {
    {246, "2539-166 For Task Geometry, task ID(s) have to be specified."},
    {247, "2539-167 For Task Geometry, the expression must start with a \"{\"."},
    {248, "2539-168 For Task Geometry, the expression must end with a \"}\"."},
    {249, "2539-169 For Task Geometry, extra character(s) are found after \"}\"."},
    {250, "2539-170 For Task Geometry, left parenthesis cannot be nested."},
    {251, "2539-171 For Task Geometry, expected \"(\", but another character is encountered."},
    {252, "2539-172 For Task Geometry, \"(\" is encountered without a corresponding \")\"."},
    {253, "2539-173 For Task Geometry, task ID(s) have to be specified within parentheses."},
    {254, "2539-174 For Task Geometry, the specification of task ID(s) within the parentheses is not valid."},
    {255, "2539-175 For Task Geometry, a task ID has to be an unsigned integer."},
    {256, "2539-176 For Task Geometry, the range of task IDs (0 - %1$d) is not complete."},
    {257, "2539-177 For Task Geometry, duplicate task IDs are specified."},
    {258, "2539-178 For Task Geometry, a non-blank character is found between \")\" and \"}\"."},
};

}  // namespace

int geometry_fault(const char* text, int* largest)
{
    if (largest) *largest = 0;
    const std::string t = text ? text : "";
    // A null or empty text passes as valid, while a text of blanks alone gets 246.
    if (t.empty()) return 0;
    size_t p = 0;
    while (p < t.size() && blank(t[p])) p++;
    if (p == t.size()) return 246;
    if (t[p] != '{') return 247;
    // The first closing brace ends the expression, so in "{(0)}}" the second one is an extra
    // character and gives 249.
    const size_t open = p, close = t.find('}', open + 1);
    if (close == std::string::npos) return 248;
    for (size_t i = close + 1; i < t.size(); i++)
        if (!blank(t[i])) return 249;
    // The groups and the task slots between the braces.
    int groups = 0, slots = 0, depth = 0;
    // This pass looks only at parentheses and commas. Each comma or ")" inside a group ends one
    // task slot, so "{(0,1)(2)}" has 2 groups and 3 slots, and its numbers must be 0 to 2. The
    // second pass needs both totals before it reads the first number.
    for (size_t i = open + 1; i < close; i++) {
        const char c = t[i];
        if (c == '(') {
            if (depth) return 250;
            depth = 1;
            groups++;
        } else if (c == ')' || c == ',') {
            // A separator between groups, as in "{(0),(1)}", is met at depth 0 and gives 251.
            if (!depth) return 251;
            slots++;
            if (c == ')') depth = 0;
        }
    }
    if (depth) return 252;
    if (groups == 0 || slots == 0) return 253;
    // The groups one after another.
    std::set<long> seen;
    long most = 0;
    p = open + 1;
    for (int g = 0; g < groups; g++) {
        while (p < close && blank(t[p])) p++;
        // Stray text ahead of a group, as in "{(0)x(1)}", is noticed here and gives 253. After the
        // last group it gives 258 instead.
        if (p >= close || t[p] != '(') return 253;
        p++;
        for (;;) {
            while (p < close && blank(t[p])) p++;
            size_t end = p;
            while (end < close && t[end] != ',' && t[end] != ')' && !blank(t[end])) end++;
            std::string number = t.substr(p, end - p);
            p = end;
            while (p < close && blank(t[p])) p++;
            // No characters before the separator: "{()}" and "{(0,)}" both end here.
            if (number.empty()) return 254;
            // Signs fail this test too, so strtol below sees nothing but digits.
            for (char c : number)
                if (!std::isdigit(static_cast<unsigned char>(c))) return 255;
            // strtol sets errno on overflow but does not reset it on success, so an old ERANGE
            // would reject a good number. The INT_MAX test covers platforms where long is wider
            // than the int behind largest.
            errno = 0;
            const long n = std::strtol(number.c_str(), nullptr, 10);
            if (errno == ERANGE || n > INT_MAX) return 255;
            if (n > most) most = n;
            if (largest) *largest = static_cast<int>(most);
            // With every number below the slot count and no duplicates, N slots must hold exactly
            // 0 to N-1, so no separate search for gaps is needed. "{(0,3)}" has 2 slots, so 3
            // gives 256 with largest set to 3.
            if (n >= slots) return 256;
            if (!seen.insert(n).second) return 257;
            if (p >= close) return 254;
            if (t[p] == ')') {
                p++;
                break;
            }
            // Two numbers with only a blank between them, as in "{(0 1)}", give 254.
            if (t[p] != ',') return 254;
            p++;
        }
    }
    for (; p < close; p++)
        if (!blank(t[p])) return 258;
    return 0;
}

std::string geometry_message(int fault, int largest)
{
    for (const GeometryDefault& d : geometry_texts)
        if (d.number == fault) {
            // The range message takes the largest number for its "%1$d".
            std::string f = vorax_catgets(catd, 33, d.number, d.text);
            const std::string::size_type at = f.find("%1$d");
            // The 4 is the length of "%1$d". With largest 3 the message reads "(0 - 3)".
            if (at != std::string::npos) f = f.substr(0, at) + std::to_string(largest) + f.substr(at + 4);
            return f;
        }
    return "";
}

int build_check_geometry(BuilderStep*, const char* text, int quiet)
{
    int largest = 0;
    const int fault = geometry_fault(text, &largest);
    if (fault == 0) return 0;
    Widget over = nodes_window ? nodes_window : main_window;
    // With neither window present the box is skipped, but the caller still gets -1.
    if (!quiet && over)
        tkErrorDialogue(over, "error", title_text(103, "Error"), geometry_message(fault, largest).c_str(),
                        nullptr, nullptr, nullptr, nullptr, 0);
    return -1;
}

int IsAValidConsumableResourceName(const char* name)
{
    // An empty name fails here as well, since its first character is the terminator. The cast
    // keeps characters with a negative value within what isalpha accepts.
    if (!name || !std::isalpha(static_cast<unsigned char>(name[0]))) return 0;
    for (const char* p = name + 1; *p; p++)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return 0;
    return 1;
}

namespace {

// These two resources may carry a unit after the number and must be at least 1 whatever the
// configuration says.
bool is_memory(const std::string& name)
{
    return strcasecmp(name.c_str(), "ConsumableMemory") == 0 || strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0;
}

// A bound message: formatted from the catalogue and logged as a plain
// line.
void bound(int number, const char* def, const std::string& name)
{
    std::string f = vorax_catgets(catd, 33, number, def);
    const std::string::size_type at = f.find("%1$s");
    if (at != std::string::npos) f = f.substr(0, at) + name + f.substr(at + 4);
    // The finished text goes in as an argument, not as the format, so a percent sign in it is
    // printed as it stands.
    xvorax_dprintf(XD_ALWAYS, 0, "%s\n", f.c_str());
}

}  // namespace

int build_restore_resources(const char* text)
{
    const std::string t = text ? text : "";
    size_t p = 0;
    while (p < t.size()) {
        if (blank(t[p])) {
            p++;
            continue;
        }
        if (!std::isalpha(static_cast<unsigned char>(t[p]))) {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 271, "2539-191 Syntax error in resource requirement: %1$s.\n",
                           t.substr(p).c_str());
            return -1;
        }
        // The name runs to a blank or "(", so in "Foo-1(2)" the whole "Foo-1" is taken and then
        // refused as a name with 287, not as a syntax error with 271.
        size_t end = p;
        while (end < t.size() && !blank(t[end]) && t[end] != '(') end++;
        const std::string name = t.substr(p, end - p);
        p = end;
        if (!IsAValidConsumableResourceName(name.c_str())) {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 287,
                           "2539-200 The string \"%1$s\" is not a valid consumable resource name.\n", name.c_str());
            return -1;
        }
        while (p < t.size() && blank(t[p])) p++;
        if (p < t.size() && t[p] == '(') {
            p++;
            while (p < t.size() && blank(t[p])) p++;
        } else if (p >= t.size() || !std::isdigit(static_cast<unsigned char>(t[p]))) {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 264, "2539-184 The resource requirement %1$s does not have a value.\n",
                           name.c_str());
            return -1;
        }
        // Reached after an opening parenthesis with no digit behind it, for example
        // "ConsumableCpus()".
        if (p >= t.size() || !std::isdigit(static_cast<unsigned char>(t[p]))) {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 265,
                           "2539-185 The resource requirement %1$s does not have a valid value: %2$s.\n", name.c_str(), "()");
            return -1;
        }
        end = p;
        while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) end++;
        std::string amount = t.substr(p, end - p);
        p = end;
        // The number serves only the limit tests below; the control receives the digits as they
        // were written.
        const long value = std::strtol(amount.c_str(), nullptr, 10);
        const bool cpus = strcasecmp(name.c_str(), "ConsumableCpus") == 0;
        if (cpus && config_info.consumable_cpus_check == 0 && value < 0) {
            bound(304, "2539-121 The resource requirement %1$s must have a value greater than or equal to zero.", name);
            return -1;
        }
        // Zero CPUs are refused only when consumable_cpus_check is set, so "ConsumableCpus(0)"
        // passes without it. Zero memory is refused either way.
        if (((cpus && config_info.consumable_cpus_check != 0) || is_memory(name)) && value < 1) {
            bound(266, "2539-186 The resource requirement %1$s must have a value greater than zero.", name);
            return -1;
        }
        if (is_memory(name)) {
            while (p < t.size() && blank(t[p])) p++;
            end = p;
            // The unit also stops at a digit, so "ConsumableMemory(10 mb 5)" leaves the 5 behind
            // and fails the ")" test with 267.
            while (end < t.size() && !blank(t[end]) && !std::isdigit(static_cast<unsigned char>(t[end])) && t[end] != ')')
                end++;
            std::string unit = t.substr(p, end - p);
            p = end;
            if (!unit.empty()) {
                for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // The unit is looked up behind a dummy number: "100 MB" asks for "0 mb". If the
                // answer is null or starts with a blank, the lower-cased unit is used, giving "100
                // mb". The returned string is freed here.
                char* normal = get_unit_value(("0 " + unit).c_str());
                amount += " " + std::string(normal && *normal != ' ' ? normal : unit.c_str());
                std::free(normal);
            }
        }
        while (p < t.size() && blank(t[p])) p++;
        // A unit is read only for the memory resources, so "ConsumableCpus(2 mb)" stops here at
        // the "m".
        if (p >= t.size() || t[p] != ')') {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 267,
                           "2539-187 The value of the resource requirement %1$s is not followed by a \")\".\n",
                           name.c_str());
            return -1;
        }
        p++;
        int index = -1;
        // The first configured name that matches without regard to case wins, and null entries are
        // skipped. An unknown resource is only reported, so the statement can still return 0.
        for (int i = 0; i < builder_info.resource_count && index < 0; i++)
            if (builder_info.resource_names[i] && strcasecmp(builder_info.resource_names[i], name.c_str()) == 0) index = i;
        if (index < 0)
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 268,
                           "2539-188 The consumable resource %1$s is not defined.  It is ignored.\n", name.c_str());
        else if (resource_control_set)
            resource_control_set(index, amount.c_str());
    }
    return 0;
}
