// The job command file parser: statements, messages, macros, steps
// closed, and the run over a whole file.
#include "kwapi/jcf/jcf_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_store.h"
#include "kwapi/expr/kw_expr.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/machine/cluster_info.h"

namespace jcf {

namespace {

// The release level named in the "not supported by this version" message.
const char* const kJcfRelease = "1.0.0";
// Steps one job may have.
const int kMaxSteps = 10000;

}  // namespace

// Adds a message that has no line of its own. Anything above severity 0 raises errorCount, which
// run tests at the end to decide whether the job is handed out or dropped.
void JcfParser::msg(int severity, int number, std::initializer_list<std::string> args)
{
    KwError* e = new KwError(0, severity, 0, JCF_MSG_SET, number, jcf_msg_text(number));
    e->arg(opt.program.c_str());
    for (const std::string& a : args) e->arg(a.c_str());
    if (severity > 0) errorCount++;
    if (errors) errors->append(e);
    else errors = e;
}

// Arguments 1 to 4 are the program, path, line and keyword, and those in more follow from the
// fifth, so the message text must number its places in that order. JCFMSG_JOB_KEYWORD alone gets
// severity 0 and leaves errorCount as it is.
void JcfParser::lineMsg(int number, int line, const std::string& kw, std::initializer_list<std::string> more)
{
    KwError* e = new KwError(0, number == JCFMSG_JOB_KEYWORD ? 0 : 1, 0, JCF_MSG_SET, number,
                             jcf_msg_text(number));
    e->arg(opt.program.c_str());
    e->arg(path.c_str());
    e->arg(static_cast<long long>(line));
    e->arg(kw.c_str());
    for (const std::string& a : more) e->arg(a.c_str());
    if (e->severity > 0) errorCount++;
    if (errors) errors->append(e);
    else errors = e;
}

void JcfParser::notKept(const std::string& kw, int line)
{
    std::string key = config_lower(kw);
    // The set holds lower-case names, so "Env_Copy" and "env_copy" count as one keyword and are
    // logged once. The note goes to the log and not to the message chain, so it cannot fail the
    // parse.
    if (!notKeptLogged.insert(key).second) return;
    dprintfx(D_ALWAYS, 0,
             "%s: %s, line %d: the value of \"%s\" is checked but not kept with the job (not available in this "
             "release).\n",
             opt.program.c_str(), path.c_str(), line, kw.c_str());
}

// Parallel Virtual Machine jobs are not run by this release.
void JcfParser::pvmRefused()
{
    KwError* e = new KwError(0, 1, 0, 26, 148, "%1$s: 2512-618 Version %2$s of Vorlane does not support %3$s.\n");
    e->arg(opt.program.c_str()).arg(kJcfRelease).arg("PVM3");
    // Counted like any other error, so a file that asks for this fails after the rest of it has
    // been examined.
    errorCount++;
    if (errors) errors->append(e);
    else errors = e;
}

// Settles the owner, host, directory and default class and group. It must run before the first
// statement, because expand reads the owner, home, host and default class from here.
void JcfParser::setupOwner()
{
    owner = opt.userName;
    struct passwd pw;
    struct passwd* res = nullptr;
    // The strings in pw point into this buffer, so whatever is needed later is copied into members
    // before the method returns.
    std::vector<char> buf(16384);
    if (owner.empty()) {
        getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res);
        if (res) owner = res->pw_name;
    } else {
        getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &res);
    }
    // Without a password entry ownerFound is not set here, which makes ownerCredential return 0,
    // and the shell is still given a usable value.
    if (res) {
        ownerFound = 1;
        ownerEntryName = res->pw_name;
        ownerUid = res->pw_uid;
        ownerGid = res->pw_gid;
        ownerHome = res->pw_dir ? res->pw_dir : "";
        // An empty shell field in a password entry means /bin/sh.
        ownerShell = res->pw_shell && res->pw_shell[0] ? res->pw_shell : "/bin/sh";
    } else {
        ownerShell = "/bin/sh";
    }
    submitHost = opt.submitHost;
    if (submitHost.empty()) {
        // The array is zeroed and its last byte is withheld from gethostname, so even a cut-off
        // name ends in a null.
        char h[256] = {0};
        if (gethostname(h, sizeof(h) - 1) == 0) submitHost = h;
    }
    submitDir = opt.submitDir;
    if (submitDir.empty()) {
        char d[4096];
        if (getcwd(d, sizeof(d))) submitDir = d;
    }
    // Needs submitDir, which is why it comes after it: "jobs/a.cmd" submitted from "/work" gives
    // "/work/jobs/a.cmd", while a path starting with "/" is kept.
    absPath = path;
    if (!absPath.empty() && absPath[0] != '/') absPath = submitDir + "/" + absPath;
    if (opt.config && !owner.empty()) {
        ConfigStanza* us = opt.config->get_stanza(owner.c_str(), STANZA_USER);
        if (us) {
            std::vector<std::string> cls = us->list_value("default_class");
            // Only the first name in the list becomes the default class.
            if (!cls.empty()) defaultClass = cls[0];
            const char* g = us->value("default_group");
            if (g && *g) defaultGroup = config_trim(g);
            us->rel_ref("jcf_parse");
        }
    }
}

