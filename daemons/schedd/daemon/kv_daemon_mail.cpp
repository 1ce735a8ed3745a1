// The job queue daemon's mail to the owner of a step that ended.
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "kwapi/mail/mailer.h"
#include "queue/kv_job.h"
#include "records/job/credential.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

namespace {

// One catalogued mail line (set 20), formatted.
string mail_text(int number, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The declaration above carries the format attribute, so the compiler checks each caller's
// arguments against the fallback text. The result can hold job data such as an executable's
// arguments, so callers hand it to append_line behind "%s"; used as the format itself, a percent
// sign in that data would be read as a conversion. The string is a temporary: its chars() is good
// only until the end of the calling statement.
string mail_text(int number, const char* fmt, ...)
{
    string out;
    va_list ap;
    va_start(ap, fmt);
    vorax_format_message(out, D_CATALOG, 20, number, fmt, ap);
    va_end(ap);
    return out;
}

// ctime_r ends its text with a newline and needs 26 bytes of the buffer. That is why formats such
// as "Submitted at: %s" have no newline of their own, while those ending in "%s\n" leave a blank
// line after the time. A time that cannot be converted gives an empty string.
string time_text(int t)
{
    char buf[32] = {0};
    time_t tt = t;
    if (ctime_r(&tt, buf) == nullptr) buf[0] = '\0';
    return string(buf);
}

// A step whose master task has task variables gets the batch heading with its executable and
// arguments. Without a master task, or without its variables, the step is headed as interactive
// and only its id is shown.
void header(Step* st, Mailer& m)
{
    Task* t = st->masterTask();
    TaskVars* tv = t ? t->taskVars() : nullptr;
    if (tv) {
        m.append_line("%s", mail_text(1, "\nVorlane Job Step: %s\n", st->id().chars()).chars());
        m.append_line("%s", mail_text(10, "\tExecutable: %s\n", tv->exec.chars()).chars());
        m.append_line("%s", mail_text(11, "\tExecutable arguments: %s\n", tv->execArgs.chars()).chars());
    } else {
        m.append_line("%s", mail_text(44, "\nInteractive Vorlane Job Step: %s\n", st->id().chars()).chars());
    }
}

}  // namespace

// Splits seconds into days and a clock time, with the label right-aligned in 25 columns. For
// example, 93784 seconds give 1 day and 02:03:04: 93784 / 86400 is 1, the remaining 7384 hold 2
// hours, and 184 seconds are left for 3 minutes and 4 seconds.
string KvDaemon::mailFormatTime(const char* label, int s)
{
    string out;
    out.sprintf("%25s %3d %02d:%02d:%02d\n", label, s / 86400, (s % 86400) / 3600, (s % 3600) / 60, s % 60);
    return out;
}

// Decides from the step's notification setting whether a mail goes out. In the error case only the
// low seven bits of the completion code count: 0x0100 masks to 0 and is no reason to mail, 0x0009
// masks to 9 and is one. A rejected, removed or vacated step gets mail under settings 1 and 4 only
// through its mail id or a machine message that set errorShown.
int KvDaemon::mailWanted(int notification, int mailId, int state, int completionCode, int errorShown)
{
    switch (notification) {
    case 0: return 1;   // always
    case 1:             // on error
        return mailId == MAIL_COMPLETE_NONRESTARTABLE || mailId == MAIL_JOB_MAX_REJECTS ||
               (state == Step::COMPLETED && (completionCode & 0x7f) != 0) || state == Step::NOT_RUN || errorShown;
    case 4:             // on completion
        return mailId == MAIL_COMPLETE_NONRESTARTABLE || mailId == MAIL_JOB_MAX_REJECTS ||
               state == Step::COMPLETED || state == Step::NOT_RUN || errorShown;
    default: return 0;   // start, never, reference and anything else
    }
}

// An empty address passes here, so the caller has to test for it separately. The cast to unsigned
// char matters where char is signed: without it, bytes above 0x7f would be negative, fall below
// 0x20 and be refused.
int KvDaemon::acceptableAddress(const string& address)
{
    const char* a = address.chars();
    if (a[0] == '-') return 0;
    for (const char* p = a; *p; p++)
        if (*p == ' ' || *p == '\t' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return 0;
    return 1;
}

// Entry point for a step's change of state. Jobs that are interactive or missing end here, before
// tracker and mail alike. A running step only has its tracker invoked; the five end states listed
// below go on to the mail as well, and other states do nothing.
void KvDaemon::notifyUser(ScheddStep* ss, int mailId, int state)
{
    KvStep* st = ss->step();
    Job* job = st->job();
    if (job == nullptr || job->isInteractive()) return;
    if (state == Step::RUNNING) {
        if (!st->tracker.empty()) invokeTracker(ss, state);
        return;
    }
    if (state != Step::COMPLETED && state != Step::REJECTED && state != Step::REMOVED && state != Step::VACATED &&
        state != Step::NOT_RUN)
        return;
    // The tracker comes before the next test on purpose: a step in NQS mode or removed by command
    // gets no mail, but its tracker still hears of the end.
    if (!st->tracker.empty()) invokeTracker(ss, state);
    // A step removed before it ran has nothing to report.
    if (st->mode == Step::NQS || (ss->flags() & ScheddStep::REMOVE_COMMAND)) return;
    sendMail(ss, mailId, state);
}

// Works in the order decision, address, mailer, body, send. Both refusals return before a mailer
// exists, so nothing is half started when no mail is wanted or the address is bad.
void KvDaemon::sendMail(ScheddStep* ss, int mailId, int state)
{
    KvStep* st = ss->step();
    Job* job = st->job();
    dprintfx(D_FULLDEBUG, 0, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
             st->id().chars(), mailId, state, st->completionCode);
    int errorShown = 0;
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur))
        if (Status* s = st->machineStatus(*m))
            if (s->messageLevel > 1) errorShown = 1;
    StepVars* v = st->stepVars();
    // A step without step variables is treated as asking for mail on completion.
    int notification = v ? v->notification : 4;
    if (!mailWanted(notification, mailId, state, st->completionCode, errorShown)) return;
    // Without a credential the owner is empty, and unless a notify address or a remote user
    // replaces it, the mail is refused below.
    string owner = job->credential() ? job->credential()->uname : string("");
    // A job of another cluster: its user there, through that cluster.
    ClusterInfo* ci = job->clusterInfo();
    // This is nonzero only when ci is not null; the later uses of ci rely on that and test remote
    // alone.
    int remote = ci != nullptr && isRemoteJob(job);
    if (remote) {
        owner = ci->submitting_user;
        dprintfx(0, D_MUSTER_HI,
                 "(MUSTER) sendMail: Processing remote step, setting user, %s, and creating RemoteMailer object for "
                 "cluster %s.\n",
                 owner.chars(), ci->submitting_cluster.chars());
    }
    // An address given with the step wins over the owner, also over the remote user set above.
    string to = v && !v->notifyUser.empty() ? v->notifyUser : owner;
    if (to.empty() || !acceptableAddress(to)) {
        // The address reaches the mail program as an argument: one that
        // could be read as an option or as several addresses is refused.
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 10,
                 "%1$s: The mail for step %2$s is not sent: the address \"%3$s\" is not a single mail address.\n",
                 dprintf_command(), st->id().chars(), to.chars());
        return;
    }
    LocalMailer local;
    RemoteMailer distant(remote ? ci->submitting_cluster.chars() : "");
    // The choice binds a reference to one of the two objects and copies neither, so a remote job
    // keeps its RemoteMailer behaviour behind the LocalMailer type. Both objects must outlive the
    // send below.
    LocalMailer& mailer = remote ? distant : local;
    // The submit host goes along only when the mail is for the owner; with an explicit notify
    // address it is passed as empty.
    mailer.initialize(to, v && !v->notifyUser.empty() ? string("") : job->submitHostName, job->jobName);
    switch (mailId) {
    case MAIL_JOB_COMPLETION: mailJobCompletion(ss, mailer, nullptr); break;
    case MAIL_COMPLETE_NONRESTARTABLE: mailCompleteNonrestartable(ss, mailer); break;
    case MAIL_JOB_NOT_RUNNABLE: mailJobNotRunnable(ss, mailer); break;
    case MAIL_JOB_MAX_REJECTS: mailJobMaxRejects(ss, mailer, state); break;
    default: break;   // no body
    }
    // Reached for every mailId, also one without a case above.
    mailer.send();
}

