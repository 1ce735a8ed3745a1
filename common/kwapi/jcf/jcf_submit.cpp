// The client side of submission.
#include "kwapi/jcf/jcf_submit.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/wire/all_commands.h"
#include "foundation/wire/file_desc.h"
#include "kwapi/net/return_data_listener.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "kwapi/file/net_file.h"
#include "kwapi/jcf/jcf_reader.h"
#include "records/job/job.h"
#include "records/command/return_data.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "foundation/objects/kw_config.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"
#include "foundation/log/kw_error.h"
#include "foundation/log/kw_debug.h"
#include "records/machine/machine.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"

namespace {

void add_error(KwError** err, KwError* e)
{
    if (!err) {
        delete e;
        return;
    }
    if (*err) (*err)->append(e);
    else *err = e;
}

KwError* jcf_error(int number, std::initializer_list<std::string> args)
{
    KwError* e = new KwError(0, 1, 0, JCF_MSG_SET, number, jcf_msg_text(number));
    e->arg("kwsubmit");
    for (const std::string& a : args) e->arg(a.c_str());
    return e;
}

// One file as a record (the NetFile form). 1 when sent; 0 with the reason.
int send_file_record(KwStream& s, const std::string& path, std::string& why)
{
    string text;
    if (kw_send_file(s, path.c_str(), nullptr, &text) != 0) {
        why = text.chars();
        return 0;
    }
    return 1;
}

// Base of the three submission transactions: the submitting thread waits
// for the queue to finish each one.
class SubmitTrans : public OutboundTransAction {
public:
    explicit SubmitTrans(int code) : OutboundTransAction(code, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_NOT_SET;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    // A failed exchange is not repeated once the request went out: the
    // daemon may have acted on it.
    _reinit_rc reInit(int) override { return sent ? REINIT_GIVE_UP : REINIT_RESEND; }

    int done = 0;        // the exchange finished with its answer
    int sent = 0;        // the request was written
    std::string failure; // why not, when it failed
};

// The job and its files. The executables are opened before the job goes
// out, so that one the submitter cannot read refuses the job before the
// daemon hears of it; they are sent from what was opened.
class JobArrivedTrans : public SubmitTrans {
public:
    JobArrivedTrans(Job* j, const std::string& cmdfile) : SubmitTrans(CMD_JobArrived), job(j), jcf(cmdfile) {}
    // 1 when every executable is open; 0 with the reason in failure.
    int openExecutables()
    {
        if (job->jobType != Job::BATCH) return 1;
        for (int i = 0; i < job->executables.size(); i++) {
            string why;
            int fd = kw_open_to_send(job->executables[i].chars(), &why);
            if (fd < 0) {
                failure = why.chars();
                executables.clear();
                return 0;
            }
            executables.emplace_back(new FileDesc(fd));
        }
        return 1;
    }
    void do_command() override
    {
        KwStream& s = *stream;
        Element* e = job;
        if (!status || !s.route(static_cast<Element* const&>(e)) || !s.endofrecord(TRUE)) {
            failure = "the job could not be sent";
            status = 0;
            return;
        }
        sent = 1;
        s.decode();
        int reply = 0;
        if (!xdr_int(s.xdr(), &reply)) {
            failure = "no answer";
            status = 0;
            return;
        }
        s.skiprecord();
        if (reply != 1) {
            refused = 1;
            done = 1;
            return;
        }
        for (size_t i = 0; i < executables.size(); i++) {
            string why;
            if (kw_send_open_file(s, job->executables[static_cast<int>(i)].chars(), *executables[i], nullptr,
                                  &why) != 0) {
                failure = why.chars();
                status = 0;
                return;
            }
        }
        if (s.peerVersion() >= 100) {
            s.encode();
            int flag = 1;
            if (!xdr_int(s.xdr(), &flag) || !s.endofrecord(TRUE) || !send_file_record(s, jcf, failure)) {
                if (failure.empty()) failure = "the job command file could not be sent";
                status = 0;
                return;
            }
        }
        s.decode();
        int second = 0;
        if (!xdr_int(s.xdr(), &second)) {
            failure = "no answer after the files";
            status = 0;
            return;
        }
        if (second == 2) {
            string text;
            s.route(text);
            copyFailure = text.chars();
        } else if (second != 1) {
            refused = 1;
        }
        s.skiprecord();
        done = 1;
    }
    Job* job;
    std::string jcf;
    std::vector<std::unique_ptr<FileDesc>> executables;
    int refused = 0;
    std::string copyFailure;
};

// The job number, asked on the connection that then carries the job: the
// number is set into the job before the job goes out, and a job without a
// usable number, or with an executable that cannot be opened, is dropped
// unsent (then, when the queue is done with this exchange).
class GetJobidTrans : public SubmitTrans {
public:
    GetJobidTrans(Job* j, JobArrivedTrans* next, KwError** e)
        : SubmitTrans(CMD_GetJobid), job(j), follow(next), err(e)
    {
    }
    void dequeued() override
    {
        SubmitTrans::dequeued();
        if (!follow) return;
        int usable = done && number >= 0 && !host.empty() && host != "Drained";
        if (usable) jcf_set_job_number(*job, number, host.c_str(), err);
        if (!usable || !follow->openExecutables()) follow->purge();
        follow = nullptr;
    }
    void do_command() override
    {
        KwStream& s = *stream;
        if (!status || !s.endofrecord(TRUE)) {
            failure = "the request could not be sent";
            status = 0;
            return;
        }
        sent = 1;
        s.decode();
        string h;
        int n = -1;
        if (!s.route(h) || !xdr_int(s.xdr(), &n)) {
            failure = "no answer";
            status = 0;
            return;
        }
        s.skiprecord();
        host = h.chars();
        number = n;
        done = 1;
    }
    std::string host;
    int number = -1;

private:
    Job* job;
    JobArrivedTrans* follow;
    KwError** err;
};

class ClearKeyTrans : public SubmitTrans {
public:
    explicit ClearKeyTrans(int n) : SubmitTrans(CMD_ClearJobQueueKeyCmd), number(n) {}
    void do_command() override
    {
        KwStream& s = *stream;
        if (!status || !xdr_int(s.xdr(), &number) || !s.endofrecord(TRUE)) {
            status = 0;
            return;
        }
        sent = done = 1;
    }
    int number;
};

// Runs the transactions, in order, to the target on the caller's thread:
// the caller would only wait for a sending thread of its own. They are
// queued together, so one connection (and one credential) carries them all
// unless an exchange fails. 1 when the last one finished.
int run_all(const JcfSubmitTarget& t, std::initializer_list<SubmitTrans*> trans)
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, t.host.c_str(), t.address.c_str(), t.port);
    q.setSynchronous(1);
    q.setRetryLimit(t.attempts);
    q.setBackoff(100, 1000);
    q.setConnectTimeout(t.timeoutMs);
    q.setIoTimeout(t.timeoutMs);
    q.setLinger(0);
    Machine* m = Machine::get_machine(t.host.c_str());
    int queued = 1;
    q.blockQueue();
    for (SubmitTrans* x : trans) queued = q.enQueue(x, m) && queued;
    q.unBlockQueue(m);
    int n = static_cast<int>(trans.size());
    int rc = queued && q.drain(n * (t.timeoutMs * (t.attempts + 1) + 1000)) && (*(trans.end() - 1))->done;
    q.shutdown();
    if (m) m->rel_ref(nullptr);
    return rc;
}

