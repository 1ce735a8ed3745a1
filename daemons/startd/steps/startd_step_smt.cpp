// StartdStep: the SMT switching of a parallel step that does not share its
// node: SMT off or on as the step asks, and the node's start-up state
// back after it.
#include "core/startd.h"
#include "core/startd_linux_pcore_manager.h"
#include "core/startd_machine.h"
#include "foundation/log/kw_debug.h"
#include "records/job/step_vars.h"
#include "steps/startd_step.h"

namespace {

StartdMachine* smtMachine()
{
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->machine() : nullptr;
}

const char* smtText(int state) { return enum_to_string(static_cast<SmtStateType>(state)); }

// The machine when the step's SMT request counts here: a parallel step, on
// a machine that can switch SMT, that has its node to itself (node usage 2
// or 3); the request in *request. A step that shares its node and asks for
// a change is told it is ignored.
StartdMachine* smtRequestHere(StartdStep* s, const char* caller, int* request)
{
    StartdMachine* m = smtMachine();
    StepVars* vars = s->stepVars();
    if (m == nullptr || vars == nullptr || s->mode != Step::PARALLEL || m->smt_state == SMT_NOT_SUPPORTED)
        return nullptr;
    *request = vars->smtRequired;
    if (s->nodeUsage == 2 || s->nodeUsage == 3)
        return m;
    if (*request != 2)
        dprintfx(D_ALWAYS, 0,
                 "%s: node_usage is not specified to not_shared for the SMT request for step %s. The SMT request is "
                 "ignored.\n",
                 caller, s->id().chars());
    return nullptr;
}

}  // namespace

int StartdStep::disableSMT() { return switchSmt(SMT_OFF); }

int StartdStep::enableSMT() { return switchSmt(SMT_ON); }

int StartdStep::switchSmt(int to)
{
    const char* const fn = to == SMT_ON ? "int StartdStep::enableSMT()" : "int StartdStep::disableSMT()";
    StartdMachine* m = smtMachine();
    StartdLinuxPCoreManager* pm = m != nullptr ? dynamic_cast<StartdLinuxPCoreManager*>(m->pcoreMgr()) : nullptr;
    if (pm == nullptr)
        return -1;
    if (pm->setSmtState(to == SMT_ON ? '1' : '0') == 1) {
        m->smt_state = to;
        dprintfx(0x20000, 0, to == SMT_ON ? "%s: Enable SMT successfully.\n" : "%s: Disable SMT successfully.\n", fn);
        return 0;
    }
    dprintfx(D_ALWAYS, 0, to == SMT_ON ? "%s: Failed to enable SMT.\n" : "%s: Failed to disable SMT.\n", fn);
    // The node goes back once into the state on record when that is the
    // other one.
    const int back = to == SMT_ON ? SMT_OFF : SMT_ON;
    if (m->smt_state == back) {
        dprintfx(D_ALWAYS, 0, "%s: Try restoring the SMT state to %s after above failure.\n", fn, smtText(back));
        pm->setSmtState(back == SMT_ON ? '1' : '0');
    }
    return -1;
}

void StartdStep::switchSmtForStart(const char* caller)
{
    int request = 2;
    StartdMachine* m = smtRequestHere(this, caller, &request);
    if (m == nullptr)
        return;
    const char* step = id().chars();
    const char* orig = smtText(m->smt_orig_state);
    const char* now = smtText(m->smt_state);
    if (request == 0) {
        dprintfx(0x20000, 0, "%s: SMT is not requested for step %s. SMT original state=%s, smt_state=%s.\n", caller, step,
                 orig, now);
        if (disableSMT() != 0)
            dprintfx(D_ALWAYS, 0, "%s: Failed to disable SMT for step %s.\n", caller, step);
    } else if (request == 1) {
        dprintfx(0x20000, 0, "%s: SMT is requested for step %s. SMT original state=%s, smt state=%s.\n", caller, step,
                 orig, now);
        if (enableSMT() != 0)
            dprintfx(D_ALWAYS, 0, "%s: Failed to enable SMT for step %s.\n", caller, step);
    } else {
        dprintfx(0x20000, 0, "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n",
                 caller, step, orig, now);
    }
}

void StartdStep::restoreSmt(const char* caller, int failedStart)
{
    int request = 2;
    StartdMachine* m = smtRequestHere(this, caller, &request);
    if (m == nullptr)
        return;
    const char* step = id().chars();
    const int orig = m->smt_orig_state;
    const int now = m->smt_state;
    if (request == 2) {
        dprintfx(0x20000, 0, "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n",
                 caller, step, smtText(orig), smtText(now));
        return;
    }
    if (failedStart)
        dprintfx(0x20000, 0, "%s: Restore SMT original state for step %s. SMT original state=%s, smt_state=%s.\n",
                 caller, step, smtText(orig), smtText(now));
    else
        dprintfx(0x20000, 0,
                 request == 0 ? "%s: SMT is not requested for step %s. SMT original state=%s. SMT state=%s.\n"
                              : "%s: SMT is requested for step %s. SMT original state=%s. SMT state=%s.\n",
                 caller, step, smtText(orig), smtText(now));
    if (request == 0 && orig == SMT_ON && now == SMT_OFF) {
        if (enableSMT() != 0)
            dprintfx(D_ALWAYS, 0, "%s: Failed to enable SMT for step %s.\n", caller, step);
    } else if (request == 1 && orig == SMT_OFF && now == SMT_ON) {
        if (disableSMT() != 0)
            dprintfx(D_ALWAYS, 0, "%s: Failed to disable SMT for step %s.\n", caller, step);
    }
}
