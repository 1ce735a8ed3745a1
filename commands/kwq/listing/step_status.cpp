// Step status names and short codes of the listings.
#include "listing/step_status.h"

#include <cstdio>
#include <string>

#include "listing/kwq_step.h"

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
