// The menu tables of the full and the reduced console.
#include <Xm/CascadeB.h>
#include <Xm/PushBG.h>
#include <Xm/SeparatoG.h>

#include "builder_restore.h"
#include "builder_submit.h"
#include "builder_window.h"
#include "dialogs.h"
#include "job_actions.h"
#include "machine_actions.h"
#include "main_actions.h"
#include "main_window.h"
#include "menus.h"
#include "detail_popups.h"
#include "job_modify.h"
#include "option_windows.h"
#include "builder_tools.h"
#include "cluster_dialog.h"
#include "report_window.h"

namespace {

// Holds the console's menus as static tables. Small helpers make the items, a cascade item points
// to the table of its submenu, and each pane's menu bar table gathers the pulldowns that belong to
// it. Many items share one callback and differ in the number passed as client data, so name,
// callback and number have to be changed together. Four exported pointers give the menu bars in
// use, and select_menu_tables turns them to the full or the reduced set. Submenus that are the
// same in both sets are shared, so an edit to one shows in both consoles.
XtPointer code(long n) { return reinterpret_cast<XtPointer>(n); }

// Makes a button item. It keeps the address of Motif's class variable, not its value, so the class
// is looked up when the table is used. The flags limit where the item applies; 0 sets no
// condition.
MenuItem push(const char* name, XtCallbackProc cb, XtPointer data = nullptr, int flags = 0)
{
    return MenuItem{flags, name, &xmPushButtonGadgetClass, 0, {0, 0}, cb, data, nullptr};
}
// Every separator has the name "Sep", so one resource setting can reach them all.
MenuItem sep() { return MenuItem{0, "Sep", &xmSeparatorGadgetClass, 0, {0, 0}, nullptr, nullptr, nullptr}; }
// An item that opens sub and has no callback of its own. The address of sub is stored, so the
// submenu has to be declared above the table that uses it, and inner menus come first in this
// file.
MenuItem cascade(const char* name, MenuItem* sub, int flags = 0)
{
    return MenuItem{flags, name, &xmCascadeButtonWidgetClass, 0, {0, 0}, nullptr, nullptr, sub};
}
// Closes every item table. The tables carry no count, so a reader knows the end by this empty item
// with its null name; a new item goes before it. It stands above the tables because objects in one
// file are initialised from top to bottom.
const MenuItem kEnd = MenuItem{};

// Shorthand that keeps the table lines short; it is combined with other flags by |, as in
// ITEM_NEEDS_JAVA | LOCAL.
const int LOCAL = ITEM_LOCAL_ONLY;

}  // namespace

// ---- the job pane ----
MenuItem JobFileMenu[] = {push("Build_Job", BuildJob), push("Submit_Job", BuildSubmit),
                          push("Reservations", MainReserv, nullptr, ITEM_NEEDS_JAVA | LOCAL), sep(),
                          push("Exit", MainQuit), kEnd};
// The reduced console's File menu, which leaves out Reservations.
MenuItem JobFileMenuSo[] = {push("Build_Job", BuildJob), push("Submit_Job", BuildSubmit), sep(),
                            push("Exit", MainQuit), kEnd};
// Reached through the "QX" cascade in JobModifyMenu. The ITEM_NEEDS_QX condition sits on that
// cascade, so the items here carry no flag.
MenuItem JobModifyQxMenu[] = {push("Connection", JobModQxConnection), push("Partition", JobModQxPartition),
                              push("Rotate", JobModQxRotate),         push("Shape", JobModQxShape),
                              push("Size", JobModQxSize),             push("Requirement", JobModQxRequirement),
                              kEnd};
MenuItem JobModifyMenu[] = {push("ConsCpus", JobModCpus), push("ConsMemory", JobModMemory),
                            push("Class", JobModClass),   push("Account", JobModAccount),
                            cascade("QX", JobModifyQxMenu, ITEM_NEEDS_QX), kEnd};
// One callback serves the three ways to checkpoint: 1 goes on afterwards, 2 terminates and 3
// holds.
MenuItem JobCkptMenu[] = {push("Continue", JobCkpt, code(1)), push("Terminate", JobCkpt, code(2)),
                          push("Hold", JobCkpt, code(3)), kEnd};
