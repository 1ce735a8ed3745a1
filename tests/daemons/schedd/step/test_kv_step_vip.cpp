// A checkpoint product step's virtual addresses, against our virtual-IP
// server on loopback: the first start's file (the format's example byte
// for byte) and its copy as the owner, what a first start that fails gives
// back, the restart's checks of the file, and the release.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "file_text.h"
#include "log_capture.h"
#include "vip_step_fixture.h"

namespace {

using namespace schedd_test;

typedef std::vector<std::string> Addresses;

class KvStepVip : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here leaves SetUp before dir is set and the test body does not run, but
        // googletest still calls TearDown, which therefore has to cope with an empty dir.
        if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
        dir = make_temp_dir("vorax-vip");
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(server.start(dir)) << "replikon_vipserver did not start";
        // Comes after start because the configuration needs server.port. Some tests call this
        // again with other networks or another port, and the latest call is the one that counts
        // for them.
        ASSERT_TRUE(configure_vipserver(dir, server.port));
    }
    void TearDown() override
    {
        // The result of unlink is ignored on purpose: names are recorded even for files that were
        // never written or that a successful copy has already removed.
        for (const std::string& p : tmpFiles) unlink(p.c_str());
        // The check skips the removal when SetUp stopped before a directory existed. The cast with
        // the negation discards the result of system, which a plain void cast would not do without
        // a warning on some compilers.
        if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    // The file a first start of the step leaves in /tmp, removed at the end.
    std::string tmpFile(KvStep* st)
    {
        // The step id is part of the file name, so steps with different numbers never share a file
        // in /tmp. Recording the name is a side effect that some tests call this for alone,
        // ignoring the returned string; without the call the file would outlive the test.
        tmpFiles.push_back(std::string("/tmp/.ckpt_vip.dat") + st->id().chars());
        return tmpFiles.back();
    }
    std::string subdir() { return dir + "/ckpt"; }
    std::string dir;
    VipServerProcess server;
    std::vector<std::string> tmpFiles;
};

std::vector<std::string> virtualAddresses(KvStep* st)
{
    std::vector<std::string> out;
    // A null cursor starts a walk at the head of the list, so the inner cursors are declared
    // inside the loops to start afresh for each node and each machine.
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.next(nc); n; n = st->nodes.next(nc)) {
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        for (auto* m = n->machineList().associations.next(mc); m; m = n->machineList().associations.next(mc)) {
            std::string line = std::string(m->object->name.chars()) + " " + m->attribute->virtualIp.chars();
            UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
            auto& adapters = m->attribute->adapterUsages.associations;
            for (auto* a = adapters.next(ac); a; a = adapters.next(ac))
                line += std::string(" ") + a->attribute->interfaceAddressVirtual.chars();
            out.push_back(line);
        }
    }
    return out;
}

// Blanks every address field that virtualAddresses reads, plus the master address and the netmask.
// releaseVirtualAddresses leaves these fields filled, so a restart test that skipped this step
// would pass on the values left from the first start.
void clearVirtualAddresses(KvStep* st)
{
    st->masterVirtualIp = "";
    st->virtualNetmask = "";
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.next(nc); n; n = st->nodes.next(nc)) {
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        for (auto* m = n->machineList().associations.next(mc); m; m = n->machineList().associations.next(mc)) {
            m->attribute->virtualIp = "";
            UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
            auto& adapters = m->attribute->adapterUsages.associations;
            for (auto* a = adapters.next(ac); a; a = adapters.next(ac)) a->attribute->interfaceAddressVirtual = "";
        }
    }
}

