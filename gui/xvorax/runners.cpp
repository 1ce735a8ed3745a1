// The runners of the console's command lines.
#include "runners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"

// Runs shell commands as children of the console and feeds their output back through the Xt event
// loop, so the windows stay responsive. start_child sets up the pipes and forks; tkSystem and
// tkPopen then register input callbacks on the read ends. Under tkSystem output is printed as it
// arrives, while tkPopen gathers it in an OutputRecord, found by input id, and shows it at end of
// file. Whichever callback sees the end of a pipe removes the input and closes the descriptor.
char* submit_error_lines[SUBMIT_ERROR_SLOTS + 1];
OutputRecord* output_records = nullptr;
int output_record_count = 0;
// Replaceable, as is the one below. The strings are freed right after the call returns, so a
// substitute must copy whatever it wants to keep.
void (*show_submit_errors)(char** lines, const char* title, int help) = tkErrStringsPopup;
void (*show_command_output)(char** lines, const char* title, int help) = tkPopenStringsPopup;

namespace {

// A child's output as the message window shows it: every "%" doubled, so
// that the printer writes the text as the child did.
void print_verbatim(const char* text)
{
    std::string doubled;
    doubled.reserve(std::strlen(text) * 2);
    for (const char* p = text; *p; p++) {
        doubled += *p;
        if (*p == '%') doubled += '%';
    }
    // The text is passed as the format itself, with no arguments: 50% done becomes 50%% done and
    // prints as 50% done.
    xvorax_dprintf(XD_ALWAYS | XD_NOHEADER, 0, doubled.c_str());
}

void not_executed(const char* command)
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 405, "2539-002 %s was not executed.\n", command);
}

void close_all(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

}  // namespace

// With err null the child keeps the console's standard error. The output arguments are written
// only on success, and the caller then owns the read ends and must close them.
bool start_child(const char* command, int* out, int* err)
{
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 404,
                       "2539-001 Could not open input file (/dev/null) for pipe input.\n");
        not_executed(command);
        return false;
    }
    int o[2] = {-1, -1}, e[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hold
    // back end of file.
    if (pipe2(o, O_CLOEXEC) != 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 406, "2539-003 Could not create stdout pipe from %s, errno = %d\n",
                       command, errno);
        not_executed(command);
        close_all({devnull});
        return false;
    }
    if (err && pipe2(e, O_CLOEXEC) != 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 407, "2539-004 Could not create stderr pipe from %s, errno = %d\n",
                       command, errno);
        not_executed(command);
        close_all({devnull, o[0], o[1]});
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 408, "2539-005 Could not fork process for %s, errno = %d\n",
                       command, errno);
        close_all({devnull, o[0], o[1], e[0], e[1]});
        return false;
    }
    if (pid == 0) {
        // The copies made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 survive the
        // exec.
        dup2(devnull, 0);
        dup2(o[1], 1);
        if (err) dup2(e[1], 2);
        close_descriptors_above_2();
        // Returns only if the shell itself cannot be run; a command that does not exist is
        // reported by the shell. The message below goes to descriptor 2, so it reaches the error
        // pipe if there is one.
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        char line[512];
        // Saved at once, because the catalog lookup may change errno.
        const int why = errno;
        int n = std::snprintf(line, sizeof line,
                              vorax_catgets(catd, 33, 409, "2539-006 Could not execute command %s. errno=%d\n"),
                              command, why);
        if (n > 0) (void)!write(2, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line);
        // Leaves without exit handlers or flushing stdio buffers, which are copies of the
        // parent's.
        _exit(127);
    }
    // The parent must drop its write end, or the read end would never report end of file after the
    // child exits.
    close_all({devnull, o[1], e[1]});
    *out = o[0];
    if (err) *err = e[0];
    return true;
}

namespace {

// The end of one input: its source removed and its descriptor closed.
// Both are read first: they point into the toolkit's record of the
// source, which XtRemoveInput frees.
void end_input(int* fd, XtInputId* id)
{
    const int f = *fd;
    XtRemoveInput(*id);
    // Closed only after the source is gone, so the event loop never polls a closed descriptor.
    close(f);
}

// buf needs RUNNER_READ_SIZE + 1 bytes for the terminator, which is written only when something
// was read. 0 is end of file and a negative result an error; callers treat both as the end.
ssize_t read_piece(int fd, char* buf)
{
    ssize_t n;
    do n = read(fd, buf, RUNNER_READ_SIZE);
    while (n < 0 && errno == EINTR);
    if (n > 0) buf[n] = '\0';
    return n;
}

OutputRecord* record_of(XtInputId id)
{
    if (!output_records) {
        output_record_count = 2;
        output_records = static_cast<OutputRecord*>(std::calloc(2, sizeof(OutputRecord)));
    }
    // All records are searched for the id before a free one is taken, otherwise a stream could be
    // split over two records. An id of 0 marks a free record.
    for (int i = 0; i < output_record_count; i++)
        if (output_records[i].id == id) return &output_records[i];
    for (int i = 0; i < output_record_count; i++)
        if (output_records[i].id == 0) {
            output_records[i].id = id;
            return &output_records[i];
        }
    // With both first records busy, a third stream grows the array to four and takes index 2. The
    // array may move, so a record pointer must not be kept between callbacks.
    int old = output_record_count;
    OutputRecord* grown =
        static_cast<OutputRecord*>(std::realloc(output_records, sizeof(OutputRecord) * static_cast<size_t>(old + 2)));
    if (!grown) return nullptr;
    output_records = grown;
    std::memset(output_records + old, 0, sizeof(OutputRecord) * 2);
    output_record_count = old + 2;
    output_records[old].id = id;
    return &output_records[old];
}

}  // namespace

