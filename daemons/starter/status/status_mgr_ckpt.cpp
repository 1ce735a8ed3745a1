// The status manager's part in a checkpoint: whether one may start, the
// execution daemon's permission, the reports of a checkpoint that did not
// start or whose program could not be started, and the checkpoint items of
// the status file, and the end of a checkpoint program (the starter's
// own and the checkpoint library's kw_tavr-checkpoint).
#include "status/status_mgr.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "foundation/log/kw_debug.h"
#include "jobmgr/job_mgr.h"
#include "process/ckpt_starter_process.h"
#include "process/starter_process.h"
#include "kwapi/status/status_file.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/kw_limit.h"
#include "records/job/step_vars.h"
#include "starter/starter.h"

namespace {

// A true result means the update could not be queued, so without a starter the report counts as
// failed.
bool defaultCkptReporter(CkptUpdateOutboundTransaction* t)
{
    return Starter::theStarter ? Starter::theStarter->enqueueToStartd(t) : true;
}

const char* program() { return dprintf_command(); }

void inProgressText(string& msg, Step* step)
{
    dprintfToBuf(msg, 0x82, 6, 12,
                 "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
                 program(), step->id().chars());
}

}  // namespace

// sendCkptUpdate sends through this pointer, so another reporter can take the place of the default
// one; a null pointer is treated as a failed send.
StatusMgr::CkptReportFn StatusMgr::ckptReporter = defaultCkptReporter;

// Wraps d in a transaction and passes it to the reporter, returning true on failure. Callers keep
// their own reference on d across the call, because requestCkpt still reads d->accepted
// afterwards.
bool StatusMgr::sendCkptUpdate(CkptUpdateData* d)
{
    CkptUpdateOutboundTransaction* t =
        new CkptUpdateOutboundTransaction(d, CkptTransValues{0, 3, 0}, KW_ROUTE_STARTER, KW_ROUTE_STARTD);
    // This reference keeps t alive until the call has returned, even if the reporter is done with
    // it and drops its own reference first.
    t->get_ref("StatusMgr::sendCkptUpdate");
    bool failed = ckptReporter ? ckptReporter(t) : true;
    t->rel_ref("StatusMgr::sendCkptUpdate");
    return failed;
}

// Returns 1 when a checkpoint may start and 0 when it is refused. Each refusal also sends a
// START_FAILED report, so the caller need not send one. The two refusals take different routes: a
// step that is not running goes through reportCkptStartFailure, which also clears the step's
// checkpoint marks and informs the job manager.
int StatusMgr::okayToCkpt()
{
    string reason;
    int state = stepState();
    // Only states 3 and 4 go on to the in-progress test. In any other state the step is refused as
    // not running, even if a checkpoint is marked as running.
    if (state != 3 && state != 4) {
        dprintfToBuf(reason, 0x82, 6, 13,
                     "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                     "state = %s.\n",
                     program(), step->id().chars(), Status::stateName(state));
    } else if (step->ckptRunning || ckptInProgress) {
        // The refusal is reported; the running checkpoint keeps its marks
        // and its pending order, and reports its own end.
        inProgressText(reason, step);
        dprintfx(D_ALWAYS, 0, "%s Checkpoint request failed for the following reason:\n %s.\n", step->id().chars(),
                 reason.chars());
        // reportCkptStartFailure would zero ckptStart here, and the completion of the running
        // checkpoint would then report its end time as its start time. The early return keeps this
        // case away from the shared call below.
        sendStartFailure(reason);
        dprintfx(D_CKPT, 0, "%s Checkpoint can not be started for the following reason: %s", step->id().chars(),
                 reason.chars());
        return 0;
    } else {
        return 1;
    }
    reportCkptStartFailure(reason);
    dprintfx(D_CKPT, 0, "%s Checkpoint can not be started for the following reason: %s", step->id().chars(),
             reason.chars());
    return 0;
}

