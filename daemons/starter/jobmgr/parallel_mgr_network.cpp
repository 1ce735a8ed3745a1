// The network side of a parallel step: its switch tables (the adapter
// windows its tasks use) and, for a step of the checkpoint product, the
// virtual interfaces of its addresses. The job manager sets both up before
// the tasks start and undoes them at the end from what the status manager
// recorded, which is also what a starter restarted for recovery finds.
#include "jobmgr/parallel_mgr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/file_desc.h"
#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_stanza.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/net_process.h"
#include "kwapi/process/process.h"
#include "records/job/node.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/switch_table.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/switch_adapter_back_end.h"
#include "starter/starter.h"
#include "status/status_mgr.h"
#include "trans/switch_table_failure_outbound_transaction.h"

namespace {

const char* const IFCFG_DEFAULT = "/usr/libexec/tavr-ifcfg";
const char* const IFCFG_LOCK = "/var/lock/vek_ivp";
const char* const IFCONFIG = "/sbin/ifconfig";
// How long the interface programs may take before they are given up.
const int TOOL_TIMEOUT_MS = 60000;
// The source line a failed read of the tool's output is reported with.
const int READ_ERROR_LINE = 468;

const char* sid()
{
    return Starter::step_id.chars();
}

const char* programName()
{
    return Starter::programName() ? Starter::programName() : "Vorax_starter";
}

string localHost()
{
    if (Starter::theStarter && !Starter::theStarter->hostName().empty())
        return Starter::theStarter->hostName();
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return string(host);
}

void defaultSwitchAdapters(SimpleVector<KwSwitchAdapter*>& out)
{
    static const char* const fn = "ParallelMgr::switchAdapters";
    ConfigStore& cfg = ConfigStore::instance();
    std::vector<std::string> names;
    if (ConfigStanza* st = cfg.get_stanza(localHost().chars(), STANZA_MACHINE)) {
        names = st->list_value("adapter_stanzas");
        st->rel_ref(fn);
    }
    for (const std::string& n : names) {
        ConfigStanza* st = cfg.get_stanza(n.c_str(), STANZA_ADAPTER);
        if (st == nullptr)
            continue;
        const char* net = st->value("network_id");
        if (n == st->name() && net != nullptr && *net != '\0') {
            KwSwitchAdapter* a = new KwSwitchAdapter();
            const char* name = st->value("adapter_name");
            a->init(string(name != nullptr && *name != '\0' ? name : n.c_str()));
            a->networkId = strtoull(net, nullptr, 10);
            a->lid = st->int_value("logical_id", 0);
            const char* ifname = st->value("interface_name");
            a->interfaceName = ifname != nullptr ? ifname : "";
            a->get_ref(fn);
            out.insert(a);
        }
        st->rel_ref(fn);
    }
}

bool defaultFailureReporter(SwitchTableFailureOutboundTransaction* t)
{
    if (!Starter::theStarter) {
        dprintfx(D_ALWAYS, 0, "%s No starter to report the switch table failure to.\n", sid());
        return true;
    }
    return Starter::theStarter->enqueueToStartd(t);
}

// The local machine's switch adapters for one use; released with it.
class AdapterList {
public:
    AdapterList() : list(0, 5)
    {
        if (ParallelMgr::switchAdapters)
            ParallelMgr::switchAdapters(list);
    }
    ~AdapterList()
    {
        for (int i = 0; i < list.size(); i++)
            list[i]->rel_ref("ParallelMgr::switchAdapters");
    }
    int size() const { return list.size(); }
    KwSwitchAdapter* operator[](int i) { return list[i]; }

private:
    SimpleVector<KwSwitchAdapter*> list;
};

int schedulerLoadsNothing()
{
    // Under the backfill and API schedulers the execution daemon loads and
    // unloads the tables itself.
    int type = ConfigStore::instance().scheduler_type();
    return type == 1 || type == 2;
}

std::string joinInts(const SimpleVector<int>& v, const char* sep)
{
    std::string out;
    for (int i = 0; i < v.size(); i++) {
        if (i)
            out += sep;
        out += std::to_string(v[i]);
    }
    return out;
}

// 2512-946, with the reason chained as 2512-020.
KwError* interfaceError(const string& address, const std::string& reason, int line)
{
    KwError* e = new KwError(0x80000082, KwError::ERROR, 0, 19, 65,
                             "%1$s: 2512-946 Unable to create interface for virtual address %2$s on %3$s.\n");
    e->arg(programName()).arg(address.chars()).arg(localHost().chars());
    if (!reason.empty()) {
        KwError* why = new KwError(0x80000082, KwError::ERROR, 0, 1, 14,
                                   "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$s).\n");
        why->arg(programName()).arg(reason.c_str()).arg("starter/ParallelMgr").arg((long long)line);
        e->append(why);
    }
    return e;
}

// Stops a program that overstayed: SIGKILL, then it is reaped.
void reapTool(Process& p)
{
    if (p.wait_for_child(TOOL_TIMEOUT_MS) == 0) {
        p.kill(SIGKILL);
        p.wait_for_child(-1);
    }
}

int exitCode(int ws)
{
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// The physical network an adapter usage is reached over: the interface of
// its adapter, else the adapter's name.
string adapterPhysnet(KwAdapter* a, KwAdapterUsage* u)
{
    if (a && !a->interfaceName.empty())
        return a->interfaceName;
    return a ? a->adapterName() : u->adapterName;
}

struct VirtualAddress {
    string address;
    string physnet;
};

int listed(const std::vector<VirtualAddress>& list, const string& address)
{
    for (const VirtualAddress& v : list)
        if (v.address == address)
            return 1;
    return 0;
}

}  // namespace

ParallelMgr::AdapterListFn ParallelMgr::switchAdapters = defaultSwitchAdapters;
ParallelMgr::FailureReportFn ParallelMgr::failureReporter = defaultFailureReporter;

// ---- set-up and clean-up ----

int ParallelMgr::networkSetup()
{
    if (loadSwitchTables())
        return 1;
    return mountVirtualInterfaces();
}

void ParallelMgr::networkCleanup()
{
    unloadSwitchTables();
    unmountVirtualInterfaces();
}

int ParallelMgr::loadSwitchTables()
{
    static const char* const fn = "int ParallelMgr::loadSwitchTables()";
    if (!step)
        return 0;
    if (schedulerLoadsNothing()) {
        dprintfx(D_ALWAYS, 0, "switch table loaded by Startd\n");
        return 0;
    }
    if (step->switchTables.count == 0)
        return 0;
    AdapterList adapters;
    step->displaySwitchTable();
    SwitchAdapterBackEnd& be = SwitchAdapterBackEnd::get();
    std::vector<int> protocols, loaded;
    int allRequired = 1;
    int rejected = 0;
    string reason;
    UiList<KwSwitchTable>::cursor_t tc = nullptr;
    for (KwSwitchTable* t = step->switchTables.next(tc); t && !rejected; t = step->switchTables.next(tc)) {
        size_t slot = 0;
        while (slot < protocols.size() && protocols[slot] != t->protocolCode)
            ++slot;
        if (slot == protocols.size()) {
            protocols.push_back(t->protocolCode);
            loaded.push_back(0);
        }
        const char* proto = KwSwitchTable::protocolName(t->protocolCode);
        for (int i = 0; i < adapters.size() && !rejected; i++) {
            KwSwitchAdapter* a = adapters[i];
            if (a->networkId != t->networkId() || !t->hasLid(a->lid))
                continue;
            string msg;
            int rc = be.loadTable(*a, *step, *t, msg);
            if (rc == 0) {
                status->switchTableLoaded(t, a->lid);
                dprintfx(D_ALWAYS, 0, "%s: Switch table loaded on adapter %s for step %s, protocol %s.\n", fn,
                         a->adapterName().chars(), step->id().chars(), proto);
                loaded[slot] = 1;
                continue;
            }
            dprintfx(D_ALWAYS, 0, "%s: Switch table load on adapter %s failed for step %s, protocol %s. RC = %d\n", fn,
                     a->adapterName().chars(), step->id().chars(), proto, rc);
            if (msg.length())
                dprintfx(D_ALWAYS, 0, "%s: %s\n", fn, msg.chars());
            if (rc < 0)
                reportAdapterFailure(a);
            string why;
            allRequired = be.allTablesRequired(*a, why);
            if (allRequired == 1) {
                dprintfx(D_ALWAYS, 0, "%s: All switch tables required\n", fn);
                reason.sprintf("%s: Switch table load on adapter %s failed for step %s, protocol %s. RC = %d",
                               programName(), a->adapterName().chars(), step->id().chars(), proto, rc);
                rejected = 1;
            }
        }
    }
    if (!rejected && allRequired == 0) {
        for (size_t i = 0; i < protocols.size() && !rejected; i++) {
            if (loaded[i])
                continue;
            dprintfx(D_ALWAYS, 0,
                     "%1$s: No switch tables were loaded on %2$s for the %3$s protocol.  Job will be rejected\n", fn,
                     localHost().chars(), KwSwitchTable::protocolName(protocols[i]));
            reason.sprintf("%s: No switch tables were loaded on %s for the %s protocol.", programName(),
                           localHost().chars(), KwSwitchTable::protocolName(protocols[i]));
            rejected = 1;
        }
        if (!rejected)
            dprintfx(D_ALWAYS, 0,
                     "%s: Switch Table load error occurred but at least one switch table is loaded for all "
                     "protocols\n",
                     fn);
    }
    if (!rejected)
        return 0;
    if (status->switchTableFlag) {
        // The windows loaded so far go again, adapter by adapter. When all
        // of them went the end of the step has nothing left to unload.
        int failed = 0;
        for (int i = 0; i < adapters.size(); i++) {
            KwSwitchAdapter* a = adapters[i];
            SimpleVector<int>& ids = status->adapterWindowList(a->lid);
            dprintfx(D_ALWAYS, 0, "%s: %d windows to be unloaded on adapter with lid = %d.\n", step->id().chars(),
                     ids.size(), a->lid);
            if (ids.size() == 0)
                continue;
            SimpleVector<int> windows = ids;
            string msg;
            if (be.unloadWindows(*a, *step, windows, msg) != 0) {
                dprintfx(D_ALWAYS, 0, "%s: Unloading the windows on adapter %s failed: %s\n", step->id().chars(),
                         a->adapterName().chars(), msg.chars());
                failed = 1;
            }
        }
        if (!failed)
            status->switchTableUnloaded();
    }
    stepError(reason, Status::REJECTED);
    return 1;
}

void ParallelMgr::unloadSwitchTables()
{
    if (schedulerLoadsNothing()) {
        dprintfx(D_ALWAYS, 0, "switch table handled by Startd\n");
        return;
    }
    if (!status->switchTableFlag || !step)
        return;
    AdapterList adapters;
    SwitchAdapterBackEnd& be = SwitchAdapterBackEnd::get();
    for (int i = 0; i < adapters.size(); i++) {
        KwSwitchAdapter* a = adapters[i];
        SimpleVector<int> windows = status->adapterWindowList(a->lid);
        dprintfx(D_ALWAYS, 0, "%s: Number of windows to be unloaded on adapter with lid %d  = %d.\n",
                 step->id().chars(), a->lid, windows.size());
        int cleanFailed = 0;
        for (int w = 0; w < windows.size(); w++) {
            string msg;
            if (be.unloadWindow(*a, *step, windows[w], msg) == 0)
                continue;
            dprintfx(D_ALWAYS, 0, "%s: Unloading window %d on adapter %s failed: %s\n", step->id().chars(),
                     windows[w], a->adapterName().chars(), msg.chars());
            if (be.cleanWindow(*a, windows[w], msg) < 0 && !cleanFailed)
                cleanFailed = 1;
        }
        if (cleanFailed)
            reportAdapterFailure(a);
    }
    status->switchTableUnloaded();
}

int ParallelMgr::mountVirtualInterfaces()
{
    if (!step)
        return 0;
    StepVars* sv = step->stepVars();
    if (!sv || !(sv->flags & StepVars::REPLIKON))
        return 0;
    dprintfx(D_ALWAYS, 0, "CKPT: This is a replikon job.  Mount virtual interfaces.\n");
    string here = localHost();
    std::vector<VirtualAddress> masters, apps;
    // The master's address on the master task's machine first, then the
    // address of every task instance of this machine outside the master
    // task; then the addresses its adapter usages are reached at.
    if (step->masterTask() && !step->masterVirtualIp.empty()) {
        masters.push_back({step->masterVirtualIp, step->physicalNetwork});
        dprintfx(D_ALWAYS, 0, "CKPT: Add master virtual address %s. masterVIPList size is now %d.\n",
                 step->masterVirtualIp.chars(), static_cast<int>(masters.size()));
    }
    std::vector<NodeMachineUsage*> usages;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            if (t->isMaster())
                continue;
            UiList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* ti = t->instances.next(ic); ti; ti = t->instances.next(ic)) {
                if (!JobMgr::sameHost(ti->machineName, here))
                    continue;
                UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
                auto& machines = n->machineList().associations;
                for (auto* m = machines.next(mc); m; m = machines.next(mc)) {
                    if (!m->attribute || m->object->name != ti->machineName)
                        continue;
                    NodeMachineUsage* u = m->attribute;
                    if (!u->virtualIp.empty() && !listed(masters, u->virtualIp)) {
                        masters.push_back({u->virtualIp, step->physicalNetwork});
                        dprintfx(D_ALWAYS, 0, "CKPT: Add virtual address %s. masterVIPList size is now %d.\n",
                                 u->virtualIp.chars(), static_cast<int>(masters.size()));
                    }
                    int seen = 0;
                    for (NodeMachineUsage* k : usages)
                        seen |= k == u;
                    if (!seen)
                        usages.push_back(u);
                }
            }
        }
    }
    for (NodeMachineUsage* u : usages) {
        UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
        auto& adapters = u->adapterUsages.associations;
        for (auto* a = adapters.next(ac); a; a = adapters.next(ac)) {
            KwAdapterUsage* au = a->attribute;
            if (!au || au->interfaceAddressVirtual.empty() || listed(masters, au->interfaceAddressVirtual) ||
                listed(apps, au->interfaceAddressVirtual))
                continue;
            apps.push_back({au->interfaceAddressVirtual, adapterPhysnet(a->object, au)});
            dprintfx(D_ALWAYS, 0, "CKPT: Add virtual address %s for adapter %s. appVIPList size is now %d.\n",
                     au->interfaceAddressVirtual.chars(), au->adapterName.chars(), static_cast<int>(apps.size()));
        }
    }
    try {
        // A restarted step finds the master addresses where they were.
        if (!(sv->flags & StepVars::RESTART_FROM_CKPT)) {
            for (const VirtualAddress& v : masters) {
                string name = createVirtualInterface(step->physicalNetwork, v.address, step->virtualNetmask);
                status->vipInterfaceMounted(name);
                dprintfx(D_ALWAYS, 0, "CKPT: createVirtualInterface successfully mounted %s.\n", name.chars());
            }
        }
        for (const VirtualAddress& v : apps) {
            string name = createVirtualInterface(v.physnet, v.address, step->virtualNetmask);
            status->vipInterfaceMounted(name);
            dprintfx(D_ALWAYS, 0, "CKPT: createVirtualInterface successfully mounted %s for application task.\n",
                     name.chars());
        }
    } catch (KwError* e) {
        e->explain(D_ALWAYS);
        // The step's message is the error's text and its chain, without
        // the last newline.
        std::string r;
        for (KwError* k = e; k; k = k->next)
            r += k->text().chars();
        delete e;
        while (!r.empty() && r.back() == '\n')
            r.pop_back();
        stepError(string(r.c_str()), Status::REJECTED);
        return 1;
    }
    return 0;
}

