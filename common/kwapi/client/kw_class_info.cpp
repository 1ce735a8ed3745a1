// The class object of the class query.
#include "kwapi/client/kw_class_info.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kwapi/client/kw_query_api.h"
#include "kwapi/config/config_store.h"
#include "kwapi/jcf/jcf_text.h"

namespace {

// The limit keywords of a class stanza with the field of their hard value
// and their kind (0 bytes, 1 seconds, 2 counts).
struct LimitKey {
    const char* keyword;
    // Number of the hard value. The soft value has this number plus 1, which fetch and get_data
    // rely on, so a new limit needs two adjacent field numbers.
    int hardField;
    int kind;
};
// The row order matters: the constructor makes one entry of limits for each row, and read_stanza
// fills limits[i] from row i. Both loops take their length from this table.
const LimitKey kLimits[] = {
    {"ckpt_time_limit", KWC_CLASS_CKPT_LIMIT_HARD, 1},
    {"wall_clock_limit", KWC_CLASS_WALL_CLOCK_HARD, 1},
    {"default_wall_clock_limit", KWC_CLASS_DEF_WALL_CLOCK_HARD, 1},
    {"job_cpu_limit", KWC_CLASS_JOB_CPU_HARD, 1},
    {"cpu_limit", KWC_CLASS_CPU_HARD, 1},
    {"data_limit", KWC_CLASS_DATA_HARD, 0},
    {"as_limit", KWC_CLASS_AS_HARD, 0},
    {"memlock_limit", KWC_CLASS_MEMLOCK_HARD, 0},
    {"core_limit", KWC_CLASS_CORE_HARD, 0},
    {"file_limit", KWC_CLASS_FILE_HARD, 0},
    {"stack_limit", KWC_CLASS_STACK_HARD, 0},
    {"rss_limit", KWC_CLASS_RSS_HARD, 0},
    {"nproc_limit", KWC_CLASS_NPROC_HARD, 2},
    {"locks_limit", KWC_CLASS_LOCKS_HARD, 2},
    {"nofile_limit", KWC_CLASS_NOFILE_HARD, 2},
};

const long long kUnlimited = LLONG_MAX;

// "hard[,soft]"; the soft side is the hard one when not given. Unset or
// not readable: unlimited on both sides.
std::pair<long long, long long> read_limit(const char* text, int kind)
{
    long long hard = -1, soft = -1;
    if (!text || !*text) return {kUnlimited, kUnlimited};
    std::string t = text;
    size_t comma = t.find(',');
    // Without a comma, find gives npos and substr(0, npos) is the whole text. An unreadable hard
    // side gives up the soft side as well, while an unreadable soft side falls back to the hard
    // one.
    if (!jcf::parse_limit_part(t.substr(0, comma), kind, hard)) return {kUnlimited, kUnlimited};
    if (comma == std::string::npos) soft = hard;
    else if (!jcf::parse_limit_part(t.substr(comma + 1), kind, soft)) soft = hard;
    // A negative parsed number stands for unlimited, and each side is mapped on its own: hard -1
    // with soft 3600 gives {kUnlimited, 3600}.
    return {hard < 0 ? kUnlimited : hard, soft < 0 ? kUnlimited : soft};
}

// strdup allocates with malloc, so the receiver releases the copy with free. An empty string still
// gives an allocated text.
char* dup(const std::string& s) { return strdup(s.c_str()); }

// Joins the conditions of the rule: names a and b with limits 2 and 5 give "(a < 2) && (b < 5)". A
// name without a limit of its own is shown with 0, and a null rule gives an empty text.
std::string start_rule_text(const StartClassRule* r)
{
    std::string s;
    if (!r) return s;
    for (size_t i = 0; i < r->names.size(); i++) {
        if (!s.empty()) s += " && ";
        s += "(" + r->names[i] + " < " + std::to_string(i < r->limits.size() ? r->limits[i] : 0) + ")";
    }
    return s;
}

// Writes one space-separated term per name: names A and B, kinds 1 and 0, methods 1 and 0 give
// "ENOUGH{SU}:A ALL:B". A missing kind reads as ALL, and a null rule gives an empty text.
std::string preempt_rule_text(const PreemptClassRule* r)
{
    static const char* const methods[] = {"", "SU", "VC", "RM", "UH", "SH"};
    std::string s;
    if (!r) return s;
    for (size_t i = 0; i < r->names.size(); i++) {
        if (!s.empty()) s += " ";
        s += (i < r->kinds.size() && r->kinds[i] == 1) ? "ENOUGH" : "ALL";
        int m = i < r->methods.size() ? r->methods[i] : 0;
        // Methods 1 to 5 index the table above; 0, a missing entry or a number outside the table
        // adds no braces. The bound has to follow the table's length.
        if (m > 0 && m < 6) s += std::string("{") + methods[m] + "}";
        s += ":" + r->names[i];
    }
    return s;
}

// Gives back the reference taken with get_ref when the item was made, under the same tag, instead
// of deleting the item directly.
void free_items(std::vector<KwClassItem*>& items)
{
    for (KwClassItem* i : items) i->rel_ref("KwClassInfo");
    items.clear();
}

void read_resources(const char* text, std::vector<KwClassItem*>& out)
{
    std::vector<std::pair<std::string, long long>> parsed;
    // Unset, empty or unparsable text adds nothing to the list, so a first/next walk over it gives
    // null at once.
    if (!text || !*text || !jcf::parse_resources(text, parsed)) return;
    for (const auto& p : parsed) {
        KwClassItem* item = new KwClassItem();
        item->get_ref("KwClassInfo");
        item->name = p.first;
        item->amount = p.second;
        out.push_back(item);
    }
}

}  // namespace

