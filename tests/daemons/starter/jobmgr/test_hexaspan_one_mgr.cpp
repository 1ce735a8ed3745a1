// The job manager of a machine-line step: its type and hard-limit signal,
// the start-up mail naming this machine as the front-end node, and the
// master task's set-up, which reports the task's process id to the
// step's starter (122) with the communication directory and step id in
// its environment.
#include "../starter_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "foundation/wire/all_commands.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_stream.h"
#include "jobmgr/hexaspan_one_mgr.h"
#include "kwapi/auth/kw_handshake.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "starter/starter.h"

namespace {

class HexaspanOneMgrRules : public StarterFixture {};

TEST_F(HexaspanOneMgrRules, TypeSignalAndStartupMail)
{
    std::string log = dir + "/mail.log";
    std::string script = dir + "/mail.sh";
    std::ofstream(script) << "#!/bin/sh\ncat >> " << log << "\n";
    chmod(script.c_str(), 0755);
    LocalMailer::setProgram(script.c_str());
    makeJob(1);
    step->mode = Step::HEXASPAN;
    step->stepVars()->notification = StepVars::NOTIFY_START;
    {
        HexaspanOneMgr m(job);
        EXPECT_STREQ(m.jobType(), "HEXASPAN");
        EXPECT_EQ(m.hardLimitSignal(), SIGTERM);
        m.sendStartupMail();
    }
    std::string mail = read_file(log);
    EXPECT_NE(mail.find("Your job step, \"node1.example.com.7.0\" has started."), std::string::npos) << mail;
    EXPECT_NE(mail.find("       Executable: /bin/true\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("    Job Step Type: HexaspanOne\n"), std::string::npos) << mail;
    // Without a starter object the name is empty, and the mail must then hold just the label and
    // the line end.
    const std::string host = Starter::theStarter ? Starter::theStarter->hostName().chars() : "";
    EXPECT_NE(mail.find("   Front End Node: " + host + "\n"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("Architecture:"), std::string::npos) << mail;
}

TEST_F(HexaspanOneMgrRules, MasterTaskReportsItsProcessIdToTheStarter)
{
    std::string cfg = dir + "/Vorax_config";
    std::ofstream(cfg) << "COMM = " << dir << "\n";
    // The child is forked after this load and inherits COMM, which is the directory it later
    // compares with VORAX_COMM_DIR.
    ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
    makeJob(1, 0);
    step->mode = Step::HEXASPAN;
    const std::string path = dir + "/.node1.example.com.7.0_child_sun";
    string err;
    // The socket listens before the fork, so a connection from the child waits in the queue even
    // if the thread has not reached accept yet.
    int lfd = kw_unix_listen(path.c_str(), 1, err);
    ASSERT_GE(lfd, 0) << err.chars();
    int code = 0, count = 0, reported = 0;
    // The thread plays the starter for one connection. On any early return the values not yet read
    // stay 0, so the checks at the end fail instead of the test hanging.
    std::thread starter([&] {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) return;
        KwStream s(new ConnectionSocket(c), XDR_DECODE);
        string reason;
        if (!kw_server_handshake(s, KW_CONN_UNIX, reason)) return;
        unsigned int r = 0;
        int v = 0;
        if (!xdr_u_int(s.xdr(), &r) || !xdr_int(s.xdr(), &v) || !xdr_int(s.xdr(), &count) || count < 1 ||
            !xdr_int(s.xdr(), &reported))
            return;
        s.skiprecord();
        // The command is in the low 24 bits of the first word: 0x0500007A, for example, gives
        // 0x7A, which is 122.
        code = static_cast<int>(r & 0xFFFFFF);
        // The request record is finished with skiprecord before the stream turns round to send the
        // acknowledgement, 1, as a record of its own.
        s.encode();
        int ack = 1;
        xdr_int(s.xdr(), &ack);
        s.endofrecord(TRUE);
    });
    pid_t child = fork();
    if (child == 0) {
        HexaspanOneMgr m(job);
        m.initMasterTask();
        const char* id = getenv("VORAX_STEP_ID");
        const char* comm = getenv("VORAX_COMM_DIR");
        // The environment is checked here because the parent cannot see the child's variables.
        // _exit keeps the child out of the test framework's own ending; a mismatch exits with 3,
        // which the parent prints as the raw status 768.
        _exit(id && std::string(id) == "node1.example.com.7.0" && comm && std::string(comm) == dir ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ::shutdown(lfd, SHUT_RDWR);
    // The shutdown above wakes an accept that no child ever connected to, so the join returns. It
    // comes after waitpid, when the child no longer needs the socket.
    starter.join();
    ::close(lfd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(code, CMD_TaskInstancePidsUpdateCmd);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(reported, static_cast<int>(child));
}

}  // namespace
