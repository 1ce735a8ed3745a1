/*
 * Sends a request to another cluster through a local outbound job queue daemon and waits for the
 * answer, which comes back on a separate connection. kw_remote_request starts a listener, sends
 * its port along with the request, and sleeps until the listener's callback stores a record in
 * Waiting or the time runs out. The record passes to the caller's KwRemoteAnswer, which releases
 * it. Failure texts and the answer's own messages collect in one mutex-guarded list until
 * kw_take_remote_messages empties it.
 */
#include "kwapi/client/kw_remote_road.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "foundation/containers/simple_vector.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/return_data_listener.h"
#include "records/command/cmd_parms.h"
#include "records/command/return_data.h"
#include "records/machine/kw_machine.h"

namespace {

std::mutex& messages_mtx()
{
    static std::mutex m;
    return m;
}
std::vector<std::string>& messages()
{
    // Allocated and never deleted, so the list still exists while static objects are destroyed at
    // exit. Callers must hold messages_mtx.
    static std::vector<std::string>* v = new std::vector<std::string>;
    return *v;
}

// The one answer of the road, as the listener hears it.
struct Waiting {
    std::mutex mtx;
    std::condition_variable cv;
    ReturnData* data = nullptr;
    void take(ReturnData& r)
    {
        std::lock_guard<std::mutex> g(mtx);
        // The first record wins; while one is held, later ones are ignored without taking a
        // reference.
        if (data) return;
        // The reference keeps the record alive after the listener's callback returns.
        r.get_ref("kw_remote_request");
        data = &r;
        cv.notify_all();
    }
};

// A request to the outbound job queue daemon: the record, then its ack.
class RemoteCmdCommand : public KwCommand {
public:
    RemoteCmdCommand() : KwCommand("RemoteCmd", CMD_RemoteCmd) {}
    using KwCommand::send;
};

}  // namespace

KwRemoteAnswer::~KwRemoteAnswer()
{
    // Gives back the reference taken in Waiting::take, under the same tag.
    if (data) data->rel_ref("kw_remote_request");
}

void kw_add_remote_message(const std::string& text)
{
    if (text.empty()) return;
    std::lock_guard<std::mutex> g(messages_mtx());
    // Every stored text ends in a newline, since kw_error prints it as it stands. back() needs the
    // test for an empty text above.
    messages().push_back(text.back() == '\n' ? text : text + "\n");
}

std::vector<std::string> kw_take_remote_messages()
{
    std::lock_guard<std::mutex> g(messages_mtx());
    std::vector<std::string> out;
    out.swap(messages());
    return out;
}

std::string kw_remote_cluster_of_env()
{
    const char* list = std::getenv("KW_CLUSTER_LIST");
    std::string first;
    // Takes the first blank-separated name: "  east west" gives "east".
    for (const char* c = list ? list : ""; *c; ++c) {
        if (*c == ' ' || *c == '\t') {
            if (!first.empty()) break;
            continue;
        }
        first += *c;
    }
    if (first.empty() || localClusterName().empty() || isThisMyLocalCluster(string(first.c_str()))) return "";
    return first;
}

int kw_remote_request(CmdParms* parms, const std::string& cluster, int origCmd, const std::string& targetSchedd,
                      KwRemoteAnswer& out)
{
    if (parms == nullptr) return 0;
    ApiProcess* api = ApiProcess::create(1);
    SimpleVector<KwMachine*> outbound;
    if (getLocalOutboundScheddList(string(cluster.c_str()), outbound) != 0 || outbound.size() == 0) {
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_CATALOG, 56, 74,
                     "%1$s: Cluster \"%2$s\" is not a remote cluster of the multicluster configuration of cluster \"%3$s\".\n",
                     dprintf_command(), cluster.c_str(), localClusterName().chars());
        kw_add_remote_message(text.chars());
        return 0;
    }
    // Declared before the listener, so it is destroyed after it; the callback refers to it.
    Waiting w;
    ReturnDataListener listener(CMD_RemoteReturnCmd, 1, [&w](ReturnData& r) { w.take(r); });
    std::string why;
    // The listener must be running before the request goes out, because its bound port travels in
    // the request.
    if (!listener.start(why)) {
        kw_add_remote_message(std::string(dprintf_command()) + ": the answer from cluster " + cluster +
                              " cannot be received: " + why);
        return 0;
    }
    RemoteCmdParms* rp = RemoteCmdParms::make();
    rp->origCluster = localClusterName();
    rp->remoteCluster = cluster.c_str();
    rp->origHostName = api->officialHostname();
    rp->socketPort = listener.boundPort();
    rp->origCmd = origCmd;
    rp->targetSchedd = targetSchedd.c_str();
    parms->remote(rp);
    RemoteCmdCommand c;
    c.send(parms, KW_SCHEDD, outbound[0]->name.chars(), CMD_RemoteCmd);
    // parms belongs to the caller, so the routing record is taken off again before the result is
    // looked at, on failure too.
    parms->remote(nullptr);
    if (!c.answered || c.reply != 0) {
        std::string host = outbound[0]->name.chars();
        kw_add_remote_message(std::string(dprintf_command()) + (c.answered ? ": the job queue daemon on " + host + " refused the request for cluster " + cluster
                                                                            : ": the job queue daemon on " + host + " could not be reached for cluster " + cluster) +
                              ".");
        listener.stop();
        return 0;
    }
    // Set once the daemon has accepted the request. A return of 0 with taken at 1 therefore means
    // that it was sent on but no answer came in time.
    out.taken = 1;
    int seconds = ConfigStore::instance().get_int("MULTICLUSTER_TIMEOUT", 300);
    if (seconds < 1) seconds = 300;
    {
        std::unique_lock<std::mutex> g(w.mtx);
        // The condition is tested before sleeping, so an answer that arrived earlier is not
        // missed.
        w.cv.wait_for(g, std::chrono::seconds(seconds), [&w] { return w.data != nullptr; });
        out.data = w.data;
        // The reference now belongs to out; clearing the pointer keeps it from being released
        // twice.
        w.data = nullptr;
    }
    // Called without the mutex, which a take() still running would need.
    listener.stop();
    {
        // A second record would have been the road's fault: it is dropped.
        std::lock_guard<std::mutex> g(w.mtx);
        if (w.data) w.data->rel_ref("kw_remote_request");
        w.data = nullptr;
    }
    if (out.data == nullptr) {
        kw_add_remote_message(std::string(dprintf_command()) + ": no answer came from cluster " + cluster +
                              " within MULTICLUSTER_TIMEOUT.");
        return 0;
    }
    // Returning 1 says only that an answer came; its result code is left to the caller.
    for (int i = 0; i < out.data->messages.size(); i++) kw_add_remote_message(out.data->messages[i].chars());
    return 1;
}
