// The starter's descriptor-passing socket: the execution daemon writes the
// command code and passes a connection, which goes to the job manager; a
// short or unknown command and a sender of another uid are refused; a link
// where one of the starter's sockets goes is replaced, never followed.
#include "../starter_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/unix_fd_passing.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/kw_single_net_process.h"
#include "log_capture.h"
#include "starter/starter.h"
#include "wait_for.h"

namespace {

// A job manager that keeps what the socket hands it.
class RecordingMgr : public SerialMgr {
public:
    explicit RecordingMgr(Job* j) : SerialMgr(j) {}
    void runSlaveTask(int fd, int code) override
    {
        codes.push_back(code);
        fds.push_back(fd);
    }
    std::vector<int> codes, fds;
};

int connectTo(const std::string& path)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Passes fd after the command code with the data bytes given, as a
// careless sender might.
void passWithData(int sock, int code, int fd, const char data[2])
{
    ASSERT_EQ(write(sock, &code, 4), 4);
    struct iovec iov;
    iov.iov_base = const_cast<char*>(data);
    iov.iov_len = 2;
    char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ASSERT_EQ(sendmsg(sock, &msg, 0), 2);
}

class BaseSocket : public StarterFixture {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to own the socket and to connect as another user";
        StarterFixture::SetUp();
        chmod(dir.c_str(), 0755);
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "COMM = " << dir << "\n";
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
    }
    // Serves the loop until the log has the text (or a few seconds passed).
    void serveUntil(LogCapture& log, const std::string& text)
    {
        SingleThread& loop = SingleThread::instance();
        for (int i = 0; i < 100 && log.count(text) == 0; ++i)
            loop.run_once(50);
    }
};

TEST_F(BaseSocket, PassedConnectionsReachTheJobManager)
{
    LogCapture log(D_ALWAYS | D_STARTD);
    Starter starter(2);
    starter.config();   // reads the configuration; ends at the missing -p
    makeJob(1);
    RecordingMgr recording(job);
    RecordingMgr* mgr = &recording;
    starter.jobMgr = mgr;
    string msg;
    ASSERT_EQ(starter.enableBaseUnixSocket(msg), 0) << msg.chars();
    std::string path = starter.baseSocketPath().chars();
    EXPECT_EQ(path, dir + "/." + std::to_string(getpid()) + "_pos_sun");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A client's connection passed with 130, then one with 76.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    for (int code : {130, 76}) {
        int s = connectTo(path);
        ASSERT_GE(s, 0);
        string err;
        ASSERT_EQ(UnixFdPassing::sendDescriptor(s, code, pair[1], err), 1) << err.chars();
        close(s);
        serveUntil(log, code == 130 ? "receiveOpenSocket: Received fd" : "Received PassOpenSocket command");
        serveUntil(log, "receiveOpenSocket: Received fd");
    }
    for (int i = 0; i < 40 && mgr->codes.size() < 2; ++i)
        SingleThread::instance().run_once(50);
    ASSERT_EQ(mgr->codes, (std::vector<int>{130, 76}));
    EXPECT_EQ(log.count("Received SpawnParallelTaskManagerCmd command."), 1);
    // The descriptor handed over is the client's connection.
    ASSERT_EQ(write(mgr->fds[0], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(pair[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    for (int fd : mgr->fds)
        close(fd);

    // Three bytes are no command; 75 is not one of this socket's.
    int s = connectTo(path);
    ASSERT_EQ(write(s, "abc", 3), 3);
    close(s);
    serveUntil(log, "Unable to read command from unix domain socket");
    EXPECT_EQ(log.count("Unable to read command from unix domain socket for path, " + path), 1);
    s = connectTo(path);
    int ping = 75;
    ASSERT_EQ(write(s, &ping, 4), 4);
    serveUntil(log, "Invalid command (75)");
    close(s);
    EXPECT_EQ(log.count("Invalid command (75) read from unix domain socket"), 1);
    // A descriptor that comes with other data bytes than the two zeros.
    s = connectTo(path);
    passWithData(s, 76, pair[1], "\1\0");
    serveUntil(log, "Check data is invalid");
    close(s);
    EXPECT_EQ(log.count("receiveOpenSocket: error receiveing fd. Check data is invalid."), 1);
    EXPECT_EQ(mgr->codes.size(), 2u);

    // A process of another uid is refused before anything is read.
    pid_t child = fork();
    if (child == 0) {
        chmod(path.c_str(), 0666);   // let it connect at all
        if (setuid(1000) != 0)
            _exit(3);
        int t = connectTo(path);
        string err;
        _exit(t >= 0 && UnixFdPassing::sendDescriptor(t, 76, pair[1], err) ? 0 : 4);
    }
    serveUntil(log, "on _pos_sun refused");
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(log.count("uid 1000 on _pos_sun refused"), 1);
    EXPECT_EQ(mgr->codes.size(), 2u);
    close(pair[0]);
    close(pair[1]);
    starter.jobMgr = nullptr;
}

}  // namespace

namespace {

// The communication directory may be writable by the administrative
// account: a link put where one of the starter's sockets goes is replaced
// by the socket, and the file it names keeps its mode and owner.
TEST_F(BaseSocket, ALinkWhereASocketGoesIsReplacedNeverFollowed)
{
    Starter starter(2);
    starter.config();
    makeJob(1);   // owned by uid 1000: the child socket is given to it
    job->get_ref(nullptr);
    starter.job = job;
    std::string victim = dir + "/victim";
    std::ofstream(victim) << "root's file\n";
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    struct Case {
        const char* socket;
        std::string path;
        std::function<int(string&)> open;
    };
    const std::vector<Case> cases = {
        {"_startd_sun", dir + "/." + std::to_string(getpid()) + "_startd_sun",
         [&](string& msg) { return starter.enableCommandSocket(msg); }},
        {"_child_sun", dir + "/." + std::string(step->id().chars()) + "_child_sun",
         [&](string& msg) { return starter.childListenSocket(step, msg); }},
        {"_pos_sun", dir + "/." + std::to_string(getpid()) + "_pos_sun",
         [&](string& msg) { return starter.enableBaseUnixSocket(msg); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        ASSERT_EQ(symlink(victim.c_str(), c.path.c_str()), 0);
        string msg;
        ASSERT_EQ(c.open(msg), 0) << msg.chars();
        struct stat st;
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 0u);
    }
}

}  // namespace
