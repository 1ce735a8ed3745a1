// The machine list.
#include "machine_list.h"

#include <X11/Intrinsic.h>
#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_data.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "list_sort.h"
#include "machine_actions.h"
#include "menus.h"

// Reads the machine records from the central manager and turns them into the sorted lists and text
// rows that the console shows. A refresh enters at cmdStatusList, which empties the old lists,
// queries the manager, adds "Down" placeholders for configured machines that did not report,
// sorts, and rebuilds the names. The whole list owns the records, while the shown list holds
// pointers to those of them that pass the current filter, so a record must be freed through the
// whole list alone. Counts, capacities and filter settings are globals without locking, so
// refreshes must not overlap.
StatusLine** cmd_WholeStatusList = nullptr;
int cmd_NallMachines = 0;
StatusLine** cmd_StatusList = nullptr;
int cmd_Nmachines = 0;
// Row slots for the shown machines; cmdStatusList makes room for them before it calls
// cmdResortMachineList.
char** cmd_StatusStrings = nullptr;
// Separately allocated copies of the names in cmd_WholeStatusList, in the same order and without
// regard to the filter.
char** cmd_AllStatusStrings = nullptr;
// 8 has no case of its own in machine_filter_passes, so the initial setting shows every machine.
int HostSelectionParameters = 8;
// Compared by filter 10, as the next string is by filter 9; while the string is null, its filter
// lets no machine through.
char* HostArchSelectionString = nullptr;
char* HostOpSysSelectionString = nullptr;
// 1 while the next connection failure may still trigger a reconfiguration and a timed retry, 0
// once that has been used up. Reaching the manager sets it back to 1.
int firstFail = 1;

namespace {

// Allocated slots of the four lists above, as opposed to the entries in use. Each must be passed
// together with its own list, or the bounds test in grown checks the wrong array.
int whole_capacity = 0, shown_capacity = 0, strings_capacity = 0, all_capacity = 0;

// The attribute has the compiler check arguments against a literal format. It stands on a separate
// declaration because GCC rejects it in this position on a definition.
void addf(std::string& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void addf(std::string& line, const char* format, ...)
{
    // One call adds at most 4095 characters; vsnprintf cuts anything longer and still terminates
    // the text.
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    line += buf;
}

// Builds a printf format from a format, since column widths are known only at run time. With n =
// 8, " %%%ds" becomes " %8s".
std::string format_of(const char* builder, int n)
{
    char f[64];
    // A builder with a second %d sets both width and precision, so n is passed twice: "%%-%d.%ds"
    // with 8 gives "%-8.8s", which pads and cuts. " %%%d.2f" has a single %d and takes the other
    // branch.
    if (std::strstr(builder, ".%d") || std::strstr(builder, "%d.%d")) std::snprintf(f, sizeof f, builder, n, n);
    else std::snprintf(f, sizeof f, builder, n);
    return f;
}

void heading(std::string& line, const char* builder, int n, const char* label)
{
    std::string piece;
    addf(piece, format_of(builder, n).c_str(), label ? label : "");
    // The heading formats pad but do not cut, so a long label is cut here to n characters plus the
    // leading space. With n = 5, " Architecture" becomes " Archi".
    if (static_cast<int>(piece.size()) > n + 1) piece.resize(static_cast<size_t>(n + 1));
    line += piece;
}

// Exact, case-sensitive match; a null string matches nothing, so callers need no null test of
// their own.
bool is(const char* s, const char* what) { return s && std::strcmp(s, what) == 0; }

// Returns a list with room for an entry at index count. The block may move, so the caller must
// store the result in place of its old pointer. A null list is allocated whatever the capacity
// says.
template <class T>
T* grown(T* list, int count, int* capacity)
{
    if (list && count < *capacity) return list;
    T* n = static_cast<T*>(gui_list_realloc(list, count, capacity, 32, sizeof(*list)));
    if (!n) xl_no_memory(sizeof(*list) * static_cast<size_t>(*capacity + 33));
    return n;
}

// Takes list and count by reference because growing can replace the array. The slot is secured
// before the write, so count is a valid index when the line is stored.
void append(StatusLine**& list, int& count, int* capacity, StatusLine* line)
{
    list = grown(list, count, capacity);
    list[count++] = line;
}

void machine_data_error()
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 167, "2539-058 Error receiving machine data.\n");
}

