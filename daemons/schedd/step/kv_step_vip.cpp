// The job queue daemon's step: the virtual addresses of a parallel step of
// the checkpoint product. They come from the product's virtual-IP server,
// network by network, at the first start; they are recorded in the file
// ".ckpt_vip.dat" of the step's checkpoint subdirectory (docs/formats.md,
// "Checkpoint virtual-address file"), read back and declared in use again
// at a restart, and given back at the step's end.
//
// This tree keeps a step's adapter usages per machine usage, not per task
// instance: an instance's adapter usages are those of its machine usage,
// and its PMD address is that usage's virtualIp. A PMD group begins at
// the first instance of every node and wherever the machine changes.
#include "step/kv_step.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon/tracker_process.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/file_desc.h"
#include "kwapi/ckpt/quillon_vip_client.h"
#include "kwapi/ckpt/vip_protocol.h"
#include "kwapi/config/config_store.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"

namespace {

// These texts name the caller in the log and also label the acquire and giveBack of a server
// client.
const char* const kAdd = "int KvStep::addReplikonVirtualInfo(String&)";
const char* const kRestart = "int KvStep::addReplikonVirtualRestartInfo()";
const char* const kRelease = "void KvStep::releaseVirtualAddresses()";
const char* const kWrite = "static int KvStep::writeVipFile(const String&, const String&, const String&)";

// Written as the first record of the address file and compared at a restart; a file with any other
// number is refused before anything else in it is used.
const int kApiVersion = 340;
// Used twice: with the step id behind it for the temporary file in /tmp, and alone for the copy in
// the checkpoint subdirectory.
const char* const kVipFile = ".ckpt_vip.dat";
// A file of the checkpoint subdirectory larger than this is not read.
const long kMaxVipFile = 16L * 1024 * 1024;

// The record prefixes, shared by writer and reader. Each ends at its first "=", which firstValue
// relies on to find the value. The file holds one version, one Vimbre and one step record, then
// for each PMD group its record, followed by one record per task instance, each with its adapter
// records behind it.
const char* const kVersionRec = "KW_API_VERSION::version=";
const char* const kVimbreRec = "STEP_VIMBRE::virtual_ip=";
const char* const kStepRec = "STEP::step_pmd_count=";
const char* const kPmdRec = "STEP_PMD::virtual_ip=";
const char* const kInstanceRec = "TASK_INSTANCE::task_id=";
const char* const kAdapterRec = "TASK_INSTANCE_ADAPTER::virtual_ip=";

// The values are row numbers in the table of vipTrace, so the order of both must stay the same.
enum Request { STATUS = 0, GET = 1, USE = 2, RELEASE = 3 };

// The time spent in the server can be read off the log.
void vipTrace(Request r, int after)
{
    static const char* const lines[4][2] = {
        {"CKPT_VIP: %d.%d before status.\n", "CKPT_VIP: %d.%d after status.\n"},
        {"CKPT_VIP: %d.%d before get.\n", "CKPT_VIP: %d.%d after get.\n"},
        {"CKPT_VIP: %d.%d before use.\n", "CKPT_VIP: %d.%d after use.\n"},
        {"CKPT_VIP: %d.%d before release.\n", "CKPT_VIP: %d.%d after release.\n"},
    };
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    dprintfx(D_CKPT, 0, lines[r][after], static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
}

// The server's answer is not kept; the call only shows in the log how long a status request takes.
void traceStatus(QuillonVipClient* c)
{
    vipTrace(STATUS, 0);
    c->status(nullptr, nullptr);
    vipTrace(STATUS, 1);
}

typedef SimpleVector<KvStep::VipNetwork> VipTable;

// Entry 0 is searched as well, so an adapter on the parallel-environment network finds that entry
// and gets no second one for the same name.
int networkIndex(VipTable& t, const string& name)
{
    for (int i = 0; i < t.size(); i++)
        if (t[i].name == name) return i;
    return -1;
}

// The instances of one machine share its usage, so a walk over instances meets the same address
// again and again. Only the first goes in, and the order of first appearance is kept.
void addUnique(SimpleVector<string>& list, const string& a)
{
    for (int i = 0; i < list.size(); i++)
        if (list[i] == a) return;
    list.insert(a);
}

// The usage of the named machine in the node's machine list, or null.
NodeMachineUsage* usageOf(Node* n, const string& machine)
{
    // Null can mean that the node has no such machine or that the machine has no usage; callers
    // treat both alike.
    UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
    auto& machines = n->machineList().associations;
    for (auto* m = machines.next(mc); m; m = machines.next(mc))
        if (m->object && m->object->name == machine) return m->attribute;
    return nullptr;
}

// The adapter usages of a machine usage in list order; false (with the
// adapter's name) when an adapter of it has no usage.
bool adapterUsages(NodeMachineUsage* u, std::vector<KwAdapterUsage*>& out, string& missing)
{
    // The caller's vector is used again from machine to machine, so it is emptied first. On a
    // false return it holds the usages found before the missing one.
    out.clear();
    UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
    auto& adapters = u->adapterUsages.associations;
    for (auto* a = adapters.next(ac); a; a = adapters.next(ac)) {
        if (a->attribute == nullptr) {
            missing = a->object ? a->object->adapterName() : string("");
            return false;
        }
        out.push_back(a->attribute);
    }
    return true;
}

// The network a usage's address belongs to: the parallel-environment
// network (0) when its adapter name or netmask is empty, else the network
// of its physical network name. -1 when that name is empty; with add, a
// network not in the table is appended, else -2 for it.
int networkOf(VipTable& t, KwAdapterUsage* au, int add)
{
    // The first start skips the same adapters when it learns the networks, so both agree that
    // these need no network of their own.
    if (au->adapterName.empty() || au->netmask.empty()) return 0;
    string physnet;
    au->evaluateAdapterPhysnet(physnet);
    if (physnet.empty()) return -1;
    int k = networkIndex(t, physnet);
    if (k >= 0) return k;
    // The first start passes 0, because its table is complete once the addresses are fetched and a
    // new entry would have none. Restart and release pass 1 and build the table as they meet the
    // networks.
    if (!add) return -2;
    // Using the index one past the end makes the vector grow by that entry, which is then the last
    // one.
    t[t.size()].name = physnet;
    return t.size() - 1;
}

// One step of the walk over the task instances outside the master tasks:
// nodes in order, their tasks, the tasks' instances.
struct WalkItem {
    // Plain pointers without references, good only while the step's nodes, tasks and instances
    // stay as they are.
    Node* node;
    Task* task;
    TaskInstance* instance;
    int newGroup;
};

// The writer and the reader of the address file both go through this walk, so the records are met
// at a restart in the order they were written. A change of order here would make the reader refuse
// existing files.
void walkInstances(KvStep* st, std::vector<WalkItem>& out)
{
    out.clear();
    const string* previous = nullptr;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.next(nc); n; n = st->nodes.next(nc)) {
        // Set for each node and not for each task: a second task that goes on with the same
        // machine stays in the group. With m1, m1, m2 on the first node and m2 on the second,
        // newGroup is 1, 0, 1, 1.
        int first = 1;
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            // A master task's instances get no address of their own here, so they are neither
            // written nor read back.
            if (t->isMaster()) continue;
            UiList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* ti = t->instances.next(ic); ti; ti = t->instances.next(ic)) {
                int group = first || previous == nullptr || *previous != ti->machineName;
                out.push_back({n, t, ti, group});
                // Points at the instance's own name, which stays valid because the walk changes no
                // list.
                previous = &ti->machineName;
                first = 0;
            }
        }
    }
}

