// The console's entry sequence and the command layer's initialisation.
#include "console_startup.h"

#include <Xm/Xm.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "config_facts.h"
#include "debug_print.h"
#include "foundation/log/kw_catalog.h"
#include "job_actions.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/process/kw_user.h"
#include "machine_actions.h"
#include "main_actions.h"
#include "main_window.h"
#include "menus.h"
#include "detail_popups.h"
#include "job_modify.h"
#include "option_windows.h"
#include "report_window.h"
#include "query_filters.h"
#include "test_hook.h"

// Takes the console from its arguments to the Xt main loop and holds globals set on the way.
// startup() opens the message catalogs, lets Xt turn options into resources, reads those into
// app_data and passes the record to cmd_init, which reads the configuration and then fills the
// sort, host and column globals. select_cluster comes after cmd_init because it checks the name
// against config_info. Ended children take a separate path: the SIGCHLD handler stores pid and
// status in a ring, and an Xt signal callback logs them from the main loop.
char* MyName = const_cast<char*>("xvorax");
void* catd = nullptr;
void* catdc = nullptr;
Widget toplevel = nullptr;
XtAppContext AppContext = nullptr;
char MyUserName[64];
char* Startup_Dir = nullptr;
Pixmap icon_pixmap = 0;
char X_option[256];
Widget main_window = nullptr;
char java_loc[4096];
int XvoraxReduced = 0;

char* Override_Host = nullptr;
char* Query_Host = nullptr;
char* Remove_Host = nullptr;
char* Hold_Host = nullptr;
int Prompt = 1;
int JobSortParametersPrimary = 0, JobSortParametersSecondary = 16;
int MachineSortParametersPrimary = 0, MachineSortParametersSecondary = 16;
char* BuilderSkelFile = nullptr;
QueueStep NullProc;
AccountBlock NullProc_owner;

// XrmoptionNoArg entries store the literal "True"; XrmoptionSepArg entries take the next argument
// as the value. OPTION_COUNT in the header must equal the number of entries, since Xt is given
// that count and not the array's size. Xt also accepts unambiguous abbreviations, which is how -X
// reaches -XCluster.
XrmOptionDescRec options[] = {
    {(char*)"-debug", (char*)"*debug", XrmoptionNoArg, (XPointer) "True"},
    {(char*)"-prompt", (char*)"*prompt", XrmoptionNoArg, (XPointer) "True"},
    {(char*)"-queryhost", (char*)"*queryhost", XrmoptionSepArg, nullptr},
    {(char*)"-holdhost", (char*)"*holdhost", XrmoptionSepArg, nullptr},
    {(char*)"-removehost", (char*)"*removehost", XrmoptionSepArg, nullptr},
    {(char*)"-overridehost", (char*)"*overridehost", XrmoptionSepArg, nullptr},
    {(char*)"-job_sort", (char*)"*job_sort", XrmoptionSepArg, nullptr},
    {(char*)"-job_sort_2nd", (char*)"*job_sort_2nd", XrmoptionSepArg, nullptr},
    {(char*)"-job_filter", (char*)"*job_filter", XrmoptionSepArg, nullptr},
    {(char*)"-job_refresh", (char*)"*job_refresh", XrmoptionSepArg, nullptr},
    {(char*)"-job_select_machine", (char*)"*job_select_machine", XrmoptionSepArg, nullptr},
    {(char*)"-job_select_name", (char*)"*job_select_name", XrmoptionSepArg, nullptr},
    {(char*)"-job_select_group", (char*)"*job_select_group", XrmoptionSepArg, nullptr},
    {(char*)"-machine_sort", (char*)"*machine_sort", XrmoptionSepArg, nullptr},
    {(char*)"-machine_sort_2nd", (char*)"*machine_sort_2nd", XrmoptionSepArg, nullptr},
    {(char*)"-machine_refresh", (char*)"*machine_refresh", XrmoptionSepArg, nullptr},
    {(char*)"-logging", (char*)"*logging", XrmoptionNoArg, (XPointer) "True"},
    {(char*)"-messageWindowMax", (char*)"*messageWindowMax", XrmoptionSepArg, nullptr},
    {(char*)"-logfile", (char*)"*logfile", XrmoptionSepArg, nullptr},
    {(char*)"-snapfile", (char*)"*snapfile", XrmoptionSepArg, nullptr},
    {(char*)"-skelfile", (char*)"*skelfile", XrmoptionSepArg, nullptr},
    {(char*)"-editCommand", (char*)"*editCommand", XrmoptionSepArg, nullptr},
    {(char*)"-shellCommand", (char*)"*shellCommand", XrmoptionSepArg, nullptr},
    {(char*)"-XCluster", (char*)"*XCluster", XrmoptionSepArg, nullptr},
};