void dce_notice()
{
    if (!config_info.dce_enabled) return;
    int life = xl_get_dce_cred_life();
    // Warns only in the last 299 seconds: 300 prints nothing, 120 gives "expire in 120 seconds",
    // and 0 or less reports the credentials as expired.
    if (life > 299) return;
    if (life <= 0) xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 279, "Your DCE credentials have expired.\n");
    else xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 280, "Your DCE credentials expire in %1$d seconds.\n", life);
}

// Adapts HostRefresh to the timer callback signature. An Xt timeout fires once, so each retry has
// to be armed anew.
void retry_refresh(XtPointer, XtIntervalId*) { HostRefresh(); }

// Under BRAVIS the central manager's word decides who is an administrator.
void apply_administrator_flag(KwQuery* q)
{
    if (!config_info.security_mechanism || strcasecmp(config_info.security_mechanism, "BRAVIS") != 0) return;
    const int admin = xl_get_administrator(q);
    // Acts only when the manager's answer differs from the current state, so an ordinary refresh
    // leaves the menus alone. The three flags change together and must stay equal.
    if (admin && !config_info.administrator) {
        config_info.administrator = Is_Administrator = this_user.is_admin = 1;
        tkSensitizeAdmin(1);
    } else if (!admin && config_info.administrator) {
        config_info.administrator = Is_Administrator = this_user.is_admin = 0;
        tkSensitizeAdmin(0);
    }
}

// The records reported by the central manager, appended to the lists;
// KWQ_NOT_REACHABLE (with no message yet) when it could not be reached.
int read_machines(KwQuery* q, const char* host)
{
    if (kw_set_request(q, 1, nullptr, 1) != 0) {
        machine_data_error();
        xvorax_dprintf(XD_FULLDEBUG, 0, "kw_set_request error is %1$ld.\n", -1L);
        return 0;
    }
    int count = 0, err = 0;
    Element* obj = kw_get_objs(q, KW_CM, host, &count, &err);
    if (err == KWQ_NOT_REACHABLE) return err;
    if (err != 0) {
        dce_notice();
        // An empty result goes to the debug log only. The lists stay empty and cmdStatusList then
        // fills in placeholders.
        if (err == KWQ_NOTHING_MATCHED) {
            xvorax_dprintf(XD_FULLDEBUG, 0, "No machine objects meet request.\n");
        } else {
            machine_data_error();
            xvorax_dprintf(XD_FULLDEBUG, 0, "kw_get_objs error is %1$ld.\n", static_cast<long>(err));
        }
        return 0;
    }
    apply_administrator_flag(q);
    for (; obj; obj = kw_next_obj(q)) {
        StatusLine* line = static_cast<StatusLine*>(xl_malloc(sizeof(StatusLine)));
        // On failure the partly filled record is freed and reading ends, but records appended
        // earlier stay listed. The 0 returned tells cmdStatusList that the manager was reached.
        if (cmd_get_statusline_from_obj(obj, line) != 0) {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 157,
                           "2539-047 Cannot read machine information from central manager.\n");
            free_gui_status_line(line);
            return 0;
        }
        if (!line->machine_name || !*line->machine_name) {
            free_gui_status_line(line);
            return 0;
        }
        // From here on the whole list owns the record; the shown list receives the same pointer,
        // not a copy.
        append(cmd_WholeStatusList, cmd_NallMachines, &whole_capacity, line);
        if (machine_filter_passes(HostSelectionParameters, line))
            append(cmd_StatusList, cmd_Nmachines, &shown_capacity, line);
    }
    return 0;
}

void add_placeholder(const char* name)
{
    StatusLine* p = dummy_status_line(name);
    append(cmd_WholeStatusList, cmd_NallMachines, &whole_capacity, p);
    if (HostSelectionParameters == 1 || HostSelectionParameters == 8)
        append(cmd_StatusList, cmd_Nmachines, &shown_capacity, p);
}

