// The daemon's handle on the user proxy: against a stand-in child its
// answers (a refused identity, differing step counts, the acknowledgements
// of an operation), and with the real kwuserproxy of the build, run as a
// test user, the per-file exchange of two daemons over one connection:
// everything crosses, a receiver that cannot take the second of three
// files stops both sides after the first, a sender that cannot open one
// tells the receiver, and only what was written is removed later.
#include "multicluster/user_proxy_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "../spooled_daemon_fixture.h"
#include "file_text.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "queue/kv_job.h"
#include "records/job/credential.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "step_user.h"

namespace {

// The test binary's own directory, where fake() looks for the helper. readlink writes no
// terminating zero, so the string is built from the returned length: "/b/tests/t" gives
// "/b/tests". A failed readlink (-1) counts as length 0; rfind then finds no slash and the result
// is empty.
std::string self_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/'));
}

// Holds one job, with a credential, for every case; the handles are built around it. TwoProxies
// builds on this and puts a real user's credential in place of nobody's.
class ProxyHandle : public schedd_test::SpooledDaemonTest<schedd_test::PlainDaemon> {
protected:
    ProxyHandle() : SpooledDaemonTest("proxyhandle") {}
    void SetUp() override
    {
        SpooledDaemonTest::SetUp();
        job = static_cast<KvJob*>(KvJob::createKvJob());
        // The fixture's own reference, given back in TearDown, keeps the job alive however many
        // handles a case makes and releases.
        job->get_ref("test");
        job->identifier = "east1.5";
        job->jobNumber = 5;
        Credential* c = new Credential();
        c->uname = "nobody";
        c->uid = 65534;
        c->gid = 65534;
        job->credential(*c);
    }
    // The program path and the environment variable belong to the whole process, not to the
    // fixture: left set, they would make a later case in the same run start the scripted child.
    // gtest calls this after a failed or skipped SetUp too.
    void TearDown() override
    {
        UserProxyProcess::setProgramForTests(nullptr);
        unsetenv("FAKE_PROXY_SCRIPT");
        job->rel_ref("test");
        SpooledDaemonTest::TearDown();
    }
    // Has to come before spawnChild or startUserProxy, since a child sees the environment as it
    // stood when it was started. A later call replaces the script, which lets one case run several
    // of them.
    void fake(const char* script)
    {
        UserProxyProcess::setProgramForTests((self_dir() + "/helper_fake_user_proxy").c_str());
        setenv("FAKE_PROXY_SCRIPT", script, 1);
    }
    KvJob* job = nullptr;
};

TEST_F(ProxyHandle, RefusedIdentityBringsTheChildsText)
{
    fake("ready0");
    // The handle writes its texts into this string, so it is declared before the handle and
    // outlives it.
    string err;
    UserProxyProcess* p = new UserProxyProcess({"-d"}, job, err);
    p->get_ref("test");
    ASSERT_EQ(p->spawnChild(), 0);
    EXPECT_EQ(p->giveChildIdentity(), -2);
    // Both halves must be in the one text: the daemon's numbered message and the line the child
    // itself wrote.
    EXPECT_NE(std::string(err.chars()).find("2539-887"), std::string::npos) << err.chars();
    EXPECT_NE(std::string(err.chars()).find("fake: not this user"), std::string::npos) << err.chars();
    p->childTermination();
    p->rel_ref("test");
}

