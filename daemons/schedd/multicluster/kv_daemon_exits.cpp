// KvDaemon: the user mapper of the installation and the mapping of a job's
// credential, and kwq -s for the users of other clusters.
#include "daemon/kv_daemon.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "multicluster/vorax_process.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"

namespace {

// Runs two programs for jobs and users of other clusters: the installation's user mapper, and kwq
// -s for a list of steps. Both go the same way: exitAccessCheck on the path, an ArgList built
// argument by argument, exitRun with the limit of exitTimeoutMs, then a look at the ExitRun it
// filled. userMapperProcess yields a return code, a name and a message, the same three values
// mapUserCredential takes to give the job a credential of this machine. Failures go back as text
// in a string, with a nonzero or non-null return.
const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;

// A job or step identifier: host name characters, dots and digits; never
// an option.
int is_identifier(const std::string& w)
{
    // The empty word, a leading '-' and more than 1024 characters are refused first. A dash
    // further on is allowed: "node-1.12.0" passes, "-l" does not.
    if (w.empty() || w[0] == '-' || w.size() > 1024) return 0;
    for (char c : w)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return 0;
    return 1;
}

}  // namespace

int KvDaemon::exitTimeoutMs()
{
    // The setting is in seconds, the result in milliseconds: 20 gives 20000. Zero or a negative
    // value does not mean "no limit" but 300, that is 300000.
    int s = ConfigStore::instance().get_int("MULTICLUSTER_TIMEOUT", 300);
    return (s > 0 ? s : 300) * 1000;
}

int KvDaemon::isRemoteJob(Job* job)
{
    // A null job, a job without a cluster record and a record with no submitting cluster count as
    // local.
    ClusterInfo* ci = job ? job->clusterInfo() : nullptr;
    return ci != nullptr && !ci->submitting_cluster.empty() && !isThisMyLocalCluster(ci->submitting_cluster);
}

int KvDaemon::userMapperProcess(string& user, string& cluster, string& mapped, string& message)
{
    static const char* const fn = "int KvDaemon::userMapperProcess(String&, String&, String&, String&)";
    std::string path = ConfigStore::instance().get_string("CLUSTER_USER_MAPPER");
    if (exitAccessCheck(path.c_str()) != 0) {
        // errno is copied at once, because building and logging the message may change it.
        int e = errno;
        dprintfToBuf(message, kMsg, 56, 1, "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                     "", "cluster_user_mapper", path.c_str(), e, std::strerror(e));
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
        return -1;
    }
    ArgList args;
    if (args.add(path.c_str()) || args.add(user.chars()) || args.add(cluster.chars()) || args.add("1")) {
        message.sprintf("%s Cannot prepare arguments for user mapper installation exit %s.\n", "", path.c_str());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
        return -1;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) userMapperProcess: Invoking user mapper installation exit: %s \n", path.c_str());
    MusterVoraxProcess child;
    ExitRun r;
    exitRun(child, path.c_str(), args.argv(), 0, "Cluster User Mapper", exitTimeoutMs(), r);
    if (!r.started) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Process::open failed to spawn %s, errno=%d [%s].\n", fn, path.c_str(),
                 r.spawnErrno, std::strerror(r.spawnErrno));
        dprintfToBuf(message, kMsg, 56, 5, "%s2539-830 User mapping was requested for user name %s on cluster %s, but an error occurred invoking the user mapper installation exit.\n",
                     "", user.chars(), cluster.chars());
        return -1;
    }
    int result = 0;
    if (r.readResult > 0) {
        std::string text = r.output;
        // Only the first line of the output counts: "bob\nnote" maps to "bob". Output that starts
        // with a newline gives an empty name, which mapUserCredential refuses later as not a valid
        // user.
        size_t nl = text.find('\n');
        if (nl != std::string::npos) text.erase(nl);
        mapped = text.c_str();
        dprintfx(0, D_MUSTER_HI, "(MUSTER) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user name %s.\n",
                 user.chars(), cluster.chars(), mapped.chars());
    } else {
        dprintfToBuf(message, kMsg, 56, 6, "%s2539-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n",
                     "", path.c_str());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
        result = -1;
    }
    int code = exitCodeOf(r.waitStatus);
    // The low seven bits of a wait status are the signal and 0x80 is the core dump bit: a status
    // of 139 logs termsig 11 and coredump 128.
    dprintfx(0, D_MUSTER_HI, "(MUSTER) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             path.c_str(), r.waitStatus & 0x7f, r.waitStatus & 0x80, code);
    // The exit code is judged only when a name was read, so the message about a missing name is
    // not overwritten.
    if (result == 0 && code < 0) {
        dprintfToBuf(message, kMsg, 56, 7, "%s2539-832 The user mapper program %s failed with rc = %d.\n", "",
                     path.c_str(), code);
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
        result = -1;
    }
    return result;
}

