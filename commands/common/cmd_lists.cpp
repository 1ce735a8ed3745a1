// Command-line readers.
#include "common/cmd_lists.h"

#include "records/machine/kw_cluster.h"
#include "foundation/objects/kw_config.h"

#include <cstdlib>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/vector.h"
#include "kwapi/client/word_lists.h"
#include "kwapi/jcf/jcf_reader.h"

namespace {

// Turns the words of a command line into lists and codes, and holds the exit code, the fatal ends
// and the clamps that commands share. The readers take the address of a cursor into a null-ended
// array; those written out here move it past the words they used, so a caller can go on with the
// next option. Word lists are null-ended arrays of heap strings, which free_list releases.
// Messages name the command through MyName, so that must be set before a reader is called.
int g_rc = 0;

bool dash(const char* w) { return w && w[0] == '-'; }

void no_memory() { dprintfx(0x83, 0, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName); }



}  // namespace

char** GetStrings(char*** cursor) { return kw_read_words(cursor, nullptr, 0, 1); }
char** GetStrings2(char*** cursor, int* count) { return kw_read_words(cursor, count, 0, 1); }
// Only the value 1 turns canonical on; any other number is passed on as 0. GetHosts2 passes 1 in
// every case.
char** GetHosts(char*** cursor, int canonical) { return kw_read_words(cursor, nullptr, canonical == 1, 1); }
char** GetHosts2(char*** cursor, int* count) { return kw_read_words(cursor, count, 1, 1); }

int GetProcs(char*** cursor, PROC_ID** ids) { return kw_read_procs(cursor, ids, nullptr, 0, 0); }
int GetProcs2(char*** cursor, PROC_ID** ids, int* count) { return kw_read_procs(cursor, ids, count, 1, 0); }

// Splits ids, ended by an entry with cluster 0, into job names (proc -1, "host.12") and step names
// ("host.12.0"). Outputs are cleared first, so a return of 0 leaves null lists and zero counts. On
// 1 the caller owns the lists it asked for, and either may be empty.
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count, int* job_count)
{
    if (steps) *steps = nullptr;
    if (jobs) *jobs = nullptr;
    if (step_count) *step_count = 0;
    if (job_count) *job_count = 0;
    if (!ids || ids[0].cluster == 0) return 0;
    WordListGrowth<char*> s, j;
    if (!s.start() || !j.start()) {
        std::free(s.data);
        std::free(j.data);
        no_memory();
        return 0;
    }
    for (PROC_ID* p = ids; p->cluster != 0; p++) {
        // Both lists are asked for room because the entry's kind is not looked at until later.
        if (!s.room() || !j.room()) goto fail;
        // Malformed entries are skipped without a message. The host limit also keeps the name
        // within buf: 255 characters, two dots, two numbers of up to 10 digits and the end byte
        // make 278 of 300.
        if (p->cluster < 0 || !p->host || std::strlen(p->host) >= 256 || p->proc < -1) continue;
        {
            char buf[300];
            if (p->proc == -1) std::snprintf(buf, sizeof(buf), "%s.%d", p->host, p->cluster);
            else std::snprintf(buf, sizeof(buf), "%s.%d.%d", p->host, p->cluster, p->proc);
            char* copy = strdup(buf);
            if (!copy) goto fail;
            if (p->proc == -1) j.data[j.count++] = copy;
            else s.data[s.count++] = copy;
        }
    }
    if (steps) *steps = s.data;
    else drop_word_list(s);
    if (jobs) *jobs = j.data;
    else drop_word_list(j);
    if (step_count) *step_count = s.count;
    if (job_count) *job_count = j.count;
    return 1;
fail:
    drop_word_list(s);
    drop_word_list(j);
    no_memory();
    return 0;
}

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids)
{
    return CreateSteplistJoblist2(steps, jobs, ids, nullptr, nullptr);
}

