// The items whose windows the builder's part of the console builds: until
// then each logs one catalogued line (set 33, 400) naming the item and
// runs nothing.
#ifndef VORAX_GUI_XVORAX_PLACEHOLDERS_H
#define VORAX_GUI_XVORAX_PLACEHOLDERS_H

#include <X11/Intrinsic.h>

// The line of an item that is not built yet.
void not_built_yet(const char* item);

// The File menus.
void BuildJob(Widget w, XtPointer client, XtPointer call);
void BuildSubmit(Widget w, XtPointer client, XtPointer call);
// The builder window's menu items (reached only from the builder window).
void BuildName(Widget w, XtPointer client, XtPointer call);
void BuildCluster(Widget w, XtPointer client, XtPointer call);
void BuildScript(Widget w, XtPointer client, XtPointer call);
void Build_Dialogue_Restore(Widget w, XtPointer client, XtPointer call);
void BuildView(Widget w, XtPointer client, XtPointer call);
void BuildNum(Widget w, XtPointer client, XtPointer call);
void BuildNewJob(Widget w, XtPointer client, XtPointer call);
void BuildAdd(Widget w, XtPointer client, XtPointer call);
void BuildAddFirst(Widget w, XtPointer client, XtPointer call);
void BuildDelete(Widget w, XtPointer client, XtPointer call);
void Build_Dialogue_Clear(Widget w, XtPointer client, XtPointer call);
void Build_Dialogue_Defaults(Widget w, XtPointer client, XtPointer call);
void BuildNext(Widget w, XtPointer client, XtPointer call);
void BuildPrevious(Widget w, XtPointer client, XtPointer call);
void BuildGet(Widget w, XtPointer client, XtPointer call);
void BuildLast(Widget w, XtPointer client, XtPointer call);

#endif
