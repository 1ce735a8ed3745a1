// The job command file writer.
#include "kwapi/jcf/jcf_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "kwapi/jcf/jcf_parse.h"
#include "records/job/job.h"
#include "records/job/kw_limit.h"
#include "records/job/node.h"
#include "records/machine/adapter_req.h"
#include "records/machine/cluster_info.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "foundation/concurrency/thread.h"

namespace {

void line(std::string& out, const char* keyword, const std::string& value)
{
    out += "# @ ";
    out += keyword;
    out += " = ";
    out += value;
    out += "\n";
}

void text_line(std::string& out, const char* keyword, const string& value)
{
    if (!value.empty()) line(out, keyword, value.chars());
}

void limit_line(std::string& out, const char* keyword, const KwLimit& l, int isTime)
{
    if (l.hard < 0 && l.soft < 0) return;
    line(out, keyword, jcf_format_limit(l.hard, l.soft, isTime));
}

// A requirement list, paired names and amounts, in the statement's form.
void resources_line(std::string& out, const char* keyword, const SimpleVector<string>& names,
                    const SimpleVector<string>& counts)
{
    std::string r;
    for (int i = 0; i < names.size() && i < counts.size(); i++) {
        if (!r.empty()) r += " ";
        r += std::string(names[i].chars()) + "(" + counts[i].chars() + ")";
    }
    if (!r.empty()) line(out, keyword, r);
}

const char* yes_no(int v) { return v ? "yes" : "no"; }

void write_step(std::string& out, Step& s)
{
    StepVars* v = s.stepVars();
    if (!v) return;
    Node* node = s.firstNode();
    Task* master = nullptr;
    Task* tasks = nullptr;
    if (node) {
        UiList<Task>::cursor_t c = nullptr;
        for (Task* t = node->tasks.next(c); t; t = node->tasks.next(c)) {
            if (t->parallelType == Task::MASTER && !master) master = t;
            else if (!tasks) tasks = t;
        }
    }
    TaskVars* tv = master ? master->taskVars() : tasks ? tasks->taskVars() : nullptr;
    const char* type = "serial";
    if (s.mode == Step::PARALLEL) type = (v->flags & StepVars::MPICH) ? "MPICH" : "parallel";
    else if (s.mode == Step::HEXASPAN) type = "hexaspanone";
    line(out, "job_type", type);
    if (tv) {
        text_line(out, "executable", tv->exec);
        text_line(out, "arguments", tv->execArgs);
    }
    text_line(out, "input", v->inputFile);
    text_line(out, "output", v->outputFile);
    text_line(out, "error", v->errorFile);
    text_line(out, "initialdir", v->initialDir);
    text_line(out, "notify_user", v->notifyUser);
    if (v->startdate != 0) line(out, "startdate", jcf_format_startdate(v->startdate));
    if (v->userPriority >= 0) line(out, "user_priority", std::to_string(v->userPriority));
    if (v->imageSize > 0) line(out, "image_size", std::to_string(v->imageSize));
    text_line(out, "class", v->jobClass);
    if (v->hold == StepVars::USER_HOLD) line(out, "hold", "user");
    else if (v->hold == StepVars::SYSTEM_HOLD) line(out, "hold", "system");
    else if (v->hold == StepVars::USERSYS_HOLD) line(out, "hold", "usersys");
    text_line(out, "account_no", v->account);
    if (v->envRef->environment) {
        std::string env;
        for (int i = 0; i < v->envRef->environment->size(); i++) {
            if (!env.empty()) env += "; ";
            env += (*v->envRef->environment)[i].chars();
        }
        line(out, "environment", env);
    }
    text_line(out, "shell", v->shell);
    text_line(out, "group", v->group);
    text_line(out, "step_name", s.name);
    text_line(out, "dependency", s.dependency);
    text_line(out, "comment", v->comment);
    static const char* const notify[] = {"always", "error", "start", "never", "complete"};
    if (v->notification >= 0 && v->notification <= 4) line(out, "notification", notify[v->notification]);
    if (s.mode != Step::HEXASPAN) {
        if (v->checkpoint == StepVars::CHECKPOINT_YES || v->checkpoint == StepVars::USER_INITIATED)
            line(out, "checkpoint", "yes");
        else if (v->checkpoint == StepVars::CHECKPOINT_INTERVAL || v->checkpoint == StepVars::SYSTEM_INITIATED)
            line(out, "checkpoint", "interval");
        else
            line(out, "checkpoint", "no");
        line(out, "restart_from_ckpt", yes_no(v->flags & StepVars::RESTART_FROM_CKPT));
    }
    line(out, "restart", yes_no(v->flags & StepVars::RESTART));
    line(out, "restart_on_same_nodes", yes_no(v->flags & StepVars::RESTART_ON_SAME_NODES));
    out += (v->flags & StepVars::COSCHEDULE) ? "# @ coschedule = yes \n" : "# @ coschedule = no \n";
    if (node) {
        text_line(out, "requirements", node->requirements);
        text_line(out, "preferences", node->preferences);
    }
    limit_line(out, "Cpu_Limit", v->cpuLimit, 1);
    limit_line(out, "Core_Limit", v->coreLimit, 0);
    limit_line(out, "Data_Limit", v->dataLimit, 0);
    limit_line(out, "As_Limit", v->asLimit, 0);
    limit_line(out, "Nproc_Limit", v->nprocLimit, 0);
    limit_line(out, "Memlock_Limit", v->memlockLimit, 0);
    limit_line(out, "Locks_Limit", v->locksLimit, 0);
    limit_line(out, "Nofile_Limit", v->nofileLimit, 0);
    limit_line(out, "File_Limit", v->fileLimit, 0);
    limit_line(out, "Stack_Limit", v->stackLimit, 0);
    limit_line(out, "Rss_Limit", v->rssLimit, 0);
    limit_line(out, "job_cpu_limit", v->stepCpuLimit, 1);
    limit_line(out, "wall_clock_limit", v->wallClockLimit, 1);
    if (s.nodeUsage == Step::NOT_SHARED) line(out, "node_usage", "not_shared");
    else if (s.nodeUsage == Step::SLICE_NOT_SHARED) line(out, "node_usage", "slice_not_shared");
    else line(out, "node_usage", "shared");
    if (tasks) resources_line(out, "resources", tasks->resourceNames, tasks->resourceCounts);
    if (node) resources_line(out, "node_resources", node->resourceNames, node->resourceCounts);
    if (s.mode == Step::PARALLEL && node) {
        int per = tasks ? tasks->numTasks : 1;
        if (!s.taskGeometry.empty()) {
            line(out, "task_geometry", s.taskGeometry.chars());
        } else {
            // A blocked step names its tasks only: its node's instances
            // are those tasks, and "node" does not go with "blocking".
            if (v->blocking != StepVars::BLOCKING_UNSPECIFIED) {
                line(out, "total_tasks", std::to_string(s.totalTasks));
                line(out, "blocking", v->blocking == StepVars::BLOCKING_UNLIMITED
                                          ? std::string("unlimited")
                                          : std::to_string(v->blockingFactor));
            } else {
                line(out, "node", std::to_string(node->minInstances) + "," + std::to_string(node->maxInstances));
                if (s.totalTasks != per * node->minInstances)
                    line(out, "total_tasks", std::to_string(s.totalTasks));
                else
                    line(out, "tasks_per_node", std::to_string(per));
            }
        }
        UiList<AdapterReq>::cursor_t ac = nullptr;
        for (AdapterReq* a = s.adapterReqs.next(ac); a; a = s.adapterReqs.next(ac)) {
            std::string kw = "network." + std::string(a->protocol.chars());
            std::string val = a->name.chars();
            val += a->sharing == AdapterReq::NOT_SHARED ? ",not_shared" : ",shared";
            val += a->subsystem == AdapterReq::US ? ",US" : ",IP";
            val += a->comm_level == AdapterReq::LOW ? ",low" : a->comm_level == AdapterReq::HIGH ? ",high" : ",average";
            val += a->instances < 0 ? std::string(",instances=max") : ",instances=" + std::to_string(a->instances);
            if (a->rcxtBlocks > 0) val += ",rcxtblocks=" + std::to_string(a->rcxtBlocks);
            line(out, kw.c_str(), val);
        }
    }
    if (s.mode == Step::HEXASPAN) {
        if (v->qxSize > 0) line(out, "qx_size", std::to_string(v->qxSize));
        if (v->qxShape->x > 0)
            line(out, "qx_shape", std::to_string(v->qxShape->x) + "x" + std::to_string(v->qxShape->y) + "x" +
                                      std::to_string(v->qxShape->z));
        line(out, "qx_rotate", (v->flags & StepVars::ROTATE) ? "true" : "false");
        line(out, "qx_connection", v->qxConnection == StepVars::TORUS ? "torus"
                                   : v->qxConnection == StepVars::PREFER_TORUS ? "prefer_torus" : "mesh");
        text_line(out, "qx_partition", v->qxPartitionName);
        static const char* const pt[] = {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"};
        if (v->qxPartitionType >= 0 && v->qxPartitionType <= 4) line(out, "qx_partition_type", pt[v->qxPartitionType]);
        if (v->qxUserList.size() > 0) {
            std::string u;
            for (int i = 0; i < v->qxUserList.size(); i++) {
                if (!u.empty()) u += " ";
                u += v->qxUserList[i].chars();
            }
            line(out, "qx_user_list", u);
        }
        text_line(out, "qx_requirements", v->qxRequirements);
    }
    if (s.mode != Step::HEXASPAN) {
        text_line(out, "ckpt_file", v->ckptFile);
        text_line(out, "ckpt_dir", v->ckptDir);
        if (v->ckptExecDirSrc == StepVars::FROM_JOB) text_line(out, "ckpt_execute_dir", v->ckptExecuteDir);
        limit_line(out, "ckpt_time_limit", v->ckptTimeLimit, 1);
    }
    if (v->largePage == 1) line(out, "large_page", "Y");
    else if (v->largePage == 2) line(out, "large_page", "M");
    else line(out, "large_page", "N");
    line(out, "bulkxfer", yes_no(s.flags() & Step::BULKXFER));
    text_line(out, "cluster_option", v->cluster_option);
    if (s.rset->requestType == RSET_MCM_AFFINITY) line(out, "rset", "rset_mcm_affinity");
    else if (s.rset->requestType == RSET_CONSUMABLE_CPUS) line(out, "rset", "rset_consumable_cpus");
    else if (s.rset->requestType == RSET_USER_DEFINED) text_line(out, "rset", s.rset->rsetName);
    {
        static const char* const mcmWords[] = {"mcm_mem_req", "mcm_mem_pref", "mcm_mem_none", "mcm_sni_req",
                                               "mcm_sni_pref", "mcm_sni_none", "mcm_accumulate", "mcm_distribute"};
        std::string m;
        for (int o : {s.rset->mcm.memoryAffinity, s.rset->mcm.adapterAffinity, s.rset->mcm.taskAllocation})
            if (o >= 0 && o < MCM_NOT_GIVEN) {
                if (!m.empty()) m += " ";
                m += mcmWords[o];
            }
        if (!m.empty()) line(out, "mcm_affinity_options", m);
    }
    line(out, "preemptable", yes_no(s.preemptable));
    line(out, "smt", v->smtRequired == StepVars::SMT_YES ? "yes" : v->smtRequired == StepVars::SMT_NO ? "no" : "as_is");
    out += "# @ queue\n\n";
}

}  // namespace

std::string jcf_write_job(Job& job, const std::vector<std::string>* script)
{
    std::string out = "#!/bin/ksh\n";
    if (!job.jobName.empty()) line(out, "job_name", job.jobName.chars());
    if (ClusterInfo* ci = job.clusterInfo())
        if (ci->requested_clusters.size() > 0) {
            std::string names;
            for (int i = 0; i < ci->requested_clusters.size(); i++) {
                if (i) names += " ";
                names += ci->requested_clusters[i].chars();
            }
            line(out, "cluster_list", names);
        }
    // The cluster files belong to the job: written with the first step.
    for (int i = 0; i < job.clusterInputLocal.size() && i < job.clusterInputRemote.size(); i++)
        line(out, "cluster_input_file",
             std::string(job.clusterInputLocal[i].chars()) + ", " + job.clusterInputRemote[i].chars());
    for (int i = 0; i < job.clusterOutputLocal.size() && i < job.clusterOutputRemote.size(); i++)
        line(out, "cluster_output_file",
             std::string(job.clusterOutputLocal[i].chars()) + ", " + job.clusterOutputRemote[i].chars());
    UiLink<JobStep>* c = nullptr;
    for (Step* s = job.getFirstJobStep(c); s; s = job.getNextJobStep(c)) write_step(out, *s);
    out += "\n";
    if (script)
        for (const std::string& l : *script) {
            out += l;
            if (l.empty() || l.back() != '\n') out += "\n";
        }
    return out;
}

int jcf_write_file(const char* path, Job& job, const std::vector<std::string>* script, std::string& why)
{
    if (!path || !*path) {
        why = "no file name";
        return 0;
    }
    std::string text = jcf_write_job(job, script);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        why = std::string("cannot create ") + path + ": " + std::strerror(errno);
        return 0;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = std::string("write to ") + path + " failed: " + std::strerror(errno);
            ::close(fd);
            ::unlink(path);
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    int synced;
    {
        ControlGivenUp disk;
        synced = ::fsync(fd) == 0;
    }
    int closed = ::close(fd) == 0;
    if (!synced || !closed) {
        why = std::string("cannot complete ") + path + ": " + std::strerror(errno);
        ::unlink(path);
        return 0;
    }
    return 1;
}