// Does not use header: a step without task variables gets no heading here instead of the
// interactive one. The reasons come from the step's own messages, not from those of its machines.
void KvDaemon::mailJobNotRunnable(ScheddStep* ss, Mailer& m)
{
    KvStep* st = ss->step();
    Task* t = st->masterTask();
    if (TaskVars* tv = t ? t->taskVars() : nullptr) {
        m.append_line("%s", mail_text(1, "\nVorlane Job step: %s\n", st->id().chars()).chars());
        m.append_line("%s", mail_text(10, "\tExecutable: %s\n", tv->exec.chars()).chars());
        m.append_line("%s", mail_text(11, "\tExecutable arguments: %s\n", tv->execArgs.chars()).chars());
    }
    m.append_line("\n");
    string text;
    st->getMessages(text);
    m.append_line("%s", text.chars());
}

// Adds one fixed sentence to the ordinary completion mail. mailJobCompletion prints its extra text
// only for a step without machines, so with a machine present the sentence has to travel in that
// machine's status instead.
void KvDaemon::mailCompleteNonrestartable(ScheddStep* ss, Mailer& m)
{
    KvStep* st = ss->step();
    string text("Non restartable completion state.");
    Step::MachineCursor cur = nullptr;
    KwMachine* first = st->getFirstMachine(cur);
    if (first == nullptr) {
        mailJobCompletion(ss, m, &text);
        return;
    }
    // The text is shown in the first machine's block, in a status made for
    // it when it has none.
    Status* s = st->machineStatus(*first);
    // A status added here takes the step's completion code. It is added to the step itself, so it
    // remains after the mail is built.
    if (s == nullptr) {
        s = st->addMachine(*first);
        s->exitStatus(st->completionCode);
    }
    // This has to come before the call below, which reads the machine's messages while it writes
    // the body.
    s->setMessage(text, 2);
    mailJobCompletion(ss, m, nullptr);
}

