// The machine's processor topology and SMT state from kernel-file trees:
// the available CPUs, the memory nodes and the cores, the change marks the
// next update carries, the CPU count by resource-set support type, and the
// switching of the secondary threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/kernel_cpu_files.h"
#include "core/startd_linux_cpu_manager.h"
#include "core/startd_linux_mcm.h"
#include "core/startd_linux_mcm_manager.h"
#include "core/startd_linux_pcore.h"
#include "core/startd_linux_pcore_manager.h"
#include "core/startd_machine.h"
#include "cpu_topology_tree.h"
#include "kernel_root_dir.h"
#include "log_capture.h"
#include "records/job/rset_req.h"
#include "records/machine/kw_adapter.h"

namespace {

std::string text(const BitArray& b)
{
    string t;
    return b.toString(t).chars();
}

class Topology : public KernelRootDir {
protected:
    void SetUp() override
    {
        KernelRootDir::SetUp();
        CpuManager::registerAlloc(&StartdLinuxCpuManager::allocCpuMgr);
        McmManager::registerAlloc(&StartdLinuxMcmManager::allocMcmMgr);
        PCoreManager::registerAlloc(&StartdLinuxPCoreManager::allocPCoreMgr);
        KwMcm::registerAlloc(&StartdLinuxMcm::allocMcm);
        KwPCore::registerAlloc(&StartdLinuxPCore::allocPCore);
        tree.root = root;
    }
    void TearDown() override
    {
        KernelCpuFiles::setLister(nullptr);
        CpuManager::registerAlloc(nullptr);
        McmManager::registerAlloc(nullptr);
        PCoreManager::registerAlloc(nullptr);
        KwMcm::registerAlloc(nullptr);
        KwPCore::registerAlloc(nullptr);
        KernelRootDir::TearDown();
    }
    // The start-up reading of the SMT state, as the parameters do it.
    void bootSmt(StartdMachine& m)
    {
        SmtStateType s = SMT_NOT_SUPPORTED;
        m.smt_state = SMT_NOT_SUPPORTED;
        m.buildSmtOrigState(&s);
        m.smt_state = m.smt_orig_state = s;
    }
    // "<id>/<physical id>:<cpus>" of each MCM, in list order.
    static std::string mcms(StartdMachine& m)
    {
        std::string out;
        UiList<KwMcm>::cursor_t cur = nullptr;
        while (KwMcm* x = m.mcmMgr()->mcms().next(cur))
            out += (out.empty() ? "" : " ") + std::to_string(x->mcmId()) + "/" + std::to_string(x->getPhysicalId()) +
                   ":" + text(x->cpus());
        return out;
    }
    static std::string cores(StartdMachine& m)
    {
        std::string out;
        UiList<KwPCore>::cursor_t cur = nullptr;
        while (KwPCore* x = m.pcoreMgr()->cores().next(cur))
            out += (out.empty() ? "" : " ") + std::to_string(x->coreId()) + ":" + text(x->cpus());
        return out;
    }
    static void evaluateAll(StartdMachine& m)
    {
        m.resetChangebits();
        m.evaluateCPU();
        m.evaluateMCM();
        m.evaluatePCore();
        m.evaluateSMT();
    }
    CpuTopologyTree tree{""};
};

TEST_F(Topology, TwoCoresOfFourThreadsOverTwoNodes)
{
    tree.twoCoresFourThreads();
    StartdMachine m;
    bootSmt(m);
    EXPECT_EQ(m.smt_state, SMT_ON);
    evaluateAll(m);
    EXPECT_EQ(text(m.cpuMgr()->availCpusBArray()), "0-7");
    EXPECT_EQ(mcms(m), "0/0:0-3 1/1:4-7");
    EXPECT_EQ(cores(m), "0:0-3 1:4-7");
    for (int code : {25155, 25156, 25164})
        EXPECT_TRUE(m.isChanged(code)) << code;

    // Nothing changed: nothing is marked.
    evaluateAll(m);
    EXPECT_EQ(m.changedCodes().size(), 0);

    // A CPU taken offline leaves all three.
    tree.setOnline(5, '0');
    evaluateAll(m);
    EXPECT_EQ(text(m.cpuMgr()->availCpusBArray()), "0-4,6-7");
    EXPECT_EQ(mcms(m), "0/0:0-3 1/1:4,6-7");
    EXPECT_EQ(cores(m), "0:0-3 1:4,6-7");
    for (int code : {25155, 25156, 25164})
        EXPECT_TRUE(m.isChanged(code)) << code;

    // A node without memory withdraws its online CPUs from the machine;
    // its MCM keeps the set it had.
    tree.setOnline(5, '1');
    tree.setNodeMemory(1, 0);
    m.resetChangebits();
    m.evaluateCPU();
    m.evaluateMCM();
    EXPECT_EQ(text(m.cpuMgr()->availCpusBArray()), "0-3");
    EXPECT_EQ(mcms(m), "0/0:0-3 1/1:4,6-7");
    EXPECT_FALSE(m.isChanged(25156));
    m.evaluatePCore();
    EXPECT_EQ(cores(m), "0:0-3 1:");
}

int nodeOneFirst(const std::string& path, std::vector<std::string>& names, int& err)
{
    err = 0;
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, "node/") == 0) {
        names = {"possible", "node1", "has_cpu", "node0", "online"};
        return 1;
    }
    return 0;
}