// Returns 0 and leaves cred untouched when setupOwner found no password entry. A group id without
// a group entry is no failure: gname is just not set.
int JcfParser::ownerCredential(Credential& cred) const
{
    if (!ownerFound) return 0;
    cred.uname = ownerEntryName.c_str();
    cred.uid = ownerUid;
    cred.gid = ownerGid;
    cred.homeDir = ownerHome.c_str();
    std::vector<char> buf(16384);
    struct group gr, *res = nullptr;
    if (getgrgid_r(ownerGid, &gr, buf.data(), buf.size(), &res) == 0 && res) cred.gname = res->gr_name;
    return 1;
}

int JcfParser::checkExpr(const char* what, const std::string& kw, const std::string& value, int line)
{
    ExprError e;
    // Zeroed first so that text is null, and the fallback "syntax error" is used, if the scanner
    // gives no reason.
    std::memset(&e, 0, sizeof(e));
    EXPR* x = scan_expr_text(what, value.c_str(), &e);
    if (x) {
        // The scanned tree serves only as proof that the text is valid and is freed at once; the
        // caller keeps the written text.
        free_expr(x);
        return 1;
    }
    lineMsg(JCFMSG_BAD_EXPR, line, kw, {value, e.text ? e.text : "syntax error", std::to_string(e.position)});
    return 0;
}

// Handles one statement from the reader. Those the reader marked as broken are reported first,
// since they have no usable keyword and value; the others are looked up in the NQS or the ordinary
// table and either close a step or go to keyword.
void JcfParser::statement(const JcfStatement& st, int nqs)
{
    switch (st.kind) {
    case JcfStatement::MALFORMED: lineMsg(JCFMSG_NOT_STATEMENT, st.line, st.keyword); return;
    case JcfStatement::TOO_LONG:
        lineMsg(JCFMSG_LINE_TOO_LONG, st.line, std::to_string(static_cast<int>(JCF_MAX_LINE)));
        return;
    case JcfStatement::CONT_EOF: lineMsg(JCFMSG_CONT_EOF, st.line, st.keyword); return;
    default: break;
    }
    const JcfKeyword* k = nqs ? jcf_find_nqs_keyword(st.keyword.c_str()) : jcf_find_keyword(st.keyword.c_str());
    if (!k) {
        lineMsg(JCFMSG_UNKNOWN_KEYWORD, st.line, st.keyword);
        return;
    }
    if (k->code == KWC_QUEUE) {
        // A queue statement with a value is refused and closes nothing, so the keywords before it
        // stay pending for the next queue.
        if (!st.value.empty()) {
            badValue(st.line, st.keyword, st.value);
            return;
        }
        closeStep(st.line);
        return;
    }
    // The first keyword since the last queue is remembered, so that run can name it if no queue
    // follows.
    if (pendingKeywords == 0) {
        pendingLine = st.line;
        pendingKeyword = st.keyword;
    }
    // Counted before the value is checked, so a keyword with a bad value still counts as pending,
    // while an unknown one has already returned.
    pendingKeywords++;
    keyword(k->code, st.keyword, st.value, st.line);
}

