// The menu builders and their flag rules.
#include "menus.h"

#include <Xm/CascadeB.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app_data.h"
#include "config_facts.h"
#include "dialogs.h"

// Turns tables of menu entries into Motif menubars and pulldowns, deciding per entry whether it is
// made and whether it can be used. tkBuildMenubar hands each cascade to tkBuildPulldownMenu, which
// calls itself for sub-menus, asks menu_item_created before making a widget and
// menu_item_sensitive after. These rules read the configuration, the application resources and the
// package check at build time, so a later change does not reach widgets already made.
// Administrator cascades are kept in admin_menu_array, through which tkSensitizeAdmin switches
// them afterwards.
MenuItem NullItem = {};
Widget admin_menu_array[2] = {nullptr, nullptr};

namespace {

int system_check(const char* which)
{
    // Debian's package lister: the Java runtime is any installed default
    // or OpenJDK runtime package; no package of this system provides the
    // task guide, so that check never succeeds.
    std::string cmd;
    // The shell returns the status of the last command in the pipe, so the result is 0 only when
    // grep finds an installed package; a pattern without a match does not spoil the answer. A name
    // other than java asks for the task guide.
    if (std::strcmp(which, "java") == 0)
        cmd = "dpkg-query -W -f='${Status}\\n' 'default-jre*' 'openjdk-*-jre*' 2>/dev/null"
              " | grep -q 'install ok installed'";
    else
        cmd = "dpkg-query -W -f='${Status}\\n' vorax-task-guide 2>/dev/null | grep -q 'install ok installed'";
    return std::system(cmd.c_str()) == 0;
}

bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

bool is_type(const char* type, const char* name) { return type && strcasecmp(type, name) == 0; }

bool is_toggle(const MenuItem& i)
{
    // The null test matters for an empty table, because tkBuildPulldownMenu asks about items[0]
    // before it looks for the end entry.
    return i.widget_class &&
           (*i.widget_class == xmToggleButtonWidgetClass || *i.widget_class == xmToggleButtonGadgetClass);
}

XtPointer help_data(int help) { return reinterpret_cast<XtPointer>(static_cast<long>(help)); }

}  // namespace

int (*package_check)(const char* which) = system_check;

int java_installed() { return package_check("java"); }
int task_guide_installed() { return package_check("task-guide"); }

int scheduler_admits(int flags, const char* type)
{
    const bool gang = is_type(type, "GANG"), backfill = is_type(type, "BACKFILL"), api = is_type(type, "API");
    // With one or two group bits the type must match one of them, so a null type is turned away;
    // with all three, everything but KW_DEFAULT passes, a null type included. For example, 0x2400
    // admits GANG and API.
    switch (flags & ITEM_SCHEDULER_MASK) {
    case 0: return 1;
    case ITEM_GANG: return gang;
    case ITEM_BACKFILL: return backfill;
    case ITEM_GANG | ITEM_BACKFILL: return gang || backfill;
    case ITEM_API: return api;
    case ITEM_GANG | ITEM_API: return gang || api;
    case ITEM_BACKFILL | ITEM_API: return backfill || api;
    default: return !is_type(type, "KW_DEFAULT");
    }
}

int menu_item_created(const MenuItem& item, const char* cascade, int help)
{
    // Sub-menus are built with help 0, so this can match only directly in a menubar built with
    // help 54. The package check stands last because by default it starts a shell.
    if (same(cascade, "Admin") && help == 54 && same(item.name, "ConfigTasks") && !task_guide_installed()) return 0;
    if (!scheduler_admits(item.flags, config_info.scheduler_type)) return 0;
    if ((item.flags & ITEM_MULTICLUSTER) && !config_info.local_cluster) return 0;
    return 1;
}

int menu_item_sensitive(const MenuItem& item, const char* cascade, const char* widgetName)
{
    // The flag rules assign rather than combine, so the last one that applies decides. The user
    // command test after them can only take sensitivity away.
    int sensitive = 1;
    if (item.flags & ITEM_NEEDS_JAVA) sensitive = java_installed();
    if (item.flags & ITEM_RESOURCE_USE) sensitive = config_info.resource_use_enabled != 0;
    if (item.flags & ITEM_LOCAL_ONLY) sensitive = app_data.XCluster == nullptr;
    if (item.flags & ITEM_NEEDS_QX) sensitive = config_info.hexaspan_enabled != 0;
    if (app_data.userJobPulldown && same(cascade, "userJob")) {
        if (!check_site_active(1, widgetName)) sensitive = 0;
    } else if (app_data.userMachinePulldown && same(cascade, "userMachine")) {
        if (!check_site_active(0, widgetName)) sensitive = 0;
    }
    return sensitive;
}