TEST_F(Topology, NodesTakeIdsInListingOrder)
{
    tree.twoCoresFourThreads();
    // The node folders are listed as given; a node folder's own listing
    // is not needed for the ids.
    KernelCpuFiles::setLister(&nodeOneFirst);
    StartdMachine m;
    m.createTopologyManagers();
    StartdLinuxMcmManager* mm = dynamic_cast<StartdLinuxMcmManager*>(m.mcmMgr());
    ASSERT_NE(mm, nullptr);
    mm->evaluate();
    std::string ids;
    UiList<KwMcm>::cursor_t cur = nullptr;
    while (KwMcm* x = mm->mcms().next(cur))
        ids += std::to_string(x->mcmId()) + "/" + std::to_string(x->getPhysicalId()) + " ";
    EXPECT_EQ(ids, "0/1 1/0 ");
}

TEST_F(Topology, HostShapedMachine)
{
    // No device tree, no physical ids, cpu0 without an online file and
    // cpu3 offline.
    tree.hostShaped(4);
    tree.setOnline(3, '0');
    StartdMachine m;
    bootSmt(m);
    EXPECT_EQ(m.smt_state, SMT_NOT_SUPPORTED);
    evaluateAll(m);
    // Every cpuN counts, online or not; cpufreq and cpuidle do not.
    EXPECT_EQ(text(m.cpuMgr()->availCpusBArray()), "0-3");
    // The MCM reads the online files: cpu0, which has none, is online.
    EXPECT_EQ(mcms(m), "0/0:0-2");
    EXPECT_EQ(m.pcoreMgr()->coreCount(), 0);
    EXPECT_EQ(StartdLinuxPCoreManager::findNumCores(), 0);
    EXPECT_EQ(StartdLinuxPCoreManager::findNumCpus(), 0);
}

TEST_F(Topology, CpuLimitKeepsTheLowestAvailable)
{
    for (int n : {0, 1, 3, 5})
        tree.cpu(n, '1', true);
    tree.cpu(2, '0', true);
    tree.cpu(4, '0', true);
    StartdMachine m;
    m.createTopologyManagers();
    m.cpuMgr()->cpuLimit(2);
    m.cpuMgr()->cpuListBArray(BitArray(8, 0));   // holds 0 CPUs: not usable
    m.evaluateCPU();
    EXPECT_EQ(text(m.cpuMgr()->availCpusBArray()), "0-1");
    // A list of exactly the limit is taken as it is.
    BitArray list(8, 0);
    list.set(3);
    list.set(5);
    m.cpuMgr()->cpuListBArray(list);
    m.evaluateCPU();
    EXPECT_EQ(text(m.cpuMgr()->availCpusBArray()), "3,5");
}

