/*
 * Cancels the steps a request selects. do_command decodes the request and selects steps, with
 * check_step recording in found and permitted what the answer depends on, and sends that answer
 * before any step is changed. It then either declares an unplaced interactive step Not Run or has
 * process_step terminate steps under the queues lock. Steps mapped for scale-across are only noted
 * there and forwarded once the lock is released.
 */
#include "usercmd/remove_command.h"

#include <ctime>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/command/cmd_parms.h"
#include "trans/outbound_step_trans_action.h"

namespace {

const char* const kDoCommand = "virtual void RemoveCommand::do_command()";

// An idle interactive step the API scheduler never placed is declared Not
// Run, with the cancel noted in its messages.
void not_run_for_api(cmStep* s)
{
    dprintfx(D_FULLDEBUG, 0, "Got Remove command from external Scheduler.\n");
    char when[256] = "";
    time_t now = time(nullptr);
    struct tm parts;
    if (localtime_r(&now, &parts) != nullptr)
        strftime(when, sizeof when, "%c", &parts);
    string text;
    dprintfToBuf(text, D_CATALOG, 20, 47, "The job step was canceled by %s at: %s\n", "the external scheduler", when);
    s->messages(text);
    cm* d = cm::thecm;
    // The machine comes with a reference, dropped below. When there is none nobody is notified,
    // but the step still becomes NOT_RUN.
    cmMachine* schedd = d ? d->scheddMachine(s) : nullptr;
    if (schedd != nullptr) {
        schedd->enqueueToSchedd(new JobNotRunCommand(s));
        dprintfx(D_ALWAYS, 0,
                 "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not scheduled by the external scheduler.\n",
                 schedd->name.chars(), s->id().chars());
        schedd->rel_ref(kDoCommand);
    }
    // The queues lock comes before the step's lock here and in the ordinary removal; reversing it
    // in one place could deadlock.
    queues_lock("RemoveCommand::do_command");
    s->writeLock(kDoCommand);
    if (d != nullptr) {
        // The step is off the queues while its state changes, so enqueue_step files it by the new
        // state.
        d->dequeue_step(s);
        s->changeState(Step::NOT_RUN);
        d->enqueue_step(s);
    }
    s->unlock(kDoCommand);
    queues_unlock("RemoveCommand::do_command");
}

}  // namespace

void RemoveCommand::do_command()
{
    dprintfx(D_FULLDEBUG, 0, "Got Remove command.\n");
    dprintfx(0, D_PERF_HI, "@@@ Remove\n");
    KwCancelParms* p = new KwCancelParms();
    p->get_ref(kDoCommand);
    if (!decode_request(p)) {
        dprintfx(D_ALWAYS, 0, "Error found processing Remove command.\n");
        p->rel_ref(kDoCommand);
        status = 0;
        return;
    }
    take_list(user_list, p->userList);
    take_list(host_list, p->hostList);
    take_list(step_list, p->stepList);
    take_list(job_list, p->jobList);
    host_filter = 0;
    found = 0;

    Vector<cmStep*> steps(0, 5);
    if (!select_steps(&steps)) {
        dprintfx(D_ALWAYS, 0, "Unknown remove command type.\n");
        p->rel_ref(kDoCommand);
        status = 0;
        return;
    }

    // A request whose one matching step is refused gets -1; a request that matches nothing gets 0,
    // since found stays 0.
    int answer = (found == 1 && permitted == 0) ? -1 : 0;
    send_answer(answer);
    if (answer == -1) {
        release_refs(&steps);
        p->rel_ref(kDoCommand);
        return;
    }
    if (steps.size() == 0) {
        p->rel_ref(kDoCommand);
        return;
    }
    cmStep* first = steps[0];
    Job* j = first->job();
    // All four conditions must hold for the first selected step; otherwise the ordinary removal
    // follows.
    if (first->state() == Step::IDLE && cm::thecm != nullptr && cm::thecm->apiScheduler && j != nullptr &&
        j->isInteractive()) {
        not_run_for_api(first);
        release_refs(&steps);
        p->rel_ref(kDoCommand);
        return;
    }
    queues_lock("RemoveCommand::do_command");
    check_for_coschedule_steps(&steps);
    process_step_list(&steps);
    queues_unlock("RemoveCommand::do_command");
    // Run after the unlock, so that forwarding does not hold up the queues.
    run_scale_across_forwards();
    p->rel_ref(kDoCommand);
}

int RemoveCommand::check_step(cmStep* s)
{
    // A step outside the host filter leaves found untouched and so cannot turn the answer into -1.
    if (!passes_host_filter(s))
        return 0;
    found = 1;
    permitted = 1;
    return check_right_and_state(s, "User %s cannot remove step %s\n", &permitted);
}

int RemoveCommand::process_step(cmStep* s)
{
    static const char* const fn = "virtual void RemoveCommand::process_step(cmStep*)";
    if (s->stepVarsFlags() & STEPVARS_SCALE_ACROSS_MAPPED) {
        process_scale_across_step(s, "kwcancel", scale_across_forwards);
        // 0 tells that the step was left to forwarding; 1 below, that it was terminated here.
        return 0;
    }
    s->writeLock(fn);
    s->terminate(requesterName, 0);
    s->unlock(fn);
    dprintfx(D_FULLDEBUG, 0, "Removed step %s, by user %s from machine %s\n", s->id().chars(), requesterName.chars(),
             peerName());
    return 1;
}
