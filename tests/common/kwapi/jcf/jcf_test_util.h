// Shared helpers of the job command file tests: a scratch directory, and a
// flat field view of a parsed step for comparisons.
#ifndef VORAX_TESTS_COMMON_KWAPI_JCF_JCF_TEST_UTIL_H
#define VORAX_TESTS_COMMON_KWAPI_JCF_JCF_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "records/job/job.h"
#include "foundation/log/kw_error.h"
#include "records/job/node.h"
#include "records/machine/adapter_req.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"

namespace jcftest {

// mkdtemp overwrites the six X characters in place, so the template has to be a writable array and
// not a string literal. The name is copied into the returned string before the array goes out of
// scope. The caller owns the folder and gives it to remove_dir.
inline std::string make_dir()
{
    char tmpl[] = "/tmp/vorax-jcf-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (d == nullptr) {
        // Never a shared folder: remove_dir removes the folder and all it holds.
        std::perror("make_dir: mkdtemp");
        std::abort();
    }
    return d;
}

// The single quotes keep the shell from splitting or expanding the name, which holds for names
// without a quote of their own, as make_dir gives them. The result of the command is read and then
// dropped, so a folder that cannot be removed does not fail a test.
inline void remove_dir(const std::string& d)
{
    std::string cmd = "rm -rf '" + d + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

// Replaces an existing file of that name and hands the path back, so a call can stand directly
// inside fopen or another expression. The length comes from the text object, so zero bytes would
// be written as well. The path is returned whether or not the file could be opened.
inline std::string write_file(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    return path;
}

// Hard limit first, then soft, as in the command file: "1:00:00,30:00" shows as "3600/1800". No
// limit is -1, so an unset pair shows as "-1/-1".
inline std::string lim(const KwLimit& l) { return std::to_string(l.hard) + "/" + std::to_string(l.soft); }

// Every field the parser sets, by a short name.
inline std::map<std::string, std::string> fields(Step& s)
{
    // All values become text, so two steps can be compared key by key and a mismatch prints
    // itself. The keys taken from the step's variables are absent when v is null; reading an
    // absent key with [] gives an empty text.
    std::map<std::string, std::string> f;
    StepVars* v = s.stepVars();
    f["name"] = s.name.chars();
    f["number"] = std::to_string(s.number);
    f["mode"] = std::to_string(s.mode);
    f["node_usage"] = std::to_string(s.nodeUsage);
    f["flags"] = std::to_string(s.flags());
    f["prio"] = std::to_string(s.prio);
    f["dependency"] = s.dependency.chars();
    f["task_geometry"] = s.taskGeometry.chars();
    f["total_tasks"] = std::to_string(s.totalTasks);
    f["preemptable"] = std::to_string(s.preemptable);
    f["umask"] = s.umask.chars();
    if (v) {
        f["account"] = v->account.chars();
        f["checkpoint"] = std::to_string(v->checkpoint);
        f["ckpt_dir"] = v->ckptDir.chars();
        f["ckpt_file"] = v->ckptFile.chars();
        f["ckpt_execute_dir"] = v->ckptExecuteDir.chars();
        f["ckpt_exec_src"] = std::to_string(v->ckptExecDirSrc);
        f["class"] = v->jobClass.chars();
        f["comment"] = v->comment.chars();
        // Entries are joined with a ";" after each. A step without a list shows "(none)", which
        // keeps it apart from a step whose list exists but is empty.
        std::string env;
        if (v->envRef->environment)
            for (int i = 0; i < v->envRef->environment->size(); i++)
                env += std::string((*v->envRef->environment)[i].chars()) + ";";
        f["environment"] = v->envRef->environment ? env : "(none)";
        f["input"] = v->inputFile.chars();
        f["output"] = v->outputFile.chars();
        f["error"] = v->errorFile.chars();
        f["image_size"] = std::to_string(v->imageSize);
        f["large_page"] = std::to_string(v->largePage);
        f["initialdir"] = v->initialDir.chars();
        f["shell"] = v->shell.chars();
        f["group"] = v->group.chars();
        f["hold"] = std::to_string(v->hold);
        f["notification"] = std::to_string(v->notification);
        f["notify_user"] = v->notifyUser.chars();
        f["startdate"] = std::to_string(v->startdate);
        f["user_priority"] = std::to_string(v->userPriority);
        f["blocking"] = std::to_string(v->blocking) + "/" + std::to_string(v->blockingFactor);
        f["var_flags"] = std::to_string(v->flags);
        f["cpu_limit"] = lim(v->cpuLimit);
        f["core_limit"] = lim(v->coreLimit);
        f["data_limit"] = lim(v->dataLimit);
        f["as_limit"] = lim(v->asLimit);
        f["nproc_limit"] = lim(v->nprocLimit);
        f["memlock_limit"] = lim(v->memlockLimit);
        f["locks_limit"] = lim(v->locksLimit);
        f["nofile_limit"] = lim(v->nofileLimit);
        f["file_limit"] = lim(v->fileLimit);
        f["rss_limit"] = lim(v->rssLimit);
        f["stack_limit"] = lim(v->stackLimit);
        f["job_cpu_limit"] = lim(v->stepCpuLimit);
        f["wall_clock_limit"] = lim(v->wallClockLimit);
        f["ckpt_time_limit"] = lim(v->ckptTimeLimit);
        f["qx_size"] = std::to_string(v->qxSize);
        f["qx_shape"] = std::to_string(v->qxShape->x) + "x" + std::to_string(v->qxShape->y) + "x" +
                        std::to_string(v->qxShape->z);
        f["qx_connection"] = std::to_string(v->qxConnection);
        f["qx_partition"] = v->qxPartitionName.chars();
        f["qx_requirements"] = v->qxRequirements.chars();
        f["qx_partition_type"] = std::to_string(v->qxPartitionType);
        std::string users;
        for (int i = 0; i < v->qxUserList.size(); i++) users += std::string(v->qxUserList[i].chars()) + ";";
        f["qx_users"] = users;
        f["cluster_option"] = v->cluster_option.chars();
        f["smt"] = std::to_string(v->smtRequired);
    }
    // The kind of set, a colon and the name: "2:my_set" for a user-defined set, "1:" for a kind
    // without a name.
    f["rset"] = std::to_string(s.rset->requestType) + ":" + s.rset->rsetName.chars();
    f["mcm"] = std::to_string(s.rset->mcm.memoryAffinity) + "," + std::to_string(s.rset->mcm.adapterAffinity) + "," +
               std::to_string(s.rset->mcm.taskAllocation);
    f["node_count"] = std::to_string(s.nodeCount());
    // Just the first node is shown in detail; node_count above tells whether there are more.
    Node* n = s.firstNode();
    if (n) {
        f["node"] = std::to_string(n->minInstances) + "," + std::to_string(n->maxInstances);
        f["requirements"] = n->requirements.chars();
        f["preferences"] = n->preferences.chars();
        std::string nr;
        for (int i = 0; i < n->resourceNames.size(); i++)
            nr += std::string(n->resourceNames[i].chars()) + "(" + n->resourceCounts[i].chars() + ")";
        f["node.resources"] = nr;
        UiList<Task>::cursor_t c = nullptr;
        for (Task* t = n->tasks.next(c); t; t = n->tasks.next(c)) {
            // Every task that is not the master shares the prefix "tasks", so with several of them
            // the last one in the list is what the map shows.
            std::string k = t->parallelType == Task::MASTER ? "master" : "tasks";
            f[k + ".num"] = std::to_string(t->numTasks);
            if (t->taskVars()) {
                f[k + ".exec"] = t->taskVars()->exec.chars();
                f[k + ".args"] = t->taskVars()->execArgs.chars();
                f[k + ".index"] = std::to_string(t->taskVars()->executableIndex);
            }
            std::string r;
            for (int i = 0; i < t->resourceNames.size(); i++)
                r += std::string(t->resourceNames[i].chars()) + "(" + t->resourceCounts[i].chars() + ")";
            f[k + ".resources"] = r;
        }
    }
    std::string nets;
    UiList<AdapterReq>::cursor_t ac = nullptr;
    for (AdapterReq* a = s.adapterReqs.next(ac); a; a = s.adapterReqs.next(ac)) {
        string t;
        nets += std::string(a->format(t).chars());
        // The adapter's own format leaves the block count out, so it is added here, and just when
        // it is not zero: "...,instances=2,rcxtblocks=4;".
        if (a->rcxtBlocks != 0) nets += ",rcxtblocks=" + std::to_string(a->rcxtBlocks);
        nets += ";";
    }
    f["networks"] = nets;
    return f;
}

inline std::vector<std::map<std::string, std::string>> all_fields(Job& j)
{
    std::vector<std::map<std::string, std::string>> out;
    // The cursor belongs to the walk: getFirstJobStep sets it and getNextJobStep moves it on, so
    // out[i] is the job's step i.
    UiLink<JobStep>* c = nullptr;
    for (Step* s = j.getFirstJobStep(c); s; s = j.getNextJobStep(c)) out.push_back(fields(*s));
    return out;
}

// Follows the chain through next, in the order the messages are linked. A null pointer gives an
// empty list, so a parse without messages needs no check of its own.
inline std::vector<std::string> texts(KwError* e)
{
    std::vector<std::string> out;
    for (; e; e = e->next) out.push_back(e->text().chars());
    return out;
}

inline std::vector<int> severities(KwError* e)
{
    std::vector<int> out;
    for (; e; e = e->next) out.push_back(e->severity);
    return out;
}

}  // namespace jcftest

#endif
