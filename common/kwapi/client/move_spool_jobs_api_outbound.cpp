// One job of a spool move to the receiving job queue daemon.
#include "kwapi/client/move_spool_jobs_api_outbound.h"

#include <sys/stat.h>

#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/file/net_file.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/spool/spool_file.h"
#include "records/job/job.h"

MoveSpoolJobsAPIOutbound::MoveSpoolJobsAPIOutbound(Job* j, int last, int port, const std::string& dir)
    : OutboundTransAction(CMD_MoveSpoolJobs, KW_SOCK_STREAM), job(j), lastJob(last), apiPort(port), spool(dir)
{
}

void MoveSpoolJobsAPIOutbound::do_command()
{
    KwStream& s = *stream;
    string host = job->scheddHost();
    s.encode();
    if (!status || !(status = s.route(lastJob) && s.route(apiPort) && s.route(host) && s.endofrecord(TRUE)) ||
        !answered())
        return;
    s.encode();
    unsigned int route = s.routeFlag();
    s.setRouteFlag(JobQueue::SPOOL_ROUTE);
    Element* e = job;
    status = s.route(static_cast<Element* const&>(e));
    s.setRouteFlag(route);
    if (!status || !(status = s.endofrecord(TRUE)) || !answered()) return;
    if (job->isInteractive()) {
        answered();
        return;
    }
    s.encode();
    for (int i = 0; i < job->executables.size(); i++)
        if (!sendFile(spoolExecName(spool.c_str(), job->jobqueue_key, i))) return;
    if (!answered()) return;
    string jcf = spoolJcfName(spool.c_str(), job->jobqueue_key);
    struct stat sb;
    int flag = lstat(jcf.chars(), &sb) == 0 && S_ISREG(sb.st_mode) ? 1 : 0;
    s.encode();
    if (!(status = s.route(flag) && s.endofrecord(TRUE))) return;
    if (flag && !sendFile(jcf)) return;
    answered();
}

int MoveSpoolJobsAPIOutbound::accepted() const
{
    size_t want = job->isInteractive() ? 3 : 4;
    if (got.size() != want) return 0;
    for (int v : got)
        if (v != 1) return 0;
    return 1;
}

int MoveSpoolJobsAPIOutbound::answered()
{
    stream->decode();
    int r = -100;
    if (!(status = stream->route(r) && stream->skiprecord())) return 0;
    got.push_back(r);
    return r == 1;
}

int MoveSpoolJobsAPIOutbound::sendFile(const string& path)
{
    string why;
    if (kw_send_file(*stream, path.chars(), nullptr, &why) == 0) return 1;
    failure = std::string("cannot send ") + path.chars() + ": " + why.chars();
    status = 0;
    return 0;
}
