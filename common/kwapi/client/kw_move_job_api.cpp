// The public move call.
#include "kwapi/client/kw_move_job_api.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/return_data_listener.h"
#include "records/command/cmd_parms.h"
#include "records/command/return_data.h"
#include "records/job/remote_cmd_parms.h"

namespace {

class KwMoveJobCommand : public KwCommand {
public:
    KwMoveJobCommand() : KwCommand(string("kw_move_job"), CMD_MoveJob) {}
};

void add(KwError** err, KwError* e)
{
    if (err == nullptr) {
        delete e;
        return;
    }
    if (*err == nullptr) *err = e;
    else (*err)->append(e);
}

KwError* plain(int dataType, const std::string& text)
{
    KwError* e = new KwError(0, dataType == 0 ? KwError::INFO : KwError::ERROR, 0, 0, 0, "%1$s");
    std::string t = text;
    if (t.empty() || t.back() != '\n') t += '\n';
    e->arg(t.c_str());
    return e;
}

KwError* error(int number, const char* text)
{
    KwError* e = new KwError(0, KwError::ERROR, 0, 28, number, text);
    e->arg(dprintf_command());
    return e;
}

}  // namespace

int kw_move_job(int version, KwError** err, KwMoveJobRequest** list)
{
    if (err) *err = nullptr;
    KwMoveJobRequest* r = list ? list[0] : nullptr;
    if (version != KW_MOVE_JOB_INTERFACE_VERSION || r == nullptr || r->clusterName == nullptr || r->jobId == nullptr ||
        !*r->clusterName || !*r->jobId) {
        add(err, error(36, "%1$s: The move request is not valid.\n"));
        return -1;
    }
    KwMoveJobCommand cmd;
    if (cmd.verifyConfig() != 0) {
        KwError* e = new KwError(0, KwError::ERROR, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n");
        e->arg(dprintf_command());
        add(err, e);
        return -1;
    }
    ReturnDataRoad road;
    ReturnDataListener listener(CMD_RemoteReturnCmd, 1, [&road](ReturnData& d) { road.take(d); });
    std::string why;
    if (!listener.start(why)) {
        KwError* e = error(37, "%1$s: The answers of the move cannot be received: %2$s.\n");
        e->arg(why.c_str());
        add(err, e);
        return -1;
    }
    // The road's records come to this process; the central manager takes
    // the host from the connection.
    RemoteCmdParms* rp = new RemoteCmdParms();
    rp->origCluster = localClusterName();
    rp->remoteCluster = r->clusterName;
    rp->origHostName = cmd.process->officialHostname();
    rp->socketPort = listener.boundPort();
    rp->origCmd = CMD_MoveJob;
    KwMoveJobParms* p = new KwMoveJobParms();
    p->get_ref("kw_move_job");
    p->jobId = r->jobId;
    p->targetCluster = r->clusterName;
    // The requester's names: the central manager judges the connection's
    // identity, but a request carrying remote parameters over a daemon's
    // identity (the administrative account) is taken as the user it names.
    if (struct passwd* pw = getpwuid(getuid())) p->userName = pw->pw_name;
    p->userId = static_cast<int>(getuid());
    p->remote(rp);
    int sent = cmd.sendTransaction(p, KW_CM);
    p->rel_ref("kw_move_job");
    int rc = 0;
    if (!cmd.answered) {
        KwError* e = new KwError(0, KwError::ERROR, 0, 28, 62,
                                 "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to "
                                 "central manager.\n");
        e->arg(dprintf_command()).arg(static_cast<long long>(CMD_MoveJob));
        add(err, e);
        rc = -1;
    } else if (cmd.reply == -1) {
        KwError* e = new KwError(0, KwError::ERROR, 0, 1, 18,
                                 "%1$s: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n");
        e->arg(dprintf_command());
        add(err, e);
        rc = -1;
    } else if (cmd.reply == -2) {
        KwError* e = error(38, "%1$s: Job %2$s does not exist.\n");
        e->arg(r->jobId);
        add(err, e);
        rc = -2;
    } else if (sent != 1) {
        KwError* e = error(39, "%1$s: The central manager did not accept the move request (%2$d).\n");
        e->arg(static_cast<long long>(cmd.reply));
        add(err, e);
        rc = -1;
    }
    if (rc == 0) {
        int seconds = ConfigStore::instance().get_int("MULTICLUSTER_TIMEOUT", 300);
        if (seconds < 1) seconds = 300;
        road.waitFinal(seconds);
    }
    listener.stop();
    std::lock_guard<std::mutex> g(road.mtx);
    for (const auto& x : road.texts) add(err, plain(x.first, x.second));
    if (rc != 0) return rc;
    if (!road.final) {
        add(err, error(40, "%1$s: No final answer of the move came within MULTICLUSTER_TIMEOUT.\n"));
        return -1;
    }
    return road.rc;
}