TEST_F(ProxyHandle, AcknowledgementsOfAnOperation)
{
    struct Case {
        const char* script;
        int rc;
        const char* text;
    } cases[] = {{"ack:5", 0, ""}, {"ack:-1", -1, ""}, {"ack:0", -2, "2539-894"}};
    for (const Case& c : cases) {
        fake(c.script);
        string err;
        UserProxyProcess* p = new UserProxyProcess({"-d"}, job, err);
        p->get_ref("test");
        ASSERT_EQ(p->spawnChild(), 0);
        Vector<string> names;
        // The script alone decides the answer, so the name need not exist.
        names.insert(string("/nowhere"));
        int rc = p->doDeleteFiles(names);
        // doDeleteFiles gives -2 for every failed acknowledgement; the
        // acknowledgement itself tells the three apart.
        EXPECT_EQ(rc, c.rc == 0 ? 0 : -2) << c.script;
        if (*c.text) {
            EXPECT_NE(std::string(err.chars()).find(c.text), std::string::npos) << err.chars();
            EXPECT_NE(std::string(err.chars()).find("fake: a file failed"), std::string::npos) << err.chars();
        }
        p->childTermination();
        p->rel_ref("test");
    }
    // receiveAck itself: 5 counts as done, -1 fails without a text.
    for (const Case& c : cases) {
        // Here the exchange is made by hand: identity first, then a request with an empty list of
        // names, then the acknowledgement. Going through doDeleteFiles would hide the difference
        // between -1 and -2.
        fake(c.script);
        string err;
        UserProxyProcess* p = new UserProxyProcess({"-d"}, job, err);
        p->get_ref("test");
        ASSERT_EQ(p->spawnChild(), 0);
        ASSERT_EQ(p->giveChildIdentity(), 0);
        p->pipeWriter()->encode();
        Vector<string> names;
        names.route(*p->pipeWriter());
        // Ends the record and sends it at once; without this the request could stay in the buffer
        // while receiveAck waits for its answer.
        p->pipeWriter()->endofrecord(TRUE);
        EXPECT_EQ(p->receiveAck("delete"), c.rc) << c.script;
        if (c.rc == -1) {
            EXPECT_TRUE(err.empty()) << err.chars();
        }
        p->childTermination();
        p->rel_ref("test");
    }
}

TEST_F(ProxyHandle, DifferingStepCountsFailTheReparseAndStopTheChild)
{
    fake("parse3");
    std::string jcf = dir + "/job000005.jcf";
    ASSERT_TRUE(write_whole(jcf, "# @ queue\n"));
    // Must agree with the file name above: key 5, padded to six digits, is job000005.jcf.
    job->jobqueue_key = 5;
    // tx takes the first end. The second is held open, unread, until the case ends and is closed
    // by hand, as no stream owns it.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    KwStream tx(new FileDesc(sv[0]), XDR_ENCODE);
    string err;
    UserProxyProcess* proxy = nullptr;
    EXPECT_EQ(job->startUserProxy(&tx, err, &proxy, string("-w")), -3);
    EXPECT_NE(std::string(err.chars()).find("2539-878"), std::string::npos) << err.chars();
    EXPECT_NE(std::string(err.chars()).find("fake: the steps differ"), std::string::npos)
        << "the child's standard error joins the text: " << err.chars();
    // The handle comes back even though the start failed with -3, and the caller has to release
    // it.
    ASSERT_NE(proxy, nullptr);
    proxy->rel_ref("test");
    ::close(sv[1]);
}

TEST(ProxyMerge, TheMarkOfADistributedCopyOutlivesTheReparse)
{
    // The re-parse knows nothing of the copy the main cluster distributed:
    // the held step keeps its mark and its cluster option (the main cluster
    // made the job a scale-across job after its file was written), and
    // takes the file's other values.
    for (bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "a distributed copy" : "a plain job");
        Step* held = new Step();
        Step* parsed = new Step();
        held->get_ref(nullptr);
        parsed->get_ref(nullptr);
        StepVars* hv = new StepVars();
        hv->account = "old";
        hv->cluster_option = "scale_across";
        hv->flags |= StepVars::SCALE_ACROSS;
        if (copy) hv->flags |= StepVars::SCALE_ACROSS_COPY;
        held->stepVars(hv);
        // The parsed side has an account but no flags and no cluster option. Whatever of those two
        // is still on the held step after the merge was therefore kept, not read from the file.
        StepVars* pv = new StepVars();
        pv->account = "parsed";
        parsed->stepVars(pv);
        UserProxyProcess::mergeStep(*held, *parsed);
        // Read through the held step again and not through hv, so the checks hold whichever object
        // carries the merged values.
        ASSERT_NE(held->stepVars(), nullptr);
        EXPECT_STREQ(held->stepVars()->account.chars(), "parsed");
        EXPECT_EQ((held->stepVars()->flags & StepVars::SCALE_ACROSS_COPY) != 0, copy);
        EXPECT_EQ((held->stepVars()->flags & StepVars::SCALE_ACROSS) != 0, copy);
        // With the mark, "scale_across" survives; without it, the parsed step's empty option
        // replaces it.
        EXPECT_STREQ(held->stepVars()->cluster_option.chars(), copy ? "scale_across" : "");
        parsed->rel_ref(nullptr);
        held->rel_ref(nullptr);
    }
}

