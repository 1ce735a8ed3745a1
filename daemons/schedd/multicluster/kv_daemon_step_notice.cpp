// KvDaemon: the notice of a step's end to a submit command that waits for
// every step (kwsubmit -s): the daemon that holds the job connects to the
// job's notice address and writes "FOOBAR" and the submission's token.
// Nothing the submitter names is run.
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/connection_socket.h"
#include "records/job/job.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

namespace {

// One notice, tried three times (as the notices to an interactive job's
// API process are), each connection bounded.
void deliver(const std::string& address, const std::string& token, const std::string& step)
{
    size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    int port = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
    if (host.empty() || port <= 0 || port > 65535) {
        dprintfx(D_ALWAYS, 0, "STEP_NOTICE: The notice address \"%s\" of step %s is not host:port; no notice is sent.\n",
                 address.c_str(), step.c_str());
        return;
    }
    std::string text = "FOOBAR" + token;
    for (int attempt = 1; attempt <= 3; attempt++) {
        string why;
        int fd = kw_tcp_connect(host.c_str(), port, nullptr, 10000, why);
        if (fd >= 0) {
            ssize_t n = ::write(fd, text.data(), text.size());
            ::close(fd);
            if (n == static_cast<ssize_t>(text.size())) {
                dprintfx(D_FULLDEBUG, 0, "STEP_NOTICE: The end of step %s was told to %s.\n", step.c_str(),
                         address.c_str());
                return;
            }
            why = "the notice could not be written";
        }
        dprintfx(D_ALWAYS, 0, "STEP_NOTICE: The end of step %s could not be told to %s (attempt %d): %s.\n",
                 step.c_str(), address.c_str(), attempt, why.chars());
        if (attempt < 3) std::this_thread::sleep_for(std::chrono::seconds(attempt));
    }
}

}  // namespace

void KvDaemon::sendStepNotice(ScheddStep* ss)
{
    KvStep* st = ss ? ss->step() : nullptr;
    Job* job = st ? st->job() : nullptr;
    if (job == nullptr || job->noticeAddress.empty()) return;
    std::string address = job->noticeAddress.chars(), token = job->noticeToken.chars(), step = st->id().chars();
    runInBackground([address, token, step] { deliver(address, token, step); });
}
