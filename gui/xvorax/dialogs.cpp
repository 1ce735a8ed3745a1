// The console's dialogue kit.
#include "dialogs.h"

#include <Xm/DialogS.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/PanedW.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_data.h"
#include "builder_fields.h"
#include "console_startup.h"
#include "foundation/log/kw_catalog.h"
#include "kwapi/jcf/jcf_reader.h"
#include "main_window.h"

// Builds the console's dialogues on Motif: message boxes, prompts, choice lists, labelled input
// fields and read-only text windows. Message boxes and choosers are made anew for each use and
// destroyed after they pop down, while the details, error and help windows are built once and
// refilled. Catalogue text supplies titles and prompts, and help panel numbers travel as callback
// data to tkHelp. Input filters pass through judge to insertion_allowed, which can veto an
// insertion before it reaches the field. The shell variables here are shared with the Close
// actions, which hold their addresses.
Widget details_window = nullptr;
Widget errdetails_window = nullptr;
Widget help_window = nullptr;

// The action holds the address of the shell variable, not its value, because the table is
// initialised before any shell exists.
ActionItem Detail_Actions[] = {{"Close", 1, tkClose, &details_window, 0}};
ActionItem ErrDetail_Actions[] = {{"Close", 1, tkClose, &errdetails_window, 0}};
// A template only: tkPopenStringsPopup copies it and fills in the client data for each window.
ActionItem User_Actions[] = {{"Close", 1, tkDestroy, nullptr, 0}};
ActionItem Help_Actions[] = {{"Close", 1, tkClose, &help_window, 0}};

