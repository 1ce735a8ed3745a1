// The modification items of the job pane: each asks for one value and
// runs kwmodify with it once for every selected step the user may change
// (the owner or an administrator). The Modify cascade changes consumable
// CPUs and memory, the class, the account number and the Hexaspan
// options; the Admin menu extends the wall clock limit and sets the
// system priority.
#ifndef VORAX_GUI_XVORAX_JOB_MODIFY_H
#define VORAX_GUI_XVORAX_JOB_MODIFY_H

#include <X11/Intrinsic.h>

#include <string>

// One modification: its prompt (title, prompt text, help), what may be
// typed, and the kwmodify option the value follows.
enum ModifyEntry { MODIFY_DIGITS, MODIFY_SIGNED, MODIFY_TEXT };
struct JobModifyItem {
    const char* name;
    int title;
    const char* title_default;
    int prompt;
    int help;
    ModifyEntry entry;
    const char* prefix;
};
enum JobModifyCode {
    MOD_CPUS, MOD_MEMORY, MOD_CLASS, MOD_ACCOUNT, MOD_QX_CONNECTION, MOD_QX_PARTITION, MOD_QX_ROTATE,
    MOD_QX_SHAPE, MOD_QX_SIZE, MOD_QX_REQUIREMENT, MOD_EXTEND_WALL, MOD_SYSPRIO, MOD_COUNT
};
extern const JobModifyItem job_modify_items[MOD_COUNT];

// The command of a modification with the typed value as one shell word
// (the requirement item's word is qx_requirements=(value)), before the
// sender adds the cluster option and the step.
std::string job_modify_command(int code, const char* value);

void JobModCpus(Widget w, XtPointer client, XtPointer call);
void JobModMemory(Widget w, XtPointer client, XtPointer call);
void JobModClass(Widget w, XtPointer client, XtPointer call);
void JobModAccount(Widget w, XtPointer client, XtPointer call);
void JobModQxConnection(Widget w, XtPointer client, XtPointer call);
void JobModQxPartition(Widget w, XtPointer client, XtPointer call);
void JobModQxRotate(Widget w, XtPointer client, XtPointer call);
void JobModQxShape(Widget w, XtPointer client, XtPointer call);
void JobModQxSize(Widget w, XtPointer client, XtPointer call);
void JobModQxRequirement(Widget w, XtPointer client, XtPointer call);
void JobModExtWC(Widget w, XtPointer client, XtPointer call);
void jobReallyModExtWC(Widget w, XtPointer client, XtPointer call);
void JobModQSysprio(Widget w, XtPointer client, XtPointer call);
void jobReallyModQSysprio(Widget w, XtPointer client, XtPointer call);

void JobModCpusSelectCb(char* value, int why);
void JobModMemorySelectCb(char* value, int why);
void JobModClassSelectCb(char* value, int why);
void JobModAccountSelectCb(char* value, int why);
void JobModQxConnectionSelectCb(char* value, int why);
void JobModQxPartitionSelectCb(char* value, int why);
void JobModQxRotateSelectCb(char* value, int why);
void JobModQxShapeSelectCb(char* value, int why);
void JobModQxSizeSelectCb(char* value, int why);
void JobModQxRequirementSelectCb(char* value, int why);
void JobModExtWCSelectCb(char* value, int why);
void JobModQSysprioCb(char* value, int why);

#endif