// qsort hands over the addresses of array elements, which are themselves pointers, so one
// dereference is needed before status_compare sees the records.
int compare_records(const void* l, const void* r)
{
    return status_compare(*static_cast<StatusLine* const*>(l), *static_cast<StatusLine* const*>(r));
}

}  // namespace

// Decides by the full state names, not the shortened ones from status_shorten. A "Draining"
// machine passes 2, 5 and 6 but not 7. A null state passes the negative filters 2 and 7 and fails
// 1 and 3 to 6. Unlisted codes pass everything.
int machine_filter_passes(int code, const StatusLine* l)
{
    const char* s = l->startd_state;
    const bool admin = is(s, "Suspend") || is(s, "Drained") || is(s, "Draining") || is(s, "Flush");
    switch (code) {
    case 1: return is(s, "Down");
    case 2: return !is(s, "Down");
    case 3: return is(s, "Flush");
    case 4: return is(s, "Suspend");
    case 5: return is(s, "Drained") || is(s, "Draining");
    case 6: return admin;
    case 7: return !admin;
    case 9: return l->opsys && HostOpSysSelectionString && std::strcmp(l->opsys, HostOpSysSelectionString) == 0;
    case 10: return l->arch && HostArchSelectionString && std::strcmp(l->arch, HostArchSelectionString) == 0;
    default: return 1;
    }
}

// Fills the record item by item and stops at the first failure, returning that item's code. The
// caller then still has to free the partly filled record.
int cmd_get_statusline_from_obj(Element* m, StatusLine* l)
{
    int rc;
    auto failed = [](int code, const char* item) {
        xvorax_dprintf(XD_FULLDEBUG, 0, "cmd_get_statusline_from_obj: rc = %ld trying to get %s\n",
                       static_cast<long>(code), item);
        return code;
    };
    if ((rc = kw_get_data(m, KW_MACHINE_NAME, &l->machine_name)) != 0) return failed(rc, "name");
    if ((rc = kw_get_data(m, KW_MACHINE_CPUS, &l->cpus)) != 0) return failed(rc, "cpus");
    int schedd = 0;
    if ((rc = kw_get_data(m, KW_MACHINE_SCHEDD_STATE, &schedd)) != 0) return failed(rc, "schedd state");
    l->schedd_state = xl_ScheddStateToChar(schedd);
    // Anything but "Down" counts as available, including a null state; startd_avail below follows
    // the same rule.
    l->schedd_avail = is(l->schedd_state, "Down") ? 0 : 1;
    if ((rc = kw_get_data(m, KW_MACHINE_SCHEDD_QUEUED, &l->schedd_queued)) != 0) return failed(rc, "schedd jobq");
    if ((rc = kw_get_data(m, KW_MACHINE_SCHEDD_ACTIVE, &l->schedd_active)) != 0)
        return failed(rc, "schedd running jobs");
    if ((rc = kw_get_data(m, KW_MACHINE_STARTD_RUNNING, &l->startd_running)) != 0)
        return failed(rc, "startd running jobs");
    if ((rc = kw_get_data(m, KW_MACHINE_STARTD_STATE, &l->startd_state)) != 0) return failed(rc, "startd state");
    // "Drain" is split by the running job count, which must therefore be read first: 2 running
    // jobs give "Draining", 0 give "Drained". The filters and status_shorten know only these two
    // names.
    if (is(l->startd_state, "Drain")) {
        std::free(l->startd_state);
        l->startd_state = xl_strdup(l->startd_running ? "Draining" : "Drained");
    }
    l->startd_avail = is(l->startd_state, "Down") ? 0 : 1;
    if ((rc = kw_get_data(m, KW_MACHINE_LOAD_AVERAGE, &l->load_average)) != 0) return failed(rc, "load average");
    if ((rc = kw_get_data(m, KW_MACHINE_KBD_IDLE, &l->keyboard_idle)) != 0) return failed(rc, "keyboard idle");
    if ((rc = kw_get_data(m, KW_MACHINE_ARCH, &l->arch)) != 0) return failed(rc, "architecture");
    if ((rc = kw_get_data(m, KW_MACHINE_OPSYS, &l->opsys)) != 0) return failed(rc, "opsys");
    xl_get_machine(m, l);
    // A non-empty X_option supplies the cluster name from its fifth character on; otherwise the
    // local cluster's name is used.
    l->cluster_name = X_option[0] ? xl_strdup(X_option + 4) : xl_strdup(config_info.local_cluster);
    return 0;
}