void GetClusters(char*** cursor, KwCluster* cluster, SimpleVector<string>& clusters)
{
    if (!cursor || !*cursor) return;
    char** w = *cursor;
    for (; *w && !dash(*w); w++) {
        std::string name = *w;
        // Trims blanks and tabs: " east " gives b = 1 and e = 4, so four characters are kept. An
        // all-blank word is handled apart because substr would throw on npos.
        size_t b = name.find_first_not_of(" \t"), e = name.find_last_not_of(" \t");
        name = b == std::string::npos ? "" : name.substr(b, e - b + 1);
        // Tested after trimming and with case respected, so " any " ends the program but "Any" is
        // taken as a cluster name.
        if (name == "any") {
            dprintfx(1, 0, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n", "any");
            std::exit(1);
        }
        if (name == "all") {
            // This cluster, then every other cluster of its multicluster
            // that is entered through inbound hosts for it.
            KwMCluster* mc = cluster ? cluster->getMCluster() : nullptr;
            if (!mc) continue;
            if (!clusters.find(mc->name, nullptr)) clusters.insert(mc->name);
            typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
            UiLink<Assoc>* cur = nullptr;
            // The walk starts from a null link. A member needs both its object and its attribute,
            // and names already present are passed over, so repeating "all" adds nothing.
            while (Assoc* a = mc->memberClusters.associations.next(cur))
                if (a->object && a->attribute && a->attribute->inbound_hosts.size() > 0 &&
                    !clusters.find(a->object->name, nullptr))
                    clusters.insert(a->object->name);
            // Released after the walk, because the member list read above belongs to mc.
            mc->rel_ref("KwMCluster* KwCluster::getMCluster()");
            continue;
        }
        if (!clusters.find(string(name.c_str()), nullptr)) clusters.insert(string(name.c_str()));
    }
    *cursor = w;
}

int GetRemoteClusters(char** words, SimpleVector<string>& clusters)
{
    KwMCluster* mc = KwConfig::this_cluster ? KwConfig::this_cluster->getMCluster() : nullptr;
    if (!mc) {
        dprintfx(0x83, 0, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
        return 0;
    }
    // The multicluster was fetched only to learn that there is one; GetClusters fetches its own
    // reference when it meets "all".
    mc->rel_ref("KwMCluster* KwCluster::getMCluster()");
    // A local cursor, so the caller's words pointer stays where it was.
    char** cur = words;
    GetClusters(&cur, KwConfig::this_cluster, clusters);
    return 1;
}

// Stops at the first word without a leading '%'. A refused word does not end the loop, so one run
// reports every bad category. Refused words are counted too, so *count can exceed
// CMD_MAX_CATEGORIES; look at the result before using the codes.
int GetUserFormatList(char*** cursor, int* codes, int* count)
{
    if (count) *count = 0;
    if (!cursor || !*cursor || !**cursor) return -1;
    int n = 0, failed = 0;
    char** w = *cursor;
    for (; *w && (*w)[0] == '%'; w++) {
        int code = 0;
        // The codes stored so far go along so that the check can detect a duplicate.
        int r = CheckUserFormat(*w + 1, codes, n, &code);
        if (r == -1)
            dprintfx(0x83, 0, 15, 88, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
        else if (r == -2)
            dprintfx(0x83, 0, 15, 85, "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                     MyName);
        if (r != 0) failed = 1;
        // The code array holds CMD_MAX_CATEGORIES; more words are refused.
        if (n >= CMD_MAX_CATEGORIES) failed = 1;
        else if (codes) codes[n] = code;
        n++;
    }
    *cursor = w;
    if (count) *count = n;
    return failed ? -1 : 0;
}

// Weak, so a program's own definition replaces it at link time.
__attribute__((weak)) int CheckUserFormat(const char*, int*, int, int*) { return -1; }

std::string VectorStringToChar4(const Vector<string>& strings, const char* separator, int limit)
{
    std::string out;
    for (int i = 0; i < strings.size(); i++) {
        if (i) out += separator;
        out += strings[i].chars();
    }
    // The cut is made after joining and may fall inside an entry: "ab" and "cd" joined by "," with
    // limit 4 give "ab,c".
    if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(limit);
    return out;
}

int size_of_list(void** list)
{
    int n = 0;
    while (list && list[n]) n++;
    return n;
}

char** create_new_list(char* text)
{
    if (!text) return nullptr;
    // Two zeroed slots: one for the copy, one already serving as the null end.
    char** l = static_cast<char**>(std::calloc(2, sizeof(char*)));
    if (!l) return nullptr;
    l[0] = strdup(text);
    if (!l[0]) {
        std::free(l);
        return nullptr;
    }
    return l;
}

// Appends a copy unless an equal string is present. The array must come from malloc or its
// relatives, as it is reallocated, and the caller's pointer may change. On lack of memory the list
// stays as it was, with no message.
void add_string_to_list(char*** list, char* text)
{
    if (!list || !*list || !text) return;
    int n = 0;
    for (; (*list)[n]; n++)
        if (std::strcmp((*list)[n], text) == 0) return;
    char* copy = strdup(text);
    if (!copy) return;
    // Room for the new entry and the null end: with three entries n is 3, so five pointers are
    // needed, the copy at 3 and the end at 4.
    char** l = static_cast<char**>(std::realloc(*list, sizeof(char*) * static_cast<size_t>(n + 2)));
    if (!l) {
        std::free(copy);
        return;
    }
    l[n] = copy;
    l[n + 1] = nullptr;
    *list = l;
}

void free_list(char** list)
{
    if (!list) return;
    for (char** p = list; *p; p++) std::free(*p);
    std::free(list);
}

void set_rc(int rc) { g_rc = rc; }
int get_rc() { return g_rc; }

int NLS_CommandLineCheck(int argc, char** argv, const char* name)
{
    // Starts at 0, so the program's own name is checked as well; the first nonzero result is
    // returned.
    for (int i = 0; i < argc; i++)
        if (int r = nls_verify_string(argv[i], name)) return r;
    return 0;
}

void OutOfMemory()
{
    no_memory();
    std::exit(1);
}

void InternalErrors()
{
    dprintfx(0x83, 0, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
    std::exit(1);
}

// With max 10, 25 becomes 10 and 7 stays; -5 becomes 0 here but -1 in z_imax, which keeps negative
// input distinct from zero. max itself is not checked.
int p_imax(int value, int max) { return value < 0 ? 0 : (value < max ? value : max); }
int z_imax(int value, int max) { return value < 0 ? -1 : (value < max ? value : max); }
double p_dmax(double value, double max) { return value < 0.0 ? 0.0 : (value > max ? max : value); }
