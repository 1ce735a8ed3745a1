// The job filter and the query parameters.
#include "query_filters.h"

#include <regex.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "job_list.h"
#include "kwapi/client/word_lists.h"
#include "machine_list.h"

// Turns the filter chosen by JobSelectionParameters and its pattern into QuParms, the lists and
// flags of the job query. The codes come in threes (running, not running, all): 0 to 2 by user, 3
// to 5 by machine, 7 to 9 unfiltered, 10 to 12 by group, with 6 alone for identifiers.
// cmdParseQueryParms does the work, with convert_stepname resolving step names and regmatch
// choosing machines; it frees the lists it replaces, so don't keep a pointer taken from QuParms
// across a call. cmdShowQueryParms logs the selection for the same code.
QuParmsRec QuParms;
char** QuParms_procstring = nullptr;
// 9 is the unfiltered code for all jobs, running or not, and needs no pattern.
int JobSelectionParameters = 9;
char* JobUserSelectionString = nullptr;
char* JobHostSelectionString = nullptr;
char* JobSelectionString = nullptr;
char* JobGroupSelectionString = nullptr;
char* JobGroupCompareString = nullptr;

namespace {

// Nulls the pointer so that a later drop can't free the list twice, and clears bit 8 alone,
// leaving the other bits.
void drop_users()
{
    free_strings(QuParms.users);
    QuParms.users = nullptr;
    QuParms.flags &= ~8;
}

// As drop_users, for the machine list and its bit 64.
void drop_hosts()
{
    free_strings(QuParms.hosts);
    QuParms.hosts = nullptr;
    QuParms.flags &= ~64;
}

// The text is a copy made before the free, so a caller may pass the old JobGroupCompareString
// itself.
void set_group_compare(const std::string& text)
{
    std::free(JobGroupCompareString);
    JobGroupCompareString = xl_strdup(text.c_str());
}

// No first word (or an empty one): the pattern is not usable.
bool has_first_word(char** argv) { return argv && argv[0] && argv[0][0]; }

}  // namespace

// Needs JobSelectionParameters set first. A code outside 0 to 12 just drops the old identifiers
// and returns 1.
int cmdParseQueryParms(const char* pattern)
{
    free_procs(QuParms.procs);
    QuParms.procs = nullptr;
    const int code = JobSelectionParameters;
    const char* p = pattern ? pattern : "";
    if (code >= 0 && code <= 2) {
        drop_users();
        // A leading '(' marks an expression, not user names: no users list is built from it and
        // the query asks for all steps (flag 1).
        if (p[0] == '(') {
            QuParms.flags = 1;
            return 1;
        }
        char** words = mkargv(p);
        if (!has_first_word(words)) {
            free_argv(words);
            return 0;
        }
        QuParms.users = get_strings(words);
        free_argv(words);
        // Assigned, not or-ed: a machine list from an earlier filter may still hang on QuParms,
        // and the flags tell which list counts.
        QuParms.flags = 8;
        return 1;
    }
    if (code >= 3 && code <= 5) {
        drop_hosts();
        // Both forms end as blank-separated names, a plain pattern as it is and an expression as
        // the machine names it matches, so the code after the loop serves both.
        std::string names = p;
        if (p[0] == '(') {
            names.clear();
            for (int i = 0; i < cmd_NallMachines && cmd_AllStatusStrings && cmd_AllStatusStrings[i]; i++) {
                int m = regmatch(cmd_AllStatusStrings[i], p);
                if (m == 0) {
                    names += cmd_AllStatusStrings[i];
                    names += " ";
                } else if (m == 1) {
                    xvorax_dprintf(XD_FULLDEBUG, 0, "No match on reg expr.\n");
                } else {
                    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 155, "2539-044 Error returned on reg expr match.\n");
                    // A pattern that doesn't compile would fail again, with the same message, on
                    // each further name.
                    break;
                }
            }
            if (names.empty()) return 1;
        }
        char** words = mkargv(names.c_str());
        if (!has_first_word(words)) {
            free_argv(words);
            return 0;
        }
        QuParms.hosts = get_hosts(words, nullptr, NameService);
        free_argv(words);
        QuParms.flags = 64;
        return 1;
    }
    if (code == 6) {
        drop_users();
        drop_hosts();
        char* converted = convert_stepname(p);
        // convert_stepname gives a lone blank for an empty text and also for a single word it
        // could not resolve.
        if (std::strcmp(converted, " ") == 0) {
            std::free(converted);
            return 0;
        }
        char** words = mkargv(converted);
        std::free(converted);
        ProcEntry* procs = nullptr;
        int ok = get_procs(words, &procs, nullptr, NameService);
        free_argv(words);
        if (!ok) return 0;
        QuParms.procs = procs;
        free_strings(QuParms_procstring);
        std::string all;
        // Writes the parsed list back as words: job 12 on host h becomes "h.12" when proc is
        // negative and "h.12.3" when proc is 3.
        for (ProcEntry* e = procs; e && e->cluster != 0; e++) {
            char one[600];
            if (e->proc < 0) std::snprintf(one, sizeof one, "%s.%d ", e->host ? e->host : "", e->cluster);
            else std::snprintf(one, sizeof one, "%s.%d.%d ", e->host ? e->host : "", e->cluster, e->proc);
            all += one;
        }
        QuParms_procstring = mkargv(all.c_str());
        QuParms.flags = 4;
        return 1;
    }
    if (code >= 10 && code <= 12) {
        drop_users();
        drop_hosts();
        QuParms.flags = 1;
        if (p[0] == '(') {
            set_group_compare(p);
            return 1;
        }
        char** words = mkargv(p);
        // Each name becomes an anchored alternative: "staff dev" gives "(^staff$|^dev$)", so that
        // dev does not match a group called devel.
        std::string re = "(";
        for (int i = 0; words && words[i]; i++) re += std::string(i ? "|" : "") + "^" + words[i] + "$";
        re += ")";
        free_argv(words);
        set_group_compare(re);
        return 1;
    }
    if (code >= 7 && code <= 9) {
        drop_users();
        drop_hosts();
        QuParms.flags = 1;
    }
    return 1;
}