// Two daemons' proxies, as the users of two clusters, over one
// connection.
class TwoProxies : public ProxyHandle {
protected:
    void SetUp() override
    {
        ProxyHandle::SetUp();
        // A skip returns from here with user empty and both streams null, which TearDown allows
        // for.
        if (geteuid() != 0) GTEST_SKIP() << "the proxy's identity step needs root";
        if (access((std::string(VORAX_BIN_DIR) + "/kwuserproxy").c_str(), X_OK) != 0)
            GTEST_SKIP() << "kwuserproxy is not built";
        UserProxyProcess::setProgramForTests((std::string(VORAX_BIN_DIR) + "/kwuserproxy").c_str());
        // Set before the user is made, so that TearDown also cleans up after a creation that
        // failed halfway. The process id keeps runs side by side apart: 1234567 gives vxupp34567.
        user = "vxupp" + std::to_string(getpid() % 100000);
        home = dir + "/home";
        ASSERT_TRUE(make_step_user(user, home, uid, gid));
        Credential* c = new Credential();
        ASSERT_TRUE(c->getCredentials(user.c_str()));
        job->credential(*c);
        // The home lies below this directory, and the proxy works as the user: without search
        // permission here it could reach none of the files.
        chmod(dir.c_str(), 0755);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        out = new KwStream(new FileDesc(sv[0]), XDR_ENCODE);
        in = new KwStream(new FileDesc(sv[1]), XDR_DECODE);
    }
    void TearDown() override
    {
        delete out;
        delete in;
        if (!user.empty()) remove_step_user(user);
        ProxyHandle::TearDown();
    }
    std::string file(const std::string& n) { return home + "/" + n; }
    // Writes as root, then hands the file to the user. A failed ASSERT leaves only this helper,
    // not the calling case, which is marked failed but runs on.
    void own(const std::string& path, const std::string& text)
    {
        ASSERT_TRUE(write_whole(path, text, 0644));
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }
    // The sender's and the receiver's results and texts.
    struct Outcome {
        int sent, received;
        std::string sendText, receiveText;
        std::vector<std::string> written;
    };
    Outcome transfer()
    {
        Outcome o;
        string sendErr, receiveErr;
        // The two ends answer each other over the socket pair, so they must run at the same time;
        // one after the other, the first would wait for a peer not yet started.
        std::thread sender([&] {
            UserProxyProcess* p = new UserProxyProcess(out, {"-r"}, job, sendErr, -1);
            p->get_ref("test");
            o.sent = p->sendInputFiles();
            p->rel_ref("test");
        });
        UserProxyProcess* p = new UserProxyProcess(in, {"-w"}, job, receiveErr, -1);
        p->get_ref("test");
        o.received = p->receiveInputFiles(1);
        // Copied out while the handle is still referenced, because the list belongs to it.
        for (int i = 0; i < p->writtenFiles().size(); i++) o.written.push_back(p->writtenFiles()[i].chars());
        p->rel_ref("test");
        // The thread fills o.sent and sendErr by reference, so neither may be read, nor o
        // returned, before it has ended.
        sender.join();
        o.sendText = sendErr.chars();
        o.receiveText = receiveErr.chars();
        return o;
    }
    KwStream* out = nullptr;
    KwStream* in = nullptr;
    std::string user, home;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(TwoProxies, FilesCrossAsTheUserAndOnlyTheWrittenOnesAreRemoved)
{
    for (int i = 1; i <= 3; i++) {
        own(file("src" + std::to_string(i)), "content " + std::to_string(i));
        // The two lists are paired by position: src2 goes to dst2.
        job->clusterInputLocal.insert(string(file("src" + std::to_string(i)).c_str()));
        job->clusterInputRemote.insert(string(file("dst" + std::to_string(i)).c_str()));
    }
    Outcome o = transfer();
    EXPECT_EQ(o.sent, 0) << o.sendText;
    EXPECT_EQ(o.received, 0) << o.receiveText;
    EXPECT_EQ(o.written.size(), 3u);
    for (int i = 1; i <= 3; i++) {
        std::string d = file("dst" + std::to_string(i));
        EXPECT_EQ(read_file(d), "content " + std::to_string(i));
        struct stat sb;
        ASSERT_EQ(stat(d.c_str(), &sb), 0);
        // The test runs as root, so a file written without the change of identity would show uid 0
        // here.
        EXPECT_EQ(sb.st_uid, uid) << "written as the user";
    }
}

TEST_F(TwoProxies, TheSecondOfThreeIsRefusedByTheReceiver)
{
    std::string closed = home + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);   // root's: the user cannot write there
    for (int i = 1; i <= 3; i++) {
        own(file("src" + std::to_string(i)), "content " + std::to_string(i));
        job->clusterInputLocal.insert(string(file("src" + std::to_string(i)).c_str()));
        job->clusterInputRemote.insert(
            string((i == 2 ? closed + "/dst2" : file("dst" + std::to_string(i))).c_str()));
    }
    // A file of the user's at the third name, which the transfer never
    // reaches, is no copy of ours.
    own(file("dst3"), "the user's own");
    Outcome o = transfer();
    // Only the sign is checked on the sender's side; the reason, 2539-866, is the receiver's to
    // tell.
    EXPECT_LT(o.sent, 0);
    EXPECT_EQ(o.received, -2);
    EXPECT_NE(o.receiveText.find("2539-866"), std::string::npos) << o.receiveText;
    EXPECT_EQ(read_file(file("dst1")), "content 1");
    EXPECT_EQ(read_file(file("dst3")), "the user's own") << "the third file was never asked for";
    EXPECT_EQ(o.written, std::vector<std::string>{file("dst1")});

