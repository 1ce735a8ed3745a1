// The stanzas of the administration file and the parsers of their values.
#include "kwapi/config/config_stanza.h"

#include "kwapi/config/config_store.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <strings.h>

// ---------------------------------------------------------------- values

int config_parse_int64(const std::string& text, long long& out)
{
    if (text.empty()) return 0;
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The three tests catch different faults: a number beyond 64 bits, text without digits, and
    // leftovers as in "12x". On a refusal out keeps its old value.
    if (errno == ERANGE || end == text.c_str() || *end != '\0') return 0;
    out = v;
    return 1;
}

// The return value says whether the word was understood, and the answer itself goes to out: "off"
// returns 1 with out set to 0. Other text, the empty one included, returns 0 and leaves out alone.
int config_parse_bool(const std::string& text, int& out)
{
    const char* t = text.c_str();
    if (!strcasecmp(t, "true") || !strcasecmp(t, "yes") || !strcasecmp(t, "on") || !strcmp(t, "1")) {
        out = 1;
        return 1;
    }
    if (!strcasecmp(t, "false") || !strcasecmp(t, "no") || !strcasecmp(t, "off") || !strcmp(t, "0")) {
        out = 0;
        return 1;
    }
    return 0;
}

std::vector<std::string> config_split_list(const std::string& text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
            // Pushing only a non-empty entry lets a run of separators count as one: "a, ,b" gives
            // a and b.
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last entry has no separator after it, so the loop has not stored it yet.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Multiplier of a size unit (bytes), 0 when unknown.
long long config_size_unit(const std::string& u)
{
    std::string l = config_lower(u);
    if (l.empty() || l == "b") return 1;
    if (l == "w") return 4;
    if (l == "kb" || l == "k") return 1LL << 10;
    if (l == "mb" || l == "m") return 1LL << 20;
    if (l == "gb" || l == "g") return 1LL << 30;
    if (l == "tb" || l == "t") return 1LL << 40;
    if (l == "pb" || l == "p") return 1LL << 50;
    if (l == "eb" || l == "e") return 1LL << 60;
    return 0;
}

// "number[unit]" in bytes (a fraction allowed before a unit).
int config_parse_size(const std::string& text, long long& out)
{
    std::string t = config_trim(text);
    size_t i = 0;
    while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) i++;
    if (i == 0) return 0;
    std::string num = t.substr(0, i);
    std::string unit = config_trim(t.substr(i));
    long long mul = config_size_unit(unit);
    if (mul == 0) return 0;
    // A fraction goes through double and loses any part of a byte: "1.5kb" is 1.5 * 1024 = 1536.
    if (num.find('.') != std::string::npos) {
        char* end = nullptr;
        double d = std::strtod(num.c_str(), &end);
        if (!end || *end) return 0;
        double r = d * static_cast<double>(mul);
        // Converting a double beyond the long long range is undefined, so the limit sits a little
        // below 2^63, which is about 9.223e18.
        if (r >= 9.2e18) return 0;
        out = static_cast<long long>(r);
        return 1;
    }
    long long v;
    if (!config_parse_int64(num, v) || v < 0) return 0;
    // Dividing first avoids an overflow in the product. For "eb" the quotient is 7, so "7eb"
    // passes and "8eb" is refused.
    if (v > LLONG_MAX / mul) return 0;
    out = v * mul;
    return 1;
}