// The caller frees the result with std::free. Each word leaves a blank behind it, resolved or not.
char* convert_stepname(const char* text)
{
    std::string out;
    char** words = mkargv(text ? text : "");
    for (int w = 0; words && words[w]; w++) {
        const std::string word = words[w];
        const size_t last = word.rfind('.');
        const std::string tail = last == std::string::npos ? word : word.substr(last + 1);
        // A last part starting with a digit is taken as a number, so h.12 and h.12.3 pass
        // unchanged.
        if (!tail.empty() && tail[0] >= '0' && tail[0] <= '9') {
            out += word;
        } else if (last != std::string::npos) {
            // For h.12.prep, last is 4 and from is 2, so the job number is 12; if step prep has
            // proc 1, the word becomes h.12.1. Searching from the right lets the host contain
            // dots. A dot in first place is set apart because last - 1 would wrap around.
            const size_t before = last == 0 ? std::string::npos : word.rfind('.', last - 1);
            const size_t from = before == std::string::npos ? 0 : before + 1;
            const int number = std::atoi(word.substr(from, last - from).c_str());
            // Only steps in cmd_ProcList can be resolved, and the first with that job number and
            // step name wins.
            for (int i = 0; i < cmd_Nprocs; i++) {
                const QueueStep* r = cmd_ProcList[i];
                if (r && r->cluster == number && r->step_name && tail == r->step_name) {
                    out += word.substr(0, last) + "." + std::to_string(r->proc);
                    break;
                }
            }
        }
        out += " ";
    }
    free_argv(words);
    if (out.empty()) out = " ";
    return xl_strdup(out.c_str());
}

// Compiles with the same flags as regmatch, so a pattern accepted here also compiles there.
int regcheck(const char* pattern)
{
    regex_t re;
    int rc = regcomp(&re, pattern ? pattern : "", REG_EXTENDED | REG_NOSUB);
    if (rc == 0) {
        regfree(&re);
        return 0;
    }
    char why[512];
    why[0] = '\0';
    regerror(rc, &re, why, sizeof why);
    if (why[0])
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 195, "2539-087 Problem with regular expression:\n\t%s\n", why);
    else
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 194,
                       "2539-086 Problem with regular expression, regex.h error no. = %1$ld\n", static_cast<long>(rc));
    regfree(&re);
    return rc;
}

int regmatch(const char* text, const char* pattern)
{
    regex_t re;
    int rc = regcomp(&re, pattern ? pattern : "", REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 194,
                       "2539-086 Problem with regular expression, regex.h error no. = %1$ld\n", static_cast<long>(rc));
        return rc;
    }
    rc = regexec(&re, text ? text : "", 0, nullptr, 0);
    regfree(&re);
    // Maps REG_NOMATCH to 1 whatever its value in regex.h, since cmdParseQueryParms tests for 1.
    return rc == 0 ? 0 : rc == REG_NOMATCH ? 1 : rc;
}

void cmdShowQueryParms()
{
    // The pattern member is the address of a selection string, or null for the codes without one.
    // Code 6 has no row because it prints a list.
    struct Shown {
        int code, number;
        const char* text;
        char** pattern;
    } shown[] = {
        {0, 82, "Show all running jobs owned by %1$s.\n", &JobUserSelectionString},
        {1, 83, "Show all jobs not in running state owned by %1$s.\n", &JobUserSelectionString},
        {2, 84, "Show all jobs owned by %1$s.\n", &JobUserSelectionString},
        {3, 85, "Show all running jobs submitted to %1$s.\n", &JobHostSelectionString},
        {4, 86, "Show all jobs not in running state submitted to %1$s.\n", &JobHostSelectionString},
        {5, 87, "Show all jobs submitted to %1$s.\n", &JobHostSelectionString},
        {7, 79, "Show all running jobs.\n", nullptr},
        {8, 80, "Show all jobs not running.\n", nullptr},
        {9, 81, "Show all jobs.\n", nullptr},
        {10, 88, "Show all running jobs in group %1$s.\n", &JobGroupSelectionString},
        {11, 89, "Show all jobs not in running state in group %1$s.\n", &JobGroupSelectionString},
        {12, 90, "Show all jobs in group %1$s.\n", &JobGroupSelectionString},
    };
    const int code = JobSelectionParameters;
    if (code == 6) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 91, "Show the following jobs:\n");
        if (!QuParms.procs) {
            xvorax_dprintf(XD_ALWAYS | XD_NOHEADER, 0, "   %s\n", JobSelectionString ? JobSelectionString : "");
            return;
        }
        for (ProcEntry* e = QuParms.procs; e->cluster != 0; e++) {
            if (e->proc < 0)
                xvorax_dprintf(XD_ALWAYS | XD_NOHEADER, 0, "   %s.%d\n", e->host ? e->host : "", e->cluster);
            else
                xvorax_dprintf(XD_ALWAYS | XD_NOHEADER, 0, "   %s.%d.%d\n", e->host ? e->host : "", e->cluster,
                               e->proc);
        }
        return;
    }
    for (const Shown& s : shown)
        if (s.code == code) {
            // An unset string prints as empty text; the texts of codes 7 to 9 have no place for
            // the value and ignore it.
            const char* value = s.pattern && *s.pattern ? *s.pattern : "";
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, s.number, s.text, value);
            return;
        }
}