int run_one(const JcfSubmitTarget& t, SubmitTrans* trans) { return run_all(t, {trans}); }

// Gives a job number back when its job did not arrive.
void clear_key(const JcfSubmitTarget& t, int number)
{
    ClearKeyTrans* c = new ClearKeyTrans(number);
    c->get_ref("submit");
    if (!run_one(t, c))
        dprintfx(D_ALWAYS, 0, "kwsubmit: job number %d on %s could not be given back.\n", number, t.host.c_str());
    c->rel_ref("submit");
}

}  // namespace

JobManagement::JobManagement(Job* j) : submitted(j) {}

JobManagement::~JobManagement()
{
    if (submitted) submitted->rel_ref("JobManagement");
}

int jcf_submit(const char* cmdfile, const JcfParseOptions& opt, const JcfSubmitTarget& given, JobManagement** jm,
               Job** job, KwError** err)
{
    JcfSubmitTarget target = given;
    if (jm) *jm = nullptr;
    if (job) *job = nullptr;
    if (err) *err = nullptr;
    Job* parsed = nullptr;
    KwError* msgs = nullptr;
    if (jcf_parse_file(cmdfile, opt, &parsed, &msgs) != 0) {
        add_error(err, msgs);
        return -1;
    }
    add_error(err, msgs);
    if (!opt.requestedReservationId.empty()) {
        UiLink<JobStep>* cur = nullptr;
        for (Step* st = parsed->getFirstJobStep(cur); st; st = parsed->getNextJobStep(cur)) {
            st->requested_reservation_id = opt.requestedReservationId.c_str();
            st->recurring = opt.recurringSteps;
        }
    }
    if (target.prepare && target.prepare(*parsed, target, err) != 0) {
        parsed->rel_ref(nullptr);
        return -1;
    }

    // The number and the job on one connection: the job goes out only
    // with a number set into it.
    JobArrivedTrans* a = new JobArrivedTrans(parsed, cmdfile);
    a->get_ref("submit");
    GetJobidTrans* g = new GetJobidTrans(parsed, a, err);
    g->get_ref("submit");
    int answered = run_all(target, {g, a});
    int got = g->done;
    std::string host = g->host;
    int number = g->number;
    std::string why = !g->failure.empty() ? g->failure : g->sent ? "no answer" : "the daemon cannot be reached";
    g->rel_ref("submit");
    // Without a usable number the job was dropped unsent.
    KwError* noNumber = nullptr;
    if (!got) noNumber = jcf_error(JCFMSG_NO_JOB_NUMBER, {target.host, why});
    else if (host == "Drained") noNumber = jcf_error(JCFMSG_DRAINED, {target.host});
    else if (number < 0 || host.empty())
        noNumber = jcf_error(JCFMSG_NO_JOB_NUMBER, {target.host, "the daemon has no free job number"});
    if (noNumber) {
        add_error(err, noNumber);
        a->rel_ref("submit");
        parsed->rel_ref(nullptr);
        return -1;
    }
    int jobWentOut = a->sent;
    int refused = a->refused;
    std::string copyFailure = a->copyFailure;
    why = !a->failure.empty() ? a->failure : a->sent ? "no answer" : "the daemon cannot be reached";
    a->rel_ref("submit");
    std::string id = parsed->identifier.chars();
    if (!answered && jobWentOut) {
        // The daemon stores a job before its first answer, so once the job
        // went out a lost answer leaves its fate open: the daemon may hold
        // it (and run it). The number stays drawn, and the job is handed
        // back so that the caller can name it.
        add_error(err, jcf_error(JCFMSG_OUTCOME_UNKNOWN, {id, target.host, why}));
        JobManagement* m = new JobManagement(parsed);
        if (jm) *jm = m;
        else delete m;
        if (job) *job = jm ? parsed : nullptr;
        return JCF_SUBMIT_OUTCOME_UNKNOWN;
    }
    if (!answered || refused || !copyFailure.empty()) {
        if (!answered) add_error(err, jcf_error(JCFMSG_SEND_FAILED, {id, target.host, why}));
        else if (!copyFailure.empty()) add_error(err, jcf_error(JCFMSG_FILE_COPY, {target.host, id, copyFailure}));
        else add_error(err, jcf_error(JCFMSG_REFUSED, {target.host, id}));
        if (!answered || refused) clear_key(target, number);
        parsed->rel_ref(nullptr);
        return -1;
    }
    JobManagement* m = new JobManagement(parsed);
    if (jm) *jm = m;
    else delete m;
    if (job) *job = jm ? parsed : nullptr;
    return 0;
}