namespace {

// The children the SIGCHLD handler reaped, for the main loop's lines: a
// ring the handler writes and the loop reads (a burst beyond its room
// loses lines, never a reaping).
struct Reaped {
    pid_t pid;
    int status;
};
Reaped reaped[64];
// Both counters run on without being reset; their unsigned difference is the number of waiting
// entries and the remainder by 64 is the slot. With reaped_in 70 and reaped_out 10, 60 entries
// wait and the next goes to slot 6. Only the handler advances reaped_in and only
// report_reaped_children advances reaped_out.
std::atomic<unsigned> reaped_in{0};
unsigned reaped_out = 0;
// Zero until startup() registers the callback. A child reaped before that stays in the ring and is
// logged after a later notice.
XtSignalId reaped_signal = 0;

void reaped_cb(XtPointer, XtSignalId*) { report_reaped_children(); }

// The icon: a frame with a V in it, 55 by 75 bits.
enum { ICON_WIDTH = 55, ICON_HEIGHT = 75, ICON_ROW = (ICON_WIDTH + 7) / 8 };
unsigned char icon_bits[ICON_ROW * ICON_HEIGHT];

// Draws into icon_bits in the layout XCreateBitmapFromData expects: rows padded to whole bytes,
// here 7 for 55 pixels, with the leftmost pixel in the lowest bit. Pixel x = 10 is thus bit 2 of
// the row's second byte.
void draw_icon()
{
    // Points outside the bitmap are dropped, so the drawing loops need no bounds checks of their
    // own.
    auto set = [](int x, int y) {
        if (x >= 0 && x < ICON_WIDTH && y >= 0 && y < ICON_HEIGHT)
            icon_bits[y * ICON_ROW + x / 8] |= static_cast<unsigned char>(1u << (x % 8));
    };
    for (int x = 0; x < ICON_WIDTH; x++) {
        set(x, 0);
        set(x, ICON_HEIGHT - 1);
    }
    for (int y = 0; y < ICON_HEIGHT; y++) {
        set(0, y);
        set(ICON_WIDTH - 1, y);
    }
    for (int y = 10; y < 65; y++) {
        // The strokes move inwards by 22 pixels over 55 rows, in integer steps. At y = 10 dx is 0
        // and they cover x 5 to 7 and 47 to 49; at y = 64 dx is 21 and both cover 26 to 28, which
        // closes the V.
        int dx = (y - 10) * 22 / 55;
        for (int t = 0; t < 3; t++) {
            set(5 + dx + t, y);
            set(ICON_WIDTH - 6 - dx - t, y);
        }
    }
}

void install_sigchld()
{
    struct sigaction now;
    if (sigaction(SIGCHLD, nullptr, &now) != 0)
        xvorax_dprintf(XD_FULLDEBUG, 0, "%s: sigaction() failed when getting current status for SIGCHLD\n",
                       "startup");
    now.sa_handler = sigChldHandler;
    sigemptyset(&now.sa_mask);
    // SIGCHLD stays blocked while its handler runs, so the handler never interrupts itself halfway
    // through a ring entry.
    sigaddset(&now.sa_mask, SIGCHLD);
    // Slow system calls that the signal interrupts are restarted where the system allows it,
    // instead of failing with EINTR in code that does not expect it.
    now.sa_flags = SA_RESTART;
    now.sa_flags &= ~SA_RESETHAND;
    if (sigaction(SIGCHLD, &now, nullptr) != 0)
        xvorax_dprintf(XD_FULLDEBUG, 0, "%s: sigaction() failed when setting handler for SIGCHLD\n", "startup");
}

// Leaves in java_loc the first existing path from the fixed list, else the bare word "java" when
// which finds one on the PATH, else an empty string. The list's order is its preference, and a
// listed path wins over the PATH.
void find_java()
{
    static const char* const dirs[] = {
        "/usr/java14/jre/bin",          "/usr/java14_64/jre/bin",          "/usr/java131/jre/bin",
        "/usr/java13_64/jre/bin",       "/usr/java130/jre/bin",            "/opt/QorvixJava2-142/jre/bin",
        "/opt/QorvixJava2-ppc64-142/jre/bin", "/opt/QorvixJava2-ppc-142/jre/bin", "/usr/lib/java/jre/bin",
    };
    java_loc[0] = '\0';
    for (const char* d : dirs) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s/%s", d, "java");
        // F_OK tests only that the path exists, not that it can be executed.
        if (access(path, F_OK) == 0) {
            std::snprintf(java_loc, sizeof java_loc, "%s", path);
            return;
        }
    }
    // system() blocks SIGCHLD while it waits, so sigChldHandler does not collect the status of
    // which before system() can return it.
    if (std::system("/usr/bin/which java >/dev/null 2>&1") == 0) std::snprintf(java_loc, sizeof java_loc, "java");
}