// One type serves both resources and user substanzas, and is_user decides which fields exist: a
// resource answers null to the user fields, and a user answers null to the resource fields.
Element* KwClassItem::fetch(KW_Specification item)
{
    switch (static_cast<int>(item)) {
    case KWC_RESOURCE_NAME: return is_user ? nullptr : Element::allocate_string(name.c_str());
    case KWC_RESOURCE_VALUE: return is_user ? nullptr : Element::allocate_int64(amount);
    case KWC_CLASS_USER_NAME: return is_user ? Element::allocate_string(name.c_str()) : nullptr;
    case KWC_CLASS_USER_MAXIDLE: return is_user ? Element::allocate_int(maxidle) : nullptr;
    case KWC_CLASS_USER_MAXQUEUED: return is_user ? Element::allocate_int(maxqueued) : nullptr;
    case KWC_CLASS_USER_MAXJOBS: return is_user ? Element::allocate_int(maxjobs) : nullptr;
    case KWC_CLASS_USER_MAX_TOTAL_TASKS: return is_user ? Element::allocate_int(max_total_tasks) : nullptr;
    default: return nullptr;
    }
}

KwClassInfo::KwClassInfo(const char* n, int maxS, int freeS, int c)
    : name(n ? n : ""), maxSlots(maxS), freeSlots(freeS), constraints(c)
{
    // Filled before the stanza is looked up, so the limit fields answer unlimited even when the
    // class has no stanza; read_stanza later overwrites the pairs by index.
    for (const LimitKey& k : kLimits) limits.push_back({k.hardField, {kUnlimited, kUnlimited}});
    // The stanza is held just for the reading: read_stanza copies what it needs into members,
    // after which the reference is given back.
    ConfigStanza* st = ConfigStore::instance().get_stanza(name.c_str(), STANZA_CLASS);
    if (st) {
        read_stanza(st);
        st->rel_ref("KwClassInfo");
    }
    // The start and preempt rules are looked up by class name apart from the stanza. Both rule
    // objects belong to this constructor, which keeps their text and deletes them; deleting a null
    // one is harmless.
    StartClassRule* sr = ConfigStore::instance().getCMStartclass(name.c_str());
    startClass = start_rule_text(sr);
    delete sr;
    PreemptClassRule* pr = ConfigStore::instance().getPreemptclass(name.c_str());
    preemptClass = preempt_rule_text(pr);
    delete pr;
}

// Items handed out by the first/next fields are released here, so a caller that took no reference
// of its own must be done with them before the class object goes.
KwClassInfo::~KwClassInfo()
{
    free_items(resources);
    free_items(nodeResources);
    free_items(maxResources);
    free_items(maxNodeResources);
    free_items(users);
}