// The state and rejectHoldType pick the wording twice, at the top and again in the closing lines;
// a new outcome has to be added in both places. A removed step is told to resubmit, a held one to
// be released.
void KvDaemon::mailJobMaxRejects(ScheddStep* ss, Mailer& m, int state)
{
    KvStep* st = ss->step();
    header(st, m);
    if (state == Step::REMOVED)
        m.append_line("%s", mail_text(52, "%s: Step %s has been canceled because it has been rejected %d time(s).\n",
                                      dprintf_command(), st->id().chars(), ss->rejectCount)
                                .chars());
    else if (rejectHoldType == 1)
        m.append_line("%s", mail_text(58,
                                      "%s: Step %s has been put on system hold because it has been rejected %d "
                                      "time(s).\n",
                                      dprintf_command(), st->id().chars(), ss->rejectCount)
                                .chars());
    else
        m.append_line("%s", mail_text(53,
                                      "%s: Step %s has been put on user hold because it has been rejected %d "
                                      "time(s).\n",
                                      dprintf_command(), st->id().chars(), ss->rejectCount)
                                .chars());
    // A negative index means no rejecting machine is recorded; the mail then leaves out the
    // reason.
    Status* s = ss->rejectMachineIndex >= 0 ? ss->machineStatus(ss->rejectMachineIndex) : nullptr;
    if (s != nullptr && s->messages.size() > 0) {
        m.append_line("%s",
                      mail_text(12, "\nThe reason for the rejection is:\n\t%s", s->messages[0].chars()).chars());
        for (int i = 1; i < s->messages.size(); i++) m.append_line("\t%s", s->messages[i].chars());
        m.append_line("\n");
    }
    if (state == Step::REMOVED) {
        m.append_line("%s",
                      mail_text(24, "The job step was canceled at: %s\n", time_text(st->completionDate).chars()).chars());
        m.append_line("%s", mail_text(26, "Please resubmit the job.\n").chars());
    } else {
        // The hold is dated with the moment this mail is written, while a cancellation above uses
        // the step's completionDate.
        string now = time_text(static_cast<int>(time(nullptr)));
        if (rejectHoldType == 1)
            m.append_line("%s", mail_text(43, "\nThe job step was put on system hold at: %s\n", now.chars()).chars());
        else
            m.append_line("%s", mail_text(25, "\nThe job step was put on user hold at: %s\n", now.chars()).chars());
        m.append_line("%s", mail_text(27, "Use kwhold to release the job.\n").chars());
    }
    m.append_line("%s", mail_text(28, "Or contact your System Administrator.\n").chars());
}