// Macro expansion of a path keyword's value.
int JcfParser::expand(const std::string& in, const StepData& d, const std::string& kw, int line, std::string& out)
{
    out.clear();
    size_t p = 0;
    while (p < in.size()) {
        if (in[p] == '$' && p + 1 < in.size() && in[p + 1] == '$') {
            // Without a number the pair must stay, because job_macros scans the text a second
            // time. Reduced now, "$$(jobid)" would become "$(jobid)" and later be replaced by the
            // number. With a known number this is the only pass, so the "$" is written directly.
            out += opt.jobNumber >= 0 ? "$" : "$$";
            p += 2;
            continue;
        }
        if (in[p] == '$' && p + 1 < in.size() && in[p + 1] == '(') {
            size_t e = in.find(')', p + 2);
            // An unclosed "$(" is an error here, and the message quotes the text from there to the
            // end of the value.
            if (e == std::string::npos) {
                lineMsg(JCFMSG_UNDEF_MACRO, line, kw, {in.substr(p)});
                return 0;
            }
            std::string name = config_lower(in.substr(p + 2, e - p - 2));
            std::string val;
            int ok = 1;
            auto textOf = [&](int code) {
                auto it = d.text.find(code);
                return it == d.text.end() ? std::string() : it->second;
            };
            // For the host "n1.lab" this gives "n1" and the domain "lab". Without a dot, find
            // returns npos, so the whole name is the host and the domain is empty.
            if (name == "host" || name == "hostname") val = submitHost.substr(0, submitHost.find('.'));
            else if (name == "domain") {
                size_t dot = submitHost.find('.');
                val = dot == std::string::npos ? std::string() : submitHost.substr(dot + 1);
            } else if (name == "user") val = owner;
            else if (name == "home") val = ownerHome;
            else if (name == "class") {
                val = textOf(KWC_CLASS);
                if (val.empty()) val = defaultClass;
            } else if (name == "job_name") val = jobName;
            else if (name == "step_name") {
                val = textOf(KWC_STEP_NAME);
                // An unnamed step goes by its index, the same name closeStep records in stepNames.
                if (val.empty()) val = std::to_string(stepsClosed);
            } else if (name == "jobid" || name == "cluster" || name == "stepid" || name == "process") {
                // The macro is copied whole, from "$" to ")", so that job_macros can still
                // recognise it.
                if (opt.jobNumber < 0) val = in.substr(p, e - p + 1);   // replaced with the number
                else if (name == "jobid" || name == "cluster") val = std::to_string(opt.jobNumber);
                else val = std::to_string(stepsClosed);
            } else ok = 0;
            if (!ok) {
                lineMsg(JCFMSG_UNDEF_MACRO, line, kw, {in.substr(p, e - p + 1)});
                return 0;
            }
            // p moves past the macro, so the inserted value is not scanned again in this pass.
            out += val;
            p = e + 1;
            continue;
        }
        out += in[p++];
    }
    return 1;
}

// Builds a step from the values gathered in cur and prepares cur for the next one. The line
// argument has no effect.
void JcfParser::closeStep(int line)
{
    // Steps 0 to 9999 are accepted. The queue after them finds stepsClosed equal to the limit and
    // gives the message; the increment then keeps further ones silent.
    if (stepsClosed >= kMaxSteps) {
        if (stepsClosed == kMaxSteps) msg(1, JCFMSG_TOO_MANY_STEPS, {path, std::to_string(kMaxSteps)});
        stepsClosed++;
        return;
    }
    (void)line;
    // A null result means no step is added, but its name and index are still used up, so the
    // numbers of later steps keep matching their queue statements.
    Step* s = buildStep(cur, stepsClosed);
    if (s) {
        job->addStep(s);
        keepClusterFiles(KWC_CLUSTER_INPUT_FILE, job->clusterInputLocal, job->clusterInputRemote);
        keepClusterFiles(KWC_CLUSTER_OUTPUT_FILE, job->clusterOutputLocal, job->clusterOutputRemote);
    }
    std::string name;
    auto it = cur.text.find(KWC_STEP_NAME);
    name = it != cur.text.end() ? it->second : std::to_string(stepsClosed);
    stepNames.push_back(name);
    stepsClosed++;
    // From here on a non-zero count means keywords that no queue has closed yet, which run reports
    // at the end of the file.
    pendingKeywords = 0;
    // The next step starts from this one.
    cur.here.clear();
    // These two belong to a single step. Left in, the next step would take over the same name and
    // dependency.
    cur.text.erase(KWC_STEP_NAME);
    cur.text.erase(KWC_DEPENDENCY);
}