// Summed node by node, which fits the groups: they too begin anew at every node.
int machineTotalOf(KvStep* st)
{
    int m = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.next(nc); n; n = st->nodes.next(nc)) m += n->machineCount();
    return m;
}

// The line's value after its first "=", to its last character (left out,
// as it is the newline); for a record of two fields the first value ends
// at the first ":" after the "=", and second gets the value after the
// next "=".
string firstValue(const char* line, string* second = nullptr)
{
    // Traced on "TASK_INSTANCE::task_id=3:task_instance_adapter_count=2" and its newline: the
    // first "=" follows task_id, the next ":" ends the value, so "3" is returned and second gets
    // "2". The colons of the prefix do no harm, as the search for ":" starts behind the "=".
    const char* eq = std::strchr(line, '=');
    size_t len = std::strlen(line);
    const char* last = len ? line + len - 1 : line;
    if (second) *second = "";
    // No "=" in the line, or nothing behind it, gives an empty value; toInt makes 0 of that.
    if (eq == nullptr || eq >= last) return string("");
    const char* from = eq + 1;
    // When the second field is missing, the whole rest of the line is the first value and second
    // stays empty.
    if (second) {
        const char* colon = std::strchr(from, ':');
        if (colon && colon < last) {
            const char* eq2 = std::strchr(colon, '=');
            if (eq2 && eq2 < last) *second = string(eq2 + 1, static_cast<int>(last - eq2 - 1));
            return string(from, static_cast<int>(colon - from));
        }
    }
    return string(from, static_cast<int>(last - from));
}