StatusLine* dummy_status_line(const char* name)
{
    StatusLine* l = static_cast<StatusLine*>(xl_malloc(sizeof(StatusLine)));
    l->machine_name = xl_strdup(name ? name : "");
    // Literals are duplicated so that the record owns its strings and can be released by
    // free_gui_status_line like one that was read.
    l->schedd_state = xl_strdup("Down");
    l->startd_state = xl_strdup("Down");
    l->arch = xl_get_arch(name);
    if (!l->arch) l->arch = xl_strdup("(Unknown)");
    l->opsys = xl_get_opsys(name);
    if (!l->opsys) l->opsys = xl_strdup("(Unknown)");
    // -1 marks the number as unknown; format_status_gui prints blanks for it instead of a figure.
    l->free_windows = -1;
    return l;
}

const char* status_shorten(const char* state)
{
    // Short forms have at most six letters. The lookup ignores case, so "DRAINING" also gives
    // "Drning".
    static const char* const kStates[][2] = {
        {"Avail", "Avail"},  {"Running", "Run"},        {"Busy", "Busy"}, {"Suspend", "Suspnd"},
        {"Killed", "Kill"},  {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"},
        {"None", "None"},    {"Flush", "Flush"},        {"Drained", "Drned"}, {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    if (state)
        for (const auto& s : kStates)
            if (strcasecmp(state, s[0]) == 0) return s[1];
    // Null and unlisted states end up here. The backslashes keep the question marks and the
    // parenthesis from being read as a trigraph, which would turn them into a bracket.
    return "(?\?\?)";
}

// Orders by name without regard to case, so names differing only in case are equal. A null record
// or name counts as empty and sorts first. Digits compare as text: "node10" comes before "node2".
int status_compare(const void* l, const void* r)
{
    const StatusLine* a = static_cast<const StatusLine*>(l);
    const StatusLine* b = static_cast<const StatusLine*>(r);
    const char* an = a && a->machine_name ? a->machine_name : "";
    const char* bn = b && b->machine_name ? b->machine_name : "";
    xvorax_dprintf(XD_FULLDEBUG, 0, "status_compare: %s %s\n", an, bn);
    return strcasecmp(an, bn);
}

char* format_status_gui(StatusLine* l)
{
    // The returned pointer refers to this buffer, so the caller must not free it and must copy the
    // text before the next call, which overwrites it.
    static std::string line;
    line.clear();
    // Column order here must match the order of the calls that build a row below, or headings
    // stand over the wrong values. A width of 0 or less drops the column from both; the name
    // column has no such test.
    struct Column {
        int width;
        const char* label;
        const char* heading;
    } cols[] = {
        {MachCpuLen, MachCpuLabel, " %%%ds"},          {MachSchedStateLen, MachSchedStateLabel, " %%-%ds"},
        {MachScaLen, MachScaLabel, " %%%ds"},          {MachInQLen, MachInQLabel, " %%%ds"},
        {MachActLen, MachActLabel, " %%-%ds"},         {MachStartdStateLen, MachStartdStateLabel, " %%-%ds"},
        {MachStaLen, MachStaLabel, " %%%ds"},          {MachRunLen, MachRunLabel, " %%%ds"},
        {MachLdAvgLen, MachLdAvgLabel, " %%-%ds"},     {MachIdleLen, MachIdleLabel, " %%-%ds"},
        {MachArchLen, MachArchLabel, " %%-%ds"},       {MachOpSysLen, MachOpSysLabel, " %%-%ds"},
        {MachMtLen, MachMtLabel, " %%%ds"},            {MachNfwLen, MachNfwLabel, " %%%ds"},
        {MachDLen, MachDLabel, " %%%ds"},              {MachMLen, MachMLabel, " %%%ds"},
        {MachVLen, MachVLabel, " %%%ds"},              {MachCmLen, MachCmLabel, " %%%ds"},
        {MachLocalClusterLen, MachLocalClusterLabel, " %%-%ds"},
    };
    // A null record asks for the heading line instead of a row.
    if (!l) {
        std::string first;
        addf(first, format_of("%%-%d.%ds", MachNameLen).c_str(), MachNameLabel ? MachNameLabel : "");
        line += first;
        for (const Column& c : cols)
            if (c.width > 0) heading(line, c.heading, c.width, c.label);
        return const_cast<char*>(line.c_str());
    }
    // The cap is written back to the record, so an idle time of 25000 reads 9999 from then on, not
    // just in this row.
    if (l->keyboard_idle > 9999) l->keyboard_idle = 9999;
    const char* const cut = " %%-%d.%ds";
    auto text = [&](int n, const char* v) {
        if (n > 0) addf(line, format_of(cut, n).c_str(), v ? v : "");
    };
    // The width is a minimum here: unlike text, a number too wide for its column is printed in
    // full and shifts the rest of the row.
    auto number = [&](int n, int v) {
        if (n > 0) addf(line, format_of(" %%%dd", n).c_str(), v);
    };
    auto big = [&](int n, long long v) {
        if (n > 0) addf(line, format_of(" %%%dlld", n).c_str(), v);
    };
    addf(line, format_of("%%-%d.%ds", MachNameLen).c_str(), l->machine_name ? l->machine_name : "");
    number(MachCpuLen, l->cpus);
    text(MachSchedStateLen, status_shorten(l->schedd_state));
    number(MachScaLen, l->schedd_avail);
    number(MachInQLen, l->schedd_queued);
    number(MachActLen, l->schedd_active);
    text(MachStartdStateLen, status_shorten(l->startd_state));
    number(MachStaLen, l->startd_avail);
    number(MachRunLen, l->startd_running);
    if (MachLdAvgLen > 0) addf(line, format_of(" %%%d.2f", MachLdAvgLen).c_str(), l->load_average);
    number(MachIdleLen, l->keyboard_idle);
    text(MachArchLen, l->arch);
    text(MachOpSysLen, l->opsys);
    number(MachMtLen, l->max_tasks);
    if (MachNfwLen > 0) {
        // Padding a single space to the column width keeps the following columns aligned. A real 0
        // is still printed as 0.
        if (l->free_windows == -1) addf(line, format_of(" %%%ds", MachNfwLen).c_str(), " ");
        else number(MachNfwLen, l->free_windows);
    }
    big(MachDLen, l->free_disk);
    big(MachMLen, l->memory);
    big(MachVLen, l->swap);
    number(MachCmLen, l->custom_metric);
    text(MachLocalClusterLen, l->cluster_name ? l->cluster_name : "");
    return const_cast<char*>(line.c_str());
}

void cmdStatusList()
{
    const char* host = Override_Host ? Override_Host : CM_connected;
    if (!cmd_WholeStatusList) {
        whole_capacity = shown_capacity = strings_capacity = all_capacity = 128;
        cmd_WholeStatusList = static_cast<StatusLine**>(gui_list_realloc(nullptr, 0, &whole_capacity, 0, sizeof(StatusLine*)));
        cmd_StatusList = static_cast<StatusLine**>(gui_list_realloc(nullptr, 0, &shown_capacity, 0, sizeof(StatusLine*)));
        cmd_StatusStrings = static_cast<char**>(gui_list_realloc(nullptr, 0, &strings_capacity, 0, sizeof(char*)));
        cmd_AllStatusStrings = static_cast<char**>(gui_list_realloc(nullptr, 0, &all_capacity, 0, sizeof(char*)));
    } else {
        // These pointers alias records in the whole list, so they are only cleared; the loop below
        // frees each record once.
        for (int i = 0; i < cmd_Nmachines; i++) cmd_StatusList[i] = nullptr;
        for (int i = 0; i < cmd_NallMachines; i++) {
            free_gui_status_line(cmd_WholeStatusList[i]);
            cmd_WholeStatusList[i] = nullptr;
        }
    }
    cmd_Nmachines = 0;
    cmd_NallMachines = 0;

    // The library makes a query without a connection: a central manager
    // that cannot be reached is the case of a query that cannot be made.
    KwQuery* q = kw_query(KW_QUERY_MACHINES);
    // Not being reachable does not end the refresh: the steps below still run, so configured
    // machines can appear as "Down". Other read errors count as reached and take the else branch.
    if (!q || read_machines(q, host) == KWQ_NOT_REACHABLE) {
        machine_data_error();
        if (!q) xvorax_dprintf(XD_FULLDEBUG, 0, "kw_query(MACHINES) did not return an object.\n");
        // Of several failures in a row, the first reconfigures the console and arms a 5000 ms
        // retry, and later ones only print a message. After a success the cycle starts again.
        if (firstFail == 1) {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 159,
                           "2539-049 Could not connect to %1$s on %2$s. Will reconfig xvorax and retry.\n",
                           "the central manager", host ? host : "");
            reconfig_console();
            firstFail = 0;
            XtAppAddTimeOut(AppContext, 5000, retry_refresh, nullptr);
        } else {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 160,
                           "2539-050 Could not connect to %1$s on %2$s. Will retry later.\n", "the central manager",
                           host ? host : "");
        }
    } else {
        firstFail = 1;
    }

    // Keeps the list from being empty when nothing was reported. It also raises the count to 1,
    // which lets the check of configured machines below go ahead.
    if (!X_option[0] && cmd_NallMachines == 0 && config_info.cm_host) add_placeholder(config_info.cm_host);
    std::qsort(cmd_StatusList, static_cast<size_t>(cmd_Nmachines), sizeof(StatusLine*), compare_records);
    // The binary search below needs the whole list in this very order.
    std::qsort(cmd_WholeStatusList, static_cast<size_t>(cmd_NallMachines), sizeof(StatusLine*), compare_records);
    if (!X_option[0] && cmd_NallMachines > 0 && config_info.config_machines) {
        // Placeholders are appended behind the sorted part, so the search is held to the original
        // count. With A and C reported and A, B, C configured, B is appended as A, C, B, and C is
        // still looked up among the first two.
        const int sorted = cmd_NallMachines;
        for (int i = 0; i < config_info.config_machine_count; i++) {
            StatusLine key{};
            key.machine_name = config_info.config_machines[i];
            // The comparison expects a pointer to an element, so the search gets the address of a
            // pointer to the key. The key merely borrows the configured name and must not be
            // freed.
            StatusLine* keyp = &key;
            if (!xv::bsearch(&keyp, cmd_WholeStatusList, static_cast<size_t>(sorted), sizeof(StatusLine*),
                             compare_records))
                add_placeholder(config_info.config_machines[i]);
        }
    }
    // Passing the capacity as the count makes grown reallocate on each pass, until there is a slot
    // for every shown machine. This has to come after the placeholders, which can raise the number
    // shown.
    while (cmd_Nmachines > strings_capacity)
        cmd_StatusStrings = grown(cmd_StatusStrings, strings_capacity, &strings_capacity);
    // Puts the shown list, whose placeholders were appended after the sort above, into the order
    // of the user's sort keys.
    cmdResortMachineList(MachineSortParametersPrimary, MachineSortParametersSecondary);
    for (int i = 0; cmd_AllStatusStrings && cmd_AllStatusStrings[i]; i++) {
        std::free(cmd_AllStatusStrings[i]);
        cmd_AllStatusStrings[i] = nullptr;
    }
    for (int i = 0; i < cmd_NallMachines; i++) {
        cmd_AllStatusStrings = grown(cmd_AllStatusStrings, i, &all_capacity);
        cmd_AllStatusStrings[i] = xl_strdup(cmd_WholeStatusList[i]->machine_name);
    }
    // Also reached when the manager could not be contacted, so the query is released on that path
    // too. The objects are freed before the query they came from.
    if (q) {
        kw_free_objs(q);
        kw_deallocate(q);
    }
}
