// Every menu of the console is data: a menubar table lists the cascades
// of one menubar, each cascade points to an item table, which may point to
// further tables for cascading sub-menus. tkBuildMenubar and
// tkBuildPulldownMenu make the widgets; fixed flag rules decide per item
// whether it exists (scheduler type, multicluster configuration, an
// installed package) and whether it is sensitive (remote cluster, the
// parallel machine line, administrator rights, user-defined commands).
// Labels come from the resources by widget name.
#ifndef VORAX_GUI_XVORAX_MENUS_H
#define VORAX_GUI_XVORAX_MENUS_H

#include <X11/Intrinsic.h>

struct MenuItem;

// One cascade of a menubar; a table ends with a null name.
struct MenubarEntry {
    int flags;
    const char* name;
    int mnemonic;   // carried, not applied
    MenuItem* items;
    XtCallbackProc callback;
};

enum MenubarFlag {
    MENUBAR_HELP = 0x4,
    MENUBAR_ADMIN = 0x8,
    MENUBAR_USER_JOB = 0x10,
    MENUBAR_USER_MACHINE = 0x20
};

// One entry of a pulldown; a table ends with a null name.
struct MenuItem {
    int flags;
    const char* name;
    WidgetClass* widget_class;   // the address of the Motif class variable
    int mnemonic;                // carried, not applied
    int reserved[2];
    XtCallbackProc callback;
    XtPointer client_data;
    MenuItem* submenu;
};

enum ItemFlag {
    ITEM_RESOURCE_USE = 0x200,
    ITEM_GANG = 0x400,
    ITEM_BACKFILL = 0x800,
    ITEM_NEEDS_JAVA = 0x1000,
    ITEM_API = 0x2000,
    ITEM_MULTICLUSTER = 0x4000,
    ITEM_LOCAL_ONLY = 0x8000,
    ITEM_NEEDS_QX = 0x10000,
    ITEM_SCHEDULER_MASK = 0x2c00
};

extern MenuItem NullItem;

// The tables in force (the full or the reduced set, select_menu_tables).
extern MenubarEntry* job_menu_items;
extern MenubarEntry* machine_menu_items;
extern MenubarEntry* message_menu_items;
extern MenubarEntry* builder_menu_items;
extern MenuItem DebugMenu1[];
extern MenuItem DebugMenu2[];
void select_menu_tables(int reduced);

// The administrator cascades made with MENUBAR_ADMIN (the job pane's,
// then the machine pane's).
extern Widget admin_menu_array[2];

Widget tkBuildMenubar(Widget parent, MenubarEntry* table, int help);
Widget tkBuildPulldownMenu(Widget parent, const char* name, int mnemonic, MenuItem* items, int help);
// The Boolean resource of a user-defined command by its widget name
// ("userJob_Option3"): jobs (1) or machines (0); false outside 1..10.
int check_site_active(int jobs, const char* widgetName);
void tkSensitizeAdmin(int on);

// The flag rules, as the builders apply them.
// Whether the scheduler group of the flags admits the item.
int scheduler_admits(int flags, const char* schedulerType);
// Whether the item is made at all in the cascade of the menubar help
// number.
int menu_item_created(const MenuItem& item, const char* cascade, int help);
// The sensitivity the rules give an item (1 when no rule applies).
int menu_item_sensitive(const MenuItem& item, const char* cascade, const char* widgetName);
// The package checks: 1 when the Java runtime (or task guide) package is
// installed. A test replaces package_check.
extern int (*package_check)(const char* which);
int java_installed();
int task_guide_installed();

#endif