int jcf_default_target(JcfSubmitTarget& t)
{
    ConfigStore& cfg = ConfigStore::instance();
    if (cfg.get_bool("SCHEDD_RUNS_HERE", 1)) {
        char h[256] = {0};
        if (gethostname(h, sizeof(h) - 1) == 0) t.host = h;
    } else {
        std::vector<std::string> pub = cfg.get_list("PUBLIC_SCHEDDS");
        if (!pub.empty()) t.host = pub[0];
    }
    t.port = cfg.get_int("SCHEDD_STREAM_PORT", 9605);
    return t.host.empty() ? -1 : 0;
}

namespace {

// One text of the road as the error chain carries it, unformatted.
KwError* road_text(int dataType, const std::string& text)
{
    KwError* e = new KwError(0, dataType == 0 ? KwError::INFO : KwError::WARNING, 0, 0, 0, "%1$s");
    std::string t = text;
    if (t.empty() || t.back() != '\n') t += '\n';
    e->arg(t.c_str());
    return e;
}

std::vector<std::string> blank_words(const char* text)
{
    std::vector<std::string> out;
    std::string w;
    for (const char* c = text ? text : "";; ++c) {
        if (*c == ' ' || *c == '\t' || *c == '\0') {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (*c == '\0') break;
        } else {
            w += *c;
        }
    }
    return out;
}

// A scale-across job submitted on the main scale-across cluster stays on
// it (its negotiator distributes it): it takes no road to another cluster.
int scale_across_on_main(Job& j)
{
    UiLink<JobStep>* cur = nullptr;
    Step* first = j.getFirstJobStep(cur);
    StepVars* v = first != nullptr ? first->stepVars() : nullptr;
    KwCluster* here = KwConfig::this_cluster;
    return v != nullptr && (v->flags & StepVars::SCALE_ACROSS) && here != nullptr && here->isScaleAcrossMain();
}

std::string notice_token()
{
    unsigned char b[16] = {0};
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::read(fd, b, sizeof(b));
        (void)n;
        ::close(fd);
    }
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char c : b) {
        t += hex[c >> 4];
        t += hex[c & 15];
    }
    return t;
}

}  // namespace