TEST_F(KvStepVip, AFirstStartWritesTheExampleFileAndItsOwnerCopiesIt)
{
    ReplikonStepBuilder b(1, dir);
    example_step(b);
    LogCapture log(D_ALWAYS | D_CKPT);
    // The starting text shows that the call sets the path itself; the test of steps that obtain
    // nothing uses the same text to show the opposite.
    string path("untouched");
    ASSERT_EQ(b.step->addReplikonVirtualInfo(path), 0);
    EXPECT_EQ(std::string(path.chars()), tmpFile(b.step));
    EXPECT_EQ(read_file(path.chars()), kExampleFile);
    struct stat sb;
    ASSERT_EQ(stat(path.chars(), &sb), 0);
    // The mask 07777 drops the file type bits from st_mode and keeps the permissions with the
    // set-id and sticky bits. Mode 0644 lets the job's owner read the file whoever wrote it.
    EXPECT_EQ(sb.st_mode & 07777, 0644u);

    EXPECT_STREQ(b.step->masterVirtualIp.chars(), "10.8.0.12");
    EXPECT_STREQ(b.step->virtualNetmask.chars(), "255.255.0.0");
    EXPECT_EQ(virtualAddresses(b.step), (Addresses{"m0 10.8.0.10 10.8.0.10", "m1 10.8.0.11 10.8.0.11"}));
    EXPECT_EQ(server.held(kPeNet), (Addresses{"10.8.0.10", "10.8.0.11", "10.8.0.12"}));
    // One request of each kind per network, each bracketed in the log.
    EXPECT_EQ(log.count("CKPT_VIP: "), 4);
    EXPECT_EQ(log.count(" before get."), 1);
    EXPECT_EQ(log.count("CKPT: int KvStep::addReplikonVirtualInfo(String&): " + vip_step_id(1) +
                        ": eth0: address is \"192.168.1.5\", "
                        "netmask is \"255.255.255.0\", physnet is \"192.168.1.0/24\"."),
              1);
    EXPECT_EQ(log.count(vip_step_id(1) + ": 1 networks: 192.168.1.0/24"), 1);
    EXPECT_EQ(log.count(vip_step_id(1) + ": machine_count is 2."), 1);
    EXPECT_EQ(log.count(vip_step_id(1) + ": Got 3 virtual addresses for network 192.168.1.0/24."), 1);

    // The owner makes the subdirectory and its parents; the copy is the
    // owner's and the file in /tmp goes.
    std::string sub = dir + "/deeper/ckpt";
    // Neither "deeper" nor "ckpt" exists yet, so this covers the creation of parents as well. The
    // first argument is the path that addReplikonVirtualInfo handed back.
    ASSERT_EQ(KvStep::writeVipFile(path, string(sub.c_str()), string(current_user().c_str())), 0);
    EXPECT_EQ(read_file(sub + "/.ckpt_vip.dat"), kExampleFile);
    ASSERT_EQ(stat((sub + "/.ckpt_vip.dat").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, getuid());
    // A non-zero result from access means the source is gone: a successful copy behaves as a move.
    EXPECT_NE(access(path.chars(), F_OK), 0);
    EXPECT_EQ(log.count("CKPT: Creating ckpt_subdir " + sub + "."), 1);
    EXPECT_EQ(log.count("CKPT: copying .ckpt_vip.dat to user's ckpt_subdir."), 1);
}

// The results differ by kind of failure: -1 for an empty file name, a relative directory or an
// unknown user, and 1 when making the directory was tried and failed.
TEST_F(KvStepVip, TheCopyFailsForWhatTheOwnerCannotDoAndTheFileStaysInTmp)
{
    ReplikonStepBuilder b(2, dir);
    example_step(b);
    string path;
    ASSERT_EQ(b.step->addReplikonVirtualInfo(path), 0);
    // Called only to record the name for TearDown, since the failed copies below leave the file
    // where it is.
    tmpFile(b.step);
    LogCapture log(D_ALWAYS | D_CKPT);
    // A plain file that later stands where a parent directory is needed, so that mkdir fails for
    // root too, whom permissions would not stop.
    std::ofstream(dir + "/plain") << "a file";
    const string me(current_user().c_str());
    EXPECT_EQ(KvStep::writeVipFile(string(""), string(dir.c_str()), me), -1);
    EXPECT_EQ(log.count("CKPT: static int KvStep::writeVipFile(const String&, const String&, const String&): received "
                        "an empty file name."),
              1);
    EXPECT_EQ(KvStep::writeVipFile(path, string("relative/ckpt"), me), -1);
    EXPECT_EQ(KvStep::writeVipFile(path, string(dir.c_str()), string("no-such-user-of-vorax")), -1);
    // The full stop after the directory makes this match only the unknown user's message. The
    // message for the blocked directory goes on with "/plain/ckpt" at that point and is counted
    // separately.
    EXPECT_EQ(log.count("CKPT: Unable to create ckpt_subdir, " + dir + "."), 1);
    // The subdirectory's place holds a file.
    std::string blocked = dir + "/plain/ckpt";
    EXPECT_EQ(KvStep::writeVipFile(path, string(blocked.c_str()), me), 1);
    EXPECT_EQ(log.count("Create ckpt_subdir: /bin/mkdir: "), 1);
    EXPECT_EQ(log.count("CKPT: Unable to create ckpt_subdir, " + blocked + ", rc=1."), 1);
    // The source is still whole after all these failures, so the copy can be tried again, as the
    // part for another user does.
    EXPECT_EQ(read_file(path.chars()), kExampleFile);

    // Another user cannot write into a directory of root's.
    struct passwd* nobody = getpwnam("nobody");
    // Everything above has already been checked when this skips; only the part that needs a second
    // user is left out.
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "running as another user needs root and \"nobody\"";
    mkdir((dir + "/root-only").c_str(), 0755);
    mkdir((dir + "/nobodys").c_str(), 0755);
    ASSERT_EQ(chown((dir + "/nobodys").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // The other user must be able to pass through dir to reach either subdirectory. Otherwise the
    // refusal expected next could come from dir itself, and the copy after it would fail as well.
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(KvStep::writeVipFile(path, string((dir + "/root-only/ckpt").c_str()), string("nobody")), 1);
    EXPECT_EQ(read_file(path.chars()), kExampleFile);
    ASSERT_EQ(KvStep::writeVipFile(path, string((dir + "/nobodys/ckpt").c_str()), string("nobody")), 0);
    struct stat sb;
    ASSERT_EQ(stat((dir + "/nobodys/ckpt/.ckpt_vip.dat").c_str(), &sb), 0);
    // Ownership by nobody, although the test runs as root, shows that the copy was made with the
    // named user's identity.
    EXPECT_EQ(sb.st_uid, nobody->pw_uid);
}

TEST_F(KvStepVip, StepsThatAreNotFirstStartsOfTheProductObtainNothing)
{
    // Each row changes one property of a step that would otherwise obtain addresses, so an
    // unexpected result points to that property.
    struct {
        const char* what;
        std::function<void(KvStep*)> change;
    } cases[] = {
        {"serial", [](KvStep* s) { s->mode = Step::SERIAL; }},
        {"not a product job", [](KvStep* s) { s->stepVars()->flags &= ~StepVars::REPLIKON; }},
        {"not checkpointable", [](KvStep* s) { s->stepVars()->checkpoint = StepVars::CHECKPOINT_NO; }},
        {"a restart", [](KvStep* s) { s->stepVars()->flags |= StepVars::RESTART_FROM_CKPT; }},
    };
    int n = 10;
    for (auto& c : cases) {
        ReplikonStepBuilder b(++n, dir);
        example_step(b);
        c.change(b.step);
        string path("untouched");
        // Having nothing to do counts as success: the result is 0 and the caller can tell only
        // from the untouched path that no file was written.
        EXPECT_EQ(b.step->addReplikonVirtualInfo(path), 0) << c.what;
        EXPECT_STREQ(path.chars(), "untouched") << c.what;
        EXPECT_NE(access(tmpFile(b.step).c_str(), F_OK), 0) << c.what;
        EXPECT_STREQ(b.step->masterVirtualIp.chars(), "") << c.what;
    }
    // Asked once after the loop, this covers all the rows together: an address obtained by one of
    // them would still be held here.
    EXPECT_TRUE(server.held(kPeNet).empty());
}

// A first machine with adapters on the parallel-environment network, on
// another network and without a netmask: two networks, M + 1 and M
// addresses; the adapter without netmask takes the parallel-environment
// network's address of its group; the master task has no records.
TEST_F(KvStepVip, EachNetworkOfTheFirstMachineGivesEveryGroupItsAddress)
{
    ReplikonStepBuilder b(3, dir);
    Node* n = b.node();
    NodeMachineUsage* u0 = b.machine(n, "m0");
    NodeMachineUsage* u1 = b.machine(n, "m1");
    for (auto* u : {u0, u1}) {
        std::string last = u == u0 ? "5" : "6";
        b.adapter(u, "eth0", "192.168.1." + last);
        b.adapter(u, "eth1", "192.168.2." + last);
        b.adapter(u, "hsn0", "");
    }
    Task* master = b.task(n, Task::MASTER, 1);
    // The number 9 makes the master's instance easy to spot: the expected file has no task_id=9,
    // and the count of instances for m0 stays at 1.
    b.instance(master, 9, "m0");
    Task* t = b.task(n, Task::PARALLEL, 1);
    b.instance(t, 0, "m0");
    b.instance(t, 1, "m1");
    LogCapture log(D_ALWAYS | D_CKPT);
    string path;
    ASSERT_EQ(b.step->addReplikonVirtualInfo(path), 0);
    EXPECT_EQ(read_file(tmpFile(b.step)),
              "KW_API_VERSION::version=340\n"
              "STEP_VIMBRE::virtual_ip=10.8.0.12\n"
              "STEP::step_pmd_count=2\n"
              "STEP_PMD::virtual_ip=10.8.0.10:task_instance_count=1\n"
              "TASK_INSTANCE::task_id=0:task_instance_adapter_count=3\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.8.0.10\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.9.0.10\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.8.0.10\n"
              "STEP_PMD::virtual_ip=10.8.0.11:task_instance_count=1\n"
              "TASK_INSTANCE::task_id=1:task_instance_adapter_count=3\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.8.0.11\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.9.0.11\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.8.0.11\n");
    EXPECT_EQ(log.count(vip_step_id(3) + ": 2 networks: 192.168.1.0/24 192.168.2.0/24"), 1);
    EXPECT_EQ(server.held(kPeNet).size(), 3u);
    // Two and not three: the extra address for the master is asked for on the parallel-environment
    // network alone.
    EXPECT_EQ(server.held(kOtherNet), (Addresses{"10.9.0.10", "10.9.0.11"}));
}

// Every failure after the first request gives back all that was obtained
// and leaves what was written in /tmp.
TEST_F(KvStepVip, AFirstStartThatFailsGivesBackWhatItObtained)
{
    // The field asked is used as an expected count, 1 or 0, both for the get request and for the
    // message about releasing. A step refused before its first request has nothing to give back
    // and must not log a release.
    struct {
        const char* what;
        std::function<void(ReplikonStepBuilder&)> build;
        const char* networks;   // configured; null: both
        std::string line;
        int asked;              // a request reached the server
    } cases[] = {
        {"a network without a vipserver",
         [](ReplikonStepBuilder& b) {
             example_step(b);
             b.adapter(b.machine(b.firstNode(), "m0"), "eth1", "192.168.2.5");
         },
         kPeNet,
         "CKPT: int KvStep::addReplikonVirtualInfo(String&): " + vip_step_id(4) +
             ": No vipserver found for network 192.168.2.0/24.",
         1},
        {"a task on a network the first machine lacks",
         [](ReplikonStepBuilder& b) {
             example_step(b);
             b.adapter(b.machine(b.firstNode(), "m1"), "eth1", "192.168.2.6");
         },
         nullptr, vip_step_id(5) + ": Physnet for task 2 is inconsistent with the rest of the step.", 1},
        {"a walk that comes back to a machine",
         [](ReplikonStepBuilder& b) {
             Node* n = b.node();
             b.adapter(b.machine(n, "m0"), "eth0", "192.168.1.5");
             b.adapter(b.machine(n, "m1"), "eth0", "192.168.1.6");
             Task* t = b.task(n, Task::PARALLEL, 1);
             b.instance(t, 0, "m0");
             b.instance(t, 1, "m1");
             // Instances are grouped by runs on the same machine, so m0, m1, m0 makes three
             // groups, while addresses were obtained for two machines. The third group has none
             // left to take.
             b.instance(t, 2, "m0");
         },
         nullptr, vip_step_id(6) + ": The step has more PMD groups than the 2 machines it was given addresses for.", 1},
        {"an adapter of the first machine without physical network",
         [](ReplikonStepBuilder& b) {
             example_step(b);
             // The text cannot be turned into a network, and this is noticed while the networks
             // are being collected, before a request is sent.
             b.adapter(b.machine(b.firstNode(), "m0"), "eth9", "not-an-address");
         },
         nullptr, vip_step_id(7) + ": Cannot determine physical network of adapter eth9.", 0},
        {"a step without nodes", [](ReplikonStepBuilder&) {}, nullptr,
         "Step " + vip_step_id(8) + " doesn't have any Node objects.", 0},
    };
    // The first row runs as step 4 and the following rows count up from there. The expected
    // messages contain these ids as fixed numbers, so inserting or moving a row means renumbering
    // them.
    int n = 3;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Repeated for every row because the first one narrows the configuration to a single
        // network; a null list brings both back.
        ASSERT_TRUE(configure_vipserver(dir, server.port, c.networks));
        ReplikonStepBuilder b(++n, dir);
        c.build(b);
        LogCapture log(D_ALWAYS | D_CKPT);
        string path;
        EXPECT_EQ(b.step->addReplikonVirtualInfo(path), -1);
        tmpFile(b.step);
        EXPECT_EQ(log.count(c.line), 1);
        EXPECT_EQ(log.count("releasing virtual addresses and returning -1."), c.asked);
        EXPECT_EQ(log.count(" before get."), c.asked);
        EXPECT_TRUE(server.held(kPeNet).empty());
        EXPECT_TRUE(server.held(kOtherNet).empty());
    }
    // A server that cannot be reached: the error is logged.
    int closed = free_loopback_port();
    // The test's server keeps running, but the configuration now names a port that was just found
    // free, so the connection is refused.
    ASSERT_TRUE(configure_vipserver(dir, closed));
    ReplikonStepBuilder b(20, dir);
    example_step(b);
    LogCapture log(D_ALWAYS | D_CKPT);
    string path;
    EXPECT_EQ(b.step->addReplikonVirtualInfo(path), -1);
    EXPECT_EQ(log.count("The status request to the virtual-IP server 127.0.0.1:" + std::to_string(closed) +
                        " for network 192.168.1.0/24 failed: cannot connect"),
              1);
}

TEST_F(KvStepVip, ReleaseGivesBackWhatTheStepHoldsOnEveryNetworkAndNothingOfAnothers)
{
    ReplikonStepBuilder b(30, dir);
    example_step(b);
    string path;
    ASSERT_EQ(b.step->addReplikonVirtualInfo(path), 0);
    tmpFile(b.step);
    LogCapture log(D_ALWAYS | D_CKPT);
    b.step->releaseVirtualAddresses();
    EXPECT_TRUE(server.held(kPeNet).empty());
    EXPECT_EQ(log.count("CKPT: void KvStep::releaseVirtualAddresses(): " + vip_step_id(30) +
                        ": Released 3 addresses on network "
                        "192.168.1.0/24."),
              1);
    // The attributes stay, for a restart.
    EXPECT_STREQ(b.step->masterVirtualIp.chars(), "10.8.0.12");

    // Another step takes one of them; the second release sends the same
    // addresses, and that one stays the other's.
    QuillonVipClient other(string(kPeNet), string("127.0.0.1"), server.port);
    SimpleVector<string> one(0, 5);
    one.insert(string("10.8.0.10"));
    // A separate client takes the address by name on behalf of step 31, which is possible only
    // because the first release gave it back.
    other.use(one, vip_step_id(31).c_str());
    b.step->releaseVirtualAddresses();
    // The log covers both releases, hence 2. The figure in the message counts the addresses sent,
    // not those the server let go: the second release reports 3 although step 30 no longer held
    // any.
    EXPECT_EQ(log.count("Released 3 addresses on network 192.168.1.0/24."), 2);
    EXPECT_EQ(server.held(kPeNet), (Addresses{"10.8.0.10"}));

    // A step that holds nothing still asks; a network without a client is
    // logged and the others are released.
    ReplikonStepBuilder empty(32, dir);
    example_step(empty);
    // This step never obtained addresses, so its fields are empty and the request carries none.
    empty.step->releaseVirtualAddresses();
    EXPECT_EQ(log.count(vip_step_id(32) + ": Released 0 addresses on network 192.168.1.0/24."), 1);
    ReplikonStepBuilder third(33, dir);
    example_step(third);
    KwAdapterUsage* far = third.adapter(third.machine(third.firstNode(), "m1"), "eth3", "192.168.3.6");
    third.step->masterVirtualIp = "10.8.0.20";
    far->interfaceAddressVirtual = "10.8.0.21";
    third.step->releaseVirtualAddresses();
    EXPECT_EQ(log.count(vip_step_id(33) + ": No vipserver found for network 192.168.3.0/24."), 1);
    EXPECT_EQ(log.count(vip_step_id(33) + ": Released 1 addresses on network 192.168.1.0/24."), 1);
}

TEST_F(KvStepVip, ARestartTakesBackTheAddressesOfItsFile)
{
    ReplikonStepBuilder b(40, dir);
    example_step(b);
    string path;
    ASSERT_EQ(b.step->addReplikonVirtualInfo(path), 0);
    tmpFile(b.step);
    // The restart reads the copy in the step's checkpoint subdirectory, so the copy has to be made
    // before the step is put back to its vacated state.
    ASSERT_EQ(KvStep::writeVipFile(path, b.step->ckptSubdir(), string(current_user().c_str())), 0);
    // Taken before the fields are blanked, to be compared with what the restart reads back.
    Addresses before = virtualAddresses(b.step);
    b.step->releaseVirtualAddresses();   // vacated
    clearVirtualAddresses(b.step);
    // Set only now, because with this flag addReplikonVirtualInfo would have obtained nothing and
    // there would be no file.
    b.step->stepVars()->flags |= StepVars::RESTART_FROM_CKPT;

    LogCapture log(D_ALWAYS | D_CKPT);
    ASSERT_EQ(b.step->addReplikonVirtualRestartInfo(), 0);
    EXPECT_EQ(virtualAddresses(b.step), before);
    EXPECT_STREQ(b.step->masterVirtualIp.chars(), "10.8.0.12");
    EXPECT_STREQ(b.step->virtualNetmask.chars(), "255.255.0.0");
    // The restart has to get these exact addresses again, since the checkpointed processes were
    // set up with them. It therefore sends a use request that names them, where a first start lets
    // the server choose.
    EXPECT_EQ(server.held(kPeNet), (Addresses{"10.8.0.10", "10.8.0.11", "10.8.0.12"}));
    EXPECT_EQ(log.count(vip_step_id(40) + ": Re-using addresses on network 192.168.1.0/24 on restart."), 1);
    EXPECT_EQ(log.count(" before use."), 1);
    // The file stays for the next restart.
    EXPECT_EQ(read_file(dir + "/ckpt/.ckpt_vip.dat"), kExampleFile);

    // While another step holds one of them, the restart fails.
    b.step->releaseVirtualAddresses();
    QuillonVipClient other(string(kPeNet), string("127.0.0.1"), server.port);
    SimpleVector<string> one(0, 5);
    one.insert(string("10.8.0.11"));
    other.use(one, vip_step_id(41).c_str());
    EXPECT_EQ(b.step->addReplikonVirtualRestartInfo(), -1);
    EXPECT_EQ(log.count("address 10.8.0.11 is held by another step"), 1);
    EXPECT_EQ(server.held(kPeNet), (Addresses{"10.8.0.11"}));
}

// Each way the file can disagree with the restarted step.
TEST_F(KvStepVip, ARestartRefusesAFileThatDoesNotFitTheStep)
{
    const std::string example = kExampleFile;
    // Replaces the first match only, so several rows pass a longer text to reach a later record.
    // If the text is not found, find returns npos and replace throws, so a changed example cannot
    // quietly turn a row into a test of the intact file.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = example;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::string file = dir + "/ckpt/.ckpt_vip.dat";
    struct {
        const char* what;
        std::string text;   // "-": no file
        std::string line;
        int result;
    } cases[] = {
        {"no file", "-", "Unable to open file " + file + " for reading, errno=2 (No such file or directory).", -1},
        {"an empty file", "", "Error reading line from file " + file + ".", -1},
        {"another version", replaced("version=340", "version=339"),
         "File " + file + " was created with KW_API_VERSION 339.  This Schedd is running 340.", -1},
        {"no Vimbre record", replaced("STEP_VIMBRE::virtual_ip=10.8.0.12\n", ""),
         "Error reading STEP_VIMBRE from file " + file + ".", -1},
        {"fewer machines than groups", replaced("step_pmd_count=2", "step_pmd_count=1"),
         "File " + file + " has pmd count of 1, but this job step has at least 2 machines.", -1},
        {"another count of instances", replaced("10.8.0.10:task_instance_count=2", "10.8.0.10:task_instance_count=3"),
         "File " + file + " has a task instance count of 3 for machine m0, but this job step has 2.", -1},
        {"another task", replaced("task_id=1:", "task_id=7:"),
         "Error reading file " + file + ". Task ID mismatch encountered.", -1},
        {"another count of adapters", replaced("task_id=0:task_instance_adapter_count=1", "task_id=0:task_instance_adapter_count=2"),
         "File " + file + " has an adapter usage count of 2 for task 0, but this job step has 1.", -1},
        {"cut short", example.substr(0, example.find("STEP_PMD::virtual_ip=10.8.0.11")),
         "Error reading line from file " + file + ".", -1},
        {"a record out of place", replaced("TASK_INSTANCE::task_id=2", "TASK_INSTANCE_ADAPTER::virtual_ip=2"),
         "Error reading TASK_INSTANCE from file " + file + ".", -1},
        {"no second group", replaced("STEP_PMD::virtual_ip=10.8.0.11", "TASK_INSTANCE::virtual_ip=10.8.0.11"),
         "Error reading STEP_PMD from file " + file + ".", -1},
        {"not an address", replaced("virtual_ip=10.8.0.11\nTASK_INSTANCE::task_id=3", "virtual_ip=10.8.0.311\nTASK_INSTANCE::task_id=3"),
         "holds \"10.8.0.311\", which is not a virtual address.", -1},
        // The value ends before the line's last character.
        {"a last line without its newline", example.substr(0, example.size() - 1),
         "The use request to the virtual-IP server", -1},
        {"lines after the last record", example + "whatever follows\n", "Re-using addresses on network", 0},
    };
    int n = 50;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplikonStepBuilder b(++n, dir);
        example_step(b);
        b.step->stepVars()->flags |= StepVars::RESTART_FROM_CKPT;
        // Succeeds for the first row and fails harmlessly for the later ones, which find the
        // directory in place.
        mkdir((dir + "/ckpt").c_str(), 0755);
        // Removes the previous row's file, without which the row that expects no file would read
        // an old one.
        unlink(file.c_str());
        if (c.text != "-") std::ofstream(file) << c.text;
        LogCapture log(D_ALWAYS | D_CKPT);
        EXPECT_EQ(b.step->addReplikonVirtualRestartInfo(), c.result);
        EXPECT_EQ(log.count(c.line), 1);
        // A row that succeeds leaves addresses held under its own step id, and a later step asking
        // for the same ones would be refused.
        b.step->releaseVirtualAddresses();
    }

    // Only a regular file of the job's owner is read.
    ReplikonStepBuilder b(70, dir);
    example_step(b);
    unlink(file.c_str());
    // The link points to a file that exists and can be read, so following it would open something.
    // Error 40 is ELOOP on Linux: the link itself is refused.
    ASSERT_EQ(symlink("/etc/passwd", file.c_str()), 0);
    LogCapture log(D_ALWAYS | D_CKPT);
    EXPECT_EQ(b.step->addReplikonVirtualRestartInfo(), -1);
    EXPECT_EQ(log.count("Unable to open file " + file + " for reading, errno=40"), 1);
    unlink(file.c_str());
    // The pipe belongs to the right user and only its type is wrong. An ordinary open for reading
    // would wait for a writer, so this also checks that the call returns.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(b.step->addReplikonVirtualRestartInfo(), -1);
    EXPECT_EQ(log.count("File " + file + " is not a regular file of the job's owner"), 1);
    unlink(file.c_str());
    std::ofstream(file) << example;
    // Only root may give a file away, so for other users the call is expected to fail and the
    // ownership check after it is left out.
    ASSERT_EQ(chown(file.c_str(), getuid() + 1, getgid()), geteuid() == 0 ? 0 : -1);
    if (geteuid() == 0) {
        EXPECT_EQ(b.step->addReplikonVirtualRestartInfo(), -1);
        // The count is 2 because the pipe has already logged the same message in this capture.
        EXPECT_EQ(log.count("File " + file + " is not a regular file of the job's owner"), 2);
    }

    // The port is looked at once the file is read.
    unlink(file.c_str());
    std::ofstream(file) << example;
    ASSERT_TRUE(configure_vipserver(dir, 0));
    EXPECT_EQ(b.step->addReplikonVirtualRestartInfo(), -1);
    EXPECT_EQ(log.count("int KvStep::addReplikonVirtualRestartInfo(): ERROR: The configuration keyword "
                        "REPLIKON_VIPSERVER_PORT must be used to specify a the port number used by the Replikon "
                        "vipserver program."),
              1);
    // The earlier attempts on this step failed before reading a record, so the master address must
    // come from this call. The step's fields are filled from the file even though the restart then
    // fails.
    EXPECT_STREQ(b.step->masterVirtualIp.chars(), "10.8.0.12");
}

}  // namespace