// JobHold gets 0 for Hold and 2 for Release; the 1 between them is Set_SysHold in JobAdminMenu.
// JobLineSelect takes 0 to select all lines and 1 to deselect them.
MenuItem JobActionMenu[] = {push("Cancel", JobCancel),
                            push("Priority", JobPriority),
                            push("Hold", JobHold, code(0)),
                            push("Release", JobHold, code(2)),
                            cascade("Modify", JobModifyMenu),
                            cascade("Checkpoint", JobCkptMenu, ITEM_NEEDS_JAVA),
                            push("Bind", JobBind, nullptr, LOCAL),
                            push("Unbind", JobUnBind, nullptr, LOCAL),
                            push("ExStatus", JobExStatus, nullptr, LOCAL),
                            push("Details", JobDetails),
                            push("ExDetails", JobExDetails, nullptr, LOCAL),
                            push("Status", JobStatusReport, nullptr, LOCAL),
                            push("ResUse", JobResUse, nullptr, ITEM_RESOURCE_USE | LOCAL),
                            push("QXJob", JobStatusQX, nullptr, ITEM_NEEDS_QX),
                            sep(),
                            push("Select_All", JobLineSelect, code(0)),
                            push("Deselect_All", JobLineSelect, code(1)),
                            kEnd};
// Keeps Cancel, the displays and the selection items. Priority, Hold, Release, Modify, Checkpoint,
// Bind and Unbind are left out. The items kept have the same codes and flags as in JobActionMenu,
// so a change to one belongs in both tables.
MenuItem JobActionMenuSo[] = {push("Cancel", JobCancel),
                              push("ExStatus", JobExStatus, nullptr, LOCAL),
                              push("Details", JobDetails),
                              push("ExDetails", JobExDetails, nullptr, LOCAL),
                              push("Status", JobStatusReport, nullptr, LOCAL),
                              push("ResUse", JobResUse, nullptr, ITEM_RESOURCE_USE | LOCAL),
                              push("QXJob", JobStatusQX, nullptr, ITEM_NEEDS_QX),
                              sep(),
                              push("Select_All", JobLineSelect, code(0)),
                              push("Deselect_All", JobLineSelect, code(1)),
                              kEnd};
// Used by both job menu bars. "Jobs" refreshes through the pane's own callback, while "All" calls
// MainRefresh, as the machine pane's menu does too.
MenuItem JobRefreshMenu[] = {push("Jobs", JobRefresh), push("Auto", MainAutoJob), sep(), push("All", MainRefresh),
                             kEnd};
MenuItem JobSortMenu[] = {push("Set", JobSetSort), push("Show", JobShowSort), kEnd};
// JobSelect numbers its queries in threes, in the order running, idle, all jobs: user from 0,
// machines from 3, all from 7 and group from 10. Idle jobs of a group are therefore 10 + 1 = 11.
MenuItem JobAllMenu[] = {push("Running", JobSelect, code(7)), push("Idle", JobSelect, code(8)),
                         push("Jobs", JobSelect, code(9)), kEnd};
MenuItem JobUserMenu[] = {push("Running", JobSelect, code(0)), push("Idle", JobSelect, code(1)),
                          push("Jobs", JobSelect, code(2)), kEnd};
// The third item is named "All" here and in the group menu but "Jobs" in the other two, so a
// resource setting for one name does not reach the other.
MenuItem JobMachineMenu[] = {push("Running", JobSelect, code(3)), push("Idle", JobSelect, code(4)),
                             push("All", JobSelect, code(5)), kEnd};
MenuItem JobGroupMenu[] = {push("Running", JobSelect, code(10)), push("Idle", JobSelect, code(11)),
                           push("All", JobSelect, code(12)), kEnd};
// Job_Id takes code 6, the one number between the machine and the all triples. "Show" has a
// callback of its own and needs no code.
MenuItem JobSelectMenu[] = {cascade("All", JobAllMenu),         cascade("User", JobUserMenu),
                            cascade("Machines", JobMachineMenu), cascade("Group", JobGroupMenu),
                            push("Job_Id", JobSelect, code(6)),  push("Show", JobShowQueryParms),
                            kEnd};
