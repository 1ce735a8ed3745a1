// The builder's shared routines.
#include "builder_fields.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "config_facts.h"
#include "job_actions.h"
#include "kwapi/config/config_store.h"
#include "machine_actions.h"

// Small helpers: one grows a null-terminated string list, one looks up a user's default group, and
// one resets a list's selection. The two counters describe whichever list add_string last started,
// so one list must be finished before another begins.
int cmd_Max_FormattedProc = 0;
int cmd_Next_FormattedProc = 0;

int add_string(char*** slot, char* item)
{
    if (!*slot) {
        *slot = static_cast<char**>(xl_malloc(6 * sizeof(char*)));
        cmd_Max_FormattedProc = 5;
        cmd_Next_FormattedProc = 0;
    }
    if (cmd_Next_FormattedProc >= cmd_Max_FormattedProc) {
        // One entry more than the new capacity is allocated for the closing null: a capacity of 5
        // becomes 10, with room for 11 pointers.
        char** grown =
            static_cast<char**>(std::realloc(*slot, sizeof(char*) * static_cast<size_t>(cmd_Max_FormattedProc + 6)));
        // The old list stays intact and the item is not added. An unchanged count tells the caller
        // so.
        if (!grown) return cmd_Next_FormattedProc;
        *slot = grown;
        cmd_Max_FormattedProc += 5;
        for (int i = cmd_Next_FormattedProc; i <= cmd_Max_FormattedProc; i++) (*slot)[i] = nullptr;
    }
    (*slot)[cmd_Next_FormattedProc++] = item;
    (*slot)[cmd_Next_FormattedProc] = nullptr;
    return cmd_Next_FormattedProc;
}

char* cmdGetGroupDefault(const char* user)
{
    ConfigStore& c = ConfigStore::instance();
    ConfigStanza* s = user && *user ? c.find_stanza(user, STANZA_USER) : nullptr;
    if (!s) s = c.find_stanza("default", STANZA_USER);
    if (!s) return nullptr;
    const char* g = s->value("default_group");
    // Copied before the stanza's reference is released.
    char* group = g && *g ? xl_strdup(g) : nullptr;
    s->rel_ref("cmdGetGroupDefault");
    // "Unix_Group" stands for the login group from the password database; if that lookup fails,
    // the result is null.
    if (group && strcasecmp(group, "Unix_Group") == 0) {
        std::free(group);
        group = nullptr;
        struct passwd* pw = user ? getpwnam(user) : nullptr;
        struct group* gr = pw ? getgrgid(pw->pw_gid) : nullptr;
        if (gr) group = xl_strdup(gr->gr_name);
    }
    return group;
}

int cmdResetSelectionCb(Widget w, XtPointer which, XtPointer call)
{
    if (reinterpret_cast<long>(which) == 1) JobResetSelect(w, nullptr, call);
    else HostResetSelect(w, nullptr, call);
    return 0;
}
