// kwsubmit: hands a job command file (or standard input) to the library,
// which parses it, gets a job number from a job queue daemon and sends the
// job; reports the job's identifier. Exit status 0 when the job was
// submitted, 2 when it may have been (the daemon's answer was lost), 1 for
// a bad command line, 255 when it was not submitted.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "job_dump.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/jcf/jcf_submit.h"
#include "records/job/job.h"

namespace {

CmdFrame* frame = nullptr;

[[noreturn]] void usage(int rc)
{
    dprintfx(0x83, 0, 2, 19,
             "%1$s: Usage: kwsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n",
             MyName);
    frame->end(rc);
}

[[noreturn]] void help()
{
    dprintfx(0x83, 0, 2, 144,
             "%1$s: Usage: kwsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n"
             "\n"
             "\t        -H  Provides extended help information.\n"
             "\n"
             "\t        -?  Provides a short usage message.\n"
             "\n"
             "\t        -v  Outputs the name of the command, release number, service level,\n"
             "\t            service level date, and operating system used to build the command.\n"
             "\n"
             "\t        -q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             "\t        -S  Specifies that the job is a scale-across job and should be scheduled to \n"
             "\t            run across the clusters of the multicluster.\n"
             "\n"
             "\t        -s  Specifies that the kwsubmit command will not exit until all steps of the \n"
             "\t            job have completed.\n"
             "\n"
             "\t        -X  Specifies a blank-delimited list of cluster names or \n"
             "\t            the reserved word any, to which the job is submitted.\n"
             "\n"
             "\t        cmdfile  Is the name of the job command file.\n"
             "\n"
             "\t        -   Specifies that Vorlane commands that would normally be in the\n"
             "\t            job command file are read from standard input.\n"
             "\n"
             "\t        kwsubmit submits a job to Vorlane to be dispatched based upon job\n"
             "\t        requirements in the job command file. NQS jobs can be submitted when\n"
             "\t        the job command file holds the shell script for the NQS node.\n",
             MyName);
    frame->end(0);
}

// The program the library is told notifies the step ends (-s); the job
// queue daemon sends the notices itself and runs nothing of that name.
const char* const kNotifier = "/opt/qorvixkw/Vorax/full/bin/kwstepnotify";

// The socket the step ends are told to (-s): any address, a port of the
// system's choosing, listening before the job is submitted so that no
// early notice is turned away.
struct NoticeSocket {
    int fd = -1;
    std::string address;   // host:port

    ~NoticeSocket()
    {
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }
    int open()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        struct sockaddr_in sin;
        std::memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_ANY);
        sin.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) return 0;
        char host[256] = {0};
        if (gethostname(host, sizeof(host) - 1) != 0) return 0;
        socklen_t len = sizeof(sin);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return 0;
        if (::listen(fd, 5) != 0) return 0;
        char text[512];
        std::snprintf(text, sizeof(text), "%s:%d", host, ntohs(sin.sin_port));
        address = text;
        return 1;
    }
    // Counts notices until steps of them carried "FOOBAR" and the token;
    // any other text is closed uncounted. 0, or -1 when a receive failed.
    int awaitSteps(int steps, const std::string& token)
    {
        std::string expected = "FOOBAR" + token;
        while (steps > 0) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            char buf[256];
            std::memset(buf, 0, sizeof(buf));
            size_t got = 0;
            // The notice is short: read until it is whole or the sender
            // closes.
            while (got < expected.size() && got < sizeof(buf)) {
                ssize_t n = ::recv(c, buf + got, sizeof(buf) - got, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    ::close(c);
                    return -1;
                }
                if (n == 0) break;
                got += static_cast<size_t>(n);
            }
            if (got >= expected.size() && std::memcmp(buf, expected.data(), expected.size()) == 0) steps--;
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        }
        return 0;
    }
};

// "-" alone, or followed by a blank or a newline.
bool is_stdin_word(const char* a) { return a[0] == '-' && (a[1] == '\0' || a[1] == ' ' || a[1] == '\n'); }