// Shares JobModify with JobAdminMenu. The codes start at 10 here and stay clear of the 1 to 6 used
// there, so the callback can tell a way of preempting from the other changes.
MenuItem JobPreemptMenu[] = {push("Suspend", JobModify, code(10)), push("Vacate", JobModify, code(11)),
                             push("Remove", JobModify, code(12)),  push("SysHold", JobModify, code(13)),
                             push("UserHold", JobModify, code(14)), kEnd};
// Some names occur twice with different flags: "Preempt" is a plain button with code 1 under
// ITEM_GANG | ITEM_API, but a cascade into JobPreemptMenu under ITEM_BACKFILL. NoPreempt is 3 or 5
// and AllowPreempt 4 or 6 in the same manner. The equal names let both forms take the same label
// from the resources, so the flags and codes are what keeps them apart. Release repeats the entry
// of the Actions menu, with the same code 2.
MenuItem JobAdminMenu[] = {
    push("Favor_User", JobOrderUser, code(0), LOCAL),
    push("End_Favor_User", JobOrderUser, code(1), LOCAL),
    push("Favor_Job", JobOrderProc, code(0), LOCAL),
    push("End_Favor_Job", JobOrderProc, code(1), LOCAL),
    push("Set_SysHold", JobHold, code(1)),
    push("Release", JobHold, code(2)),
    push("Preempt", JobModify, code(1), ITEM_GANG | ITEM_API | LOCAL),
    cascade("Preempt", JobPreemptMenu, ITEM_BACKFILL | LOCAL),
    push("Unpreempt", JobModify, code(2), ITEM_GANG | ITEM_BACKFILL | ITEM_API | LOCAL),
    push("NoPreempt", JobModify, code(3), ITEM_GANG | LOCAL),
    push("NoPreempt", JobModify, code(5), ITEM_BACKFILL | ITEM_API | LOCAL),
    push("AllowPreempt", JobModify, code(4), ITEM_GANG | LOCAL),
    push("AllowPreempt", JobModify, code(6), ITEM_BACKFILL | ITEM_API | LOCAL),
    push("ExtendWall", JobModExtWC, nullptr, LOCAL),
    push("ModifyQSysprio", JobModQSysprio, nullptr, LOCAL),
    push("MoveJob", JobMove, nullptr, ITEM_MULTICLUSTER | LOCAL),
    kEnd};
// Ten slots for site-defined actions; the callback learns from the number, 1 to 10, which slot was
// picked. The condition for showing the menu is on its menu bar entry, MENUBAR_USER_JOB, not on
// the items.
MenuItem JobUserOptionMenu[] = {
    push("Option1", UserJobDefined, code(1)), push("Option2", UserJobDefined, code(2)),
    push("Option3", UserJobDefined, code(3)), push("Option4", UserJobDefined, code(4)),
    push("Option5", UserJobDefined, code(5)), push("Option6", UserJobDefined, code(6)),
    push("Option7", UserJobDefined, code(7)), push("Option8", UserJobDefined, code(8)),
    push("Option9", UserJobDefined, code(9)), push("Option10", UserJobDefined, code(10)),
    kEnd};
// The client data is the help topic number given to tkHelp. Overview is topic 1 here and in the
// machine pane, so both open the same text.
MenuItem JobHelpMenu[] = {push("Overview", tkHelp, code(1)), push("File", tkHelp, code(2)),
                          push("Actions", tkHelp, code(3)),  push("Refresh", tkHelp, code(4)),
                          push("Sort", tkHelp, code(5)),     push("Select", tkHelp, code(6)),
                          push("Admin", tkHelp, code(8)),    kEnd};
// Actions has topic 153 instead of 3, as the reduced Actions menu holds other items. Admin is
// missing because kJobMenusSo has no Admin pulldown.
MenuItem JobHelpMenuSo[] = {push("Overview", tkHelp, code(1)), push("File", tkHelp, code(2)),
                            push("Actions", tkHelp, code(153)), push("Refresh", tkHelp, code(4)),
                            push("Sort", tkHelp, code(5)),     push("Select", tkHelp, code(6)),
                            kEnd};