int kw_submit_xtnd(const char* cmdfile, JobManagement** jm, Job** job, const char* notifier, const char* address,
                   int, const char*, KwError** err, int)
{
    JcfSubmitTarget t;
    ConfigStore& cfg = ConfigStore::instance();
    if (cfg.generation() == 0) cfg.load(nullptr, 0);
    JcfParseOptions opt;
    if (cfg.generation() > 0) opt.config = &cfg;
    if (jcf_default_target(t) != 0) {
        if (jm) *jm = nullptr;
        if (job) *job = nullptr;
        if (err) *err = jcf_error(JCFMSG_NO_SCHEDD, {});
        return -1;
    }
    const char* list = std::getenv("KW_CLUSTER_LIST");
    if (list && *list) {
        opt.clusterListGiven = 1;
        opt.clusterList = blank_words(list);
        if (opt.clusterList.empty()) opt.clusterListGiven = 0;
    }
    const char* option = std::getenv("KW_CLUSTER_OPTION");
    if (option && *option) opt.clusterOption = option;
    std::string notice = notifier && *notifier && address && *address ? address : "";

    ReturnDataRoad road;
    ReturnDataListener listener(CMD_RemoteReturnCmd, 1, [&road](ReturnData& r) { road.take(r); });
    int listening = 0;
    t.prepare = [&](Job& j, JcfSubmitTarget& target, KwError** e) -> int {
        if (!notice.empty()) {
            j.noticeAddress = notice.c_str();
            j.noticeToken = notice_token().c_str();
        }
        ClusterInfo* ci = j.clusterInfo();
        if (ci == nullptr || scale_across_on_main(j)) return 0;
        // The road's records come to a port of this command.
        std::string why;
        if (!listener.start(why)) {
            add_error(e, road_text(1, "kwsubmit: the answers of the job's road cannot be received: " + why + "\n"));
            return -1;
        }
        listening = 1;
        j.replyPort = listener.boundPort();
        // One other cluster: the outbound job queue daemon of this cluster
        // for it takes the job (a metric choice runs where it is asked).
        if (!ci->metric_request && ci->requested_clusters.size() == 1) {
            std::string cluster = ci->requested_clusters[0].chars();
            SimpleVector<KwMachine*> outbound;
            if (!isThisMyLocalCluster(string(cluster.c_str())) &&
                getLocalOutboundScheddList(string(cluster.c_str()), outbound) == 0 && outbound.size() > 0)
                target.host = outbound[0]->name.chars();
        }
        return 0;
    };
    int rc = jcf_submit(cmdfile, opt, t, jm, job, err);
    if (!listening) return rc;
    if (rc == 0) {
        int seconds = cfg.get_int("MULTICLUSTER_TIMEOUT", 300);
        if (seconds < 1) seconds = 300;
        road.waitFinal(seconds);
    }
    listener.stop();
    std::lock_guard<std::mutex> g(road.mtx);
    for (const auto& x : road.texts) add_error(err, road_text(x.first, x.second));
    if (rc != 0) return rc;
    if (!road.final) {
        add_error(err, road_text(1, "kwsubmit: no final answer of the job's road came within MULTICLUSTER_TIMEOUT.\n"));
        return -1;
    }
    return road.rc == 0 ? 0 : -1;
}

char* write_stdin_from(int in)
{
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/kwsubmit.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkstemp creates the file exclusively (O_EXCL, mode 0600) under a
    // name nobody can predict.
    int fd = mkstemp(name.data());
    if (fd < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, jcf_msg_text(JCFMSG_STDIN_FAILED), (int)JCF_MSG_SET,
                 (int)JCFMSG_STDIN_FAILED, "kwsubmit", std::strerror(errno));
        return nullptr;
    }
    char buf[8192];
    // No more than the reader takes of a file: an endless input ends here
    // instead of filling the disk.
    long long copied = 0;
    std::string tooBig;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) goto fail;
        if (n == 0) break;
        copied += n;
        if (copied > JCF_MAX_FILE) {
            tooBig = "standard input holds more than " + std::to_string(JCF_MAX_FILE) + " bytes";
            goto fail;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) goto fail;
            done += w;
        }
    }
    if (::close(fd) != 0) {
        fd = -1;
        goto fail;
    }
    return strdup(name.data());
fail: {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(name.data());
    dprintfx(D_ALWAYS | D_CATALOG, 0, jcf_msg_text(JCFMSG_STDIN_FAILED), (int)JCF_MSG_SET, (int)JCFMSG_STDIN_FAILED,
             "kwsubmit", tooBig.empty() ? std::strerror(e) : tooBig.c_str());
    return nullptr;
}
}

char* write_stdin() { return write_stdin_from(0); }

void rm_temp_file(const char* name)
{
    if (name && *name) ::unlink(name);
}
