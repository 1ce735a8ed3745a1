/*
 * Polls the X server for the console's idle time. checkKeyboard() is the entry from the timer:
 * while initialized is 0 it lets retryDue() decide whether to try the set-up, and once that has
 * worked it asks active() and reports input through Kbdd::update_startd(). A failed query clears
 * initialized, which leads back to the retry path with the display connection kept.
 */
#include "kbdd/kbdd_linux.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "kbdd/kbdd.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/net_process.h"

const char* const KbddLinux::DISPLAY = ":0";

KbddGeneric* allocKbddLinux() { return new KbddLinux(); }

KbddLinux::KbddLinux()
    : display(nullptr), screen(0), root(0), initialized(0), idleMs(INT_MAX), retryCount(0),
      pollsPerRetry(DEFAULT_POLLS_PER_UPDATE), saverInfo(nullptr)
{
}

KbddLinux::~KbddLinux()
{
    if (saverInfo != nullptr) XFree(saverInfo);
}

int KbddLinux::pollsPerUpdateFor(const std::string& text)
{
    if (text.empty()) return DEFAULT_POLLS_PER_UPDATE;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < 1 || v > INT_MAX) {
        dprintfx(D_ALWAYS, 0, "Invalid \"POLLS_PER_UPDATE\": %s. Using default.\n", text.c_str());
        return DEFAULT_POLLS_PER_UPDATE;
    }
    return static_cast<int>(v);
}

void KbddLinux::init_x_kbdd()
{
    char* v = ConfigStore::instance().param("POLLS_PER_UPDATE");
    // Null and empty text both give the default. The parsed number no longer needs v, which is
    // freed next.
    pollsPerRetry = pollsPerUpdateFor(v != nullptr ? v : "");
    free(v);
    dprintfx(D_ALWAYS, 0, "Set %s to %d\n", "POLLS_PER_UPDATE", pollsPerRetry.load());
}

int KbddLinux::retryDue()
{
    int due = retryCount == 0;
    // With 24 polls per retry, polls 1, 25 and 49 try the set-up; with 1, every poll does. The
    // count isn't reset when a set-up works: if the first poll succeeds it stays at 1, so after a
    // later failed query 23 polls pass before the next try. The >= also copes with a setting
    // lowered in between.
    if (++retryCount >= pollsPerRetry.load()) retryCount = 0;
    return due;
}

void KbddLinux::checkKeyboard()
{
    if (!initialized) {
        if (retryDue()) init_x_screen_saver_ext();
        if (!initialized) return;
    }
    if (active()) {
        dprintfx(D_FULLDEBUG, 0, "Not idle\n");
        if (Kbdd::theKbdd != nullptr) Kbdd::theKbdd->update_startd();
    }
}

int KbddLinux::x_io_error_handler(_XDisplay*)
{
    // errno is saved before the calls below can change it. Returning from here doesn't resume the
    // daemon, as Xlib ends the process after an I/O error handler returns.
    int err = errno;
    int root = geteuid() == 0;
    if (root) NetProcess::unsetEuid();
    dprintfx(D_ALWAYS, 0, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", err);
    if (root) NetProcess::setEuid(0);
    return 0;
}

int KbddLinux::open_display()
{
    dprintfx(D_ALWAYS, 0, "Attempting to connect to X server on '%s'\n", DISPLAY);
    // Only the connection attempt runs with effective uid 0; the id is put back before the result
    // is looked at, so a failure restores it too.
    NetProcess::setEuid(0);
    display = XOpenDisplay(DISPLAY);
    NetProcess::unsetEuid();
    dprintfx(D_ALWAYS, 0, display != nullptr ? "Connection completed on '%s'\n" : "Connection failed on '%s'\n",
             DISPLAY);
    return display != nullptr;
}

void KbddLinux::init_x_screen_saver_ext()
{
    XSetIOErrorHandler(&KbddLinux::x_io_error_handler);
    if (display == nullptr && !open_display()) {
        dprintfx(D_ALWAYS, 0, "Could not open display\n");
        return;
    }
    // The two traces print the low 32 bits of the handles.
    dprintfx(D_FULLDEBUG, 0, "Display = %08x\n",
             static_cast<unsigned int>(reinterpret_cast<uintptr_t>(display)));
    int event = 0, error = 0;
    // A missing extension is only logged here. The set-up still completes, and the query in
    // active() then fails and clears initialized.
    if (XScreenSaverQueryExtension(display, &event, &error))
        dprintfx(D_FULLDEBUG, 0, "Display supports ScreenSaverExtension\n");
    else
        dprintfx(D_ALWAYS, 0, "Display DOES NOT supports ScreenSaverExtension\n");
    // The set-up runs again after a failed query, so a record from the earlier round may still be
    // held.
    if (saverInfo != nullptr) XFree(saverInfo);
    saverInfo = XScreenSaverAllocInfo();
    if (saverInfo == nullptr) {
        dprintfx(D_ALWAYS, 0, "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
        return;
    }
    dprintfx(D_FULLDEBUG, 0, "saver_info = %08x\n",
             static_cast<unsigned int>(reinterpret_cast<uintptr_t>(saverInfo)));
    screen = XDefaultScreen(display);
    root = XRootWindow(display, screen);
    initialized = 1;
}

int KbddLinux::active()
{
    idleMs = INT_MAX;
    XScreenSaverInfo* info = static_cast<XScreenSaverInfo*>(saverInfo);
    if (XScreenSaverQueryInfo(display, root, info)) {
        // The extension counts idle time in milliseconds as an unsigned long, so it is capped
        // before it goes into an int.
        idleMs = info->idle > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(info->idle);
        dprintfx(D_FULLDEBUG, 0, "screen saver idle time = %d seconds\n", idleMs / 1000);
    } else {
        fprintf(stdout, "Display DOES NOT supports ScreenSaverExtension");
        fflush(stdout);
        initialized = 0;
        return 0;
    }
    // With an interval of 5000, an idle time of 4999 counts as input and 5000 does not.
    int interval = Kbdd::theKbdd != nullptr ? Kbdd::theKbdd->pollingInterval.load() : 5000;
    return inputWithin(idleMs, interval);
}
