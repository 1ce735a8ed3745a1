// The console's test hook.
#include "test_hook.h"

#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/List.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>
#include <X11/IntrinsicP.h>
#include <X11/CoreP.h>
#include <X11/CompositeP.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "console_startup.h"
#include "main_window.h"

namespace {

std::vector<Widget> shells;
std::string pending;

bool viewable(Widget shell)
{
    if (!XtIsRealized(shell)) return false;
    XWindowAttributes a;
    return XGetWindowAttributes(XtDisplay(shell), XtWindow(shell), &a) && a.map_state == IsViewable;
}

void print_widget(Widget w, const std::string& path)
{
    Position x = 0, y = 0;
    XtTranslateCoords(w, 0, 0, &x, &y);
    Dimension width = 0, height = 0;
    XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, nullptr);
    std::printf("%s %d %d %u %u %lu %d\n", path.c_str(), x, y, static_cast<unsigned>(width),
                static_cast<unsigned>(height), static_cast<unsigned long>(XtWindowOfObject(w)),
                XtIsSensitive(w) ? 1 : 0);
}

void walk(Widget w, const std::string& path, bool onScreen)
{
    if (XtIsShell(w)) onScreen = viewable(w);
    else if (onScreen && XtIsManaged(w)) print_widget(w, path);
    else if (!XtIsManaged(w)) onScreen = false;
    if (XtIsComposite(w)) {
        CompositeWidget c = reinterpret_cast<CompositeWidget>(w);
        for (Cardinal i = 0; i < c->composite.num_children; i++)
            walk(c->composite.children[i], path + "." + XtName(c->composite.children[i]), onScreen);
    }
    if (XtIsWidget(w))
        for (Cardinal i = 0; i < w->core.num_popups; i++)
            walk(w->core.popup_list[i], path + "." + XtName(w->core.popup_list[i]), true);
}

void do_map()
{
    std::vector<Widget> all = {toplevel};
    all.insert(all.end(), shells.begin(), shells.end());
    for (Widget s : all)
        if (s && !s->core.being_destroyed) walk(s, XtName(s), true);
    std::printf("end\n");
    std::fflush(stdout);
}

// A widget by the path "map" prints, or by a resource-style path: the
// shell's name, then the names below it ("xvorax.toppane.job_status" or
// "xvorax*job_status*Actions_Cancel").
Widget by_path(const std::string& path)
{
    // "#<window>": the widget of a window the map gave (for widgets whose
    // paths are alike).
    if (!path.empty() && path[0] == '#')
        return toplevel ? XtWindowToWidget(XtDisplay(toplevel), std::strtoul(path.c_str() + 1, nullptr, 10))
                        : nullptr;
    size_t sep = path.find_first_of(".*");
    std::string shellName = path.substr(0, sep);
    std::string rest = sep == std::string::npos ? "" : path.substr(path[sep] == '*' ? sep : sep + 1);
    std::vector<Widget> all = {toplevel};
    all.insert(all.end(), shells.begin(), shells.end());
    for (Widget s : all) {
        if (!s || s->core.being_destroyed || shellName != XtName(s)) continue;
        if (rest.empty()) return s;
        if (Widget w = XtNameToWidget(s, rest.c_str())) return w;
    }
    return nullptr;
}

void answer(const char* what)
{
    std::printf("%s\n", what);
    std::fflush(stdout);
}

void do_select(std::istringstream& in)
{
    std::string which;
    in >> which;
    Widget list = which == "jobs" ? job_status : which == "machines" ? machine_status : nullptr;
    if (!list) return answer("no such list");
    XmStringTable items = nullptr;
    int count = 0;
    XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
    std::vector<XmString> chosen;
    for (int n; in >> n;)
        if (n >= 1 && n <= count) chosen.push_back(items[n - 1]);
    XtVaSetValues(list, XmNselectedItems, chosen.data(), XmNselectedItemCount, static_cast<int>(chosen.size()),
                  nullptr);
    answer("ok");
}