// Builds the full report in order: heading, machine messages, counts, dates, then usage. The extra
// text may be null and is used only when the step has no machines.
void KvDaemon::mailJobCompletion(ScheddStep* ss, Mailer& m, string* extra)
{
    KvStep* st = ss->step();
    Job* job = st->job();
    header(st, m);
    Step::MachineCursor cur = nullptr;
    for (KwMachine* mc = st->getFirstMachine(cur); mc; mc = st->getNextMachine(cur)) {
        Status* s = st->machineStatus(*mc);
        // Machines with no status or no messages are left out, so a step that ran without remarks
        // shows no machine block.
        if (s == nullptr || s->messages.size() == 0) continue;
        m.append_line("%s", mail_text(29, "\tState for machine: %s\n", mc->name.chars()).chars());
        for (int i = 0; i < s->messages.size(); i++) m.append_line("\t%s\n", s->messages[i].chars());
    }
    if (st->machineCount() == 0 && extra != nullptr) m.append_line("\t%s\n", extra->chars());
    m.append_line("%s", mail_text(30, "This job step was dispatched to run %d time(s).\n", st->dispatchCount).chars());
    m.append_line("%s", mail_text(31, "This job step was rejected by Starter %d time(s).\n", ss->rejectCount).chars());
    m.append_line("%s", mail_text(13, "Submitted at: %s", time_text(job->queueTime).chars()).chars());
    // A start time of 0 means the step never started, and the line is dropped.
    if (st->startTime != 0) m.append_line("%s", mail_text(14, "Started at: %s", time_text(st->startTime).chars()).chars());
    if (st->state() == Step::REMOVE_PENDING) {
        // The message text names who canceled the step; it is used up here.
        string by;
        st->getMessages(by);
        m.append_line("%s", mail_text(47, "The job step was canceled by %s at: %s\n", by.chars(),
                                      time_text(st->completionDate).chars())
                                .chars());
        // Clearing changes the step, not just the mail: a later getMessages no longer returns this
        // text. It must follow the line that prints it.
        st->clearMessages();
    }
    if (st->completionDate != 0) {
        if (st->state() == Step::COMPLETED)
            m.append_line("%s", mail_text(15, "Completed at: %s", time_text(st->completionDate).chars()).chars());
        else
            m.append_line("%s", mail_text(16, "Exited at: %s", time_text(st->completionDate).chars()).chars());
        // Real time runs from queueTime, not startTime, so waiting is included. Queued at 1000,
        // started at 1600 and completed at 4600, a job shows 3600 seconds, 01:00:00.
        m.append_line("%s", mailFormatTime(mail_text(17, "Real Time:").chars(), st->completionDate - job->queueTime).chars());
    }
    const Rusage& u = st->stepUsageTotal;
    const Rusage& w = st->starterUsageTotal;
    m.append_line("%s", mailFormatTime(mail_text(18, "Job Step User Time:").chars(), u.utime_sec).chars());
    m.append_line("%s", mailFormatTime(mail_text(19, "Job Step System Time:").chars(), u.stime_sec).chars());
    // Totals add whole seconds: 50 user and 20 system seconds print as 00:01:10. The step's usage
    // and the starter's are reported apart and never summed together.
    m.append_line("%s", mailFormatTime(mail_text(20, "Total Job Step Time:").chars(), u.utime_sec + u.stime_sec).chars());
    m.append_line("\n");
    m.append_line("%s", mailFormatTime(mail_text(21, "Starter User Time:").chars(), w.utime_sec).chars());
    m.append_line("%s", mailFormatTime(mail_text(22, "Starter System Time:").chars(), w.stime_sec).chars());
    m.append_line("%s", mailFormatTime(mail_text(23, "Total Starter Time:").chars(), w.utime_sec + w.stime_sec).chars());
    m.append_line("\n");
}