namespace {

// Doubles as the marker of a failed lookup: it is passed as the default text, and getting it back
// means the catalogue had no such entry.
const char* const kNotAvailable = "The message catalog is not available.";

XmString xm(const char* text) { return XmStringCreateLocalized(const_cast<char*>(text ? text : "")); }

// The number itself is carried in the pointer, so nothing has to be allocated or freed; tkHelp
// casts it back through long.
XtPointer help_data(int help) { return reinterpret_cast<XtPointer>(static_cast<long>(help)); }

void set_title(Widget dialog, const char* title)
{
    // The title is a resource of the dialogue's shell, which is the parent of the widget the
    // create calls return.
    if (title) XtVaSetValues(XtParent(dialog), XmNtitle, title, nullptr);
}

// Common start of the message dialogues; the create argument selects the Motif kind. The message
// string can be freed at once because the widget keeps its own copy. The dialogue is returned
// unmanaged, so callers can remove buttons and add callbacks before pop shows it.
Widget message_box(Widget (*create)(Widget, String, ArgList, Cardinal), Widget parent, const char* name,
                   const char* title, const char* message)
{
    Widget d = create(parent, const_cast<char*>(name), nullptr, 0);
    XmString m = xm(message);
    XtVaSetValues(d, XmNmessageString, m, nullptr);
    XmStringFree(m);
    set_title(d, title);
    return d;
}

// A message box or chooser goes when it is popped down: each use makes a
// new one. It goes from the main loop, after the toolkit's own code of
// the button that popped it down is done with it.
void destroy_later(XtPointer shell, XtIntervalId*) { XtDestroyWidget(static_cast<Widget>(shell)); }
void gone_when_down(Widget w, XtPointer shell, XtPointer)
{
    // A timeout of 0 fires on a later pass of the main loop, when the popdown callbacks have
    // returned.
    XtAppAddTimeOut(XtWidgetToApplicationContext(w), 0, destroy_later, shell);
}

// Callers finish their buttons and callbacks first, then come here. The popdown callback makes the
// box a single-use one, so the returned widget must not be kept after it closes.
void pop(Widget d)
{
    XtAddCallback(XtParent(d), XmNpopdownCallback, gone_when_down, XtParent(d));
    XtManageChild(d);
    XtPopup(XtParent(d), XtGrabNone);
}

// What a prompt keeps for its buttons.
struct PromptState {
    // Ok and Help share this record and a prompt can end in several ways, so it is deleted in the
    // destroy callback, which runs once however the prompt goes.
    PromptProc handler;
    int help;
};

// The handler runs before the prompt is destroyed, and its text is freed right afterwards, so a
// handler that needs the text later must copy it. It gets an empty string, never null, when there
// is no value.
void prompt_ok(Widget w, XtPointer client, XtPointer call)
{
    PromptState* st = static_cast<PromptState*>(client);
    XmSelectionBoxCallbackStruct* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* text = nullptr;
    if (cb && cb->value)
        text = static_cast<char*>(
            XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    if (st->handler) st->handler(text ? text : const_cast<char*>(""), 0);
    XtFree(text);
    XtDestroyWidget(XtParent(w));
}

void fsb_ok(Widget w, XtPointer client, XtPointer call)
{
    // Same order as in prompt_ok: handler first, then the text, then the dialogue with its state.
    PromptState* st = static_cast<PromptState*>(client);
    XmFileSelectionBoxCallbackStruct* cb = static_cast<XmFileSelectionBoxCallbackStruct*>(call);
    char* text = nullptr;
    if (cb && cb->value)
        text = static_cast<char*>(
            XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    if (st->handler) st->handler(text ? text : const_cast<char*>(""), 0);
    XtFree(text);
    XtDestroyWidget(XtParent(w));
}

void prompt_cancel(Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }

// Unpacks the panel number from the prompt's state, because tkHelp expects the number itself as
// client data.
void prompt_help(Widget, XtPointer client, XtPointer) { tkHelp(nullptr, help_data(static_cast<PromptState*>(client)->help), nullptr); }

void prompt_gone(Widget, XtPointer client, XtPointer) { delete static_cast<PromptState*>(client); }

// A reset of a list's selection as a Cancel callback of a prompt.
void reset_selection(Widget w, XtPointer which, XtPointer call) { cmdResetSelectionCb(w, which, call); }

bool all_of(const char* text, int len, const char* allowed)
{
    // strchr also finds the terminating null of the allowed set, so a null character in the text
    // needs its own test. A length of 0 passes.
    for (int i = 0; i < len; i++)
        if (!std::strchr(allowed, text[i]) || text[i] == '\0') return false;
    return true;
}

void judge(VerifyKind kind, Widget, XtPointer client, XtPointer call)
{
    XmTextVerifyCallbackStruct* v = static_cast<XmTextVerifyCallbackStruct*>(call);
    // A change without inserted text is a deletion, which is left allowed.
    if (!v || !v->text) return;
    // The flag is only ever cleared, never set, so a refusal by another callback on the same field
    // stands.
    if (!insertion_allowed(kind, reinterpret_cast<long>(client), v->startPos, v->text->ptr, v->text->length))
        v->doit = False;
}

Widget text_window(Widget& shellVar, const char* name, ActionItem* actions, int columns, int rows, bool keep)
{
    // The shell goes into the caller's variable before the actions are built. A kept window gets
    // tkClose as its shell callback, the others tkDestroy.
    shellVar = tkBuildShell(name, keep ? tkClose : tkDestroy);
    Widget work = tkCreate_Custom_Dialogue(shellVar, name, actions, 1, 0);
    Arg a[8];
    int n = 0;
    XtSetArg(a[n], XmNcolumns, columns); n++;
    // With 0 rows the resource is not set at all and the toolkit's own height applies.
    if (rows > 0) {
        XtSetArg(a[n], XmNrows, rows); n++;
    }
    XtSetArg(a[n], XmNeditMode, XmMULTI_LINE_EDIT); n++;
    XtSetArg(a[n], XmNeditable, False); n++;
    XtSetArg(a[n], XmNcursorPositionVisible, False); n++;
    XtSetArg(a[n], XmNscrollBarDisplayPolicy, XmAS_NEEDED); n++;
    Widget text = XmCreateScrolledText(work, const_cast<char*>("text"), a, n);
    // The attachments go on the parent, since the create call returns the text widget while the
    // scrolled window around it is the child of the form.
    XtVaSetValues(XtParent(text), XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                  XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(text);
    XtManageChild(work);
    return text;
}

// An output window's own Close action and the variable holding its shell
// go with the window.
struct OutputWindow {
    // Each window needs its own action entry, because the entry's client data points at the shell
    // member of this same record.
    ActionItem close[1];
    Widget shell;
};

void output_window_gone(Widget, XtPointer client, XtPointer) { delete static_cast<OutputWindow*>(client); }

void show_text(Widget shellVar, Widget text, char** strings, int help)
{
    // The text widget may be reused with another help panel, so old callbacks are removed first;
    // otherwise each use would add one more. A negative number leaves the window without help.
    XtRemoveAllCallbacks(text, XmNhelpCallback);
    if (help >= 0) XtAddCallback(text, XmNhelpCallback, tkHelp, help_data(help));
    tkTextRefresh(text, strings);
    Widget s = shellVar;
    tkRaise(nullptr, &s, nullptr);
}

// These stay null until the first use of their window, and a non-null value means that the window
// is already built.
Widget details_text = nullptr;
Widget errdetails_text = nullptr;
Widget help_text = nullptr;

}  // namespace

const char* title_text(int number, const char* def) { return vorax_catgets(catd, 34, number, def); }

const char* prompt_text(int number, const char* def)
{
    // Tries the main catalogue first, then the second one with the caller's default. The texts are
    // compared by content, not by address.
    const char* t = vorax_catgets(catd, 35, number, kNotAvailable);
    if (std::strcmp(t, kNotAvailable) == 0) t = vorax_catgets(catdc, 35, number, def);
    return t;
}

Widget tkInformationDialogue(Widget parent, const char* name, const char* title, const char* message,
                             XtCallbackProc ok, XtPointer okData, int help)
{
    Widget d = message_box(XmCreateInformationDialog, parent, name, title, message);
    // Information boxes have nothing to refuse, so only OK remains, with Help if a panel number
    // other than 0 is given.
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    if (help) XtAddCallback(d, XmNhelpCallback, tkHelp, help_data(help));
    else XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    if (ok) XtAddCallback(d, XmNokCallback, ok, okData);
    pop(d);
    return d;
}

Widget tkWarningDialogue(Widget parent, const char* name, const char* title, const char* message,
                         XtCallbackProc ok, XtPointer okData, XtCallbackProc cancel, XtPointer cancelData, int help)
{
    Widget d = message_box(XmCreateWarningDialog, parent, name, title, message);
    if (help) XtAddCallback(d, XmNhelpCallback, tkHelp, help_data(help));
    else XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    if (ok) XtAddCallback(d, XmNokCallback, ok, okData);
    // Cancel stays visible even without a callback, unlike in tkErrorDialogue; pressing it then
    // simply closes the box.
    if (cancel) XtAddCallback(d, XmNcancelCallback, cancel, cancelData);
    pop(d);
    return d;
}

Widget tkErrorDialogue(Widget parent, const char* name, const char* title, const char* message, XtCallbackProc ok,
                       XtPointer okData, XtCallbackProc cancel, XtPointer cancelData, int help)
{
    Widget d = message_box(XmCreateErrorDialog, parent, name, title, message);
    if (help) XtAddCallback(d, XmNhelpCallback, tkHelp, help_data(help));
    else XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    if (ok) XtAddCallback(d, XmNokCallback, ok, okData);
    // Without a cancel callback there is no choice to make, so the button is removed.
    if (cancel) XtAddCallback(d, XmNcancelCallback, cancel, cancelData);
    else XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    pop(d);
    return d;
}

Widget tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* message,
                          XtCallbackProc yes, XtPointer yesData, XtCallbackProc no, XtPointer noData)
{
    Widget d = message_box(XmCreateQuestionDialog, parent, name, title, message);
    // Yes and No are the relabelled OK and Cancel buttons, so their handlers are attached to the
    // ok and cancel callbacks.
    XmString y = xm(title_text(39, "Yes")), n = xm(title_text(40, "No"));
    XtVaSetValues(d, XmNokLabelString, y, XmNcancelLabelString, n, nullptr);
    XmStringFree(y);
    XmStringFree(n);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    if (yes) XtAddCallback(d, XmNokCallback, yes, yesData);
    if (no) XtAddCallback(d, XmNcancelCallback, no, noData);
    pop(d);
    return d;
}

Widget tkPrompt(Widget parent, int prompt, const char* initial, PromptProc handler, XtCallbackProc verify,
                XtPointer verifyData, const char* title, int help)
{
    // The verifyData argument has two uses. With a verify callback it is that callback's client
    // data; without one the ASCII filter is installed, and non-null data names the list whose
    // selection Cancel resets.
    XmString label = xm(prompt_text(prompt, "Enter data:"));
    Arg a[6];
    int n = 0;
    XtSetArg(a[n], XmNselectionLabelString, label); n++;
    // Motif would otherwise take the dialogue down by itself on a button press; here the button
    // callbacks decide when it goes.
    XtSetArg(a[n], XmNautoUnmanage, False); n++;
    // Closing through the window manager destroys the prompt as well, so its state is released on
    // that path too.
    XtSetArg(a[n], XmNdeleteResponse, XmDESTROY); n++;
    // Default placement is switched off so that the position set by map_prompt is kept.
    XtSetArg(a[n], XmNdefaultPosition, False); n++;
    XtSetArg(a[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL); n++;
    Widget d = XmCreatePromptDialog(parent, const_cast<char*>("prompt"), a, n);
    XmStringFree(label);
    set_title(d, title);
    Widget text = XmSelectionBoxGetChild(d, XmDIALOG_TEXT);
    // The initial text is set before any verify callback is attached, so it is not filtered. The
    // cursor goes to the end, ready for more typing.
    if (initial) {
        XmTextSetString(text, const_cast<char*>(initial));
        XmTextSetInsertionPosition(text, XmTextGetLastPosition(text));
    }
    // A help number of 0 stands for the general panel 80; tkFsbPrompt uses -1 for the same
    // purpose.
    PromptState* st = new PromptState{handler, help == 0 ? 80 : help};
    XtAddCallback(d, XmNokCallback, prompt_ok, st);
    XtAddCallback(d, XmNcancelCallback, prompt_cancel, nullptr);
    XtAddCallback(d, XmNhelpCallback, prompt_help, st);
    XtAddCallback(d, XmNdestroyCallback, prompt_gone, st);
    XtAddCallback(d, XmNmapCallback, map_prompt, nullptr);
    if (verify) {
        XtAddCallback(text, XmNmodifyVerifyCallback, verify, verifyData);
    } else {
        XtAddCallback(text, XmNmodifyVerifyCallback, tkAscio, nullptr);
        if (verifyData) XtAddCallback(d, XmNcancelCallback, reset_selection, verifyData);
    }
    XtManageChild(d);
    XtPopup(XtParent(d), XtGrabNone);
    return d;
}

Widget tkFsbPrompt(Widget parent, int prompt, const char* initial, PromptProc handler, XtCallbackProc verify,
                   XtPointer verifyData, const char* title, int help)
{
    XmString label = xm(prompt_text(prompt, "Enter file name:"));
    Arg a[8];
    int n = 0;
    XtSetArg(a[n], XmNselectionLabelString, label); n++;
    XtSetArg(a[n], XmNautoUnmanage, False); n++;
    XtSetArg(a[n], XmNdeleteResponse, XmDESTROY); n++;
    XtSetArg(a[n], XmNdefaultPosition, False); n++;
    XtSetArg(a[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL); n++;
    XmString mask = nullptr;
    if (initial && *initial) {
        std::string dir = initial;
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
        mask = xm((dir + "/*").c_str());
        XtSetArg(a[n], XmNdirMask, mask); n++;
    }
    Widget d = XmCreateFileSelectionDialog(parent, const_cast<char*>("prompt"), a, n);
    XmStringFree(label);
    if (mask) XmStringFree(mask);
    set_title(d, title);
    Widget text = XmFileSelectionBoxGetChild(d, XmDIALOG_TEXT);
    if (initial && *initial) {
        XmTextSetString(text, const_cast<char*>(initial));
        XmTextSetInsertionPosition(text, XmTextGetLastPosition(text));
    }
    PromptState* st = new PromptState{handler, help == -1 ? 80 : help};
    XtAddCallback(d, XmNokCallback, fsb_ok, st);
    XtAddCallback(d, XmNcancelCallback, prompt_cancel, nullptr);
    XtAddCallback(d, XmNhelpCallback, prompt_help, st);
    XtAddCallback(d, XmNdestroyCallback, prompt_gone, st);
    XtAddCallback(d, XmNmapCallback, map_prompt, nullptr);
    // No filter is installed by default here, and verifyData has no effect without verify.
    if (verify) XtAddCallback(text, XmNmodifyVerifyCallback, verify, verifyData);
    XtManageChild(d);
    XtPopup(XtParent(d), XtGrabNone);
    return d;
}

void map_prompt(Widget w, XtPointer, XtPointer)
{
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned int mask;
    Display* dpy = XtDisplay(w);
    // The query fails when the pointer is on another screen; the dialogue then stays where it is.
    if (!XQueryPointer(dpy, XtWindow(w), &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
    Dimension width = 0, height = 0;
    XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, nullptr);
    Screen* s = XtScreen(w);
    // Opens at the pointer but is pulled back from the right and bottom edges. On a screen 1280
    // wide, with the pointer at 1200 and a width of 300, x becomes 980.
    int x = rx + width >= WidthOfScreen(s) ? WidthOfScreen(s) - width : rx;
    int y = ry + height >= HeightOfScreen(s) ? HeightOfScreen(s) - height : ry;
    XtVaSetValues(w, XmNx, static_cast<Position>(x), XmNy, static_cast<Position>(y), nullptr);
}

// Judges only the inserted piece and its start position, not the text that would result, so a
// value built from accepted pieces still needs checking when it is used. The piece is a
// length-counted string, and an empty one passes. Client value 1 switches on the extra rule that
// some kinds have for the start of the field.
int insertion_allowed(VerifyKind kind, long client, long start, const char* text, int len)
{
    if (len <= 0 || !text) return 1;
    switch (kind) {
    case VERIFY_DIGITS:
        // A sign is accepted only as the first character at position 0: "-5" passes there, "5-"
        // does not. A lone "-" passes too, so that a number can be typed one key at a time.
        if (client == 1 && start == 0 && (text[0] == '+' || text[0] == '-'))
            return all_of(text + 1, len - 1, "0123456789");
        return all_of(text, len, "0123456789");
    case VERIFY_DIGIT_LIST: return all_of(text, len, "0123456789 ,");
    case VERIFY_DIGIT_UNITS: return all_of(text, len, "0123456789 begkmptw");
    case VERIFY_DIGIT_MAX: return all_of(text, len, "0123456789AMXamx");
    case VERIFY_DIGIT_X: return all_of(text, len, "0123456789Xx");
    case VERIFY_123:
        // Accepts text only at the start of the field. A single character must be 1, 2 or 3; a
        // longer piece may also hold blanks, as in "3 ".
        if (start != 0) return 0;
        if (len == 1) return all_of(text, 1, "123");
        return all_of(text, len, "123 ");
    case VERIFY_NAME:
        for (int i = 0; i < len; i++) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (!std::isalnum(c) && c != '_') return 0;
        }
        // The first-character rule applies only at position 0, so "1" is refused there but
        // accepted at position 3.
        if (client == 1 && start == 0 && !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
        return 1;
    case VERIFY_ASCII: {
        // Copied to get a terminated string, as the toolkit's piece comes with a length. A result
        // of 0 means the text is accepted.
        std::string t(text, static_cast<size_t>(len));
        return nls_verify_string(t.c_str(), "xvorax") == 0;
    }
    }
    return 1;
}

void tkDgto(Widget w, XtPointer c, XtPointer d) { judge(VERIFY_DIGITS, w, c, d); }
void tkDgtListo(Widget w, XtPointer c, XtPointer d) { judge(VERIFY_DIGIT_LIST, w, c, d); }
void tkDgtUnito(Widget w, XtPointer c, XtPointer d) { judge(VERIFY_DIGIT_UNITS, w, c, d); }
void tkDgtMaxo(Widget w, XtPointer c, XtPointer d) { judge(VERIFY_DIGIT_MAX, w, c, d); }
void tkDgtxo(Widget w, XtPointer c, XtPointer d) { judge(VERIFY_DIGIT_X, w, c, d); }
void tk123(Widget w, XtPointer c, XtPointer d) { judge(VERIFY_123, w, c, d); }
void tkName(Widget w, XtPointer c, XtPointer d) { judge(VERIFY_NAME, w, c, d); }
void tkAscio(Widget w, XtPointer c, XtPointer d) { judge(VERIFY_ASCII, w, c, d); }

namespace {

Widget build_dialogue(Widget shell, const char* name, ActionItem* actions, int n, int makeShell, bool scrolled)
{
    // With makeShell the shell argument is only the parent of the new popup shell; without it the
    // pane is put straight into the shell given.
    if (makeShell) {
        shell = XtVaCreatePopupShell(name, xmDialogShellWidgetClass, shell, XmNdeleteResponse, XmUNMAP, nullptr);
    }
    Widget pane = XtVaCreateWidget("pane", xmPanedWindowWidgetClass, shell, XmNsashWidth, 1, XmNsashHeight, 1,
                                   nullptr);
    // The work area is created before the action area because a paned window stacks its children
    // in order of creation, which puts the buttons below.
    Widget work;
    if (scrolled)
        work = XtVaCreateWidget("work_area", xmScrolledWindowWidgetClass, pane, XmNscrollingPolicy, XmAUTOMATIC,
                                XmNwidth, 620, XmNheight, 340, nullptr);
    else
        work = XtVaCreateWidget("work_area", xmFormWidgetClass, pane, nullptr);
    tkCreate_Action_Area(pane, actions, n);
    // Only the pane is managed here. The work area is returned unmanaged, so the caller fills it
    // first and then manages it, as text_window does.
    XtManageChild(pane);
    return work;
}

}  // namespace

Widget tkCreate_Custom_Dialogue(Widget shell, const char* name, ActionItem* actions, int n, int makeShell)
{
    return build_dialogue(shell, name, actions, n, makeShell, false);
}

Widget tkCreate_Scrolled_Dialogue(Widget shell, const char* name, ActionItem* actions, int n, int makeShell)
{
    return build_dialogue(shell, name, actions, n, makeShell, true);
}

Widget tkCreate_Action_Area(Widget pane, ActionItem* actions, int n)
{
    // Each button takes 19 units with a gap of 1. For 3 buttons the base is 59, and they span 0 to
    // 19, 20 to 39 and 40 to 59.
    Widget form = XtVaCreateWidget("action_area", xmFormWidgetClass, pane, XmNfractionBase, 20 * n - 1, nullptr);
    for (int i = 0; i < n; i++) {
        Widget b = XtVaCreateManagedWidget(actions[i].label, xmPushButtonWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNshowAsDefault,
                                           i == 0, XmNdefaultButtonShadowThickness, 1, nullptr);
        if (i == 0) XtVaSetValues(b, XmNleftAttachment, XmATTACH_FORM, nullptr);
        else XtVaSetValues(b, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 20 * i, nullptr);
        if (i == n - 1) XtVaSetValues(b, XmNrightAttachment, XmATTACH_FORM, nullptr);
        else XtVaSetValues(b, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 20 * i + 19, nullptr);
        // Only the displayed label changes; the widget keeps the name "Submit". The comparison is
        // with the label in the table, so renaming it there would end this treatment.
        if (std::strcmp(actions[i].label, "Submit") == 0 && app_data.XCluster) {
            char text[300];
            std::snprintf(text, sizeof text, "Submit to %s\n", app_data.XCluster);
            XmString s = xm(text);
            XtVaSetValues(b, XmNlabelString, s, nullptr);
            XmStringFree(s);
        }
        // An entry without a callback closes its dialogue.
        XtAddCallback(b, XmNactivateCallback, actions[i].callback ? actions[i].callback : tkDialog_Popdown,
                      actions[i].client_data);
        // The first button is the default one. Its height plus 8 becomes both the minimum and the
        // maximum of the pane, so resizing the window changes only the work area.
        if (i == 0) {
            Dimension h = 0;
            XtVaSetValues(form, XmNdefaultButton, b, nullptr);
            XtVaGetValues(b, XmNheight, &h, nullptr);
            XtVaSetValues(form, XmNpaneMaximum, h + 8, XmNpaneMinimum, h + 8, nullptr);
        }
    }
    XtManageChild(form);
    return form;
}

void tkDialog_Popdown(Widget w, XtPointer, XtPointer)
{
    while (w && !XtIsSubclass(w, xmDialogShellWidgetClass)) w = XtParent(w);
    if (w) XtPopdown(w);
}

// Sets all four sides of a form child in one call, in the order top, right, bottom, left. The kind
// indexes the table below, and a value outside 0 to 5, usually -1, leaves that side as it is. The
// value is a widget for kinds 3 and 4, a position for kind 5, and ignored otherwise.
void tkSetAttachment(Widget w, int topKind, long top, int rightKind, long right, int bottomKind, long bottom,
                     int leftKind, long left)
{
    struct Side {
        int kind;
        long value;
        const char *attach, *widget, *position;
    } sides[] = {
        {topKind, top, XmNtopAttachment, XmNtopWidget, XmNtopPosition},
        {rightKind, right, XmNrightAttachment, XmNrightWidget, XmNrightPosition},
        {bottomKind, bottom, XmNbottomAttachment, XmNbottomWidget, XmNbottomPosition},
        {leftKind, left, XmNleftAttachment, XmNleftWidget, XmNleftPosition},
    };
    // The order of this table is the meaning of the kind numbers at every call, so entries must
    // not be moved.
    static const unsigned char kinds[] = {XmATTACH_NONE, XmATTACH_FORM, XmATTACH_OPPOSITE_FORM, XmATTACH_WIDGET,
                                          XmATTACH_OPPOSITE_WIDGET, XmATTACH_POSITION};
    for (const Side& s : sides) {
        if (s.kind < 0 || s.kind > 5) continue;
        XtVaSetValues(w, s.attach, kinds[s.kind], nullptr);
        if (s.kind == 3 || s.kind == 4) XtVaSetValues(w, s.widget, reinterpret_cast<Widget>(s.value), nullptr);
        if (s.kind == 5) XtVaSetValues(w, s.position, static_cast<int>(s.value), nullptr);
    }
}

namespace {

// The form made last by Create_Field, used when no anchor is given. The first field in a new
// parent should therefore pass the parent as anchor, or it would be attached to a form elsewhere.
Widget previous_field = nullptr;

void next_group(Widget w, XtPointer, XtPointer) { XmProcessTraversal(w, XmTRAVERSE_NEXT_TAB_GROUP); }

}  // namespace

// The argument list must end with an entry whose name is null, which is how its length is found.
// The created widget is recorded in the spec, so later code can reach the input through it.
Widget add_widget(Widget parent, const char* name, FieldSpec* spec)
{
    Cardinal n = 0;
    for (ArgList a = spec->args; a && a[n].name; n++) {
    }
    Widget w = XtCreateManagedWidget(name, *spec->widget_class, parent, spec->args, n);
    if (spec->callback && spec->callback_name) XtAddCallback(w, spec->callback_name, spec->callback, spec->client_data);
    spec->widget = w;
    return w;
}

// Layout 1 makes a row, label left of the input, below the anchor. Any other layout makes a
// column, label above the input, right of the anchor. An anchor equal to the parent means the
// first place. Returns the input widget, or null if the spec has no label.
Widget Create_Field(Widget parent, FieldSpec* spec, Widget anchor, int layout, int wide)
{
    if (!spec || !spec->label) return nullptr;
    Widget form = XtVaCreateWidget("form", xmFormWidgetClass, parent, XmNfractionBase, 100, XmNresizePolicy,
                                   XmRESIZE_ANY, nullptr);
    // Help sits on the surrounding form, because Motif passes a help request up to the nearest
    // ancestor that has a callback.
    XtAddCallback(form, XmNhelpCallback, tkHelp, help_data(spec->help));
    if (layout == 1) {
        if (anchor == parent) tkSetAttachment(form, 1, 0, 1, 0, -1, 0, 1, 0);
        else tkSetAttachment(form, 3, reinterpret_cast<long>(anchor ? anchor : previous_field), 1, 0, -1, 0, 1, 0);
    } else {
        if (anchor == parent || (!anchor && !previous_field)) tkSetAttachment(form, 1, 0, -1, 0, 1, 0, 1, 0);
        else tkSetAttachment(form, 1, 0, -1, 0, 1, 0, 3, reinterpret_cast<long>(anchor ? anchor : previous_field));
    }
    // Must come after the attachments above, or the form would be attached to itself.
    previous_field = form;
    Widget label = XtVaCreateManagedWidget(spec->label, xmLabelWidgetClass, form, XmNalignment, XmALIGNMENT_END,
                                           nullptr);
    if (layout == 1) tkSetAttachment(label, 1, 0, 5, 35, 1, 0, 5, 3);
    else tkSetAttachment(label, 5, 5, 1, 0, 5, 15, 1, 0);
    Widget input = add_widget(form, "input", spec);
    if (XtIsSubclass(input, xmTextWidgetClass) || XtIsSubclass(input, xmTextFieldWidgetClass)) {
        // The up and down keys move between fields instead of acting inside the text. The input is
        // made a tab group so that this traversal, and the Return key below, can reach it.
        static char keys[] = "<Key>osfUp: prev-tab-group()\n<Key>osfDown: next-tab-group()";
        XtOverrideTranslations(input, XtParseTranslationTable(keys));
        XmAddTabGroup(input);
        XtAddCallback(input, XmNactivateCallback, next_group, nullptr);
    }
    // A nonzero wide ends the input at position 80 and leaves the last fifth of the row free for a
    // "choices" button; otherwise it reaches the form's edge and the 80 is ignored.
    if (layout == 1) tkSetAttachment(input, 1, 0, wide ? 5 : 1, 80, 1, 0, 3, reinterpret_cast<long>(label));
    else tkSetAttachment(input, 5, 18, 1, 0, 1, 0, 1, 0);
    // The kids end at the first entry with a null label. One tagged "choices" becomes a sibling to
    // the right of the input; the others are created inside the input widget.
    for (FieldSpec* k = spec->kids; k && k->label; k++) {
        if (k->tag && std::strcmp(k->tag, "choices") == 0) {
            Widget b = add_widget(form, k->label, k);
            tkSetAttachment(b, 1, 0, 1, 0, 1, 0, 3, reinterpret_cast<long>(input));
        } else {
            add_widget(input, k->label, k);
        }
    }
    XtManageChild(form);
    // Hands out the address of the spec itself, so the spec must live as long as anyone uses that
    // reference.
    if (spec->ref) *spec->ref = spec;
    return input;
}

void tkChoiceToField(Widget over, XtPointer call, Widget field, int help)
{
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* text = nullptr;
    if (cb && cb->value) XmStringGetLtoR(cb->value, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text);
    // An entry that is not in the list leaves the field unchanged. Empty text raises no error in
    // that case.
    if (cb && cb->reason == XmCR_NO_MATCH) {
        if (text && *text)
            tkErrorDialogue(over, "error", title_text(103, "Error"),
                            vorax_catgets(catd, 33, 123, "2539-007 Not a valid selection.  Field is not set."),
                            nullptr, nullptr, nullptr, nullptr, help);
    } else if (text && field) {
        // The two Motif text classes have separate set functions, so the class decides which one
        // is called.
        if (XmIsTextField(field)) XmTextFieldSetString(field, text);
        else XmTextSetString(field, text);
    }
    XtFree(text);
}

Widget tkCreateChoicesBox(Widget parent, const char* listLabel, const char* name, const char* title, int count,
                          char** choices, XtCallbackProc ok, XtCallbackProc noMatch, int help, int mustMatch,
                          XtCallbackProc apply, int applyFlag, XtPointer client)
{
    // One element more than needed, so that an empty list still asks for memory.
    XmString* items = reinterpret_cast<XmString*>(XtCalloc(static_cast<Cardinal>(count + 1), sizeof(XmString)));
    for (int i = 0; i < count; i++) items[i] = xm(choices[i]);
    XmString label = xm(listLabel);
    Arg a[8];
    int n = 0;
    XtSetArg(a[n], XmNlistLabelString, label); n++;
    XtSetArg(a[n], XmNlistItems, items); n++;
    XtSetArg(a[n], XmNlistItemCount, count); n++;
    XtSetArg(a[n], XmNmustMatch, mustMatch ? True : False); n++;
    // Shows between 1 and 9 lines: 0 choices give 1, 5 give 5, and 20 give 9 with scrolling.
    XtSetArg(a[n], XmNlistVisibleItemCount, count < 9 ? (count > 0 ? count : 1) : 9); n++;
    Widget d = XmCreateSelectionDialog(parent, const_cast<char*>(name), a, n);
    XmStringFree(label);
    // The dialogue has copied the items by now, so the strings and the array can go.
    for (int i = 0; i < count; i++) XmStringFree(items[i]);
    XtFree(reinterpret_cast<char*>(items));
    set_title(d, title);
    Widget applyButton = XmSelectionBoxGetChild(d, XmDIALOG_APPLY_BUTTON);
    // The Apply button appears only when both the flag and a callback are given.
    if (applyFlag && apply) {
        XtManageChild(applyButton);
        XtAddCallback(d, XmNapplyCallback, apply, client);
    } else {
        XtUnmanageChild(applyButton);
    }
    if (ok) XtAddCallback(d, XmNokCallback, ok, client);
    // Motif calls this instead of the ok callback when mustMatch is set and the entry is not in
    // the list.
    if (noMatch) XtAddCallback(d, XmNnoMatchCallback, noMatch, client);
    XtAddCallback(d, XmNhelpCallback, tkHelp, help_data(help));
    XtAddCallback(XtParent(d), XmNpopdownCallback, gone_when_down, XtParent(d));
    // Managing the child of a dialogue shell also pops the shell up.
    XtManageChild(d);
    return d;
}

// Gadgets have their own set function. With notify on, the toggle's value-changed callbacks run as
// if the user had clicked.
void tkToggleSet(Widget toggle, int state, int notify)
{
    if (XmIsToggleButtonGadget(toggle)) XmToggleButtonGadgetSetState(toggle, state ? True : False, notify ? True : False);
    else XmToggleButtonSetState(toggle, state ? True : False, notify ? True : False);
}

// In an action table this gives a button that does nothing, where a null callback would close the
// dialogue.
void No_Callback(Widget, XtPointer, XtPointer) {}

void tkStringsPopup(char** strings, const char*, int help)
{
    // Built on the first call and refilled afterwards, so a new popup replaces the text shown
    // before.
    if (!details_text) details_text = text_window(details_window, "details", Detail_Actions, 80, 20, true);
    show_text(details_window, details_text, strings, help);
}

void tkErrStringsPopup(char** strings, const char*, int help)
{
    if (!errdetails_text) errdetails_text = text_window(errdetails_window, "errdetails", ErrDetail_Actions, 80, 0, true);
    show_text(errdetails_window, errdetails_text, strings, help);
}

// Makes a new window at each call, so several outputs can stay open side by side.
void tkPopenStringsPopup(char** strings, const char*, int help)
{
    OutputWindow* o = new OutputWindow;
    o->close[0] = User_Actions[0];
    // Must be set before text_window runs, because the button's callback is given the client data
    // as it stands at that moment.
    o->close[0].client_data = &o->shell;
    Widget text = text_window(o->shell, "details", o->close, 80, 20, false);
    // Tied to the shell's destruction, as the Close button uses the record for as long as the
    // window exists.
    XtAddCallback(o->shell, XmNdestroyCallback, output_window_gone, o);
    show_text(o->shell, text, strings, help);
}

char* help_title(const char* panel)
{
    // Uses the panel's first line without leading blanks or tabs: a panel starting "  Job List"
    // gives "xvorax Help: Job List" with the default title. The caller frees the result.
    const char* p = panel ? panel : "";
    while (*p == ' ' || *p == '\t') p++;
    std::string first(p, std::strcspn(p, "\n"));
    std::string t = std::string("xvorax ") + title_text(104, "Help") + ": " + first;
    return strdup(t.c_str());
}

void tkHelp(Widget, XtPointer help, XtPointer)
{
    const int panel = static_cast<int>(reinterpret_cast<long>(help));
    if (!help_text) {
        help_text = text_window(help_window, "help", Help_Actions, 80, 15, true);
        // Asking for help inside the help window itself shows panel 50.
        XtAddCallback(help_text, XmNhelpCallback, tkHelp, help_data(50));
    } else {
        XmTextSetString(help_text, const_cast<char*>(""));
    }
    const char* text = vorax_catgets(catd, 35, panel, kNotAvailable);
    // Falls back to the second catalogue, and at last to a fixed sentence, so the window always
    // has something to show.
    if (std::strcmp(text, kNotAvailable) == 0) text = vorax_catgets(catdc, 35, panel, "The help panel is not available.");
    char* title = help_title(text);
    XtVaSetValues(help_window, XmNtitle, title, nullptr);
    std::free(title);
    XmTextInsert(help_text, 0, const_cast<char*>(text));
    // Puts the cursor at the start so that the panel is shown from its first line.
    XmTextSetInsertionPosition(help_text, 0);
    Widget s = help_window;
    tkRaise(nullptr, &s, nullptr);
}