void ParallelMgr::unmountVirtualInterfaces()
{
    if (!status->vipFlag)
        return;
    dprintfx(D_ALWAYS, 0, "CKPT: This is a replikon job.  Unmount virtual interfaces.\n");
    for (int i = 0; i < status->vipNames.size(); i++)
        removeVirtualInterface(status->vipNames[i]);
    status->vipInterfacesUnmounted();
}

// ---- the interface programs ----

int ParallelMgr::validInterfaceName(const string& name)
{
    const char* p = name.chars();
    size_t n = strlen(p);
    if (n == 0 || n > 15 || p[0] == '-')
        return 0;
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        int ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '.' || c == ':' || c == '-';
        if (!ok)
            return 0;
    }
    return 1;
}

int ParallelMgr::validIPv4(const string& text)
{
    struct in_addr a;
    // inet_pton takes only four decimal parts, without leading zeros.
    return !text.empty() && inet_pton(AF_INET, text.chars(), &a) == 1;
}

string ParallelMgr::createVirtualInterface(const string& physnet, const string& address, const string& netmask)
{
    dprintfx(D_ALWAYS, 0, "CKPT: Mount virtual address %s (physnet %s, vmask %s).\n", address.chars(), physnet.chars(),
             netmask.chars());
    if (!validIPv4(address) || !validIPv4(netmask))
        throw interfaceError(address,
                             "the virtual address \"" + std::string(address.chars()) + "\" or the netmask \"" +
                                 netmask.chars() + "\" is not a dotted IPv4 address",
                             __LINE__);
    std::string tool = ConfigStore::instance().get_string("TAVR_IFCFG");
    if (tool.empty())
        tool = IFCFG_DEFAULT;
    std::string line = tool + " " + physnet.chars() + " " + address.chars() + " " + netmask.chars() + " " + IFCFG_LOCK;
    dprintfx(D_ALWAYS, 0, "CKPT: Invoking \"%s\".\n", line.c_str());
    char* argv[] = {const_cast<char*>("tavr-ifcfg"), const_cast<char*>(physnet.chars()),
                    const_cast<char*>(address.chars()), const_cast<char*>(netmask.chars()),
                    const_cast<char*>(IFCFG_LOCK), nullptr};
    Process p;
    FileDesc* pipes[3] = {nullptr, nullptr, nullptr};
    NetProcess::setEuid(0);
    int rc = p.open(nullptr, pipes, tool.c_str(), argv);
    int err = errno;
    NetProcess::unsetEuid();
    if (rc != 0) {
        for (FileDesc* f : pipes)
            delete f;
        KwError* e = new KwError(0x80000082, KwError::ERROR, 0, 19, 18,
                                 "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n");
        e->arg(programName()).arg("tavr-ifcfg").arg((long long)err).arg(strerror(err));
        throw e;
    }
    delete pipes[0];   // the tool reads nothing
    pipes[0] = nullptr;
    pipes[1]->setTimeout(TOOL_TIMEOUT_MS);
    pipes[2]->setTimeout(TOOL_TIMEOUT_MS);
    // Each chunk is read to the start of the buffer and cut at its first
    // newline: the name is the first line of the last chunk.
    char buf[8192];
    std::string last;
    int readErr = 0;
    for (;;) {
        int n = pipes[1]->read(buf, sizeof buf - 1);
        dprintfx(D_FULLDEBUG, 0, "%s: Read on stdout pipe returns %d.\n", programName(), n);
        if (n < 0) {
            readErr = errno;
            break;
        }
        if (n == 0)
            break;
        buf[n] = '\0';
        if (char* nl = strchr(buf, '\n'))
            *nl = '\0';
        last = buf;
        dprintfx(D_ALWAYS, 0, "CKPT: Read \"%s\" from tavr-ifcfg.\n", last.c_str());
    }
    KwError* failure = nullptr;
    if (readErr) {
        failure = interfaceError(address, "Unable to read from child process pipe: errno=" + std::to_string(readErr),
                                 READ_ERROR_LINE);
    } else if (last.empty()) {
        string text;
        p.reportStdErr(pipes[2], "tavr-ifcfg", 1, text);
        failure = interfaceError(address, "", __LINE__);
    } else if (!validInterfaceName(string(last.c_str()))) {
        failure = interfaceError(address, "tavr-ifcfg printed \"" + last + "\", which is no interface name",
                                 __LINE__);
    }
    if (failure)
        p.kill(SIGTERM);
    reapTool(p);
    delete pipes[1];
    delete pipes[2];
    if (failure)
        throw failure;
    dprintfx(D_ALWAYS, 0, "CKPT: tavr-ifcfg exited with rc=%d.\n", exitCode(p.waitStatus()));
    return string(last.c_str());
}