TEST_F(Topology, CpuCountBySupportType)
{
    tree.twoCoresFourThreads();
    tree.setOnline(6, '0');
    tree.setOnline(7, '0');
    struct {
        int type;
        int cpus;   // -1: the processors online
        bool cpu, mcm, core;
    } cases[] = {{RSET_USER_DEFINED, -1, false, false, false},
                 {RSET_CONSUMABLE_CPUS, 6, true, false, false},
                 {RSET_MCM_AFFINITY, 6, true, true, true}};
    for (auto& c : cases) {
        StartdMachine m;
        m.rset_support_type = c.type;
        m.resetChangebits();
        m.evaluateConfig();
        const int want = c.cpus >= 0 ? c.cpus : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        EXPECT_EQ(m.cpus, want) << c.type;
        EXPECT_EQ(m.isChanged(25155), c.cpu) << c.type;
        EXPECT_EQ(m.isChanged(25156), c.mcm) << c.type;
        EXPECT_EQ(m.isChanged(25164), c.core) << c.type;
    }

    // A node without memory: its CPUs leave the count with the available
    // set wherever the nodes are walked.
    tree.setNodeMemory(1, 0);
    for (auto& c : cases) {
        StartdMachine m;
        m.rset_support_type = c.type;
        m.evaluateConfig();
        int want = c.cpus >= 0 ? c.cpus : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        if (c.type == RSET_MCM_AFFINITY)
            want = 4;
        EXPECT_EQ(m.cpus, want) << c.type;
        if (c.type == RSET_MCM_AFFINITY) {
            EXPECT_EQ(text(m.cpuMgr()->availCpusBArray()), "0-3");
        }
    }
}

TEST(SmtThreads, SecondaryThreadsOfTheLayout)
{
    struct {
        int cores, cpus;
        std::vector<int> switched;
    } cases[] = {{2, 8, {1, 2, 3, 5, 6, 7}}, {3, 8, {1, 3, 5}}, {4, 4, {}}, {0, 8, {}}, {2, 0, {}}};
    for (auto& c : cases)
        EXPECT_EQ(StartdLinuxPCoreManager::secondaryThreads(c.cores, c.cpus), c.switched) << c.cores << "x" << c.cpus;
}

TEST_F(Topology, SmtSwitchWritesTheSecondaryThreads)
{
    tree.twoCoresFourThreads();
    StartdLinuxPCoreManager pm;
    EXPECT_EQ(pm.findSmtState(), SMT_ON);
    EXPECT_EQ(pm.disableSMT(), 1);
    std::string states;
    for (int n = 0; n < 8; ++n)
        states += tree.online(n);
    EXPECT_EQ(states, "10001000");
    EXPECT_EQ(pm.findSmtState(), SMT_OFF);
    EXPECT_EQ(pm.enableSMT(), 1);
    EXPECT_EQ(pm.findSmtState(), SMT_ON);

    // One thread offline reads as off; a thread that cannot be written
    // fails the switch, and the others are switched all the same.
    tree.setOnline(6, '0');
    EXPECT_EQ(pm.findSmtState(), SMT_OFF);
    const std::string six = root + "/sys/devices/system/cpu/cpu6/online";
    ASSERT_EQ(unlink(six.c_str()), 0);
    ASSERT_EQ(mkdir(six.c_str(), 0755), 0);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(pm.disableSMT(), 0);
    EXPECT_EQ(log.count("Cannot open file"), 1);
    EXPECT_EQ(tree.online(5), '0');
    EXPECT_EQ(tree.online(7), '0');
}

TEST_F(Topology, OutsideSmtChangeIsReportedOnce)
{
    tree.twoCoresFourThreads();
    // A thread without an online file cannot go offline: it is on.
    const std::string three = root + "/sys/devices/system/cpu/cpu3/online";
    ASSERT_EQ(unlink(three.c_str()), 0);
    StartdMachine m;
    bootSmt(m);
    EXPECT_EQ(m.smt_state, SMT_ON);
    m.resetChangebits();
    LogCapture log(0x20000);
    tree.setOnline(2, '0');
    m.evaluateSMT();
    EXPECT_EQ(m.smt_state, SMT_OFF);
    EXPECT_EQ(m.smt_orig_state, SMT_ON);
    EXPECT_TRUE(m.isChanged(25163));
    m.resetChangebits();
    m.evaluateSMT();
    EXPECT_FALSE(m.isChanged(25163));
    EXPECT_EQ(log.count("SMT state changed to SMT_OFF from SMT_ON outside of Vorlane!"), 1);

    // A machine found without SMT support is not read again.
    StartdMachine flat;
    flat.smt_state = SMT_NOT_SUPPORTED;
    flat.resetChangebits();
    flat.evaluateSMT();
    EXPECT_FALSE(flat.isChanged(25163));
}