// One "name(amount)" item of a resources statement; see the header.
int config_next_resource_item(const std::string& v, size_t& p, ResourceItem& out, std::string& why, int allowAll)
{
    while (p < v.size() && (std::isspace(static_cast<unsigned char>(v[p])) || v[p] == ',')) p++;
    // -1 means only that the text is used up. A bad item returns 0 with p already behind it, so a
    // caller can go on with the next one.
    if (p >= v.size()) return -1;
    const size_t begin = p;
    out = ResourceItem();
    size_t n = p;
    while (n < v.size() && (std::isalnum(static_cast<unsigned char>(v[n])) || v[n] == '_')) n++;
    const size_t open = n < v.size() && v[n] == '(' ? n : std::string::npos;
    const size_t close = open == std::string::npos ? std::string::npos : v.find(')', open);
    // A bad item ends at its ")" when it has one, else at the next blank.
    auto bad = [&](const char* reason) {
        if (close != std::string::npos) {
            p = close + 1;
        } else {
            p = begin;
            while (p < v.size() && !std::isspace(static_cast<unsigned char>(v[p])) && v[p] != ',') p++;
            if (p == begin) p++;
        }
        out.text = v.substr(begin, p - begin);
        why = reason;
        return 0;
    };
    if (n == begin || !std::isalpha(static_cast<unsigned char>(v[begin])))
        return bad("the name does not begin with a letter");
    if (open == std::string::npos) return bad("the name is not followed by \"(\"");
    if (close == std::string::npos) return bad("the amount is not closed by \")\"");
    out.name = v.substr(begin, n - begin);
    std::string amount = config_trim(v.substr(open + 1, close - open - 1));
    if (allowAll && config_lower(amount) == "all") {
        if (strcasecmp(out.name.c_str(), "ConsumableCpus") != 0) return bad("only ConsumableCpus takes ALL");
        // The amount keeps the value of a fresh ResourceItem here, so a reader has to look at all
        // before using it.
        out.all = 1;
    } else {
        // Only leading digits count as the number. In "1.5gb" the rest is ".5gb", which is no
        // known unit, so a fraction is refused here although config_parse_size would take it.
        size_t i = 0;
        while (i < amount.size() && std::isdigit(static_cast<unsigned char>(amount[i]))) i++;
        if (i == 0) return bad("the amount is not a whole number");
        std::string unit = config_trim(amount.substr(i));
        long long count;
        if (!config_parse_int64(amount.substr(0, i), count) || count < 0) return bad("the amount is out of range");
        // With a unit the amount becomes megabytes, rounded up, and a bare number stays as
        // written: "1500kb" is 1536000 bytes and gives 2, while "1500" gives 1500.
        if (!unit.empty()) {
            long long bytes;
            if (config_size_unit(unit) == 0 || !config_parse_size(amount, bytes)) return bad("the unit is not a size unit");
            count = (bytes + (1LL << 20) - 1) >> 20;
        }
        out.amount = count;
    }
    p = close + 1;
    out.text = v.substr(begin, p - begin);
    return 1;
}

int config_parse_machine_resources(const std::string& text, std::vector<ResourceItem>& good,
                                   std::vector<std::pair<std::string, std::string>>* bad)
{
    good.clear();
    int bads = 0;
    std::set<std::string> seen;
    size_t p = 0;
    ResourceItem item;
    std::string why;
    int rc;
    while ((rc = config_next_resource_item(text, p, item, why, 1)) != -1) {
        // Only well-formed items reach the set, so a malformed first mention does not block a
        // later good one. Names are compared lowered, and the first good one wins.
        if (rc == 1 && !seen.insert(config_lower(item.name)).second) {
            rc = 0;
            why = "the resource is named more than once";
        }
        if (rc == 0) {
            bads++;
            // Entries are appended to what the caller's list already holds, unlike good, which is
            // emptied at the start. With a null list the faults are only counted.
            if (bad) bad->emplace_back(item.text, why);
            continue;
        }
        good.push_back(item);
    }
    return bads;
}