// Text without a number gives 0. Larger values are held at the ends of the int range, since a
// plain cast could turn a wrong number into a right one: with a 64-bit long, 4294967636 would be
// cut to 340 and pass as the version, while here it becomes 2147483647.
int toInt(const string& s)
{
    long v = std::strtol(s.chars(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Runs the program as user with the arguments, no shell, its output and
// errors on one pipe, which is logged under label when it fails; 0 with
// the exit code in code, else the start result (-1 for an owner who is
// not known here: no child takes on an identity it cannot have).
int runAsUser(const string& user, const std::vector<const char*>& args, const char* label, int& code)
{
    TrackerProcess proc(user);
    if (!proc.known()) return -1;
    int fds[2];
    // Both ends close on exec, so the child keeps only what is passed on as its standard
    // descriptors.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Input comes from /dev/null, so the program cannot wait for any; output and errors share the
    // write end of the pipe.
    const int std3[3] = {devnull, fds[1], fds[1]};
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    // The argument vector has to end with a null pointer.
    argv.push_back(nullptr);
    // The child gets these two variables and nothing of the daemon's own environment. The C locale
    // keeps its messages the same on every machine.
    static char pathEnv[] = "PATH=/usr/bin:/bin";
    static char langEnv[] = "LC_ALL=C";
    char* envp[] = {pathEnv, langEnv, nullptr};
    int rc = devnull >= 0 ? proc.spawnve(nullptr, std3, argv[0], argv.data(), envp) : -1;
    // The parent's copies go whether or not the start succeeded. As long as it kept the write end
    // open, reading the pipe would never come to an end.
    if (devnull >= 0) ::close(devnull);
    ::close(fds[1]);
    FileDesc out(fds[0]);
    if (rc != 0) return rc;
    proc.wait_for_child(-1);
    int w = proc.waitStatus();
    // A child ended by a signal gets 128 plus the signal's number, as in a shell: signal 9 gives
    // 137. So code is not 0 in that case either.
    code = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + (WIFSIGNALED(w) ? WTERMSIG(w) : 0);
    if (code != 0) {
        string text;
        proc.reportStdErr(&out, label, 1, text);
    }
    return 0;
}

}  // namespace

// Only the kind of step is looked at, not whether addresses were in fact obtained.
int KvStep::holdsVirtualAddresses()
{
    StepVars* v = stepVars();
    // An MPICH step among them: its start obtains addresses as any other's
    // does, so its end gives them back too.
    return mode == PARALLEL && v && (v->flags & StepVars::REPLIKON);
}

// A ckptDir of "/ckpt" with the file "job1" gives "/ckpt/job1". Without step variables the result
// is empty, which writeVipFile refuses as not absolute.
string KvStep::ckptSubdir()
{
    StepVars* v = stepVars();
    if (v == nullptr) return string("");
    if (!v->ckptFile.empty() && v->ckptFile[0] == '/') return v->ckptFile;
    return v->ckptDir + "/" + v->ckptFile;
}

// ---------------------------------------------------------------- first start

int KvStep::addReplikonVirtualInfo(string& path)
{
    const char* sid = id().chars();
    StepVars* v = stepVars();
    // Returns 0 before anything is touched. A step that restarts from a checkpoint is among them:
    // its addresses come from the recorded file, through addReplikonVirtualRestartInfo.
    if (mode != PARALLEL || v == nullptr || !(v->flags & StepVars::REPLIKON) ||
        v->checkpoint == StepVars::CHECKPOINT_NO || (v->flags & StepVars::RESTART_FROM_CKPT))
        return 0;

    VipTable table(0, 5);
    // Entered before any adapter is looked at, because index 0 is treated specially throughout: it
    // supplies the PMD addresses and the Vimbre address.
    table[0].name = physicalNetwork;

    // The networks are learnt from the first machine of the first node.
    UiList<Node>::cursor_t nc = nullptr;
    Node* first = nodes.next(nc);
    if (first == nullptr) {
        dprintfx(D_ALWAYS, 0, "Step %s doesn't have any Node objects.\n", sid);
        return -1;
    }
    // This one machine stands for the whole step. An adapter elsewhere on a network not found here
    // makes the start fail further down, as no addresses were fetched for it.
    NodeMachineUsage* firstUsage = nullptr;
    {
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        auto* m = first->machineList().associations.next(mc);
        firstUsage = m ? m->attribute : nullptr;
    }
    if (firstUsage == nullptr) {
        dprintfx(D_ALWAYS, 0, "Step %s doesn't have a machine list.\n", sid);
        return -1;
    }
    std::vector<KwAdapterUsage*> usages;
    string missing;
    if (!adapterUsages(firstUsage, usages, missing)) {
        dprintfx(D_ALWAYS, 0, "Step %s doesn't have an AdapterUsage for adapter %s.\n", sid, missing.chars());
        return -1;
    }
    for (KwAdapterUsage* au : usages) {
        if (au->adapterName.empty() || au->netmask.empty()) continue;
        string physnet;
        au->evaluateAdapterPhysnet(physnet);
        dprintfx(D_CKPT, 0, "CKPT: %s: %s: %s: address is \"%s\", netmask is \"%s\", physnet is \"%s\".\n", kAdd, sid,
                 au->adapterName.chars(), au->interfaceAddress.chars(), au->netmask.chars(), physnet.chars());
        // Up to this point nothing has been obtained, so a failure simply returns. Once the server
        // has been asked, failures set a flag and pass through the release at the end.
        if (physnet.empty()) {
            dprintfx(D_ALWAYS, 0, "%s: %s: Cannot determine physical network of adapter %s.\n", kAdd, sid,
                     au->adapterName.chars());
            return -1;
        }
        // Several adapters on one network share one entry, so its addresses are asked for once.
        if (networkIndex(table, physnet) < 0) table[table.size()].name = physnet;
    }
    if (dprintf_flag_is_set(D_CKPT, 0)) {
        string names;
        for (int i = 0; i < table.size(); i++) names += string(" ") + table[i].name;
        dprintfx(D_CKPT, 0, "CKPT: %s: %s: %d networks:%s\n", kAdd, sid, table.size(), names.chars());
    }
    const int machines = machineTotalOf(this);
    dprintfx(D_CKPT, 0, "CKPT: %s: %s: machine_count is %d.\n", kAdd, sid, machines);

    int fd = -1;
    int failed = 0;
    for (int i = 0; i < table.size() && !failed; i++) {
        QuillonVipClient* c = KwConfig::this_cluster ? KwConfig::this_cluster->findVipserver(table[i].name) : nullptr;
        if (c == nullptr) {
            dprintfx(D_ALWAYS, 0, "CKPT: %s: %s: No vipserver found for network %s.\n", kAdd, sid,
                     table[i].name.chars());
            failed = 1;
            break;
        }
        // The client is held from here to giveBack, and both the normal and the failing path must
        // give it back.
        c->acquire(kAdd);
        try {
            traceStatus(c);
            // The step has one virtual netmask, and at the first start it is that of the
            // parallel-environment network.
            if (i == 0) {
                string mask;
                c->getVipserverNetmask(mask);
                virtualNetmask = mask;
            }
            vipTrace(GET, 0);
            // Every network gives one address per machine, the first network one more for the
            // Vimbre address. With 4 machines, network 0 gives 5 addresses: indexes 0 to 3 go to
            // the PMD groups and index 4 becomes masterVirtualIp. Each other network gives 4.
            c->get(i == 0 ? machines + 1 : machines, table[i].addrs, sid);
            vipTrace(GET, 1);
            dprintfx(D_CKPT, 0, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", kAdd, sid,
                     table[i].addrs.size(), table[i].name.chars());
            c->giveBack(kAdd);
        } catch (KwError* e) {
            c->giveBack(kAdd);
            e->explain(D_ALWAYS);
            delete e;
            failed = 1;
        }
    }

    if (!failed) {
        // The last address of the first network is set aside; the group check below stops short of
        // it, so no PMD gets it as well.
        masterVirtualIp = table[0].addrs[table[0].addrs.size() - 1];
        path = string("/tmp/") + kVipFile + id();
        // Whatever is at the path goes; the file is made anew there, so
        // nothing put at the path in between is opened or followed.
        ::unlink(path.chars());
        fd = ::open(path.chars(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // The owner's copy reads it whatever the daemon's umask.
        if (fd >= 0) (void)::fchmod(fd, 0644);
        if (fd < 0) {
            dprintfx(D_ALWAYS, 0, "%s: %s: Unable to create the file %s.\n", kAdd, sid, path.chars());
            failed = 1;
        }
    }
    // After a failure further calls do nothing, so the records can be written one after another
    // without a test between them. A write that takes only part of the line counts as failed too.
    // The text is a format for the function name and the path.
    auto writeLine = [&](const string& line, const char* what) {
        if (failed) return;
        ssize_t n = ::write(fd, line.chars(), static_cast<size_t>(line.length()));
        if (n != static_cast<ssize_t>(line.length())) {
            dprintfx(D_ALWAYS, 0, what, kAdd, path.chars());
            failed = 1;
        }
    };
    if (!failed) {
        string line;
        line.sprintf("%s%d\n", kVersionRec, kApiVersion);
        writeLine(line, "%s: Error writing KW_API_VERSION record to the file %s.\n");
        line.sprintf("%s%s\n", kVimbreRec, masterVirtualIp.chars());
        writeLine(line, "%s: Error writing STEP_VIMBRE record to the file %s.\n");
        // The reader takes this number as the upper limit for the groups it finds.
        line.sprintf("%s%d\n", kStepRec, machines);
        writeLine(line, "%s: Error writing STEP record to the file %s.\n");

        std::vector<WalkItem> walk;
        walkInstances(this, walk);
        // The first item of the walk always opens a group, so p is 0 and usage is set before
        // either is used.
        int p = -1;
        NodeMachineUsage* usage = nullptr;
        for (size_t w = 0; w < walk.size() && !failed; w++) {
            const WalkItem& it = walk[w];
            const int task = it.instance->taskId;
            // Tested first, as the lookup of the usage goes by this name.
            if (it.instance->machineName.empty()) {
                dprintfx(D_ALWAYS, 0, "Step %s task %d has a NULL machine.\n", sid, task);
                failed = 1;
                break;
            }
            if (it.newGroup) {
                p++;
                usage = usageOf(it.node, it.instance->machineName);
                if (usage == nullptr) {
                    dprintfx(D_ALWAYS, 0, "Step %s has a NULL NodeMachineUsage object for machine %s.\n", sid,
                             it.instance->machineName.chars());
                    failed = 1;
                    break;
                }
                // Address p of each network is the group's; the first
                // network's last one is the Vimbre address.
                if (p >= table[0].addrs.size() - 1) {
                    dprintfx(D_ALWAYS, 0, "%s: %s: The step has more PMD groups than the %d machines it was given "
                                          "addresses for.\n",
                             kAdd, sid, machines);
                    failed = 1;
                    break;
                }
                usage->virtualIp = table[0].addrs[p];
                // The count is that of the usage times the tasks: a usage count of 2 with numTasks
                // 4 gives 8. The restart works out the same product from the step and refuses the
                // file when they differ.
                line.sprintf("%s%s:task_instance_count=%d\n", kPmdRec, usage->virtualIp.chars(),
                             usage->count * it.task->numTasks);
                writeLine(line, "%s: Error writing STEP_PMD record to the file %s.\n");
            }
            if (!adapterUsages(usage, usages, missing)) {
                dprintfx(D_ALWAYS, 0, "Step %s doesn't have an AdapterUsage for adapter %s.\n", sid, missing.chars());
                failed = 1;
                break;
            }
            // The reader depends on the adapter count to know how many records follow this one.
            line.sprintf("%s%d:task_instance_adapter_count=%d\n", kInstanceRec, task, static_cast<int>(usages.size()));
            writeLine(line, "%s: Error writing TASK_INSTANCE record to the file %s.\n");
            for (size_t a = 0; a < usages.size() && !failed; a++) {
                // No network may be added here, since an added one would have no addresses to hand
                // out.
                int k = networkOf(table, usages[a], 0);
                if (k == -1) {
                    dprintfx(D_ALWAYS, 0, "%s: %s: Cannot determine physnet for task %d.\n", kAdd, sid, task);
                    failed = 1;
                } else if (k < 0) {
                    dprintfx(D_ALWAYS, 0, "%s: %s: Physnet for task %d is inconsistent with the rest of the step.\n",
                             kAdd, sid, task);
                    failed = 1;
                } else if (p >= table[k].addrs.size()) {
                    dprintfx(D_ALWAYS, 0, "%s: %s: The step has more PMD groups than the %d machines it was given "
                                          "addresses for.\n",
                             kAdd, sid, machines);
                    failed = 1;
                } else {
                    // The instances of a group share the usage, so each sets the same address
                    // again and writes it in its own record. The repetition is what the reader
                    // expects.
                    usages[a]->interfaceAddressVirtual = table[k].addrs[p];
                    line.sprintf("%s%s\n", kAdapterRec, usages[a]->interfaceAddressVirtual.chars());
                    writeLine(line, "%s: Error writing TASK_INSTANCE_ADAPTER record to the file %s.\n");
                }
            }
        }
    }
    // The addresses stay with the step from here on, until releaseVirtualAddresses gives them
    // back.
    if (!failed) {
        ::close(fd);
        return 0;
    }

    // What was obtained goes back; the file, if made, stays in /tmp.
    dprintfx(D_ALWAYS, 0, "%s: %s: releasing virtual addresses and returning %d.\n", kAdd, sid, -1);
    // Each network is tried on its own, so trouble with one does not keep the others from getting
    // their addresses back.
    for (int i = 0; i < table.size(); i++) {
        // A network that was never reached, or gave nothing, has nothing to return.
        if (table[i].addrs.size() == 0) continue;
        QuillonVipClient* c = KwConfig::this_cluster ? KwConfig::this_cluster->findVipserver(table[i].name) : nullptr;
        if (c == nullptr) {
            dprintfx(D_ALWAYS, 0, "CKPT: %s: %s: No vipserver found for network %s.\n", kAdd, sid,
                     table[i].name.chars());
            continue;
        }
        c->acquire(kAdd);
        try {
            vipTrace(RELEASE, 0);
            c->release(table[i].addrs, sid);
            vipTrace(RELEASE, 1);
        } catch (KwError* e) {
            e->explain(D_ALWAYS);
            delete e;
        }
        c->giveBack(kAdd);
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

// ---------------------------------------------------------------- the copy

int KvStep::writeVipFile(const string& tmp, const string& subdir, const string& user)
{
    // Both arguments are checked before a child is started, so a refusal leaves the temporary file
    // and the directory untouched.
    if (tmp.empty()) {
        dprintfx(D_ALWAYS, 0, "CKPT: %s: received an empty file name.\n", kWrite);
        return -1;
    }
    // Made and written by the owner, never through a shell; a relative
    // directory would be the daemon's working directory's.
    if (subdir.empty() || subdir[0] != '/') {
        dprintfx(D_ALWAYS, 0, "CKPT: %s: the checkpoint subdirectory \"%s\" is not an absolute path.\n", kWrite,
                 subdir.chars());
        return -1;
    }
    int code = 0;
    dprintfx(D_CKPT, 0, "CKPT: Creating ckpt_subdir %s.\n", subdir.chars());
    // With -p a directory that exists already is no error, and "--" keeps a name from being read
    // as an option. The result in rc tells whether the program could be run at all, code how it
    // ended; either one stops the copy.
    int rc = runAsUser(user, {"/bin/mkdir", "-p", "--", subdir.chars()}, "Create ckpt_subdir", code);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "CKPT: Unable to create ckpt_subdir, %s.\n", subdir.chars());
        return rc;
    }
    if (code != 0) {
        dprintfx(D_ALWAYS, 0, "CKPT: Unable to create ckpt_subdir, %s, rc=%d.\n", subdir.chars(), code);
        return code;
    }
    string dest = subdir + "/" + kVipFile;
    dprintfx(D_CKPT, 0, "CKPT: copying .ckpt_vip.dat to user's ckpt_subdir.\n");
    // Run as the user, so that a newly made file belongs to them: the restart reads it only when
    // its owner is the job's owner.
    rc = runAsUser(user, {"/bin/cp", "--", tmp.chars(), dest.chars()}, "Copy .ckpt_vip.dat", code);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "CKPT: Unable to copy %s to %s.\n", tmp.chars(), dest.chars());
        return rc;
    }
    if (code != 0) {
        dprintfx(D_ALWAYS, 0, "CKPT: Unable to copy %s to %s, rc=%d.\n", tmp.chars(), dest.chars(), code);
        return code;
    }
    ::unlink(tmp.chars());
    // The temporary file is removed only after a good copy; each failure above returns with it
    // still in place.
    return 0;
}

// ---------------------------------------------------------------- restart

int KvStep::addReplikonVirtualRestartInfo()
{
    const char* sid = id().chars();
    VipTable table(0, 5);
    string file = ckptSubdir() + "/" + kVipFile;
    const char* path = file.chars();

    // The file is the owner's: only a regular file of theirs is read (a
    // link in its place, a device or a FIFO is not).
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since the calls that follow may change errno.
        int err = errno;
        dprintfx(D_ALWAYS, 0, "%s: %s: Unable to open file %s for reading, errno=%d (%s).\n", kRestart, sid, path, err,
                 strerror(err));
        return -1;
    }
    Credential* cred = job() ? job()->credential() : nullptr;
    struct stat sb;
    // The checks are made on the open descriptor and not on the path, so the file that was checked
    // is the one that is read, even if the name comes to mean another file meanwhile. Without a
    // credential there is no owner to compare with, and the file is refused.
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || cred == nullptr || sb.st_uid != cred->uid ||
        sb.st_size > kMaxVipFile) {
        dprintfx(D_ALWAYS, 0, "%s: %s: File %s is not a regular file of the job's owner %s; it is not read.\n",
                 kRestart, sid, path, cred ? cred->uname.chars() : "");
        ::close(fd);
        return -1;
    }
    // On success the stream owns the descriptor, so later paths close the stream only; on failure
    // the descriptor must be closed here.
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        int err = errno;
        ::close(fd);
        dprintfx(D_ALWAYS, 0, "%s: %s: Unable to open file %s for reading, errno=%d (%s).\n", kRestart, sid, path, err,
                 strerror(err));
        return -1;
    }
    char line[8192];
    // The next line, with the record's prefix; 0 (logged) when there is
    // none or the prefix is not in it.
    auto readRecord = [&](const char* prefix, const char* missingLine) {
        // One call takes one line, or the first 8191 characters of a longer one.
        std::memset(line, 0, sizeof line);
        if (std::fgets(line, sizeof line, f) == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: %s: Error reading line from file %s.\n", kRestart, sid, path);
            return 0;
        }
        if (std::strstr(line, prefix) == nullptr) {
            dprintfx(D_ALWAYS, 0, missingLine, kRestart, sid, path);
            return 0;
        }
        return 1;
    };
    // An address read is written back into the step only when it is one.
    auto address = [&](const string& a) {
        if (VipProtocol::validAddress(a.chars())) return 1;
        // At most 32 characters of the value go to the log.
        dprintfx(D_ALWAYS, 0, "%s: %s: File %s holds \"%s\", which is not a virtual address.\n", kRestart, sid, path,
                 a.substr(0, 32).chars());
        return 0;
    };
    // From here until the file is closed, every failing return goes through this, so the stream is
    // closed once on each path.
    auto fail = [&]() {
        std::fclose(f);
        return -1;
    };

    if (!readRecord(kVersionRec, "%s: %s: Error reading KW_API_VERSION from file %s.\n")) return fail();
    int version = toInt(firstValue(line));
    // Checked before the other records are read, as their layout is known for this version only.
    if (version != kApiVersion) {
        dprintfx(D_ALWAYS, 0, "%s: %s: File %s was created with KW_API_VERSION %d.  This Schedd is running %d.\n",
                 kRestart, sid, path, version, kApiVersion);
        return fail();
    }
    if (!readRecord(kVimbreRec, "%s: %s: Error reading STEP_VIMBRE from file %s.\n")) return fail();
    string vimbre = firstValue(line);
    // The address is tested before the step's field is set, so a bad value never replaces what the
    // step has.
    if (!address(vimbre)) return fail();
    masterVirtualIp = vimbre;
    table[0].name = physicalNetwork;
    // The Vimbre address belongs to the first network like the PMD addresses, and has to be
    // declared in use with them.
    table[0].addrs.insert(vimbre);
    if (!readRecord(kStepRec, "%s: %s: Error reading step pmd count from file %s.\n")) return fail();
    const int pmdCount = toInt(firstValue(line));

    std::vector<WalkItem> walk;
    // The same walk as at the writing. The step must therefore have the same shape again: the same
    // groups, task ids and adapter counts in the same order. Each of these is compared as it is
    // read.
    walkInstances(this, walk);
    int groups = 0;
    NodeMachineUsage* usage = nullptr;
    std::vector<KwAdapterUsage*> usages;
    string missing;
    for (const WalkItem& it : walk) {
        const int task = it.instance->taskId;
        if (it.instance->machineName.empty()) {
            dprintfx(D_ALWAYS, 0, "Step %s task %d has a NULL machine.\n", sid, task);
            return fail();
        }
        if (it.newGroup) {
            // Counted before the record is read. With a recorded count of 2, the third group ends
            // the restart.
            if (++groups > pmdCount) {
                dprintfx(D_ALWAYS, 0, "%s: %s: File %s has pmd count of %d, but this job step has at least %d machines.\n",
                         kRestart, sid, path, pmdCount, groups);
                return fail();
            }
            usage = usageOf(it.node, it.instance->machineName);
            if (usage == nullptr) {
                dprintfx(D_ALWAYS, 0, "Step %s has a NULL NodeMachineUsage object for machine %s.\n", sid,
                         it.instance->machineName.chars());
                return fail();
            }
            if (!readRecord(kPmdRec, "%s: %s: Error reading STEP_PMD from file %s.\n")) return fail();
            string count;
            string pmd = firstValue(line, &count);
            // Worked out as the writer did, from the task of the group's first instance.
            const int expected = usage->count * it.task->numTasks;
            if (toInt(count) != expected) {
                dprintfx(D_ALWAYS, 0,
                         "%s: %s: File %s has a task instance count of %d for machine %s, but this job step has %d.\n",
                         kRestart, sid, path, toInt(count), it.instance->machineName.chars(), expected);
                return fail();
            }
            if (!address(pmd)) return fail();
            usage->virtualIp = pmd;
            // The table gathers all addresses of a network, to be declared to its server in one
            // request after the whole file has been accepted.
            addUnique(table[0].addrs, pmd);
        }
        if (!readRecord(kInstanceRec, "%s: %s: Error reading TASK_INSTANCE from file %s.\n")) return fail();
        string count;
        int idRead = toInt(firstValue(line, &count));
        // An id that differs means that the records no longer line up with the walk, so the
        // addresses that follow could go to the wrong instance.
        if (idRead != task) {
            dprintfx(D_ALWAYS, 0, "%s: %s: Error reading file %s. Task ID mismatch encountered.\n", kRestart, sid, path);
            return fail();
        }
        if (!adapterUsages(usage, usages, missing)) {
            dprintfx(D_ALWAYS, 0, "Step %s doesn't have an AdapterUsage for adapter %s.\n", sid, missing.chars());
            return fail();
        }
        // The loop below reads one record per usage of the step; with another number in the file
        // it would run into the next instance's records or stop short of them.
        if (toInt(count) != static_cast<int>(usages.size())) {
            dprintfx(D_ALWAYS, 0, "%s: %s: File %s has an adapter usage count of %d for task %d, but this job step has %d.\n",
                     kRestart, sid, path, toInt(count), idRead, static_cast<int>(usages.size()));
            return fail();
        }
        for (KwAdapterUsage* au : usages) {
            if (!readRecord(kAdapterRec, "%s: %s: Error reading TASK_INSTANCE_ADAPTER from file %s.\n")) return fail();
            string a = firstValue(line);
            if (!address(a)) return fail();
            au->interfaceAddressVirtual = a;
            // The table starts with the first network only, so the others are added as their
            // adapters turn up. Only an adapter without a physical network name fails here.
            int k = networkOf(table, au, 1);
            if (k < 0) {
                dprintfx(D_ALWAYS, 0, "%s: %s: Cannot determine physnet for task %d.\n", kRestart, sid, task);
                return fail();
            }
            // Instances on one machine repeat its adapter addresses, and the server is to be told
            // of each once.
            addUnique(table[k].addrs, a);
        }
    }
    // Everything needed is in memory by now, so the returns below no longer have a stream to
    // close.
    std::fclose(f);

    // An unset keyword reads as 0 and is refused like a negative one, before any server is looked
    // up.
    if (ConfigStore::instance().get_int("REPLIKON_VIPSERVER_PORT", 0) <= 0) {
        dprintfx(D_ALWAYS, 0,
                 "%s: ERROR: The configuration keyword REPLIKON_VIPSERVER_PORT must be used to specify a the port "
                 "number used by the Replikon vipserver program.\n",
                 kRestart);
        return -1;
    }
    for (int i = 0; i < table.size(); i++) {
        QuillonVipClient* c = KwConfig::this_cluster ? KwConfig::this_cluster->findVipserver(table[i].name) : nullptr;
        if (c == nullptr) {
            dprintfx(D_ALWAYS, 0, "CKPT: %s: %s: No vipserver found for network %s.\n", kRestart, sid,
                     table[i].name.chars());
            return -1;
        }
        c->acquire(kRestart);
        try {
            traceStatus(c);
            string mask;
            c->getVipserverNetmask(mask);
            virtualNetmask = mask;
            vipTrace(USE, 0);
            // Unlike at the first start, no new addresses are asked for: the recorded ones are
            // claimed again under the step's id.
            c->use(table[i].addrs, sid);
            vipTrace(USE, 1);
            dprintfx(D_CKPT, 0, "CKPT: %s: %s: Re-using addresses on network %s on restart.\n", kRestart, sid,
                     table[i].name.chars());
            c->giveBack(kRestart);
        } catch (KwError* e) {
            c->giveBack(kRestart);
            e->explain(D_ALWAYS);
            delete e;
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- release

void KvStep::releaseVirtualAddresses()
{
    const char* sid = id().chars();
    // The table is gathered from the step's own fields alone; neither the address file nor a table
    // from the start is needed.
    VipTable table(0, 5);
    table[0].name = physicalNetwork;
    // An empty address means that none was obtained, and it must not be sent to the server as one.
    if (!masterVirtualIp.empty()) table[0].addrs.insert(masterVirtualIp);
    // Every instance of every task, master tasks included.
    std::vector<KwAdapterUsage*> usages;
    string missing;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            UiList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* ti = t->instances.next(ic); ti; ti = t->instances.next(ic)) {
                // An instance without a machine, or whose machine has no usage in the node, holds
                // no address and is passed over.
                NodeMachineUsage* u = ti->machineName.empty() ? nullptr : usageOf(n, ti->machineName);
                if (u == nullptr) continue;
                if (!u->virtualIp.empty()) addUnique(table[0].addrs, u->virtualIp);
                // The result is left aside on purpose of a release: when one adapter has no usage,
                // the addresses of the usages before it are still collected.
                adapterUsages(u, usages, missing);
                for (KwAdapterUsage* au : usages) {
                    if (au->interfaceAddressVirtual.empty()) continue;
                    // A usage whose network cannot be told is logged and skipped, and the rest are
                    // still given back.
                    int k = networkOf(table, au, 1);
                    if (k < 0) {
                        dprintfx(D_ALWAYS, 0, "%s: %s: Cannot determine physnet for task %d.\n", kRelease, sid,
                                 ti->taskId);
                        continue;
                    }
                    addUnique(table[k].addrs, au->interfaceAddressVirtual);
                }
            }
        }
    }
    // All addresses are collected before the first request, so each network's server gets a single
    // list without duplicates.
    for (int i = 0; i < table.size(); i++) {
        QuillonVipClient* c = KwConfig::this_cluster ? KwConfig::this_cluster->findVipserver(table[i].name) : nullptr;
        if (c == nullptr) {
            dprintfx(D_ALWAYS, 0, "CKPT: %s: %s: No vipserver found for network %s.\n", kRelease, sid,
                     table[i].name.chars());
            continue;
        }
        c->acquire(kRelease);
        try {
            traceStatus(c);
            vipTrace(RELEASE, 0);
            // Only what the step holds is given back: a second release,
            // or one after another step took an address, frees nothing
            // of another's.
            c->release(table[i].addrs, sid);
            vipTrace(RELEASE, 1);
            dprintfx(D_CKPT, 0, "CKPT: %s: %s: Released %d addresses on network %s.\n", kRelease, sid,
                     table[i].addrs.size(), table[i].name.chars());
        } catch (KwError* e) {
            // An error ends this network's release only; it is logged, and the loop goes on to the
            // next.
            e->explain(D_ALWAYS);
            delete e;
        }
        // Reached after success and failure alike, so the client is given back exactly once.
        c->giveBack(kRelease);
    }
}
