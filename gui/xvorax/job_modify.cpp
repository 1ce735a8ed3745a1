// The job pane's modification items.
#include "job_modify.h"

#include <string>

#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "job_actions.h"
#include "kwapi/process/shell_quote.h"
#include "senders.h"

// Turns a menu choice into a kwmodify command by way of one table, whose rows are looked up by
// JobModifyCode and so must stay in the enum's order. An item callback goes through ask, which
// reads the selection and opens the prompt; the prompt's handler later passes the typed value to
// send_modification. That builds the text with job_modify_command, hands it to the job sender and
// schedules a refresh of the job list.
const JobModifyItem job_modify_items[MOD_COUNT] = {
    {"Consumable Cpus", 113, "Consumable Cpus", 231, 232, MODIFY_DIGITS, "kwmodify -c "},
    {"Consumable Memory", 114, "Consumable Memory", 233, 234, MODIFY_DIGITS, "kwmodify -m "},
    {"Class", 127, "Class Name", 250, 251, MODIFY_TEXT, "kwmodify -C "},
    {"Account Number", 128, "Account Number", 252, 253, MODIFY_TEXT, "kwmodify -a "},
    {"Connection", 161, "Modify Hexaspan Connection", 285, 286, MODIFY_TEXT, "kwmodify -k qx_connection="},
    {"Partition", 163, "Modify Hexaspan Partition", 289, 290, MODIFY_TEXT, "kwmodify -k qx_partition="},
    {"Rotate", 162, "Modify Hexaspan Rotate", 287, 288, MODIFY_TEXT, "kwmodify -k qx_rotate="},
    {"Shape", 160, "Modify Hexaspan Shape", 283, 284, MODIFY_TEXT, "kwmodify -k qx_shape="},
    {"Size", 159, "Modify Hexaspan Size", 281, 282, MODIFY_TEXT, "kwmodify -k qx_size="},
    {"Requirement", 179, "Modify Hexaspan Requirement", 292, 307, MODIFY_TEXT, "kwmodify -k qx_requirements="},
    {"Extend Wall Clock limit", 129, "Extendd Wallclock limits", 254, 255, MODIFY_SIGNED, "kwmodify -W "},
    {"Modify Job Priority", 140, "Modify Job Priority", 261, 260, MODIFY_SIGNED, "kwmodify -s "},
};

// Gives an empty string for a code outside the table and treats a null value as empty text.
std::string job_modify_command(int code, const char* value)
{
    if (code < 0 || code >= MOD_COUNT) return "";
    const std::string prefix = job_modify_items[code].prefix;
    const std::string v = value ? value : "";
    // The keyword options are one word of the keyword and its value.
    const std::string::size_type k = prefix.find("-k ");
    // For the shape item, prefix "kwmodify -k qx_shape=" has "-k " at 9, so the keyword starts at
    // 12; with 2x2x2 the quoted word is qx_shape=2x2x2.
    if (k != std::string::npos) {
        std::string keyword = prefix.substr(k + 3);
        // The parentheses go inside the quoted word, since a shell would otherwise read them as
        // its own syntax.
        std::string word = code == MOD_QX_REQUIREMENT ? keyword + "(" + v + ")" : keyword + v;
        return prefix.substr(0, k + 3) + shell_quote(word);
    }
    return prefix + shell_quote(v);
}

namespace {

void send_modification(int code, const char* value)
{
    std::string command = job_modify_command(code, value);
    xvorax_dprintf(XD_FULLDEBUG, 0, "The command to be called is %s\n", command.c_str());
    cmdSendJob1by1Command(command.c_str(), 1, 1, 0, JOB_ACCESS_OWNER);
    schedule_job_refresh(1000);
}

// Opens the item's prompt for the selection read now (2539-009 when it
// is empty).
void ask(int code, PromptProc handler)
{
    // Reading the selection first spares the user a prompt whose value would have no step to go
    // to.
    if (read_job_selection() == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 125, "2539-009 No jobs are selected.\n");
        return;
    }
    const JobModifyItem& m = job_modify_items[code];
    // Text items are checked by tkAscio, both number kinds by tkDgto; the client data 1 tells
    // tkDgto that the item is a signed one.
    XtCallbackProc verify = m.entry == MODIFY_TEXT ? tkAscio : tkDgto;
    XtPointer verifyData = m.entry == MODIFY_SIGNED ? reinterpret_cast<XtPointer>(1L) : nullptr;
    tkPrompt(main_window, m.prompt, nullptr, handler, verify, verifyData, title_text(m.title, m.title_default),
             m.help);
}

}  // namespace

// Each use defines a pair: the menu callback and the prompt handler it names, tied to the same
// code so that a value cannot reach another item's option.
#define MODIFY_ITEM(item, handler, code)                                   \
    void item(Widget, XtPointer, XtPointer) { ask(code, handler); }        \
    void handler(char* value, int) { send_modification(code, value); }

MODIFY_ITEM(JobModCpus, JobModCpusSelectCb, MOD_CPUS)
MODIFY_ITEM(JobModMemory, JobModMemorySelectCb, MOD_MEMORY)
MODIFY_ITEM(JobModClass, JobModClassSelectCb, MOD_CLASS)
MODIFY_ITEM(JobModAccount, JobModAccountSelectCb, MOD_ACCOUNT)
MODIFY_ITEM(JobModQxConnection, JobModQxConnectionSelectCb, MOD_QX_CONNECTION)
MODIFY_ITEM(JobModQxPartition, JobModQxPartitionSelectCb, MOD_QX_PARTITION)
MODIFY_ITEM(JobModQxRotate, JobModQxRotateSelectCb, MOD_QX_ROTATE)
MODIFY_ITEM(JobModQxShape, JobModQxShapeSelectCb, MOD_QX_SHAPE)
MODIFY_ITEM(JobModQxSize, JobModQxSizeSelectCb, MOD_QX_SIZE)
MODIFY_ITEM(JobModQxRequirement, JobModQxRequirementSelectCb, MOD_QX_REQUIREMENT)
MODIFY_ITEM(jobReallyModExtWC, JobModExtWCSelectCb, MOD_EXTEND_WALL)
MODIFY_ITEM(jobReallyModQSysprio, JobModQSysprioCb, MOD_SYSPRIO)

void JobModExtWC(Widget w, XtPointer client, XtPointer call) { jobReallyModExtWC(w, client, call); }
// The wall clock and priority items have this extra step in front, which passes its arguments
// straight on.
void JobModQSysprio(Widget w, XtPointer client, XtPointer call) { jobReallyModQSysprio(w, client, call); }