// A width raised to its minimum, with the message when it changed.
void raise_width(const char* resource, int read, int& width, int low, bool zeroStays)
{
    width = read;
    // With low 11 and zeroStays, 5 becomes 11 and is reported, while 0 is kept without a message.
    // Without zeroStays, 0 is raised like any other small value.
    if (read < low && !(zeroStays && read == 0)) width = low;
    if (width != read)
        xvorax_dprintf(XD_ALWAYS | XD_NOHEADER | XD_NLS, 0, catd, 33, 151,
                       "%1$s: 2539-038 value of %2$s is not valid, resetting from %3$ld to %4$ld.\n", MyName,
                       resource, static_cast<long>(read), static_cast<long>(width));
}

}  // namespace

// Xt uses the class to find the application's defaults and match resources, so XvoraxReduced has
// to be set before startup() calls XtAppInitialize.
const char* xvorax_app_class() { return XvoraxReduced ? "Xvorax_so" : "Xvorax"; }

int version_requested(int argc, char** argv)
{
    // Only the first two characters count, so "-version" matches as well. The scan stops at the
    // first match and prints one line.
    for (int i = 1; i < argc; i++)
        if (argv[i] && std::strncmp(argv[i], "-v", 2) == 0) {
            const KwCommandVersion& v = kw_command_version();
            xvorax_dprintf(XD_ALWAYS | XD_NOHEADER | XD_NLS, 0, catd, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n",
                           MyName, v.release, v.serviceLevel, v.buildDate, v.system, v.buildNumber);
            return 1;
        }
    return 0;
}

void usage()
{
    xvorax_dprintf(XD_ALWAYS | XD_NOHEADER | XD_NLS, 0, catd, 33, 1,
                   "\n"
                   "Usage: xvorax [options]\n"
                   "\n"
                   " \t        Where [options] are any standard X options plus\n"
                   " \t        -prompt\n"
                   " \t        -job_sort              job-sort-parm\n"
                   " \t        -job_sort_2nd          job-sort-parm\n"
                   " \t        -job_filter            job-filter-parm\n"
                   " \t        -job_refresh           job-refresh-interval-in-seconds\n"
                   " \t        -job_select_machine    machine-id-for job-display\n"
                   " \t        -job_select_name       user-id-for-job-display\n"
                   " \t        -job_select_group      group-id-for-job-display\n"
                   " \t        -machine_sort          machine-sort-parm\n"
                   " \t        -machine_sort_2nd      machine-sort-parm\n"
                   " \t        -machine_refresh       machine-refresh-interval-in-seconds\n"
                   " \t        -logging\n"
                   " \t        -messageWindowMax      max chars in message window\n"
                   " \t        -logfile               fileid \n"
                   " \t        -snapfile              fileid\n"
                   " \t        -skelfile              fileid\n"
                   " \t        -X or -Xcluster        cluster-name\n"
                   " \t        \n"
                   " \t        -editCommand         command to use for editor\n"
                   " \t        -shellCommand        command to use for shell\n"
                   " \t        \n"
                   " \t        Valid job-sort-parms: any one of\n"
                   " \t        \tmachine name time state priority class group runmach dispatch nosort\n"
                   " \t        Valid job-filter-parms: any one of\n"
                   " \t        \trunning_by_user idle_by_user all_by_user \n"
                   " \t        \trunning_by_host idle_by_host all_by_host \n"
                   " \t        \trunning_by_group idle_by_group all_by_group\n"
                   " \t        \tall_running all_idle all_jobs\n"
                   " \t        For job-filter-parms, idle indicates not in running state. \n"
                   "\t        \n"
                   " \t        Valid machine-sort-parms: any one of\n"
                   " \t        \tname schedd queued active startd running ldavg idle arch opsys nosort\n"
                   " \t        \n");
    std::exit(1);
}

// Has the shape of an Xt callback so that it can serve as the close callback. exit() runs the
// atexit handlers, among them the one that removes the private folder.
void reallyquit(Widget, XtPointer, XtPointer) { std::exit(0); }

// Drops the text of Xt warnings. It is installed after XtAppInitialize, so warnings raised during
// that call still reach the default handler.
void xvorax_XtWarningHandler(String) {}