int ParallelMgr::removeVirtualInterface(const string& name)
{
    if (!validInterfaceName(name)) {
        dprintfx(D_ALWAYS, 0, "CKPT: removeVirtualInterface refused \"%s\": it is no interface name.\n", name.chars());
        dprintfx(D_ALWAYS, 0, "CKPT: removeVirtualInterface failed to unmounted %s.\n", name.chars());
        return 1;
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int fds[3] = {devnull, devnull, devnull};
    char* argv[] = {const_cast<char*>("ifconfig"), const_cast<char*>(name.chars()), const_cast<char*>("down"),
                    nullptr};
    Process p;
    NetProcess::setEuid(0);
    int rc = p.spawnv(nullptr, fds, IFCONFIG, argv);
    int err = errno;
    NetProcess::unsetEuid();
    if (devnull >= 0)
        ::close(devnull);
    int ok = 0;
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "CKPT: %s cannot be run: errno=%d [%s]\n", IFCONFIG, err, strerror(err));
    } else {
        reapTool(p);
        ok = WIFEXITED(p.waitStatus()) && WEXITSTATUS(p.waitStatus()) == 0;
    }
    if (ok)
        dprintfx(D_ALWAYS, 0, "CKPT: removeVirtualInterface successfully unmounted %s.\n", name.chars());
    else
        dprintfx(D_ALWAYS, 0, "CKPT: removeVirtualInterface failed to unmounted %s.\n", name.chars());
    return ok ? 0 : 1;
}

void ParallelMgr::reportAdapterFailure(KwSwitchAdapter* a)
{
    if (!a)
        return;
    SimpleVector<int> bad(0, 5);
    SwitchAdapterBackEnd::get().badWindows(*a, bad);
    if (bad.size() == 0)
        return;
    SwitchTableFailureOutboundTransaction* t = new SwitchTableFailureOutboundTransaction(a->adapterName(), bad);
    t->get_ref("ParallelMgr::reportAdapterFailure");
    dprintfx(D_ALWAYS, 0, "Reporting failure to clean switch table (Adapter %s, Window ids (%s)) to startd\n",
             a->adapterName().chars(), joinInts(bad, ", ").c_str());
    if (failureReporter)
        failureReporter(t);
    t->rel_ref("ParallelMgr::reportAdapterFailure");
}