// ---- the machine pane ----
MenuItem MachineFileMenu[] = {push("Build_Job", BuildJob), push("Submit_Job", BuildSubmit),
                              push("Reservations", MainReserv, nullptr, ITEM_NEEDS_JAVA | LOCAL), sep(),
                              push("Exit", MainQuit), kEnd};
// Like the job pane's reduced File menu, this drops Reservations.
MenuItem MachineFileMenuSo[] = {push("Build_Job", BuildJob), push("Submit_Job", BuildSubmit), sep(),
                                push("Exit", MainQuit), kEnd};
// Opened by the "QX_Status" cascade of MachineActions, which carries the ITEM_NEEDS_QX condition
// for all four items.
MenuItem HostQXMenu[] = {push("Info", HostQXInfo), push("Details", HostQXDetails),
                         push("Base_Partitions", HostQXBasePartitions), push("Partitions", HostQXPartitions), kEnd};
// Belongs to the full console alone; kMachineMenusSo has no Actions pulldown. The names
// "SelectAll" and "DeselectAll" are spelt without the underscore used in the job pane, so labels
// set for one pane's items do not apply to the other's.
MenuItem MachineActions[] = {
    push("Details", HostDetails),
    push("Adapter_Details", HostAdapter),
    push("MCMs", HostMCMs),
    push("Floating_Resources", HostFloatingResources),
    push("Resources", HostResources),
    push("Cluster_Status", HostStatusX, nullptr, ITEM_MULTICLUSTER),
    push("Cluster_Config", HostClusters, nullptr, ITEM_MULTICLUSTER),
    push("Find_Central_Manager", HostFindCM, nullptr, LOCAL),
    push("Find_Vorax_Clients", HostFindSchedd, nullptr, LOCAL),
    push("Find_Scheduler", HostFindScheduler, nullptr, LOCAL),
    cascade("QX_Status", HostQXMenu, ITEM_NEEDS_QX),
    sep(),
    push("SelectAll", HostLineSelect, code(0)),
    push("DeselectAll", HostLineSelect, code(1)),
    kEnd};
// Shared by both machine menu bars. MainAutoHost stands where the job pane has MainAutoJob, so
// each pane has its own automatic refresh entry.
MenuItem MachineRefreshMenu[] = {push("Machines", HostRefresh), push("Auto", MainAutoHost), sep(),
                                 push("All", MainRefresh), kEnd};
MenuItem MachineSortMenu[] = {push("Set", MachineSetSort), push("Show", MachineShowSort), kEnd};
// Filters by state with codes 1 to 7. Down and Not_Down are 1 and 2, Admin_State and Not_Admin 6
// and 7; the other three have no opposite.
MenuItem MachineStateMenu[] = {push("Down", MachineSelect, code(1)),        push("Not_Down", MachineSelect, code(2)),
                               push("Flush", MachineSelect, code(3)),       push("Suspend", MachineSelect, code(4)),
                               push("Drain", MachineSelect, code(5)),       push("Admin_State", MachineSelect, code(6)),
                               push("Not_Admin", MachineSelect, code(7)),   kEnd};
// Carries the MachineSelect codes on from the state menu: 8 for all, 9 for operating system and 10
// for architecture. A new state cannot simply take 8.
MenuItem MachineSelectMenu[] = {push("All", MachineSelect, code(8)),   push("Op_Sys", MachineSelect, code(9)),
                                push("Arch", MachineSelect, code(10)), cascade("State", MachineStateMenu),
                                push("Show", MachineShowQueryParms),   kEnd};
// The codes follow HostControl's numbering, not the order of the items, so moving a line must not
// renumber it. StartdByClass goes to HostControlClass instead, with 115 here and 116 in the resume
// menu.
MenuItem MachineDrainMenu[] = {push("Daemons", HostControl, code(70)), push("Schedd", HostControl, code(16)),
                               push("Startd", HostControl, code(17)),
                               push("StartdByClass", HostControlClass, code(115)), kEnd};
// Mirrors the drain menu item by item, with the opposite command: schedd is 16 to drain and 18 to
// resume, startd 17 and 19.
MenuItem MachineResumeMenu[] = {push("Daemons", HostControl, code(82)), push("Schedd", HostControl, code(18)),
                                push("Startd", HostControl, code(19)),
                                push("StartdByClass", HostControlClass, code(116)), kEnd};