// Runs in signal context, so it only reaps, fills the ring and notifies Xt; formatting and logging
// are left to report_reaped_children. waitpid(-1) takes any child, so code elsewhere that waits
// for one particular pid may find it already collected.
void sigChldHandler(int)
{
    // waitpid changes errno, and the interrupted code may be about to read its own value.
    int saved = errno;
    pid_t pid;
    int status = 0;
    // Signals merged while one was handled are reaped too.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        unsigned n = reaped_in.load(std::memory_order_relaxed);
        // When 64 entries wait, the status is dropped but the loop goes on, so no zombie is left
        // behind.
        if (n - reaped_out < sizeof reaped / sizeof reaped[0]) {
            reaped[n % (sizeof reaped / sizeof reaped[0])] = {pid, status};
            // The release store comes after the slot is written and pairs with the acquire load in
            // report_reaped_children, so the reader never sees a count that covers an unwritten
            // slot.
            reaped_in.store(n + 1, std::memory_order_release);
        }
    }
    // XtNoticeSignal is the Xt call meant for use inside a signal handler. Several notices may
    // merge into one callback, which is why the callback empties the whole ring.
    if (reaped_signal) XtNoticeSignal(reaped_signal);
    errno = saved;
}

void report_reaped_children()
{
    // The count is read once. A child reaped during the loop raises its own notice and is logged
    // by the next callback.
    unsigned in = reaped_in.load(std::memory_order_acquire);
    for (; reaped_out != in; reaped_out++) {
        const Reaped& r = reaped[reaped_out % (sizeof reaped / sizeof reaped[0])];
        // The number logged is the raw wait status, not the exit code: on Linux a child that calls
        // exit(1) shows as 256.
        xvorax_dprintf(XD_FULLDEBUG, 0, "%s: Child with pid %d exited with status %d\n", "sigChldHandler",
                       static_cast<int>(r.pid), r.status);
    }
}

void set_columns(const AppData& data)
{
    // Widths: the identifier column at least 24, each date column 0 or at
    // least 11, the machine name at least 8; the others as they are.
    for (const ColumnSetting& c : job_columns) *c.width = data.*c.widthField;
    for (const ColumnSetting& c : machine_columns) *c.width = data.*c.widthField;
    // These calls follow the plain copy above, which would otherwise put the unraised widths back.
    raise_width("jobid_len", data.jobid_len, JobIdLen, 24, false);
    raise_width("job_stime_len", data.job_stime_len, JobSTimeLen, 11, true);
    raise_width("job_dh_len", data.job_dh_len, JobDhLen, 11, true);
    raise_width("job_dd_len", data.job_dd_len, JobDdLen, 11, true);
    raise_width("job_ds_len", data.job_ds_len, JobDsLen, 11, true);
    raise_width("job_dc_len", data.job_dc_len, JobDcLen, 11, true);
    raise_width("mach_name_len", data.mach_name_len, MachNameLen, 8, false);

    for (const ColumnSetting& c : job_columns) *c.label = data.*c.labelField;
    for (const ColumnSetting& c : machine_columns) *c.label = data.*c.labelField;
    // Runs after the widths are raised, so labels are compared with the final widths. A column of
    // width 0 gets no notice, and a missing label counts as empty.
    auto notice = [](const ColumnSetting& c) {
        const char* label = *c.label ? *c.label : "";
        if (*c.width != 0 && static_cast<int>(std::strlen(label)) > *c.width)
            xvorax_dprintf(XD_ALWAYS | XD_NOHEADER | XD_NLS, 0, catd, 33, 98,
                           "%1$s: The length of label %2$s is shortened to %3$ld (%4$s).\n", MyName, label,
                           static_cast<long>(*c.width), c.widthResource);
    };
    for (const ColumnSetting& c : job_columns) notice(c);
    for (const ColumnSetting& c : machine_columns) notice(c);
}

// Needs MyUserName and the resource record to be filled already. The record is passed by value,
// but the host and skeleton file globals take over its pointers, not copies of the text, so those
// strings must outlive the call.
void cmd_init(AppData data)
{
    ExternDprintfBuffer = DprintfBuffer;
    ExternDprintfRoutine = xmsg_dprintf;
    DebugFlags[0] |= XD_FILES;
    read_configuration();
    init_params();
    xl_get_builder_config(MyUserName);

    Override_Host = data.overridehost;
    Query_Host = data.queryhost;
    Remove_Host = data.removehost;
    Hold_Host = data.holdhost;
    Prompt = data.prompt;
    JobSortParametersPrimary = data.job_sort;
    JobSortParametersSecondary = data.job_sort_2nd;
    MachineSortParametersPrimary = data.machine_sort;
    MachineSortParametersSecondary = data.machine_sort_2nd;
    BuilderSkelFile = data.skelfile;

    set_columns(data);

    QuParms = QuParmsRec();
    NullProc = QueueStep();
    NullProc_owner = AccountBlock();
    NullProc.version = 10;
    // Set after both records are reset, because assigning a fresh QueueStep would overwrite the
    // pointer.
    NullProc.account = &NullProc_owner;
}