void KwClassInfo::read_stanza(ConfigStanza* st)
{
    // The fallbacks for these numbers equal the member initializers, so a stanza that leaves a
    // keyword out reads the same as no stanza: -1 for the maximums, 0 for priority and nice.
    priority = st->int_value("priority", 0);
    maxjobs = st->int_value("max_steps_running", -1);
    nice = st->int_value("nice", 0);
    maxTotalTasks = st->int_value("max_total_tasks", -1);
    maxProtocolInstances = st->int_value("max_protocol_instances", -1);
    maxNode = st->int_value("max_node", -1);
    int b = 0;
    const char* v = st->value("allow_scale_across_jobs");
    // Allowed when the keyword is not set; once set, it must parse as a true value, so unreadable
    // text turns it off. b is read after a successful parse, which the order of the && ensures.
    allowScaleAcross = !v || (config_parse_bool(v, b) && b);
    v = st->value("striping_with_minimum_networks");
    // The opposite default to the flag above: an unset keyword gives 0.
    stripeMinNetworks = v && config_parse_bool(v, b) && b;
    if (const char* c = st->value("class_comment")) comment = c;
    if (const char* c = st->value("ckpt_dir")) ckptDir = config_trim(c);
    static const char* const listKeys[5] = {"exclude_users", "include_users", "exclude_groups", "include_groups",
                                            "admin"};
    // The order of listKeys is the index get_data uses, from lists[0] for excluded users to
    // lists[4] for administrators, so the two must change together.
    for (int i = 0; i < 5; i++) lists[i] = st->list_value(listKeys[i]);
    for (size_t i = 0; i < sizeof kLimits / sizeof kLimits[0]; i++)
        limits[i].second = read_limit(st->value(kLimits[i].keyword), kLimits[i].kind);
    read_resources(st->value("resources"), resources);
    read_resources(st->value("node_resources"), nodeResources);
    read_resources(st->value("max_resources"), maxResources);
    read_resources(st->value("max_node_resources"), maxNodeResources);
    for (const std::string& u : st->substanza_names(STANZA_CLASS_USER)) {
        ConfigStanza* us = st->find_substanza(u.c_str(), STANZA_CLASS_USER);
        // A name that cannot be found again as a substanza is skipped, so the users list holds no
        // null entry that a walk could mistake for its end.
        if (!us) continue;
        KwClassItem* item = new KwClassItem();
        item->get_ref("KwClassInfo");
        item->is_user = 1;
        item->name = u;
        item->maxidle = us->int_value("max_steps_idle", -1);
        item->maxqueued = us->int_value("max_steps_queued", -1);
        item->maxjobs = us->int_value("max_steps_running", -1);
        item->max_total_tasks = us->int_value("max_total_tasks", -1);
        users.push_back(item);
        us->rel_ref("KwClassInfo");
    }
}

// Gives the item at the cursor and moves on: with two items, first gives items[0], next gives
// items[1], and every further next gives null until another first. A next without an earlier first
// starts at the beginning, as the cursors start at 0. The list keeps its reference to the item.
KwClassItem* KwClassInfo::walk(std::vector<KwClassItem*>& items, size_t& cursor, int first)
{
    if (first) cursor = 0;
    return cursor < items.size() ? items[cursor++] : nullptr;
}

// Answers fewer fields than get_data: the name, the central manager's three figures and the
// limits. Other codes, such as the comment or the priority, give null here.
Element* KwClassInfo::fetch(KW_Specification item)
{
    int code = static_cast<int>(item);
    switch (code) {
    case KWC_CLASS_NAME: return Element::allocate_string(name.c_str());
    case KWC_CLASS_FREE_SLOTS: return Element::allocate_int(freeSlots);
    case KWC_CLASS_MAX_SLOTS: return Element::allocate_int(maxSlots);
    case KWC_CLASS_CONSTRAINTS: return Element::allocate_int(constraints);
    default: break;
    }
    for (const auto& l : limits) {
        if (code == l.first) return Element::allocate_int64(l.second.first);
        // The soft value sits one number above the hard one: 3718 gives the hard wall clock limit
        // and 3719 the soft one.
        if (code == l.first + 1) return Element::allocate_int64(l.second.second);
    }
    return nullptr;
}