// Reads the whole file first, then sets up the owner and job, feeds the statements in order and
// finishes the job-wide records. Statement errors do not stop it, so one run reports them
// together; failures to open or read return before a job exists.
int JcfParser::run(Job** out, KwError** err)
{
    *out = nullptr;
    *err = nullptr;
    // Opened without following a link at the last component, and without
    // waiting for a writer when the name is a FIFO: only a regular file is
    // read, and no more of it than the bound (a file that grows while it is
    // read is refused at the bound).
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, since building the message may change errno.
        int e = errno;
        msg(1, JCFMSG_OPEN_FAILED, {path, std::to_string(e), std::strerror(e)});
        *err = errors;
        return -1;
    }
    struct stat sb;
    // Checked on the open descriptor and not on the path, so the file tested is the file read even
    // if the name is changed meanwhile.
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        msg(1, JCFMSG_NOT_REGULAR, {path});
        *err = errors;
        return -1;
    }
    // Refuses a file already too big; the same bound goes to the reader for one that grows later.
    if (static_cast<long long>(sb.st_size) > opt.maxFileBytes) {
        ::close(fd);
        msg(1, JCFMSG_FILE_TOO_BIG, {path, std::to_string(opt.maxFileBytes)});
        *err = errors;
        return -1;
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it must be closed
    // by hand.
    FILE* f = fdopen(fd, "r");
    if (!f) {
        int e = errno;
        ::close(fd);
        msg(1, JCFMSG_OPEN_FAILED, {path, std::to_string(e), std::strerror(e)});
        *err = errors;
        return -1;
    }
    int kind = type_of_input_file(f, opt.maxFileBytes);
    std::vector<JcfStatement> st;
    int read = jcf_read_statements(f, kind, st, nullptr, opt.maxFileBytes);
    // Taken before fclose, which may overwrite errno.
    int readErrno = errno;
    std::fclose(f);
    // 1 is success, a negative result means the bound was passed, and anything else is a read
    // error.
    if (read != 1) {
        if (read < 0) msg(1, JCFMSG_FILE_TOO_BIG, {path, std::to_string(opt.maxFileBytes)});
        else msg(1, JCFMSG_READ_FAILED, {path, std::to_string(readErrno), std::strerror(readErrno)});
        *err = errors;
        return -1;
    }
    setupOwner();
    nqsMode = kind == JCF_KIND_NQS;

    job = Job::createNew();
    // This reference becomes the caller's on success and is given back below on failure.
    job->get_ref("jcf_parse");
    Credential* cred = new Credential();
    // An unknown owner fails the job only at the end, so errors in the statements are still
    // reported.
    if (!owner.empty() && !ownerCredential(*cred))
        msg(1, JCFMSG_UNKNOWN_USER, {owner});
    job->credential(*cred);
    job->submitHostName = submitHost.c_str();
    job->submitDir = submitDir.c_str();
    job->scheddHostName = opt.scheddHost.c_str();
    job->queueTime = static_cast<int>(std::time(nullptr));
    job->jobType = Job::BATCH;

    for (const JcfStatement& s : st) statement(s, nqsMode);
    if (nqsMode) {
        // An NQS script is one step whose program is the script itself.
        cur.mode = Step::NQS;
        // With no keyword in the script no line was recorded, so the first line stands in.
        if (pendingKeywords == 0) pendingLine = 1;
        closeStep(0);
    } else if (stepsClosed == 0) {
        // No queue at all is reported for the whole file; keywords after the last queue are
        // reported at the first of them.
        msg(1, JCFMSG_NO_QUEUE, {path});
    } else if (pendingKeywords > 0) {
        lineMsg(JCFMSG_AFTER_QUEUE, pendingLine, pendingKeyword);
    }
    job->jobName = jobName.c_str();
    // The submitter's list replaces the file's even when it is empty, and then no multicluster
    // record is made.
    if (opt.clusterListGiven) clusterList = opt.clusterList;
    if (!clusterList.empty()) {
        // The requested clusters travel in the job's multicluster record;
        // several names or the reserved word "any" ask for a metric choice.
        ClusterInfo* ci = new ClusterInfo();
        for (const std::string& n : clusterList) {
            ci->requested_clusters.insert(string(n.c_str()));
            // Compared in lower case, so "ANY" counts as well; a single ordinary name leaves
            // metric_request as it was.
            if (config_lower(n) == "any") ci->metric_request = 1;
        }
        if (clusterList.size() > 1) ci->metric_request = 1;
        job->clusterInfo(ci);
    }
    // A job with errors is about to be dropped, so only a good one gets its identifiers. The
    // number comes first, then the job's identifier, then those of its steps.
    if (opt.jobNumber >= 0 && errorCount == 0) {
        job->jobNumber = opt.jobNumber;
        job->createId();
        UiLink<JobStep>* c = nullptr;
        for (Step* s = job->getFirstJobStep(c); s; s = job->getNextJobStep(c)) s->createId();
        if (job->jobName.empty()) job->jobName = job->identifier;
    }
    *err = errors;
    // The messages are handed over in both cases, so a successful parse can still return severity
    // 0 information.
    if (errorCount > 0) {
        job->rel_ref("jcf_parse");
        job = nullptr;
        return -1;
    }
    *out = job;
    return 0;
}

}  // namespace jcf