// A null name clears any earlier choice and succeeds. A known name goes to the environment and to
// X_option as typed, though it is compared without regard to case: "east" gives " -X east ",
// blanks included. An unknown name leaves both as they were.
int select_cluster(const char* name)
{
    if (!name) {
        setenv("KW_CLUSTER_LIST", "", 1);
        X_option[0] = '\0';
        return 0;
    }
    bool known = false;
    for (int i = 0; i < config_info.cluster_count; i++)
        if (config_info.cluster_names[i] && strcasecmp(config_info.cluster_names[i], name) == 0) known = true;
    if (!known) {
        xvorax_dprintf(XD_ALWAYS | XD_NOHEADER | XD_NLS, 0, catd, 33, 322,
                       "2539-112 %1$s is not a valid cluster name.\n", name);
        return 1;
    }
    setenv("KW_CLUSTER_LIST", name, 1);
    std::snprintf(X_option, sizeof X_option, " -X %s ", name);
    return 0;
}

int startup(int argc, char** argv)
{
    DebugFP = stderr;
    const char* base = argc > 0 && argv[0] ? std::strrchr(argv[0], '/') : nullptr;
    MyName = strdup(base ? base + 1 : (argc > 0 && argv[0] ? argv[0] : "xvorax"));
    setenv("LANG", "C", 1);
    // Opened before the version check, because the version line is printed through the catalog.
    catd = vorax_catopen("vorax.cat");
    catdc = vorax_catopen("vorax.cat");
    DebugFP = stdout;
    if (version_requested(argc, argv)) std::exit(0);
    install_sigchld();
    std::setlocale(LC_ALL, "");


    // Must precede XtAppInitialize, which removes the options it recognises from argv and lowers
    // argc.
    set_launch_arguments(argc, argv);
    toplevel = XtAppInitialize(&AppContext, const_cast<char*>(xvorax_app_class()), options, OPTION_COUNT, &argc,
                               argv, fallback_resources, nullptr, 0);
    // Whatever Xt left beyond the program name is an unknown option; usage() prints the help and
    // exits with 1.
    if (argc > 1) usage();
    XtAppSetWarningHandler(AppContext, xvorax_XtWarningHandler);
    tkSetCloseCallback(&toplevel, reallyquit);
    reaped_signal = XtAppAddSignal(AppContext, reaped_cb, nullptr);
    // Registered before XtGetApplicationResources below, which runs converters over the string
    // values.
    register_converters();

    // The returned string belongs to the caller and is freed here. MyUserName keeps at most 63
    // characters of it and stays empty when there is none.
    if (char* user = get_userid()) {
        std::snprintf(MyUserName, sizeof MyUserName, "%s", user);
        std::free(user);
    }
    char cwd[4096];
    Startup_Dir = strdup(getcwd(cwd, sizeof cwd) ? cwd : "/");

    draw_icon();
    // Needs the display and screen of toplevel, so it cannot move above XtAppInitialize.
    icon_pixmap = XCreateBitmapFromData(XtDisplay(toplevel), RootWindowOfScreen(XtScreen(toplevel)),
                                        reinterpret_cast<char*>(icon_bits), ICON_WIDTH, ICON_HEIGHT);
    XtVaSetValues(toplevel, XtNiconPixmap, icon_pixmap, nullptr);

    XtGetApplicationResources(toplevel, &app_data, resources, APP_RESOURCE_COUNT, nullptr, 0);
    cmd_init(app_data);
    // An unknown cluster ends the console here, before any window is built.
    if (select_cluster(app_data.XCluster) != 0) std::exit(1);

    main_window = tkBuildMainWindow(nullptr, toplevel);
    XtRealizeWidget(toplevel);
    Main_Init_Log(app_data.logfile, app_data.snapfile, app_data.logging);
    Main_Init_Refresh_Times(app_data.job_refresh, app_data.machine_refresh);
    find_java();
    JobRefresh();
    HostRefresh();
    // The dialog appears only when the configuration names a local cluster and no -XCluster value
    // was given.
    if (config_info.local_cluster && !app_data.XCluster) tkLaunchDialog(main_window);
    install_test_hook(AppContext);
    XtAppMainLoop(AppContext);
    return 0;
}