    // The job's removal takes only what this cluster wrote.
    job->clusterInputCopies.clear();
    // Filled by hand with what the transfer reported as written. clusterInputRemote still names
    // all three destinations, so a removal that went by that list would take the user's own dst3.
    job->clusterInputCopies.insert(string(file("dst1").c_str()));
    job->clusterFileFlags |= KvJobStructure::INPUT_COPIES;
    string err;
    EXPECT_EQ(job->deleteClusterFiles(err), 0) << err.chars();
    EXPECT_EQ(access(file("dst1").c_str(), F_OK), -1);
    EXPECT_EQ(read_file(file("dst3")), "the user's own");
    // The flag goes once the copies are removed, so the job no longer claims to have any.
    EXPECT_EQ(job->clusterFileFlags & KvJobStructure::INPUT_COPIES, 0);
}

TEST_F(TwoProxies, ASourceThatCannotBeOpenedIsToldToTheReceiver)
{
    own(file("src1"), "content 1");
    // The only pair in the lists is missing to dst1; src1 exists but is not listed, so nothing can
    // cross.
    job->clusterInputLocal.insert(string(file("missing").c_str()));
    job->clusterInputRemote.insert(string(file("dst1").c_str()));
    Outcome o = transfer();
    EXPECT_EQ(o.sent, -2);
    EXPECT_NE(o.sendText.find("2539-868"), std::string::npos) << o.sendText;
    EXPECT_EQ(o.received, -1);
    // Not even an empty file may be left at the destination.
    EXPECT_EQ(access(file("dst1").c_str(), F_OK), -1);
}

}  // namespace