// Asks the execution daemon for permission. Returns 1 when it agrees; otherwise returns 0 with the
// reason in message, which is emptied first. A step with checkpointing disabled or with a
// checkpoint already marked is refused here without sending anything.
int StatusMgr::requestCkpt(int time, string& message)
{
    StepVars* sv = step->stepVars();
    message = "";
    if (sv && sv->checkpoint == StepVars::CHECKPOINT_NO) {
        dprintfToBuf(message, 0x82, 6, 15,
                     "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for the "
                     "job step.\n",
                     program(), step->id().chars());
    } else if (step->ckptRunning == 1) {
        inProgressText(message, step);
    } else {
        CkptUpdateData* d = new CkptUpdateData();
        d->get_ref("StatusMgr::requestCkpt");
        d->stepId = step->id();
        d->event = CkptUpdateData::REQUEST;
        d->startTime = time;
        bool failed = sendCkptUpdate(d);
        // The answer is copied out before the reference is dropped, since d may be gone after
        // rel_ref.
        int accepted = d->accepted;
        d->rel_ref("StatusMgr::requestCkpt");
        if (failed) {
            string host = Starter::theStarter ? Starter::theStarter->hostName() : string();
            dprintfToBuf(message, 0x82, 6, 14,
                         "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to "
                         "the %s on node %s.\n",
                         program(), step->id().chars(), "Startd", host.chars());
        } else if (accepted) {
            dprintfx(D_CKPT, 0, "%s Request to checkpoint was accepted by Startd.\n", step->id().chars());
            // The marks are set only once the request is accepted, so a denied or unsent request
            // leaves the step as it was. Clearing both limit flags keeps a limit hit by an earlier
            // checkpoint from being given as the reason when this one ends.
            step->ckptRunning = 1;
            step->ckptStart = time;
            softCkptLimitReached = 0;
            hardCkptLimitReached = 0;
            return 1;
        } else {
            dprintfx(D_ALWAYS, 0, "%s Request to checkpoint was denied by Startd.\n", step->id().chars());
            inProgressText(message, step);
        }
    }
    dprintfx(D_CKPT, 0, "%s Request to checkpoint failed for the following reason: %s", step->id().chars(),
             message.chars());
    return 0;
}

// Reports the start time that requestCkpt stored in the step, with an end time of 0. It therefore
// belongs after an accepted request; a failed send goes unnoticed here.
void StatusMgr::reportCkptStart()
{
    CkptUpdateData* d = newCkptReport(CkptUpdateData::STARTED, step->ckptStart, 0, "StatusMgr::reportCkptStart");
    sendCkptUpdate(d);
    d->rel_ref("StatusMgr::reportCkptStart");
}

// Writes the running mark and the start time, and overwrites the end time and return code with 0,
// so that the file does not pair this start with the end of an earlier checkpoint. Does nothing
// without a status file.
void StatusMgr::saveCkptStartData()
{
    if (!statusFile) return;
    int zero = 0;
    statusFile->save(StatusFile::CHECKPOINTING, &step->ckptRunning);
    statusFile->save(StatusFile::CKPT_START_TIME, &step->ckptStart);
    statusFile->save(StatusFile::CKPT_END_TIME, &zero);
    statusFile->save(StatusFile::CKPT_RETURN_CODE, &zero);
}

// Saves ckptRunning as it stands at the call, so the caller must clear it first, as finishCkptEnd
// does. The start time in the file is left alone.
void StatusMgr::saveCkptEndData(int endTime, int returnCode)
{
    if (!statusFile) return;
    statusFile->save(StatusFile::CHECKPOINTING, &step->ckptRunning);
    statusFile->save(StatusFile::CKPT_END_TIME, &endTime);
    statusFile->save(StatusFile::CKPT_RETURN_CODE, &returnCode);
}

void StatusMgr::reportCkptStartFailure(const string& message)
{
    dprintfx(D_ALWAYS, 0, "%s Checkpoint request failed for the following reason:\n %s.\n", step->id().chars(),
             message.chars());
    endFailedCkpt(CkptUpdateData::START_FAILED, message);
}

void StatusMgr::ckptFailed(const string& message)
{
    dprintfx(D_ALWAYS, 0, "%s Checkpoint failed for the following reason:\n %s.\n", step->id().chars(),
             message.chars());
    endFailedCkpt(CkptUpdateData::FAILED, message);
}

void StatusMgr::sendStartFailure(const string& message) { sendFailure(CkptUpdateData::START_FAILED, message); }

// Only a FAILED report carries a return code of -1 and the start time; a START_FAILED report keeps
// the values the record was constructed with, since no checkpoint ran.
void StatusMgr::sendFailure(int event, const string& message)
{
    CkptUpdateData* d = new CkptUpdateData();
    d->get_ref("StatusMgr::sendFailure");
    d->stepId = step->id();
    d->event = event;
    if (event == CkptUpdateData::FAILED) {
        d->returnCode = -1;
        d->startTime = step->ckptStart;
    }
    d->messages += message;
    sendCkptUpdate(d);
    d->rel_ref("StatusMgr::sendFailure");
}

// The report goes out before the marks are cleared, because sendFailure reads ckptStart for a
// FAILED event. The job manager comes last and gets -1 as the result, so it acts on a step no
// longer marked as checkpointing.
void StatusMgr::endFailedCkpt(int event, const string& message)
{
    sendFailure(event, message);
    step->ckptRunning = 0;
    step->ckptStart = 0;
    if (jobMgr) jobMgr->enforceActionAfterCkpt(-1, 0);
}