// The lines of a list (a pane's, or any list by its path), one a line,
// then "end".
void do_lines(std::istringstream& in)
{
    std::string which;
    in >> which;
    Widget list = which == "jobs" ? job_status : which == "machines" ? machine_status : by_path(which);
    if (list && !XmIsList(list)) list = nullptr;
    XmStringTable items = nullptr;
    int count = 0;
    if (list) XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
    for (int i = 0; i < count; i++) {
        char* t = static_cast<char*>(
            XmStringUnparse(items[i], nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
        std::printf("%s\n", t ? t : "");
        XtFree(t);
    }
    answer("end");
}

void do_activate(std::istringstream& in)
{
    std::string path;
    in >> path;
    Widget w = by_path(path);
    if (!w) return answer("no such widget");
    // The callbacks get an event as a click would give them: some of
    // Motif's own look at it.
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xbutton.type = ButtonRelease;
    event.xbutton.display = XtDisplayOfObject(w);
    event.xbutton.window = XtWindowOfObject(w);
    event.xbutton.button = Button1;
    event.xbutton.time = XtLastTimestampProcessed(XtDisplayOfObject(w));
    XmAnyCallbackStruct cb;
    std::memset(&cb, 0, sizeof cb);
    cb.reason = XmCR_ACTIVATE;
    cb.event = &event;
    XtCallCallbacks(w, XmNactivateCallback, &cb);
    answer("ok");
}

void do_text(std::istringstream& in)
{
    std::string path, value;
    in >> path;
    std::getline(in, value);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    Widget w = by_path(path);
    if (!w) return answer("no such widget");
    if (XmIsTextField(w)) XmTextFieldSetString(w, const_cast<char*>(value.c_str()));
    else XmTextSetString(w, const_cast<char*>(value.c_str()));
    answer("ok");
}

// A text widget's value, or a label's text.
void do_value(std::istringstream& in)
{
    std::string path;
    in >> path;
    Widget w = by_path(path);
    char* t = nullptr;
    if (w && XmIsTextField(w)) t = XmTextFieldGetString(w);
    else if (w && XmIsText(w)) t = XmTextGetString(w);
    else if (w && (XmIsLabel(w) || XmIsLabelGadget(w))) {
        XmString label = nullptr;
        XtVaGetValues(w, XmNlabelString, &label, nullptr);
        if (label) {
            t = static_cast<char*>(
                XmStringUnparse(label, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
            XmStringFree(label);
        }
    }
    if (t) std::printf("%s\n", t);
    XtFree(t);
    answer("end");
}

// A toggle's state, "on" or "off".
void do_state(std::istringstream& in)
{
    std::string path;
    in >> path;
    Widget w = by_path(path);
    if (w && XmIsToggleButtonGadget(w)) std::printf("%s\n", XmToggleButtonGadgetGetState(w) ? "on" : "off");
    else if (w && XmIsToggleButton(w)) std::printf("%s\n", XmToggleButtonGetState(w) ? "on" : "off");
    answer("end");
}

void run_line(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "map") do_map();
    else if (verb == "select") do_select(in);
    else if (verb == "lines") do_lines(in);
    else if (verb == "activate") do_activate(in);
    else if (verb == "text") do_text(in);
    else if (verb == "state") do_state(in);
    else if (verb == "value") do_value(in);
    else if (!verb.empty()) answer("unknown command");
}

void readable(XtPointer, int* fd, XtInputId*)
{
    char buf[4096];
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        run_line(line);
    }
}

}  // namespace

void remember_shell(Widget shell) { shells.push_back(shell); }

void install_test_hook(XtAppContext app)
{
    const char* path = std::getenv("XVORAX_TEST_CONTROL");
    if (!path || !*path) return;
    // Only the user's own private FIFO drives the console.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 07777) != 0600) {
        close(fd);
        return;
    }
    XtAppAddInput(app, fd, reinterpret_cast<XtPointer>(XtInputReadMask), readable, nullptr);
}