MenuItem FairShareShowMenu[] = {push("ShowALL", HostFairShareShowALL), push("ShowUG", tkHostFairShareShowUG), kEnd};
// The middle one of three levels: Admin opens FairShare, and its "Show" opens FairShareShowMenu.
// The LOCAL flag is set once, on the cascade in MachineAdmin.
MenuItem FairShareMenu[] = {cascade("Show", FairShareShowMenu), push("Save", HostFairShareSave),
                            push("Restore", HostFairShareRestore), push("Reset", HostFairShareReset), kEnd};
// Most daemon commands share HostControl and differ by code, for example 69 to start and 76 to
// stop. StartAll and StopAll have callbacks of their own and pass no code, and the 38 of Capture
// goes to HostCapture. Each entry except the separators carries LOCAL, so a new one that acts on
// the daemons should be checked for that flag too.
MenuItem MachineAdmin[] = {push("StartAll", HostStartAll, nullptr, LOCAL),
                           push("Start", HostControl, code(69), LOCAL),
                           push("StartDrained", HostControl, code(119), LOCAL),
                           push("Stop", HostControl, code(76), LOCAL),
                           push("StopAll", HostStopAll, nullptr, LOCAL),
                           sep(),
                           push("reConfig", HostControl, code(74), LOCAL),
                           push("Recycle", HostControl, code(75), LOCAL),
                           push("ConfigTasks", StartTG, nullptr, ITEM_NEEDS_JAVA | LOCAL),
                           sep(),
                           cascade("Drain", MachineDrainMenu, LOCAL),
                           push("Flush", HostControl, code(72), LOCAL),
                           push("Suspend", HostControl, code(85), LOCAL),
                           cascade("Resume", MachineResumeMenu, LOCAL),
                           push("Capture", HostCapture, code(38), LOCAL),
                           push("Collect", HostCollectData, nullptr, LOCAL),
                           push("CollectRes", HostCollectResData, nullptr, LOCAL),
                           push("Report", HostReportData, nullptr, LOCAL),
                           push("MoveSpool", HostMoveSpool, nullptr, LOCAL),
                           push("Version", HostVersion, nullptr, LOCAL),
                           sep(),
                           cascade("FairShare", FairShareMenu, LOCAL),
                           kEnd};
// Uses the same item names and numbers as JobUserOptionMenu but another callback. The pulldown
// names userJob and userMachine tell the two menus apart.
MenuItem MachineUserOptionMenu[] = {
    push("Option1", UserMachineDefined, code(1)), push("Option2", UserMachineDefined, code(2)),
    push("Option3", UserMachineDefined, code(3)), push("Option4", UserMachineDefined, code(4)),
    push("Option5", UserMachineDefined, code(5)), push("Option6", UserMachineDefined, code(6)),
    push("Option7", UserMachineDefined, code(7)), push("Option8", UserMachineDefined, code(8)),
    push("Option9", UserMachineDefined, code(9)), push("Option10", UserMachineDefined, code(10)),
    kEnd};
// Topics 9 to 13 follow the order of the pulldowns except for Select, which has 154, and Overview,
// which shares topic 1 with the job pane.
MenuItem MachineHelp[] = {push("Overview", tkHelp, code(1)), push("File", tkHelp, code(9)),
                          push("Actions", tkHelp, code(10)), push("Refresh", tkHelp, code(11)),
                          push("Sort", tkHelp, code(12)),    push("Select", tkHelp, code(154)),
                          push("Admin", tkHelp, code(13)),   kEnd};
// Lists help for the pulldowns of kMachineMenusSo alone, hence no Actions or Admin entry.
MenuItem MachineHelpSo[] = {push("Overview", tkHelp, code(1)), push("File", tkHelp, code(9)),
                            push("Refresh", tkHelp, code(11)), push("Sort", tkHelp, code(12)),
                            push("Select", tkHelp, code(154)), kEnd};