void close_descriptors_above_2()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    // Without close_range: every descriptor the process holds, from its
    // descriptor list (none escapes a limit of 256).
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (struct dirent* e = readdir(d)) {
            int fd = std::atoi(e->d_name);
            // The listing's own descriptor is spared, since closing it would cut the walk short.
            // The entries "." and ".." convert to 0 and fall under the first test.
            if (fd > 2 && fd != own) close(fd);
        }
        closedir(d);
        return;
    }
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 65536); fd++) close(static_cast<int>(fd));
}

bool tkSystem(const char* command, DoneHook* hook)
{
    int out = -1, err = -1;
    if (!start_child(command, &out, &err)) return false;
    // Only standard output carries the hook, so it runs once, at the end of that stream; standard
    // error may still be open then. The hook has to stay valid until it has run.
    XtAppAddInput(AppContext, out, reinterpret_cast<XtPointer>(XtInputReadMask), tkSystemInputReadCb, hook);
    if (std::strncmp(command, "kwsubmit", 8) == 0)
        XtAppAddInput(AppContext, err, reinterpret_cast<XtPointer>(XtInputReadMask), tkSystemSubmitErrorCb, nullptr);
    else
        XtAppAddInput(AppContext, err, reinterpret_cast<XtPointer>(XtInputReadMask), tkSystemInputReadCb, nullptr);
    return true;
}

void tkSystemInputReadCb(XtPointer client, int* fd, XtInputId* id)
{
    static char buf[RUNNER_READ_SIZE + 1];
    if (read_piece(*fd, buf) > 0) {
        print_verbatim(buf);
        return;
    }
    end_input(fd, id);
    // A timeout of 0 runs the hook from the event loop after this callback has returned, with the
    // hook itself as client data.
    if (DoneHook* hook = static_cast<DoneHook*>(client)) XtAppAddTimeOut(AppContext, 0, hook->proc, hook);
}

void tkSystemSubmitErrorCb(XtPointer, int* fd, XtInputId* id)
{
    static char buf[RUNNER_READ_SIZE + 1];
    if (read_piece(*fd, buf) > 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NOHEADER, 0, "%s", buf);
        for (char*& slot : submit_error_lines) {
            // The last entry is never filled, so the list stays null-terminated. Once the slots
            // are used up, further pieces are printed but not kept. A slot holds what one read
            // returned, which need not be one line.
            if (&slot == &submit_error_lines[SUBMIT_ERROR_SLOTS]) break;
            if (!slot) {
                slot = strdup(buf);
                break;
            }
        }
        return;
    }
    if (submit_error_lines[0]) {
        show_submit_errors(submit_error_lines, nullptr, 0);
        // Emptied so that the next submit starts with a clean list.
        for (char*& slot : submit_error_lines) {
            std::free(slot);
            slot = nullptr;
        }
    }
    end_input(fd, id);
}

void tkPopen(const char* command)
{
    // The child is started and read as tkSystem's are (its standard error
    // stays the console's): a popen child reaped by the SIGCHLD handler
    // would be waited for again by pclose.
    int out = -1;
    if (!start_child(command, &out, nullptr)) return;
    XtAppAddInput(AppContext, out, reinterpret_cast<XtPointer>(XtInputReadMask), tkPopenOutputCb, nullptr);
}

void tkPopenOutputCb(XtPointer, int* fd, XtInputId* id)
{
    static char buf[RUNNER_READ_SIZE + 1];
    OutputRecord* r = record_of(*id);
    // Without a record the stream cannot be gathered, so control drops to the end and the input is
    // closed.
    if (r && read_piece(*fd, buf) > 0) {
        if (!r->chunks) {
            r->capacity = 10;
            // Capacity counts usable entries; the eleventh is the closing null that the popup
            // relies on.
            r->chunks = static_cast<char**>(std::calloc(11, sizeof(char*)));
        }
        if (r->count >= r->capacity) {
            char** grown = static_cast<char**>(
                std::realloc(r->chunks, sizeof(char*) * static_cast<size_t>(r->capacity + 11)));
            if (grown) {
                // Going from 10 to 20, the block has 21 entries and 10 to 20 are zeroed, which
                // keeps the list terminated. If the growth fails, the old list stays and this
                // piece is dropped.
                std::memset(grown + r->capacity, 0, sizeof(char*) * 11);
                r->chunks = grown;
                r->capacity += 10;
            }
        }
        if (r->count < r->capacity) r->chunks[r->count++] = strdup(buf);
        return;
    }
    if (r) {
        // A command that printed nothing opens no window.
        if (r->chunks && r->count > 0) show_command_output(r->chunks, nullptr, 0);
        free_strings(r->chunks);
        r->chunks = nullptr;
        r->count = 0;
        r->capacity = 0;
        // Frees the record for another stream; a stale id could match a later input, as Xt may
        // hand out the same value again.
        r->id = 0;
    }
    end_input(fd, id);
}