// The code decides what out must point to (char*, char**, int, long long or Element*). Nothing
// checks this, so a caller passing the wrong type has its memory overwritten with a value of
// another size.
int KwClassInfo::get_data(int code, void* out)
{
    if (!out) return -1;
    auto text = [out](const std::string& s) {
        *static_cast<char**>(out) = dup(s);
        return 0;
    };
    auto number = [out](int n) {
        *static_cast<int*>(out) = n;
        return 0;
    };
    auto list = [out](const std::vector<std::string>& v) {
        *static_cast<char***>(out) = dup_list(v);
        return 0;
    };
    // Hands out the list's own pointer without taking a reference, unlike the texts, which are
    // copies. The end of a walk is a null object with return value 0, not -1.
    auto object = [out](KwClassItem* e) {
        *static_cast<Element**>(out) = e;
        return 0;
    };
    switch (code) {
    case KWC_CLASS_NAME: return text(name);
    case KWC_CLASS_COMMENT: return text(comment);
    case KWC_CLASS_CKPT_DIR: return text(ckptDir);
    case KWC_CLASS_PREEMPT_CLASS: return text(preemptClass);
    case KWC_CLASS_START_CLASS: return text(startClass);
    case KWC_CLASS_EXCLUDE_USERS: return list(lists[0]);
    case KWC_CLASS_INCLUDE_USERS: return list(lists[1]);
    case KWC_CLASS_EXCLUDE_GROUPS: return list(lists[2]);
    case KWC_CLASS_INCLUDE_GROUPS: return list(lists[3]);
    case KWC_CLASS_ADMIN: return list(lists[4]);
    case KWC_CLASS_EXCLUDE_BG:
    case KWC_CLASS_INCLUDE_BG: return list({});
    case KWC_CLASS_PRIORITY: return number(priority);
    case KWC_CLASS_MAXJOBS: return number(maxjobs);
    case KWC_CLASS_NICE: return number(nice);
    case KWC_CLASS_FREE_SLOTS: return number(freeSlots);
    case KWC_CLASS_MAX_SLOTS: return number(maxSlots);
    case KWC_CLASS_CONSTRAINTS: return number(constraints);
    case KWC_CLASS_MAX_TOTAL_TASKS: return number(maxTotalTasks);
    case KWC_CLASS_MAX_PROTOCOL_INSTANCES: return number(maxProtocolInstances);
    case KWC_CLASS_ALLOW_SCALE_ACROSS: return number(allowScaleAcross);
    case KWC_CLASS_STRIPE_MIN_NETWORKS: return number(stripeMinNetworks);
    case KWC_CLASS_MAX_NODE: return number(maxNode);
    // A first code and its next code share one cursor, and each of the five lists has its own, so
    // walks over different lists can be interleaved while two walks over the same list disturb
    // each other.
    case KWC_CLASS_FIRST_RESOURCE_REQ:
    case KWC_CLASS_NEXT_RESOURCE_REQ:
        return object(walk(resources, cursors[0], code == KWC_CLASS_FIRST_RESOURCE_REQ));
    case KWC_CLASS_FIRST_NODE_RESOURCE_REQ:
    case KWC_CLASS_NEXT_NODE_RESOURCE_REQ:
        return object(walk(nodeResources, cursors[1], code == KWC_CLASS_FIRST_NODE_RESOURCE_REQ));
    case KWC_CLASS_FIRST_MAX_RESOURCE:
    case KWC_CLASS_NEXT_MAX_RESOURCE:
        return object(walk(maxResources, cursors[2], code == KWC_CLASS_FIRST_MAX_RESOURCE));
    case KWC_CLASS_FIRST_MAX_NODE_RESOURCE:
    case KWC_CLASS_NEXT_MAX_NODE_RESOURCE:
        return object(walk(maxNodeResources, cursors[3], code == KWC_CLASS_FIRST_MAX_NODE_RESOURCE));
    case KWC_CLASS_FIRST_USER:
    case KWC_CLASS_NEXT_USER: return object(walk(users, cursors[4], code == KWC_CLASS_FIRST_USER));
    default: break;
    }
    for (const auto& l : limits) {
        if (code == l.first || code == l.first + 1) {
            *static_cast<long long*>(out) = code == l.first ? l.second.first : l.second.second;
            return 0;
        }
    }
    // An unknown code leaves *out untouched.
    return -1;
}
