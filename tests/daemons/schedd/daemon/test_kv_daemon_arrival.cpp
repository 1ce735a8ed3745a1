// A job's arrival from its submitter at an in-process job queue daemon,
// over a connected socket pair, while the daemon's configuration is read
// again beside it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "daemon/kv_daemon.h"
#include "file_text.h"
#include "foundation/concurrency/thread.h"
#include "foundation/wire/file_desc.h"
#include "foundation/objects/element.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "queue/kv_job.h"
#include "records/job/credential.h"
#include "spooled_daemon_fixture.h"

namespace {

class ArrivalTest : public schedd_test::RecordingDaemonTest {
protected:
    ArrivalTest() : RecordingDaemonTest("vorax-arrival") {}
    void SetUp() override
    {
        RecordingDaemonTest::SetUp();
        other = dir + "/other";
        ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
        reconfigure(dir);
    }
    void TearDown() override
    {
        // The next test reads a configuration of its own.
        std::ofstream(dir + "/Vorax_config") << "";
        ConfigStore::instance().load((dir + "/Vorax_config").c_str(), 1);
        RecordingDaemonTest::TearDown();
    }
    // The daemon's configuration read again as after SIGHUP, its spool
    // directory the one given.
    void reconfigure(const std::string& spool)
    {
        const std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "SPOOL = " << spool << "\nSCHEDD_ACCEPT_ROOT_JOBS = true\n";
        ASSERT_EQ(ConfigStore::instance().load(cfg.c_str(), 1), 1);
        d->rereadConfiguration();
    }
    std::string other;
};

// One file record of the transfer form: the name, the size, the bytes.
bool send_file(KwStream& s, const std::string& bytes)
{
    string name("f");
    long long size = static_cast<long long>(bytes.size());
    char* p = const_cast<char*>(bytes.data());
    unsigned int len = static_cast<unsigned int>(bytes.size());
    return s.route(name) && kw_linux_xdr_int64_t(s.xdr(), &size) && xdr_bytes(s.xdr(), &p, &len, 65536) &&
           s.endofrecord(TRUE);
}

int answer(KwStream& s)
{
    s.decode();
    int r = -1;
    if (!s.route(r) || !s.skiprecord()) return -1;
    s.encode();
    return r;
}

// A reconfiguration that names another spool directory while a batch
// job's files arrive (the executable is in, the job command file still to
// come) leaves the arrival in the spool it began in: every file of the job
// is there, under its name, and the job is accepted; nothing of it goes to
// the new directory. Before, the receipt read the directory anew for each
// file, beside the reconfiguration's write and without a lock.
TEST_F(ArrivalTest, AReconfigurationDuringTheFilesLeavesTheArrivalInOneSpool)
{
    const int n = 7;
    Step* st = nullptr;
    KvJob* job = schedd_test::restartable_job(n, Job::BATCH, st, d->hostName());
    jobs.push_back(job);
    job->scheddHostName = d->hostName();
    job->executables.insert(string("/bin/true"));
    Credential* c = new Credential();
    c->uname = "root";
    c->uid = 0;
    job->credential(*c);
    d->noteKeyDrawn(n, "localhost", 0);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    LogCapture log(D_ALWAYS | D_SCHEDD);
    std::thread arrival([&] {
        KwStream s(new FileDesc(fds[0]), XDR_DECODE);
        Identity who;
        who.set(Identity::MUNGE, 0, 0, "root", "localhost");
        s.setIdentity(who);
        d->jobArrivedFromSubmit(s, nullptr, 0);
        Thread::loseControl();
    });
    int first = -1, second = -1;
    {
        KwStream s(new FileDesc(fds[1]), XDR_ENCODE);
        Element* e = job;
        ASSERT_TRUE(s.route(static_cast<Element* const&>(e)) && s.endofrecord(TRUE));
        first = answer(s);
        if (first == 1 && send_file(s, "#!/bin/sh\necho one\n")) {
            // The executable is in once its receipt is logged; the daemon
            // then waits for the job command file's flag.
            for (int i = 0; i < 500 && log.count("RECEIVE_EXECUTABLES: Received file") == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(log.count("RECEIVE_EXECUTABLES: Received file"), 1);
            reconfigure(other);
            int flag = 1;
            if (s.route(flag) && s.endofrecord(TRUE) && send_file(s, "# @ queue\n")) second = answer(s);
        }
    }
    arrival.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(d->spoolDirectory(), string(other.c_str()));
    char exe[64], jcf[64];
    snprintf(exe, sizeof exe, "/job%06d.ickpt.0", n);
    snprintf(jcf, sizeof jcf, "/job%06d.jcf", n);
    EXPECT_EQ(read_file(dir + exe), "#!/bin/sh\necho one\n");
    EXPECT_EQ(read_file(dir + jcf), "# @ queue\n");
    struct stat sb;
    EXPECT_NE(::stat((other + exe).c_str(), &sb), 0);
    EXPECT_NE(::stat((other + jcf).c_str(), &sb), 0);
}

}  // namespace