int config_parse_double(const std::string& text, double& out)
{
    if (text.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (errno == ERANGE || end == text.c_str() || *end != '\0') return 0;
    out = v;
    return 1;
}

// ---------------------------------------------------------------- stanzas

ConfigStanza::ConfigStanza(const std::string& name, int kind) : stanzaName(name), stanzaKind(kind)
{
    ConfigContext::name = string(name.c_str());
}

ConfigStanza::~ConfigStanza()
{
    // Gives back the references taken in add_sub. A substanza that someone else still holds lives
    // on after its parent.
    for (ConfigStanza* s : subs) s->rel_ref("ConfigStanza::~ConfigStanza()");
}

// The text belongs to the stanza: the pointer is good only until the key is set again or the
// stanza is deleted. Inherited values are found as well as own ones.
const char* ConfigStanza::value(const char* key) const
{
    if (!key) return nullptr;
    auto it = values.find(config_lower(key));
    return it == values.end() ? nullptr : it->second.value.c_str();
}

int ConfigStanza::is_explicit(const char* key) const
{
    if (!key) return 0;
    auto it = values.find(config_lower(key));
    return it != values.end() && it->second.own;
}

int ConfigStanza::int_value(const char* key, int dflt) const
{
    long long v = int64_value(key, dflt);
    // A number that does not fit an int is replaced by the default and not cut to the nearest
    // limit: "3000000000" gives dflt.
    if (v > INT_MAX || v < INT_MIN) return dflt;
    return static_cast<int>(v);
}

long long ConfigStanza::int64_value(const char* key, long long dflt) const
{
    const char* v = value(key);
    long long out;
    if (v && config_parse_int64(v, out)) return out;
    return dflt;
}

std::vector<std::string> ConfigStanza::list_value(const char* key) const
{
    const char* v = value(key);
    return v ? config_split_list(v) : std::vector<std::string>();
}

std::vector<std::pair<std::string, std::string>> ConfigStanza::own_values() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& kv : values)
        if (kv.second.own) out.emplace_back(kv.first, kv.second.value);
    return out;
}

// A hit carries a new reference that the caller must give back with rel_ref. Names are compared
// with regard to case, and among equal ones the first added is found.
ConfigStanza* ConfigStanza::find_substanza(const char* name, int kind)
{
    if (!name) return nullptr;
    for (ConfigStanza* s : subs) {
        if (s->stanzaKind == kind && s->stanzaName == name) {
            s->get_ref("ConfigStanza::find_substanza");
            return s;
        }
    }
    return nullptr;
}

// Falls back to the substanza called "default" of the same kind. Either way the caller owns one
// reference, and null remains possible when neither exists.
ConfigStanza* ConfigStanza::get_substanza(const char* name, int kind)
{
    ConfigStanza* s = find_substanza(name, kind);
    return s ? s : find_substanza("default", kind);
}

int ConfigStanza::get_ref(const char*)
{
    std::lock_guard<std::mutex> g(refLock);
    return ++refCount;
}

int ConfigStanza::rel_ref(const char*)
{
    int n;
    {
        // The inner block releases the lock before the delete below, because the mutex is a member
        // and would otherwise be unlocked after its destruction.
        std::lock_guard<std::mutex> g(refLock);
        n = --refCount;
    }
    if (n < 0) std::abort();   // more references given back than taken
    if (n == 0) delete this;
    return n;
}

int ConfigStanza::display_ref() const
{
    std::lock_guard<std::mutex> g(refLock);
    return refCount;
}

int ConfigStanza::isCurrent() const
{
    // A stanza without an owner is measured against the process's store.
    return configCount == (owner ? owner : &ConfigStore::instance())->generation();
}

void ConfigStanza::set(const std::string& key, const Value& v) { values[config_lower(key)] = v; }

void ConfigStanza::inherit(const ConfigStanza& from)
{
    for (const auto& kv : from.values) {
        // Keys already present win, so when several stanzas are inherited in turn, the first to
        // supply a key decides its value.
        if (values.count(kv.first)) continue;
        Value v = kv.second;
        // The copy is marked as not own, even if the source set it itself, so is_explicit and
        // own_values pass over it.
        v.own = 0;
        values[kv.first] = v;
    }
}

// Takes a reference of its own, so the caller still has to release the one it holds.
void ConfigStanza::add_sub(ConfigStanza* s)
{
    s->get_ref("ConfigStanza::add_sub");
    subs.push_back(s);
}
