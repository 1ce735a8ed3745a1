// The kit the console's secondary windows are built from: message boxes,
// one-line and file prompts that hand the typed text to a handler, the
// text-verify callbacks that restrict what may be typed, dialogues of a
// work area over a row of action buttons, form fields built from static
// descriptors (FieldSpec), a list chooser, the three read-only text
// windows of command output, and the help window of numbered panels.
#ifndef VORAX_GUI_XVORAX_DIALOGS_H
#define VORAX_GUI_XVORAX_DIALOGS_H

#include <X11/Intrinsic.h>

// One button of an action area (a table of n entries, no terminator).
struct ActionItem {
    const char* label;
    int closes;
    XtCallbackProc callback;
    XtPointer client_data;
    int number;
};

// A labelled input field; arrays end with a null label.
struct FieldSpec {
    const char* label;
    const char* tag;
    Widget widget;
    WidgetClass* widget_class;
    const char* callback_name;
    XtCallbackProc callback;
    XtPointer client_data;
    ArgList args;   // ends with a null name
    FieldSpec** ref;
    FieldSpec* kids;
    int help;
};

// The handler of a prompt: the typed text, and 0 for OK.
typedef void (*PromptProc)(char* text, int why);

extern Widget details_window;
extern Widget errdetails_window;
extern Widget help_window;
extern ActionItem Detail_Actions[];
extern ActionItem ErrDetail_Actions[];
extern ActionItem User_Actions[];
extern ActionItem Help_Actions[];

Widget tkInformationDialogue(Widget parent, const char* name, const char* title, const char* message,
                             XtCallbackProc ok, XtPointer okData, int help);
Widget tkWarningDialogue(Widget parent, const char* name, const char* title, const char* message,
                         XtCallbackProc ok, XtPointer okData, XtCallbackProc cancel, XtPointer cancelData, int help);
Widget tkErrorDialogue(Widget parent, const char* name, const char* title, const char* message, XtCallbackProc ok,
                       XtPointer okData, XtCallbackProc cancel, XtPointer cancelData, int help);
Widget tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* message,
                          XtCallbackProc yes, XtPointer yesData, XtCallbackProc no, XtPointer noData);

Widget tkPrompt(Widget parent, int prompt, const char* initial, PromptProc handler, XtCallbackProc verify,
                XtPointer verifyData, const char* title, int help);
Widget tkFsbPrompt(Widget parent, int prompt, const char* initial, PromptProc handler, XtCallbackProc verify,
                   XtPointer verifyData, const char* title, int help);
void map_prompt(Widget w, XtPointer client, XtPointer call);

// The text-verify callbacks (modify-verify callbacks of text fields).
void tkDgto(Widget w, XtPointer client, XtPointer call);
void tkDgtListo(Widget w, XtPointer client, XtPointer call);
void tkDgtUnito(Widget w, XtPointer client, XtPointer call);
void tkDgtMaxo(Widget w, XtPointer client, XtPointer call);
void tkDgtxo(Widget w, XtPointer client, XtPointer call);
void tk123(Widget w, XtPointer client, XtPointer call);
void tkName(Widget w, XtPointer client, XtPointer call);
void tkAscio(Widget w, XtPointer client, XtPointer call);
// Their rules: whether text (length len) inserted at position start is
// accepted. A deletion (len 0) always is.
enum VerifyKind { VERIFY_DIGITS, VERIFY_DIGIT_LIST, VERIFY_DIGIT_UNITS, VERIFY_DIGIT_MAX, VERIFY_DIGIT_X,
                  VERIFY_123, VERIFY_NAME, VERIFY_ASCII };
int insertion_allowed(VerifyKind kind, long client, long start, const char* text, int len);

Widget tkCreate_Custom_Dialogue(Widget shell, const char* name, ActionItem* actions, int n, int makeShell);
Widget tkCreate_Scrolled_Dialogue(Widget shell, const char* name, ActionItem* actions, int n, int makeShell);
Widget tkCreate_Action_Area(Widget pane, ActionItem* actions, int n);
void tkDialog_Popdown(Widget w, XtPointer client, XtPointer call);
void tkSetAttachment(Widget w, int topKind, long top, int rightKind, long right, int bottomKind, long bottom,
                     int leftKind, long left);
Widget Create_Field(Widget form, FieldSpec* spec, Widget anchor, int layout, int wide);
Widget add_widget(Widget parent, const char* name, FieldSpec* spec);
Widget tkCreateChoicesBox(Widget parent, const char* listLabel, const char* name, const char* title, int count,
                          char** choices, XtCallbackProc ok, XtCallbackProc noMatch, int help, int mustMatch,
                          XtCallbackProc apply, int applyFlag, XtPointer client);
// A choices box's OK or no-match report (its call data) for a text field:
// OK puts the chosen text into the field; a typed text that is no item
// shows 2539-007 over the given widget (the box goes once popped down).
void tkChoiceToField(Widget over, XtPointer call, Widget field, int help);
void tkToggleSet(Widget toggle, int state, int notify);
void No_Callback(Widget w, XtPointer client, XtPointer call);

void tkStringsPopup(char** strings, const char* title, int help);
void tkErrStringsPopup(char** strings, const char* title, int help);
void tkPopenStringsPopup(char** strings, const char* title, int help);
void tkHelp(Widget ignored, XtPointer help, XtPointer call);
// The shell title of a help panel: "xvorax Help: " and its first line.
char* help_title(const char* panel);

// A catalogued text of set 34 (titles and questions) and a prompt text of
// set 35 (the C-locale catalogue when the console's has none), each with
// its default.
const char* title_text(int number, const char* def);
const char* prompt_text(int number, const char* def);

#endif
