// The main window, its panes and the shared window routines.
#include "main_window.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PanedW.h>
#include <Xm/Protocols.h>
#include <Xm/ScrollBar.h>
#include <Xm/ScrolledW.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <X11/Shell.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "app_data.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "job_list.h"
#include "kwapi/expr/kw_expr.h"
#include "machine_list.h"
#include "menus.h"
#include "detail_popups.h"
#include "job_modify.h"
#include "option_windows.h"
#include "report_window.h"
#include "test_hook.h"

Widget job_status = nullptr;
Widget machine_status = nullptr;
Widget job_header = nullptr;
Widget machine_header = nullptr;
MessageArea message_area;
int* cmd_SelectedItems = nullptr;
int cmd_N_SelectedItems = 0;

namespace {

int selected_capacity = 0;

void help_cb(Widget w, XtPointer help, XtPointer call);

// A label keeps the text the resources give it; without one (it shows its
// own name) it takes the text given.
void label_or(Widget label, const char* text)
{
    XmString s = nullptr;
    XtVaGetValues(label, XmNlabelString, &s, nullptr);
    char* now = s ? static_cast<char*>(XmStringUnparse(s, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                                      XmOUTPUT_ALL))
                  : nullptr;
    if (!now || std::strcmp(now, XtName(label)) == 0) {
        XmString t = XmStringCreateLocalized(const_cast<char*>(text));
        XtVaSetValues(label, XmNlabelString, t, nullptr);
        XmStringFree(t);
    }
    XtFree(now);
    if (s) XmStringFree(s);
}

void help_cb(Widget w, XtPointer help, XtPointer call) { tkHelp(w, help, call); }

XtPointer help_number(int n) { return reinterpret_cast<XtPointer>(static_cast<long>(n)); }

char* item_text(XmString s)
{
    return static_cast<char*>(
        XmStringUnparse(s, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
}

}  // namespace

Widget tkBuildPanedWindow(const char* name, Widget parent)
{
    return XmCreatePanedWindow(parent, const_cast<char*>(name), nullptr, 0);
}

Widget tkBuildMainWindow(Widget, Widget shell)
{
    Widget pane = tkBuildPanedWindow("toppane", shell);
    if (config_info.local_cluster) {
        char* old = nullptr;
        XtVaGetValues(shell, XtNtitle, &old, nullptr);
        std::string title = config_info.local_cluster;
        if (app_data.XCluster) title += std::string("->") + app_data.XCluster;
        title += std::string(": ") + (old ? old : "");
        XtVaSetValues(shell, XtNtitle, title.c_str(), nullptr);
    }
    job_status = tkBuildStatusWindow("job_status", "Jobs", format_proc_gui(nullptr), pane, job_menu_items, 51, 1, 52);
    XtAddCallback(job_status, XmNdefaultActionCallback, JobDetails, nullptr);
    machine_status = tkBuildStatusWindow("machine_status", "Machines", format_status_gui(nullptr), pane,
                                         machine_menu_items, 53, 1, 54);
    XtAddCallback(machine_status, XmNdefaultActionCallback, HostDetails, nullptr);
    message_area.text = tkBuildMessageArea("message_area", "Messages", pane, message_menu_items, 56, 55);
    message_area.logging = 0;
    message_area.max = app_data.messageWindowMax;
    message_area.length = 0;
    XtManageChild(pane);
    return shell;
}

Widget tkBuildStatusWindow(const char* name, const char* title, const char* headings, Widget parent,
                           MenubarEntry* menus, int headingsHelp, int paneHelp, int menubarHelp)
{
    Widget form = XmCreateForm(parent, const_cast<char*>(name), nullptr, 0);
    Widget label = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                           nullptr);
    label_or(label, title);
    XtAddCallback(label, XmNhelpCallback, help_cb, help_number(paneHelp));

    Widget bar = tkBuildMenubar(form, menus, menubarHelp);
    XtVaSetValues(bar, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(bar);

    Widget scr = XtVaCreateManagedWidget("scrheadings", xmScrolledWindowWidgetClass, form, XmNscrollingPolicy,
                                         XmAUTOMATIC, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, bar,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    const short columns = static_cast<short>(std::strlen(headings) + 1);
    Widget text = XtVaCreateManagedWidget("headings", xmTextFieldWidgetClass, scr, XmNcolumns, columns,
                                          XmNshadowThickness, 0, XmNmarginWidth, 0, XmNmarginHeight, 0, XmNeditable,
                                          False, XmNcursorPositionVisible, False, XmNvalue, headings, nullptr);
    XtAddCallback(text, XmNhelpCallback, help_cb, help_number(headingsHelp));
    XtVaSetValues(scr, XmNworkWindow, text, nullptr);
    Widget hsb = nullptr, vsb = nullptr;
    XtVaGetValues(scr, XmNhorizontalScrollBar, &hsb, XmNverticalScrollBar, &vsb, nullptr);
    if (hsb) XtUnmanageChild(hsb);
    if (vsb) XtUnmanageChild(vsb);
    if (std::strncmp(title, "Jobs", 4) == 0) job_header = hsb;
    else machine_header = hsb;

    Arg args[6];
    int n = 0;
    XtSetArg(args[n], XmNlistSizePolicy, XmCONSTANT); n++;
    XtSetArg(args[n], XmNscrollBarDisplayPolicy, XmSTATIC); n++;
    XtSetArg(args[n], XmNselectionPolicy, XmEXTENDED_SELECT); n++;
    Widget list = XmCreateScrolledList(form, const_cast<char*>("list"), args, n);
    XtVaSetValues(XtParent(list), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, scr, XmNleftAttachment,
                  XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    XtAddCallback(list, XmNhelpCallback, help_cb, help_number(paneHelp));
    XtManageChild(list);
    Widget lsb = nullptr;
    XtVaGetValues(XtParent(list), XmNhorizontalScrollBar, &lsb, nullptr);
    if (lsb)
        for (const char* cb : {XmNdecrementCallback, XmNdragCallback, XmNincrementCallback, XmNpageDecrementCallback,
                               XmNpageIncrementCallback, XmNtoBottomCallback, XmNtoTopCallback,
                               XmNvalueChangedCallback})
            XtAddCallback(lsb, cb, header_syncCB, hsb);
    XtManageChild(form);
    return list;
}

Widget tkBuildMessageArea(const char* name, const char* title, Widget parent, MenubarEntry* menus, int paneHelp,
                          int menubarHelp)
{
    Widget form = XtVaCreateManagedWidget(name, xmFormWidgetClass, parent, nullptr);
    Widget label = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                           nullptr);
    label_or(label, title);
    XtAddCallback(label, XmNhelpCallback, help_cb, help_number(paneHelp));
    Widget bar = tkBuildMenubar(form, menus, menubarHelp);
    if (app_data.debug) {
        tkBuildPulldownMenu(bar, "Debug1", 49, DebugMenu1, 0);
        tkBuildPulldownMenu(bar, "Debug2", 50, DebugMenu2, 0);
    }
    XtVaSetValues(bar, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(bar);
    Arg args[8];
    int n = 0;
    XtSetArg(args[n], XmNrows, 20); n++;
    XtSetArg(args[n], XmNcolumns, 80); n++;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT); n++;
    XtSetArg(args[n], XmNeditable, False); n++;
    XtSetArg(args[n], XmNcursorPositionVisible, False); n++;
    XtSetArg(args[n], XmNscrollBarDisplayPolicy, XmAS_NEEDED); n++;
    XtSetArg(args[n], XmNvalue, ""); n++;
    Widget text = XmCreateScrolledText(form, const_cast<char*>("text"), args, n);
    XtAddCallback(text, XmNhelpCallback, help_cb, help_number(paneHelp));
    XtVaSetValues(XtParent(text), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, bar, XmNleftAttachment,
                  XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(text);
    return text;
}

int list_top_after_refresh(int oldTop, int visible, int newCount)
{
    int top = newCount < oldTop ? newCount - visible : oldTop;
    return top + 1 < 1 ? 1 : top + 1;
}

int match_line_by_first_word(const char* old, char** lines, int count)
{
    const char* p = old ? old : "";
    while (*p == ' ') p++;
    size_t len = std::strcspn(p, " ");
    for (int i = 0; i < count; i++)
        if (lines[i] && std::strncmp(lines[i], p, len) == 0) return i;
    return -1;
}

void tkListRefresh(Widget list, char** lines, int count)
{
    XmStringTable selected = nullptr;
    int nselected = 0, top = 0, visible = 0;
    XtVaGetValues(list, XmNselectedItems, &selected, XmNselectedItemCount, &nselected, nullptr);
    Widget vsb = nullptr;
    XtVaGetValues(XtParent(list), XmNverticalScrollBar, &vsb, nullptr);
    if (vsb) XtVaGetValues(vsb, XmNvalue, &top, XmNsliderSize, &visible, nullptr);
    XmString* items = reinterpret_cast<XmString*>(XtCalloc(static_cast<Cardinal>(count + 1), sizeof(XmString)));
    for (int i = 0; i < count; i++) items[i] = XmStringCreateLocalized(lines[i]);
    XmString* keep = reinterpret_cast<XmString*>(XtCalloc(static_cast<Cardinal>(nselected + 1), sizeof(XmString)));
    int nkeep = 0;
    for (int i = 0; i < nselected; i++) {
        char* text = item_text(selected[i]);
        int at = match_line_by_first_word(text, lines, count);
        XtFree(text);
        if (at >= 0) keep[nkeep++] = items[at];
    }
    XmListDeleteAllItems(list);
    if (count > 0) XmListAddItemsUnselected(list, items, count, 1);
    XtVaSetValues(list, XmNselectedItems, keep, XmNselectedItemCount, nkeep, nullptr);
    XmListSetPos(list, list_top_after_refresh(top, visible, count));
    for (int i = 0; i < count; i++) XmStringFree(items[i]);
    XtFree(reinterpret_cast<char*>(items));
    XtFree(reinterpret_cast<char*>(keep));
}

void tkGetSelectedItems(Widget list, char** lines)
{
    XmStringTable selected = nullptr;
    int n = 0;
    XtVaGetValues(list, XmNselectedItems, &selected, XmNselectedItemCount, &n, nullptr);
    if (selected_capacity < n) {
        cmd_SelectedItems = static_cast<int*>(std::realloc(cmd_SelectedItems, sizeof(int) * static_cast<size_t>(n)));
        selected_capacity = n;
    }
    cmd_N_SelectedItems = n;
    for (int i = 0; i < n; i++) {
        char* text = item_text(selected[i]);
        int found = -1;
        for (int j = 0; lines && lines[j]; j++)
            if (std::strcmp(lines[j], text) == 0) {
                found = j;
                break;
            }
        XtFree(text);
        if (found < 0) {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 403, "2539-001 Cannot not find the selected items\n");
            cmd_N_SelectedItems = i;
            return;
        }
        cmd_SelectedItems[i] = found;
    }
}

void tkListSelectAll(Widget list)
{
    XmStringTable items = nullptr;
    int n = 0;
    XtVaGetValues(list, XmNitems, &items, XmNitemCount, &n, nullptr);
    XtVaSetValues(list, XmNselectedItems, items, XmNselectedItemCount, n, nullptr);
}

void tkListDeselectAll(Widget list) { XmListDeselectAllItems(list); }

void header_syncCB(Widget w, XtPointer headings, XtPointer)
{
    Widget h = static_cast<Widget>(headings);
    if (!h) return;
    int value = 0, slider = 0, inc = 0, page = 0;
    XtVaGetValues(w, XmNvalue, &value, XmNsliderSize, &slider, XmNincrement, &inc, XmNpageIncrement, &page, nullptr);
    int max = 0, min = 0;
    XtVaGetValues(h, XmNmaximum, &max, XmNminimum, &min, nullptr);
    // The headings may be narrower than the lines: the value stays inside
    // their own range.
    if (slider > max - min) slider = max - min;
    if (value > max - slider) value = max - slider;
    if (value < min) value = min;
    XmScrollBarSetValues(h, value, slider > 0 ? slider : 1, inc > 0 ? inc : 1, page > 0 ? page : 1, True);
}

void tkHeaderReset(Widget headings)
{
    if (!headings) return;
    int slider = 1, inc = 1, page = 1, min = 0;
    XtVaGetValues(headings, XmNsliderSize, &slider, XmNincrement, &inc, XmNpageIncrement, &page, XmNminimum, &min,
                  nullptr);
    XmScrollBarSetValues(headings, min, slider, inc, page, True);
}

int message_trim_count(const char* text, int length, int add, int max)
{
    if (max == 0 || length + add <= max || !text) return 0;
    int from = add;
    for (int i = from; i < length && text[i]; i++)
        if (text[i] == '\n') return i + 1;
    return 0;
}

void tkAddText(MessageArea* area, const char* text, int position)
{
    if (area->logging && area->file && text) {
        if (std::fputs(text, area->file) == EOF || std::fflush(area->file) != 0)
            std::fprintf(stderr, "Cannot write log file! errno = %d\n", errno);
    }
    const int add = text ? static_cast<int>(std::strlen(text)) : 0;
    if (area->max != 0 && area->length + add > area->max) {
        char* now = XmTextGetString(area->text);
        int drop = message_trim_count(now, area->length, add, area->max);
        XtFree(now);
        if (drop > 0) {
            XmTextReplace(area->text, 0, drop, const_cast<char*>(""));
            area->length -= drop;
        }
    }
    if (text && position != 0) {
        XmTextPosition at = position == -1 ? area->length : position;
        XmTextInsert(area->text, at, const_cast<char*>(text));
        area->length += add;
    } else {
        XmTextSetString(area->text, const_cast<char*>(""));
        area->length = 0;
    }
    XmTextShowPosition(area->text, area->length);
}

void tkClearText(Widget, XtPointer area, XtPointer)
{
    MessageArea* a = static_cast<MessageArea*>(area);
    XmTextSetString(a->text, const_cast<char*>(""));
    a->length = 0;
}

void tkTextRefresh(Widget text, char** strings)
{
    std::string all;
    for (char** p = strings; p && *p; p++) all += *p;
    XmTextSetString(text, const_cast<char*>(all.c_str()));
}

char* tkGetText(Widget text)
{
    char* t = XmTextGetString(text);
    char* copy = strdup(t ? t : "");
    XtFree(t);
    return copy;
}

Widget tkBuildShell(const char* name, XtCallbackProc close)
{
    Widget* shell = new Widget;
    *shell = XtVaAppCreateShell(name, "Xvorax", applicationShellWidgetClass, XtDisplay(toplevel), XtNiconPixmap,
                                icon_pixmap, nullptr);
    tkSetCloseCallback(shell, close);
    remember_shell(*shell);
    return *shell;
}

void tkSetCloseCallback(Widget* shell, XtCallbackProc close)
{
    XtVaSetValues(*shell, XmNdeleteResponse, XmDO_NOTHING, nullptr);
    Atom protocols = XmInternAtom(XtDisplay(*shell), const_cast<char*>("WM_PROTOCOLS"), False);
    Atom del = XmInternAtom(XtDisplay(*shell), const_cast<char*>("WM_DELETE_WINDOW"), False);
    XmAddProtocolCallback(*shell, protocols, del, close, reinterpret_cast<XtPointer>(shell));
}

Widget tkTopShell(Widget w)
{
    while (w && !XtIsShell(w)) w = XtParent(w);
    return w;
}

namespace {

Widget shell_of(Widget w, XtPointer shell)
{
    return shell ? *static_cast<Widget*>(shell) : tkTopShell(w);
}

bool is_popup(Widget s) { return s && XtParent(s) != nullptr; }

}  // namespace

void tkRaise(Widget, XtPointer shell, XtPointer)
{
    Widget s = shell ? *static_cast<Widget*>(shell) : nullptr;
    if (!s) return;
    if (is_popup(s)) {
        XtPopup(s, XtGrabNone);
    } else {
        if (!XtIsRealized(s)) XtRealizeWidget(s);
        XtMapWidget(s);
    }
    if (XtIsRealized(s)) XRaiseWindow(XtDisplay(s), XtWindow(s));
}

void tkClose(Widget w, XtPointer shell, XtPointer)
{
    Widget s = shell_of(w, shell);
    if (!s) return;
    if (is_popup(s)) XtPopdown(s);
    else if (XtIsRealized(s)) XtUnmapWidget(s);
}

void tkDestroy(Widget w, XtPointer shell, XtPointer)
{
    Widget s = shell_of(w, shell);
    if (s) XtDestroyWidget(s);
}

void tkIconify(Widget, XtPointer shell, XtPointer)
{
    Widget s = shell ? *static_cast<Widget*>(shell) : nullptr;
    if (s && XtIsRealized(s)) XIconifyWindow(XtDisplay(s), XtWindow(s), DefaultScreen(XtDisplay(s)));
}

void tkDeiconify(Widget, XtPointer shell, XtPointer)
{
    Widget s = shell ? *static_cast<Widget*>(shell) : nullptr;
    if (s && XtIsRealized(s)) XtMapWidget(s);
}

void center_me(Widget reference, Widget w)
{
    Position rx = 0, ry = 0;
    Dimension rw = 0, rh = 0, ww = 0, wh = 0;
    XtVaGetValues(reference, XmNx, &rx, XmNy, &ry, XmNwidth, &rw, XmNheight, &rh, nullptr);
    XtVaGetValues(w, XmNwidth, &ww, XmNheight, &wh, nullptr);
    XtVaSetValues(w, XmNx, static_cast<Position>((rw - ww) / 2 + rx), XmNy, static_cast<Position>((rh - wh) / 2 + ry),
                  nullptr);
}

int tkToggleIsSet(XtPointer call)
{
    XmToggleButtonCallbackStruct* c = static_cast<XmToggleButtonCallbackStruct*>(call);
    return c && c->set;
}

int iterate_set_result(ELEM* value, SetResultProc proc, XtPointer* result)
{
    if (!value || !proc || !result) return 0;
    if (value->type == ELEM_STRING) {
        result[0] = proc(value);
        return 1;
    }
    if (value->type != ELEM_SET) return 0;
    int n = 0;
    for (int i = 0; i < value->val.set.count; i++) {
        ELEM* e = value->val.set.elems[i];
        if (!e || e->type != ELEM_STRING) break;
        result[n++] = proc(e);
    }
    return n;
}