// ---- the message pane ----
MenuItem MessageFileMenu[] = {push("Build_Job", BuildJob), push("Submit_Job", BuildSubmit),
                              push("Reservations", MainReserv, nullptr, ITEM_NEEDS_JAVA | LOCAL), sep(),
                              push("Exit", MainQuit), kEnd};
MenuItem MessageFileMenuSo[] = {push("Build_Job", BuildJob), push("Submit_Job", BuildSubmit), sep(),
                                push("Exit", MainQuit), kEnd};
// "Clear" passes the address of message_area, as tkClearText works on the area it is given.
// Because it is the address, the table can be set up before the text widget exists.
MenuItem MessageActions[] = {push("Clear", tkClearText, &message_area), push("File", MainMessageLogging),
                             push("End", MainMessageNoLogging), push("Snapshot", MainMessageScreenSave), kEnd};
// File help is topic 57 here, against 2 in the job pane and 9 in the machine pane.
MenuItem MessageHelp[] = {push("File", tkHelp, code(57)), push("Actions", tkHelp, code(14)), kEnd};

// ---- the builder window ----
MenuItem BuilderToolsMenu[] = {push("Set_Name", BuildName),
                               push("Set_Cluster", BuildCluster, nullptr, ITEM_MULTICLUSTER),
                               push("Script", BuildScript),
                               push("Restore", Build_Dialogue_Restore),
                               push("View_Job", BuildView),
                               push("What_Num", BuildNum),
                               push("Start_New", BuildNewJob),
                               kEnd};
// None of these items has a flag or client data, so the callbacks get no hint from the table about
// which step is meant.
MenuItem BuilderEditMenu[] = {push("Add", BuildAdd),           push("AddFirst", BuildAddFirst),
                              push("Delete", BuildDelete),     push("Clear", Build_Dialogue_Clear),
                              push("Defaults", Build_Dialogue_Defaults), push("Next", BuildNext),
                              push("Previous", BuildPrevious), push("Get", BuildGet),
                              push("Last", BuildLast),         kEnd};
// Topics 115 and 116 have nothing to do with the equal codes passed to HostControlClass; each
// callback has its own set of numbers.
MenuItem BuilderHelpMenu[] = {push("Builder", tkHelp, code(15)), push("Tools", tkHelp, code(115)),
                              push("Edit", tkHelp, code(116)), kEnd};

// ---- the Debug pulldowns ----
MenuItem DebugMenu1[] = {push("Override_Host", MainDebugOverrideHost), push("Remove_Host", MainDebugRemoveHost),
                         push("Query_Host", MainDebugQueryHost),       push("Hold_Host", MainDebugHoldHost),
                         sep(),                                        push("Restart", MainRestart, d_all),
                         kEnd};
// One callback for every flag; the client data names the flag to set. The table is not part of any
// menu bar below, so select_menu_tables does not affect it.
MenuItem DebugMenu2[] = {push("D_ALWAYS", MainDebugSet, d_always),     push("D_TERMLOG", MainDebugSet, d_termlog),
                         push("D_XDR", MainDebugSet, d_xdr),           push("D_MALLOC", MainDebugSet, d_malloc),
                         push("D_NOHEADER", MainDebugSet, d_noheader), push("D_LOAD", MainDebugSet, d_load),
                         push("D_PROC", MainDebugSet, d_proc),         push("D_FULLDEBUG", MainDebugSet, d_fulldebug),
                         push("D_STANZAS", MainDebugSet, d_stanzas),   push("D_FILES", MainDebugSet, d_files),
                         push("D_GUI_DEBUG", MainDebugSet, d_gui_debug), kEnd};