int check_site_active(int jobs, const char* widgetName)
{
    static Boolean AppData::* const kJob[] = {
        &AppData::userJob_Option1, &AppData::userJob_Option2, &AppData::userJob_Option3, &AppData::userJob_Option4,
        &AppData::userJob_Option5, &AppData::userJob_Option6, &AppData::userJob_Option7, &AppData::userJob_Option8,
        &AppData::userJob_Option9, &AppData::userJob_Option10};
    static Boolean AppData::* const kMachine[] = {
        &AppData::userMachine_Option1, &AppData::userMachine_Option2, &AppData::userMachine_Option3,
        &AppData::userMachine_Option4, &AppData::userMachine_Option5, &AppData::userMachine_Option6,
        &AppData::userMachine_Option7, &AppData::userMachine_Option8, &AppData::userMachine_Option9,
        &AppData::userMachine_Option10};
    // These are the lengths of userJob_Option and userMachine_Option, so atoi starts at the
    // digits: userJob_Option3 gives 3 from offset 14 and reads kJob[2].
    const size_t prefix = jobs ? 14 : 18;
    if (!widgetName || std::strlen(widgetName) <= prefix) return 0;
    int n = std::atoi(widgetName + prefix);
    if (n < 1 || n > 10) return 0;
    return (app_data.*(jobs ? kJob : kMachine)[n - 1]) ? 1 : 0;
}

void tkSensitizeAdmin(int on)
{
    for (Widget w : admin_menu_array)
        if (w) XtSetSensitive(w, on ? True : False);
}

Widget tkBuildMenubar(Widget parent, MenubarEntry* table, int help)
{
    Widget bar = XmCreateMenuBar(parent, const_cast<char*>("menubar"), nullptr, 0);
    if (help >= 0) XtAddCallback(bar, XmNhelpCallback, tkHelp, help_data(help));
    for (MenubarEntry* e = table; e && e->name; e++) {
        Widget cascade = tkBuildPulldownMenu(bar, e->name, e->mnemonic, e->items, help);
        if (e->flags & MENUBAR_HELP) XtVaSetValues(bar, XmNmenuHelpWidget, cascade, nullptr);
        if (e->flags & MENUBAR_ADMIN) {
            // The first free slot is taken, so the array follows the order in which the menubars
            // are built; once both slots are full, a further administrator cascade is not
            // recorded.
            for (Widget& slot : admin_menu_array)
                if (!slot) {
                    slot = cascade;
                    break;
                }
            if (!Is_Administrator) XtSetSensitive(cascade, False);
        }
        if (((e->flags & MENUBAR_USER_JOB) && !app_data.userJobPulldown) ||
            ((e->flags & MENUBAR_USER_MACHINE) && !app_data.userMachinePulldown))
            XtSetSensitive(cascade, False);
        if (e->callback) XtAddCallback(cascade, XmNactivateCallback, e->callback, nullptr);
    }
    return bar;
}

Widget tkBuildPulldownMenu(Widget parent, const char* name, int, MenuItem* items, int help)
{
    if (!items)
        return XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, parent, nullptr);
    Widget pulldown = XmCreatePulldownMenu(parent, const_cast<char*>("_pulldown"), nullptr, 0);
    // The first item stands for the whole table: if it is a toggle, the pulldown keeps one toggle
    // on at a time.
    if (is_toggle(items[0])) XtVaSetValues(pulldown, XmNradioBehavior, True, nullptr);
    Widget cascade =
        XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, parent, XmNsubMenuId, pulldown, nullptr);
    for (MenuItem* i = items; i->name; i++) {
        if (!menu_item_created(*i, name, help)) continue;
        // The joined name is passed on as the sub-menu's own name, so nested widgets carry the
        // whole path, and resources must be written for that path.
        std::string widgetName = std::string(name) + "_" + i->name;
        Widget w;
        if (i->submenu) w = tkBuildPulldownMenu(pulldown, widgetName.c_str(), i->mnemonic, i->submenu, 0);
        else w = XtVaCreateManagedWidget(widgetName.c_str(), *i->widget_class, pulldown, nullptr);
        XtSetSensitive(w, menu_item_sensitive(*i, name, widgetName.c_str()) ? True : False);
        if (i->callback)
            XtAddCallback(w, is_toggle(*i) ? XmNvalueChangedCallback : XmNactivateCallback, i->callback,
                          i->client_data);
    }
    return cascade;
}