namespace {

// ctime_r ends its text with a newline, which is why the log formats that use this put no line
// break of their own after the times. A time that cannot be converted gives an empty string.
string ctimeText(int t)
{
    time_t v = t;
    char buf[64];
    return string(ctime_r(&v, buf) ? buf : "");
}

}  // namespace

// The hard flag selects only the message; both texts quote the soft and the hard limit of rec.
void StatusMgr::limitText(string& msg, const char* prog, const KwLimit& rec, int hard)
{
    if (hard)
        dprintfToBuf(msg, 0x82, 19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", prog,
                     rec.name(), rec.soft, rec.hard);
    else
        dprintfToBuf(msg, 0x82, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", prog,
                     rec.name(), rec.soft, rec.hard);
}

// Turns the end of the checkpoint program into an ENDED report. A signal or a nonzero exit code
// makes the return code -1 with a text explaining the failure; otherwise the codes and message
// come from the program's own result. finishCkptEnd then sends the report and clears the marks.
void StatusMgr::ckptStarterCompleted(CkptStarterProcess* p)
{
    int ws = p->waitStatus();
    // Splits the wait status by hand: the low seven bits are the signal, the next bit the core
    // flag, the second byte the exit code. For example, 0x0200 gives code 2 with no signal, and
    // 0x89 gives signal 9 with a core dump.
    int sig = ws & 0x7f, core = (ws & 0x80) ? 1 : 0, code = (ws >> 8) & 0xff;
    dprintfx(D_ALWAYS, 0, "%s Checkpoint starter process exited, termsig = %d, coredump = %d, retcode = %d\n",
             step->id().chars(), sig, core, code);
    const CkptProgramResult& r = p->result();
    int product = jobMgr && jobMgr->replikonProcessingNeeded();
    int end = static_cast<int>(time(nullptr));
    // Without a recorded start the end time serves for both, so the checkpoint is reported with
    // zero length instead of a start at 0.
    int start = step->ckptStart > 0 ? step->ckptStart : end;
    if (product)
        dprintfx(D_CKPT, 0,
                 "%s Checkpoint starter process with Replikon completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n",
                 step->id().chars(), ctimeText(start).chars(), ctimeText(end).chars(), code);
    else
        dprintfx(D_CKPT, 0,
                 "%s Checkpoint starter process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n\t\tprimary "
                 "error=%d\n\t\tsecondary error=%08x/%08x\n\t\tmsg=%s.\n",
                 step->id().chars(), ctimeText(start).chars(), ctimeText(end).chars(), r.returnCode, r.primaryError,
                 static_cast<unsigned>(r.secondaryError1), static_cast<unsigned>(r.secondaryError2),
                 r.message.c_str());
    CkptUpdateData* d = newCkptReport(CkptUpdateData::ENDED, start, end, "StatusMgr::ckptStarterCompleted");
    string text;
    if (sig || code) {
        d->returnCode = -1;
        // Signal 9 alone does not prove a limit was hit. Only with the hard limit flag set is it
        // reported as one; otherwise it falls through to the text about an abnormal end.
        if (sig == 9 && hardCkptLimitReached) {
            limitText(text, program(), step->stepVars()->ckptTimeLimit, 1);
        } else if (product && code == 2) {
            // Exit code 2 of the product is reported as errno 2, with its strerror text and the
            // checkpoint's base name. The base name stays empty when the step has no variables.
            string base = step->stepVars() ? JobMgr::ckptBaseName(*step->stepVars()) : string();
            dprintfToBuf(text, 0x82, 6, 21,
                         "%s: %s failed with errno=%d [%s], checkpoint file = %s, checkpoint error file = %s.\n",
                         "Ckpt/Rst", "Replikon Checkpoint", 2, strerror(2), base.chars(), "n/a");
            d->primaryError = 2;
        } else {
            dprintfToBuf(text, 0x82, 6, 16,
                         "%s: Checkpoint operation failed because the process initiating the checkpoint terminated "
                         "abnormally (exit code = %d signal = %d).\n",
                         program(), code, sig);
            // The program's own reason, when it gave one, follows: the
            // product says there why it could not checkpoint the task.
            if (!r.message.empty()) {
                text += r.message.c_str();
                if (r.message.back() != '\n') text += "\n";
            }
        }
        ckptParallelOrder = 0;
    } else {
        // For the product an exit code of 0 counts as success whatever r.returnCode holds; without
        // it the program's own return code decides, so a clean exit can still report a failure.
        d->returnCode = product ? 0 : r.returnCode;
        d->primaryError = r.primaryError;
        d->secondaryError1 = r.secondaryError1;
        d->secondaryError2 = r.secondaryError2;
        text = r.message.c_str();
        // With primary error 4, each limit whose flag is set adds its own line after the program's
        // message, the soft one first. Both lines appear if both flags are set.
        if (r.primaryError == 4) {
            for (int hard : {0, 1}) {
                if (!(hard ? hardCkptLimitReached : softCkptLimitReached)) continue;
                string limit;
                limitText(limit, program(), step->stepVars()->ckptTimeLimit, hard);
                text += limit;
            }
        }
    }
    d->messages += text;
    // The status file receives the program's own return code, while the job manager is given the
    // one in the report. After a signal the report says -1 whatever the program had recorded.
    finishCkptEnd(d, "StatusMgr::ckptStarterCompleted", start, end, r.returnCode);
}