TEST_F(Topology, DeviceMcmIdFromTheAssociativityVector)
{
    StartdLinuxMcmManager mm;
    putFile("/sys/class/net/ib0/device/devspec", " /pci@800 /ib@0\n");
    putFile("/sys/class/net/ib1/device/devspec", "/pci@900\n");
    auto vector = [this](const std::string& dev, std::vector<int> words) {
        std::string raw(reinterpret_cast<const char*>(words.data()), words.size() * 4);
        putFile("/proc/device-tree" + dev + "/qorvix,associativity", raw);
    };
    vector("/pci@800/ib@0", {4, 0, 1, 6, 9});
    vector("/pci@900", {2, 0, 1});
    EXPECT_EQ(mm.getDeviceMcmId("ib0"), 6);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(mm.getDeviceMcmId("ib1"), -1);
    EXPECT_EQ(log.count("The MCM id is not found in associativity_vector"), 1);
    EXPECT_EQ(mm.getDeviceMcmId("eth9"), -1);
    // A name that leads out of /sys/class/net names no device.
    putFile("/sys/class/x/device/devspec", "/pci@800/ib@0\n");
    EXPECT_EQ(mm.getDeviceMcmId("../x"), -1);
    EXPECT_EQ(mm.getDeviceMcmId(""), -1);
}

// The MCM evaluation has each switch adapter take the module of its
// device: a change marks the adapter list for the next update, the same
// answer again marks nothing, and a device the kernel files do not place
// leaves the adapter on no module.
TEST_F(Topology, EachSwitchAdapterTakesTheModuleOfItsDevice)
{
    tree.twoCoresFourThreads();
    StartdMachine m;
    KwSwitchAdapter* sw = new KwSwitchAdapter();
    sw->init(string("sn0"));
    sw->interfaceName = "ib0";
    m.addAdapter(sw);
    putFile("/sys/class/net/ib0/device/devspec", "/pci@800/ib@0\n");
    std::vector<int> words = {3, 0, 0, 1};
    putFile("/proc/device-tree/pci@800/ib@0/qorvix,associativity",
            std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
    m.evaluateCPU();
    m.resetChangebits();
    m.evaluateMCM();
    EXPECT_EQ(sw->mcmId, 1);
    EXPECT_TRUE(m.isChanged(KWS_MACHINE_ADAPTERS));
    m.resetChangebits();
    m.evaluateMCM();
    EXPECT_FALSE(m.isChanged(KWS_MACHINE_ADAPTERS));
    ASSERT_EQ(unlink((root + "/sys/class/net/ib0/device/devspec").c_str()), 0);
    LogCapture log(D_ALWAYS);
    m.evaluateMCM();
    EXPECT_EQ(sw->mcmId, -1);
    EXPECT_TRUE(m.isChanged(KWS_MACHINE_ADAPTERS));
}

// A machine whose adapters hold a given number of RDMA windows.
class RdmaMachine : public StartdMachine {
public:
    int getRDMA(const SimpleVector<int>&) override { return windows; }
    int windows = 0;
};

TEST_F(Topology, RdmaCountIsMarkedOnlyWhenItChanges)
{
    RdmaMachine m;
    m.rset_support_type = RSET_USER_DEFINED;
    m.windows = 3;
    m.resetChangebits();
    m.evaluateConfig();
    EXPECT_TRUE(m.isChanged(25150));
    EXPECT_EQ(m.rdma_count, 3);
    m.resetChangebits();
    m.evaluateConfig();
    EXPECT_FALSE(m.isChanged(25150));
}

}  // namespace