// Returns null once the job has its credential, otherwise a new string with the reason, which then
// belongs to the caller. rc, mapped and message are the outcome of the mapper's run; without a
// configured mapper they are ignored.
string* KvDaemon::mapUserCredential(ScheddJob* sj, int rc, string mapped, string message)
{
    static const char* const fn = "String* KvDaemon::mapUserCredential(ScheddJob*, int, String, String)";
    KvJob* job = sj ? sj->job() : nullptr;
    if (job == nullptr) return new string("no job");
    int mapper = !ConfigStore::instance().get_string("CLUSTER_USER_MAPPER").empty();
    if (mapper && rc != 0) return new string(message);
    string name;
    if (mapper) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: mapped user name is %s, message is %s, rc = %d\n", fn, mapped.chars(),
                 message.chars(), rc);
        name = mapped;
    } else {
        // Without a mapper the name is taken from submittingCredential, or from credential if
        // there is none. With neither, the name is empty and the test below refuses it.
        Credential* s = job->submittingCredential() ? job->submittingCredential() : job->credential();
        name = s ? s->uname : string();
    }
    // The credential is this machine's entry of the name: nothing of the
    // ids, groups or home a peer sent is kept.
    Credential* c = new Credential();
    c->get_ref(fn);
    if (mapper) c->flags = Credential::MAPPED_USER;
    string here = localClusterName();
    // The order matters: the lookup runs only on a non-empty name, and uid is tested only after
    // the lookup succeeded. Refusing uid 0 keeps both a mapped and an unmapped name from making
    // the job root's here.
    if (name.empty() || !c->getCredentials(name.chars()) || c->uid == 0) {
        string* text = new string();
        dprintfToBuf(*text, kMsg, 56, 4, "%s2539-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n",
                     "", name.chars(), job->id().chars(), here.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text->chars());
        c->rel_ref(fn);
        return text;
    }
    if (!mapper) c->resetHomeDir();
    // Set only after the tests, so a refused job still has its old credential.
    job->credential(*c);
    c->rel_ref(fn);
    return nullptr;
}

// Returns 0 once kwq has run, 1 when it did not start or ran out of time, -1 when the arguments
// cannot be built or the program cannot be accessed, -2 for a word that is no identifier. output
// holds kwq's text on 0 and an error message otherwise.
int KvDaemon::kwqsProcess(string& steps, string& cluster, string& output)
{
    static const char* const fn = "int KvDaemon::kwqsProcess(String&, String&, String&)";
    dprintfx(0, D_MUSTER_HI, "(MUSTER) kwqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n",
             cluster.chars(), steps.chars());
    KwMachine* self = dynamic_cast<KwMachine*>(Machine::get_machine(hostName()));
    std::string bin = ConfigStore::instance().get_string("BIN");
    if (self) self->rel_ref(fn);
    std::string program = bin + "/kwq";
    std::string line = program + " -s " + steps.chars();
    // The list of a user of another cluster: job and step identifiers
    // only, each an argument of its own; never an option of kwq.
    ArgList args;
    int bad = args.add(program.c_str()) || args.add("-s");
    std::string word;
    const char* t = steps.chars();
    // The loop runs through the closing zero byte so that the last word is flushed too. For
    // "c1.5.0  -l" it adds "c1.5.0", skips the empty word between the two blanks, then sets bad to
    // 2 at "-l". A good word after a bad one does not clear bad, so one wrong word refuses the
    // whole list.
    for (const char* c = t;; ++c) {
        if (*c == ' ' || *c == '\t' || *c == '\0') {
            if (!word.empty()) {
                if (!is_identifier(word)) bad = 2;
                else if (args.add(word.c_str())) bad = 1;
            }
            word.clear();
            if (*c == '\0') break;
        } else {
            word += *c;
        }
    }
    if (bad) {
        int result = bad == 2 ? -2 : -1;
        dprintfToBuf(output, kMsg, 56, 8, "%1$s2539-833 The ArgList creation returned the error %2$d while creating the argument list to process the remote kwq command: %3$s. The kwq -s command failed for the remote node in cluster %4$s.\n",
                     "kwq: ", result, line.c_str(), cluster.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, output.chars());
        return result;
    }
    if (exitAccessCheck(program.c_str()) != 0) {
        int e = errno;
        dprintfToBuf(output, kMsg, 56, 9, "%1$s2539-834 The Schedd cannot access the Vorlane kwq binary %2$s. The kwq -s command failed for the remote node in cluster %3$s, errno=%4$d [%5$s].\n",
                     "", program.c_str(), cluster.chars(), e, std::strerror(e));
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, output.chars());
        return -1;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) kwqsProcess: Invoking kwq as a child process: %s\n", line.c_str());
    VoraxProcess child;
    ExitRun r;
    exitRun(child, program.c_str(), args.argv(), 1, "", exitTimeoutMs(), r);
    if (!r.started || r.timedOut) {
        dprintfToBuf(output, kMsg, 56, 10, "%1$s2539-835 %2$s was requested on cluster %3$s, but an error occurred invoking the kwq binary.\n",
                     "", line.c_str(), cluster.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, output.chars());
        return 1;
    }
    // Standard error follows standard output, so the user also sees what kwq complained of. A
    // nonzero exit code of kwq is only logged; the return is still 0.
    output = (r.output + r.stderrText.chars()).c_str();
    dprintfx(0, D_MUSTER_HI, "(MUSTER) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n", line.c_str(),
             r.waitStatus & 0x7f, r.waitStatus & 0x80, (r.waitStatus >> 8) & 0xff);
    return 0;
}