// Prints the messages of one severity of the chain.
void explain_severity(KwError* chain, int severity)
{
    for (KwError* e = chain; e; e = e->next) {
        if (e->severity != severity) continue;
        KwError* rest = e->next;
        e->next = nullptr;
        e->explain(D_ALWAYS | D_NOHEADER);
        e->next = rest;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwsubmit");
    frame = &f;
    f.toStderr();

    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (a[0] != '-') continue;
        if (a[1] == 'v') {
            f.printVersion();
            f.end(0);
        }
        if (a[1] == 'H') help();
        if (a[1] == '?') usage(0);
    }
    if (argc > 10) usage(1);
    // Nothing of the caller's environment chooses another cluster by
    // accident.
    setenv("KW_CLUSTER_LIST", "", 1);
    setenv("KW_CLUSTER_OPTION", "", 1);
    if (argc < 2) usage(1);

    int quiet = 0, wait = 0, scale = 0, dump = 0, fromStdin = 0, positional = 0, clusters = 0;
    const char* cmdfile = nullptr;
    std::string clusterList;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (a[0] != '-') {
            if (++positional > 1) usage(1);
            cmdfile = a;
            continue;
        }
        if (is_stdin_word(a)) {
            fromStdin = 1;
            continue;
        }
        if (a[2] != '\0') usage(1);
        switch (a[1]) {
        case 'P': dump = 1; continue;
        case 'q': quiet = 1; continue;
        case 's': wait = 1; continue;
        case 'S': scale = 1; continue;
        case 'X': break;
        default: usage(1);
        }
        // -X: the cluster names, then the command file last.
        if (positional > 0 || i == argc - 1) usage(1);
        clusters = 1;
        if (argv[i + 1][0] == '-' || i + 1 == argc - 1) break;
        std::vector<const char*> names;
        for (int j = i + 1; j < argc; j++) {
            const char* w = argv[j];
            if (w[0] != '-') {
                if (j == argc - 1) cmdfile = w;
                else names.push_back(w);
                continue;
            }
            if (is_stdin_word(w)) {
                fromStdin = 1;
            } else if ((w[1] == 'q' || w[1] == 'P') && w[2] == '\0') {
                if (w[1] == 'q') quiet = 1;
                else dump = 1;
                // The list stops here: the last name taken is the command file.
                if (names.size() > 1) {
                    cmdfile = names.back();
                    names.pop_back();
                }
            } else {
                usage(1);
            }
            break;
        }
        for (const char* n : names) clusterList += std::string(n) + " ";
        break;
    }
    if (!cmdfile && !fromStdin) usage(1);

    char* tmp = nullptr;
    if (fromStdin) {
        tmp = write_stdin();
        if (!tmp) f.end(-1);
        cmdfile = tmp;
        if (!quiet)
            dprintfx(0x83, 0, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", MyName, tmp);
    }

    int rc = 0;
    if (clusters && setenv("KW_CLUSTER_LIST", clusterList.c_str(), 1) != 0) {
        dprintfx(0x83, 0, 2, 229, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", MyName,
                 "KW_CLUSTER_LIST");
        rc = -1;
    }
    if (rc == 0 && scale && setenv("KW_CLUSTER_OPTION", "scale_across", 1) != 0) {
        dprintfx(0x83, 0, 2, 229, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", MyName,
                 "KW_CLUSTER_OPTION");
        rc = -1;
    }
    NoticeSocket notices;
    int steps = 0;          // the steps to wait for
    std::string token;      // the notice token of the submitted job
    if (rc == 0 && wait && !notices.open()) {
        dprintfx(0x83, 0, 56, 35, "%s2539-860 %s cannot create a listen socket.\n", "", MyName);
        rc = -1;
    }
    if (rc == 0) {
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        KwError* err = nullptr;
        // The library's log lines (the connection layer's, the queue's) are
        // not the command's output: what the user is told comes back in
        // err.
        f.toNull();
        rc = kw_submit_xtnd(cmdfile, &jm, &job, wait ? kNotifier : nullptr, wait ? notices.address.c_str() : nullptr,
                            10, nullptr, &err, 1);
        f.toStderr();
        if (err) {
            if (!quiet) {
                f.toStdout();
                explain_severity(err, 0);
                f.toStderr();
            }
            for (int sev = 1; sev <= 3; sev++) explain_severity(err, sev);
            delete err;
        }
        if (rc == JCF_SUBMIT_OUTCOME_UNKNOWN) {
            // The job may be stored: never "not submitted" for it, so that
            // nobody resubmits a job that is going to run.
            std::string id = job ? job->identifier.chars() : "";
            dprintfx(0x83, 0, 2, 21,
                     "%1$s: 2512-052 The job \"%2$s\" may have been submitted to Vorlane: it was sent, but the "
                     "answer of the job queue daemon was lost. Check with \"kwq %2$s\" before submitting it "
                     "again.\n",
                     MyName, id.c_str());
        } else if (rc != 0) {
            dprintfx(0x83, 0, 2, 20, "%1$s: 2512-051 This job has not been submitted to Vorlane.\n", MyName);
        } else if (job) {
            if (dump) print_job(job);
            steps = job->stepCount();
            token = job->noticeToken.chars();
            if (!quiet) {
                f.toStdout();
                if (steps <= 1)
                    dprintfx(0x83, 0, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", MyName,
                             job->scheddHost().chars(), job->number());
                else
                    dprintfx(0x83, 0, 2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n",
                             MyName, job->scheddHost().chars(), job->number(), steps);
            }
        }
        delete jm;
    }
    // The temporary copy of standard input is gone before the wait.
    if (tmp) {
        rm_temp_file(tmp);
        std::free(tmp);
    }
    // The reports' printer stays the default while waiting (standard
    // error under -q).
    if (rc == 0 && wait && notices.awaitSteps(steps, token) != 0) {
        dprintfx(0x83, 0, 2, 106, "%1s: 2512-096 Error receiving notification of job step completion.\n", MyName);
        rc = -1;
    }
    f.end(rc);
}
