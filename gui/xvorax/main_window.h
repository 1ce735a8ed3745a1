// The main window (a paned window of three panes: the job list, the
// machine list and the message window) and the small window routines all
// console windows share: shells with the console's icon and close
// handling, raising, closing, destroying and centring windows, and list
// refreshes that keep the user's selection.
#ifndef VORAX_GUI_XVORAX_MAIN_WINDOW_H
#define VORAX_GUI_XVORAX_MAIN_WINDOW_H

#include <X11/Intrinsic.h>

#include <cstdio>

struct MenubarEntry;

// The message window: its text widget, the character limit (0: none),
// whether text goes to the log file too, the characters in the window,
// and the log file's name and stream.
struct MessageArea {
    Widget text;
    int max;
    int logging;
    int length;
    char* path;
    FILE* file;
};

extern Widget job_status;
extern Widget machine_status;
extern Widget job_header;
extern Widget machine_header;
extern MessageArea message_area;

// The selection of the last tkGetSelectedItems: each selected line's
// index in the line array, in list order.
extern int* cmd_SelectedItems;
extern int cmd_N_SelectedItems;

Widget tkBuildMainWindow(Widget ignored, Widget shell);
Widget tkBuildStatusWindow(const char* name, const char* title, const char* headings, Widget parent,
                           MenubarEntry* menus, int headingsHelp, int paneHelp, int menubarHelp);
Widget tkBuildMessageArea(const char* name, const char* title, Widget parent, MenubarEntry* menus, int paneHelp,
                          int menubarHelp);

void tkListRefresh(Widget list, char** lines, int count);
void tkGetSelectedItems(Widget list, char** lines);
void tkListSelectAll(Widget list);
void tkListDeselectAll(Widget list);
void header_syncCB(Widget w, XtPointer headings, XtPointer call);
void tkHeaderReset(Widget headings);

void tkAddText(MessageArea* area, const char* text, int position);
void tkClearText(Widget ignored, XtPointer area, XtPointer call);
void tkTextRefresh(Widget text, char** strings);
char* tkGetText(Widget text);

Widget tkBuildShell(const char* name, XtCallbackProc close);
void tkSetCloseCallback(Widget* shell, XtCallbackProc close);
Widget tkTopShell(Widget w);
void tkRaise(Widget ignored, XtPointer shell, XtPointer call);
void tkClose(Widget w, XtPointer shell, XtPointer call);
void tkDestroy(Widget w, XtPointer shell, XtPointer call);
void tkIconify(Widget ignored, XtPointer shell, XtPointer call);
void tkDeiconify(Widget ignored, XtPointer shell, XtPointer call);
void center_me(Widget reference, Widget w);
Widget tkBuildPanedWindow(const char* name, Widget parent);
int tkToggleIsSet(XtPointer call);
// Applies proc to a single text value and stores its answer in
// result[0], or to each single value of a set in turn, storing the
// answers in order up to the first element that is not a single value.
// Answers how many were stored.
struct ELEM;
typedef XtPointer (*SetResultProc)(ELEM* value);
int iterate_set_result(ELEM* value, SetResultProc proc, XtPointer* result);

// The message window's trimming rule: the number of leading characters
// to drop from a window holding text (length characters) before adding
// add characters under the limit max (0 when nothing is dropped).
int message_trim_count(const char* text, int length, int add, int max);
// The new top line after a refresh (1-based).
int list_top_after_refresh(int oldTop, int visible, int newCount);
// The index of the first line that begins with the first blank-delimited
// word of old, or -1.
int match_line_by_first_word(const char* old, char** lines, int count);

#endif