namespace {

// Each line gives a kind, the name, the mnemonic letter and the item table. Letters must differ
// within a bar: Sort has 'S', so Select uses 'e', and Actions has 'A', so Admin uses 'd'. The line
// with the null name ends the table.
MenubarEntry kJobMenus[] = {
    {0, "File", 'F', JobFileMenu, nullptr},
    {0, "Actions", 'A', JobActionMenu, nullptr},
    {0, "Refresh", 'R', JobRefreshMenu, nullptr},
    {0, "Sort", 'S', JobSortMenu, nullptr},
    {0, "Select", 'e', JobSelectMenu, nullptr},
    {MENUBAR_ADMIN, "Admin", 'd', JobAdminMenu, nullptr},
    {MENUBAR_USER_JOB, "userJob", 'U', JobUserOptionMenu, nullptr},
    {MENUBAR_HELP, "Help", 'H', JobHelpMenu, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};
// Leaves out Admin and takes the So versions of File, Actions and Help; the other pulldowns are
// the same tables as above.
MenubarEntry kJobMenusSo[] = {
    {0, "File", 'F', JobFileMenuSo, nullptr},
    {0, "Actions", 'A', JobActionMenuSo, nullptr},
    {0, "Refresh", 'R', JobRefreshMenu, nullptr},
    {0, "Sort", 'S', JobSortMenu, nullptr},
    {0, "Select", 'e', JobSelectMenu, nullptr},
    {MENUBAR_USER_JOB, "userJob", 'U', JobUserOptionMenu, nullptr},
    {MENUBAR_HELP, "Help", 'H', JobHelpMenuSo, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};
MenubarEntry kMachineMenus[] = {
    {0, "File", 'F', MachineFileMenu, nullptr},
    {0, "Actions", 'A', MachineActions, nullptr},
    {0, "Refresh", 'R', MachineRefreshMenu, nullptr},
    {0, "Sort", 'S', MachineSortMenu, nullptr},
    {0, "Select", 'e', MachineSelectMenu, nullptr},
    {MENUBAR_ADMIN, "Admin", 'd', MachineAdmin, nullptr},
    {MENUBAR_USER_MACHINE, "userMachine", 'U', MachineUserOptionMenu, nullptr},
    {MENUBAR_HELP, "Help", 'H', MachineHelp, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};
// Has neither Actions nor Admin. MachineHelpSo has to match: a pulldown added here also needs its
// help entry there.
MenubarEntry kMachineMenusSo[] = {
    {0, "File", 'F', MachineFileMenuSo, nullptr},
    {0, "Refresh", 'R', MachineRefreshMenu, nullptr},
    {0, "Sort", 'S', MachineSortMenu, nullptr},
    {0, "Select", 'e', MachineSelectMenu, nullptr},
    {MENUBAR_USER_MACHINE, "userMachine", 'U', MachineUserOptionMenu, nullptr},
    {MENUBAR_HELP, "Help", 'H', MachineHelpSo, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};
MenubarEntry kMessageMenus[] = {
    {0, "File", 'F', MessageFileMenu, nullptr},
    {0, "Actions", 'A', MessageActions, nullptr},
    {MENUBAR_HELP, "Help", 'H', MessageHelp, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};
// Differs from kMessageMenus in the File menu alone, so clearing, logging and snapshots are
// offered in both consoles.
MenubarEntry kMessageMenusSo[] = {
    {0, "File", 'F', MessageFileMenuSo, nullptr},
    {0, "Actions", 'A', MessageActions, nullptr},
    {MENUBAR_HELP, "Help", 'H', MessageHelp, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};
MenubarEntry kBuilderMenus[] = {
    {0, "Tools", 'T', BuilderToolsMenu, nullptr},
    {0, "Edit", 'E', BuilderEditMenu, nullptr},
    {MENUBAR_HELP, "Help", 'H', BuilderHelpMenu, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};

}  // namespace

// These start at the full tables, so they are valid even before select_menu_tables is called. The
// tables themselves are local to the file and are reached from elsewhere through these pointers.
MenubarEntry* job_menu_items = kJobMenus;
MenubarEntry* machine_menu_items = kMachineMenus;
MenubarEntry* message_menu_items = kMessageMenus;
MenubarEntry* builder_menu_items = kBuilderMenus;

// Any nonzero value picks the reduced set. Only the pointers change, so a menu bar already built
// from the earlier table stays as it is; choose the set before building the windows.
void select_menu_tables(int reduced)
{
    job_menu_items = reduced ? kJobMenusSo : kJobMenus;
    machine_menu_items = reduced ? kMachineMenusSo : kMachineMenus;
    message_menu_items = reduced ? kMessageMenusSo : kMessageMenus;
    // The builder has a single table, used with both sets.
    builder_menu_items = kBuilderMenus;
}