// Returns the record with one reference already taken under label. The caller must give it back
// under the same label, either directly or by passing the record to finishCkptEnd.
CkptUpdateData* StatusMgr::newCkptReport(int event, int start, int end, const char* label)
{
    CkptUpdateData* d = new CkptUpdateData();
    d->get_ref(label);
    d->stepId = step->id();
    d->event = event;
    d->startTime = start;
    d->endTime = end;
    return d;
}

// Shared end of both completion handlers. It uses up the caller's reference on d, so d must not be
// touched after the call.
void StatusMgr::finishCkptEnd(CkptUpdateData* d, const char* label, int start, int end, int savedRc)
{
    // Copied now because d may be freed by the rel_ref below, while the result is still needed for
    // ckptGoodTime and the job manager.
    const int rc = d->returnCode;
    sendCkptUpdate(d);
    d->rel_ref(label);
    // The mark must be cleared before saveCkptEndData, which writes it to the status file;
    // otherwise the file would still show a checkpoint in progress.
    step->ckptRunning = 0;
    step->ckptStart = 0;
    // A good checkpoint is dated by its start, not its end, and a failed one leaves the previous
    // good time in place.
    if (rc == 0) step->ckptGoodTime = start;
    saveCkptEndData(end, savedRc);
    if (jobMgr) jobMgr->enforceActionAfterCkpt(rc, step->ckptOrderType > 1);
}

// Counterpart of ckptStarterCompleted for a program that returns no result record, so the wait
// status and its error output are the only sources. A nonzero exit code goes into the report
// unchanged; only a signal becomes -1.
void StatusMgr::tavrCkptCompleted(StarterProcess* p)
{
    const int ws = p->waitStatus();
    const int sig = ws & 0x7f, core = (ws & 0x80) ? 1 : 0, code = (ws >> 8) & 0xff;
    dprintfx(D_ALWAYS, 0, "%s Replikon checkpoint process exited, termsig = %d, coredump = %d, retcode = %d\n",
             step->id().chars(), sig, core, code);
    int end = static_cast<int>(time(nullptr));
    int start = step->ckptStart > 0 ? step->ckptStart : end;
    dprintfx(D_CKPT, 0, "%s Replikon checkpoint process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n",
             step->id().chars(), ctimeText(start).chars(), ctimeText(end).chars(), code);
    CkptUpdateData* d = newCkptReport(CkptUpdateData::ENDED, start, end, "StatusMgr::tavrCkptCompleted");
    string text;
    StepVars* sv = step->stepVars();
    if (sig) {
        d->returnCode = -1;
        if (sig == SIGKILL && hardCkptLimitReached && sv)
            limitText(text, program(), sv->ckptTimeLimit, 1);
        else
            dprintfToBuf(text, 0x82, 6, 16,
                         "%1$s: 2512-841 Checkpoint operation failed because the process initiating the checkpoint "
                         "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                         program(), code, sig);
    } else {
        d->returnCode = code;
        // Exit code 1 is read as the soft limit only when its flag is set. In all other cases,
        // exit code 0 included, the text is left to reportStdErr.
        if (code == 1 && softCkptLimitReached && sv)
            limitText(text, program(), sv->ckptTimeLimit, 0);
        else
            p->reportStdErr(p->processPipe(0), "kw_tavr-checkpoint", 1, text);
    }
    d->messages += text;
    // Cleared on success as well as on failure, whereas ckptStarterCompleted clears it only on
    // failure.
    ckptParallelOrder = 0;
    finishCkptEnd(d, "StatusMgr::tavrCkptCompleted", start, end, d->returnCode);
}
