// Step status names and short codes of the listings.
#include "listing/step_status.h"

#include <cstdio>
#include <string>

#include <cstdlib>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "listing/kwq_step.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

namespace {

struct Names {
    const char* name;
    const char* code;
};

const Names kStates[] = {
    {"Idle", "I"},
    {"Pending", "P"},
    {"Starting", "ST"},
    {"Running", "R"},
    {"Complete Pending", "CP"},
    {"Reject Pending", "XP"},
    {"Remove Pending", "RP"},
    {"Vacate Pending", "VP"},
    {"Completed", "C"},
    {"Rejected", "X"},
    {"Removed", "RM"},
    {"Vacated", "V"},
    {"Canceled", "CA"},
    {"Not Run", "NR"},
    {"Terminated", "TX"},
    {"Idle", "I"},
    {"Submission Error", "SX"},
    {"User Hold", "H"},
    {"Deferred", "D"},
    {"Not Queued", "NQ"},
    {"Preempted", "E"},
    {"Preempt Pending", "EP"},
    {"Resume Pending", "MP"},
};

// The hold family; none of the bits gives the fallback.
Names hold_names(int flags, Names fallback)
{
    bool user = flags & KWQ_USER_HOLD;
    bool move = flags & KWQ_MOVEJOB_HOLD;
    bool system = (flags & KWQ_SYSTEM_HOLD) || move;
    if (user && system) return move ? Names{"User & System Hold (Move Job)", "HS"} : Names{"User & System Hold", "HS"};
    if (user) return {"User Hold", "H"};
    if (system) return move ? Names{"System Hold (MoveJob)", "S"} : Names{"System Hold", "S"};
    return fallback;
}

}  // namespace

char* GetStepStatus(int state, int flags, int form, int* running, int* idle, string preempt_text)
{
    static char buf[64];
    if (running) *running = 0;
    if (idle) *idle = 0;
    std::string text;
    if (state < 0 || state > 22) {
        text = form == 1 ? "Unknown" : "?";
    } else {
        Names n = kStates[state];
        std::string pt = preempt_text.chars();
        switch (state) {
        case 0:
        case 15:
            n = hold_names(flags, n);
            if (idle) *idle = 1;
            break;
        case 17: n = hold_names(flags, n); break;
        case 1:
        case 2:
            if (running) *running = 1;
            break;
        case 3:
            if (flags & KWQ_CHECKPOINTING) n = {"Checkpointing", "CK"};
            if (running) *running = 1;
            break;
        default: break;
        }
        if (form == 1 && state == 20)
            text = pt.empty() ? "Preempted (user-initiated)" : "Preempted (system-initiated-" + pt + ")";
        else if (form == 1 && state == 21)
            text = pt.empty() ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)";
        else
            text = form == 1 ? n.name : n.code;
    }
    std::snprintf(buf, sizeof(buf), "%s", text.c_str());
    return buf;
}

namespace {

struct Reason {
    unsigned int bit;
    int number;
    const char* text;
    const char* args;   // o owner, g group, c class, in order
};

const Reason kNotQueued[] = {
    {0x2000000, 182, "The Vorax_schedd daemon of the machine that schedules this job step is down.\n", ""},
    {0x40000000, 184, "This job step has a dependency which is not yet resolved.\n", ""},
    // Catalogue number 184 is the plain dependency's text: this one is not
    // catalogued.
    {0, 0, "This job step has a data staging dependency which is not yet resolved.\n", ""},
    {0x20, 722, "User = %1$s has reached the maximum number of job steps allowed in the queue.\n", "o"},
    {0x40, 723, "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n", "g"},
    {0x80, 724, "User = %1$s has reached the maximum number of job steps allowed in the queue for class %2$s.\n", "oc"},
    {0x20000000, 186, "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n", "og"},
};

const Reason kIdle[] = {
    {0x80000000, 189, "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n", ""},
    {0x4000000, 188, "Class = %1$s has reached the maximum number jobs allowed running.\n", "c"},
    {0x8000000, 190, "User = %1$s has reached the maximum number jobs allowed running.\n", "o"},
    {0x10000000, 191, "Group = %1$s has reached the maximum number jobs allowed running.\n", "g"},
    {0x2000, 725, "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n", "oc"},
    {0x400, 726, "Class = %1$s has reached the maximum number of total tasks allowed running.\n", "c"},
    {0x100, 727, "User = %1$s has reached the maximum number of total tasks allowed running.\n", "o"},
    {0x200, 728, "Group = %1$s has reached the maximum number of total tasks allowed running.\n", "g"},
    {0x800, 729, "User = %1$s has reached the maximum number of total tasks allowed running in class %2$s.\n", "oc"},
};

char* heap(const char* text)
{
    char* r = strdup(text ? text : "");
    if (!r) std::abort();
    return r;
}

}  // namespace

char* GetNegotiatorMessage(Step* step)
{
    if (!step || (step->state() != Step::IDLE && step->state() != Step::NOT_QUEUED)) return heap("\n");
    StepVars* v = step->stepVars();
    Job* j = step->job();
    std::string owner = j && j->credential() ? j->credential()->uname.chars() : "";
    std::string group = v ? v->group.chars() : "";
    std::string cls = v ? v->jobClass.chars() : "";
    unsigned int f = step->stepFlags;
    bool notQueued = step->state() == Step::NOT_QUEUED;
    const Reason* table = notQueued ? kNotQueued : kIdle;
    size_t n = notQueued ? sizeof kNotQueued / sizeof kNotQueued[0] : sizeof kIdle / sizeof kIdle[0];
    for (size_t i = 0; i < n; i++) {
        const Reason& r = table[i];
        bool hit = r.bit ? (f & r.bit) != 0
                         : v && (v->flags & StepVars::DSTG_APPLICATION) && v->userStepData->dstgDependency.length() > 0;
        if (!hit) continue;
        const char* a[2] = {"", ""};
        for (int k = 0; r.args[k] && k < 2; k++)
            a[k] = r.args[k] == 'o' ? owner.c_str() : r.args[k] == 'g' ? group.c_str() : cls.c_str();
        string out;
        if (r.number) dprintfToBuf(out, 130, 14, r.number, r.text, a[0], a[1]);
        else dprintfToBuf(out, 130, r.text);
        return heap(out.chars());
    }
    return heap("\n");
}
