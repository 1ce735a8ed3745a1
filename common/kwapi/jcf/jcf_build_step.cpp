// Building a step of the job from the values its block and the blocks
// before it gave, the configuration's class stanza and the built-ins.
#include "kwapi/jcf/jcf_parser.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_store.h"
#include "kwapi/jcf/jcf_text.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/rset_req.h"
#include "records/job/task.h"

namespace jcf {

namespace {

// The process's umask, read without changing it (another thread may be
// creating files meanwhile).
int process_umask()
{
    int mask = -1;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof(buf), f))
            if (std::strncmp(buf, "Umask:", 6) == 0) {
                mask = static_cast<int>(std::strtol(buf + 6, nullptr, 8));
                break;
            }
        std::fclose(f);
    }
    return mask >= 0 ? mask : 022;
}

// The resource-set request of a step: "rset_mcm_affinity" and
// "rset_consumable_cpus" name the kinds, any other word is the name of a
// user-defined set; the MCM affinity words (already checked) fill the
// three option groups.
void applyRset(RSetReq& r, const std::string& rset, const std::string& options)
{
    if (!rset.empty()) {
        std::string l = config_lower(rset);
        if (l == "rset_mcm_affinity") {
            r.requestType = RSET_MCM_AFFINITY;
        } else if (l == "rset_consumable_cpus") {
            r.requestType = RSET_CONSUMABLE_CPUS;
        } else {
            r.requestType = RSET_USER_DEFINED;
            r.rsetName = rset.c_str();
        }
    }
    static const struct { const char* word; int group; int value; } words[] = {
        {"mcm_mem_req", 0, MCM_MEM_REQUIRED},     {"mcm_mem_pref", 0, MCM_MEM_PREFERRED},
        {"mcm_mem_none", 0, MCM_MEM_NONE},        {"mcm_sni_req", 1, MCM_ADAPTER_REQUIRED},
        {"mcm_sni_pref", 1, MCM_ADAPTER_PREFERRED}, {"mcm_sni_none", 1, MCM_ADAPTER_NONE},
        {"mcm_distribute", 2, MCM_DISTRIBUTE},    {"mcm_accumulate", 2, MCM_ACCUMULATE}};
    for (const std::string& w : split_words(options, " \t,"))
        for (const auto& e : words)
            if (config_lower(w) == e.word) {
                int& slot = e.group == 0 ? r.mcm.memoryAffinity
                          : e.group == 1 ? r.mcm.adapterAffinity : r.mcm.taskAllocation;
                slot = e.value;
            }
}

const char* job_type_name(int mode, int mpich)
{
    if (mode == Step::PARALLEL) return mpich ? "MPICH" : "parallel";
    if (mode == Step::HEXASPAN) return "hexaspanone";
    return "serial";
}

}  // namespace

// The cluster files a step's own block names belong to the job: each
// "local,remote" pair once, in the order first given, names as written.
void JcfParser::keepClusterFiles(int code, RareTexts& local, RareTexts& remote)
{
    if (!cur.here.count(code)) return;
    auto it = cur.text.find(code);
    if (it == cur.text.end()) return;
    size_t p = 0;
    const std::string& all = it->second;
    while (p < all.size()) {
        size_t e = all.find('\n', p);
        std::string pair = all.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? all.size() : e + 1;
        size_t c = pair.find(',');
        if (c == std::string::npos) continue;
        string l(pair.substr(0, c).c_str()), r(pair.substr(c + 1).c_str());
        int seen = 0;
        for (int i = 0; i < local.size() && i < remote.size() && !seen; i++)
            seen = local[i] == l && remote[i] == r;
        if (seen) continue;
        local.insert(l);
        remote.insert(r);
    }
}

Step* JcfParser::buildStep(StepData& d, int number)
{
    auto textOf = [&](int code) {
        auto it = d.text.find(code);
        return it == d.text.end() ? std::string() : it->second;
    };
    auto lineOf = [&](int code) {
        auto it = d.line.find(code);
        return it == d.line.end() ? 0 : it->second;
    };
    auto nameOf = [&](int code) {
        const char* n = jcf_keyword_name(code);
        return std::string(n ? n : "?");
    };
    int before = errorCount;
    std::string typeName = job_type_name(d.mode, d.mpich);
    // Keywords of this step's own block that its job type does not take.
    static const int parallelOnly[] = {KWC_TASKS_PER_NODE, KWC_TOTAL_TASKS, KWC_BLOCKING, KWC_TASK_GEOMETRY,
                                       KWC_NETWORK_ZOMA, KWC_NETWORK_MPI, KWC_NETWORK_MPI_ZOMA};
    static const int qxOnly[] = {KWC_QX_SIZE, KWC_QX_SHAPE, KWC_QX_CONNECTION, KWC_QX_PARTITION,
                                 KWC_QX_REQUIREMENTS, KWC_QX_PARTITION_TYPE, KWC_QX_USER_LIST};
    if (d.mode != Step::PARALLEL) {
        for (int c : parallelOnly)
            if (d.here.count(c)) lineMsg(JCFMSG_WRONG_JOB_TYPE, lineOf(c), nameOf(c), {typeName});
        if ((d.here.count(KWC_NODE) || d.here.count(KWC_MIN_PROCESSORS) || d.here.count(KWC_MAX_PROCESSORS)) &&
            (d.minNode > 1 || d.maxNode > 1)) {
            int c = d.here.count(KWC_NODE) ? KWC_NODE : d.here.count(KWC_MIN_PROCESSORS) ? KWC_MIN_PROCESSORS
                                                                                          : KWC_MAX_PROCESSORS;
            lineMsg(JCFMSG_WRONG_JOB_TYPE, lineOf(c), nameOf(c), {typeName});
        }
    }
    if (d.mode != Step::HEXASPAN) {
        for (int c : qxOnly)
            if (d.here.count(c)) lineMsg(JCFMSG_WRONG_JOB_TYPE, lineOf(c), nameOf(c), {typeName});
    }
    if (d.mode == Step::PARALLEL) {
        auto conflict = [&](int a, int b) {
            if (d.here.count(a) && d.here.count(b))
                lineMsg(JCFMSG_CONFLICT, std::max(lineOf(a), lineOf(b)), nameOf(a), {nameOf(b)});
        };
        conflict(KWC_TASKS_PER_NODE, KWC_TOTAL_TASKS);
        conflict(KWC_TASK_GEOMETRY, KWC_TASKS_PER_NODE);
        conflict(KWC_TASK_GEOMETRY, KWC_TOTAL_TASKS);
        conflict(KWC_TASK_GEOMETRY, KWC_NODE);
        conflict(KWC_BLOCKING, KWC_TASKS_PER_NODE);
        conflict(KWC_BLOCKING, KWC_TASK_GEOMETRY);
        conflict(KWC_BLOCKING, KWC_NODE);
        if (d.here.count(KWC_BLOCKING) && !d.here.count(KWC_TOTAL_TASKS))
            lineMsg(JCFMSG_CONFLICT, lineOf(KWC_BLOCKING), nameOf(KWC_BLOCKING), {nameOf(KWC_TOTAL_TASKS)});
    }
    if (d.minNode > 0 && d.maxNode > 0 && d.maxNode < d.minNode) {
        int c = lineOf(KWC_MAX_PROCESSORS) > lineOf(KWC_MIN_PROCESSORS) ? KWC_MAX_PROCESSORS : KWC_MIN_PROCESSORS;
        badValue(lineOf(c), nameOf(c), std::to_string(c == KWC_MAX_PROCESSORS ? d.maxNode : d.minNode));
    }

    // Paths, with their macros.
    std::map<int, std::string> paths;
    static const int pathCodes[] = {KWC_EXECUTABLE, KWC_ARGUMENTS, KWC_INPUT, KWC_OUTPUT, KWC_ERROR,
                                    KWC_INITIALDIR, KWC_CKPT_DIR, KWC_CKPT_FILE, KWC_CKPT_EXECUTE_DIR};
    for (int c : pathCodes) {
        auto it = d.text.find(c);
        if (it == d.text.end()) continue;
        std::string out;
        if (expand(it->second, d, nameOf(c), lineOf(c), out)) paths[c] = out;
    }
    if (errorCount != before) return nullptr;

    // Class stanza defaults.
    std::string cls = textOf(KWC_CLASS);
    if (cls.empty()) cls = defaultClass;
    std::string label = textOf(KWC_STEP_NAME).empty() ? std::to_string(number) : textOf(KWC_STEP_NAME);
    checkClass(cls, label);
    std::map<int, Limit> limits = d.limits;
    std::string ckptDir = paths.count(KWC_CKPT_DIR) ? paths[KWC_CKPT_DIR] : std::string();
    if (opt.config) {
        ConfigStanza* cs = opt.config->get_stanza(cls.c_str(), STANZA_CLASS);
        if (cs) {
            static const int limitCodes[] = {KWC_CPU_LIMIT, KWC_DATA_LIMIT, KWC_CORE_LIMIT, KWC_FILE_LIMIT,
                                             KWC_STACK_LIMIT, KWC_RSS_LIMIT, KWC_AS_LIMIT, KWC_NPROC_LIMIT,
                                             KWC_MEMLOCK_LIMIT, KWC_LOCKS_LIMIT, KWC_NOFILE_LIMIT,
                                             KWC_JOB_CPU_LIMIT, KWC_WALL_CLOCK_LIMIT, KWC_CKPT_TIME_LIMIT};
            for (int c : limitCodes) {
                if (limits.count(c) && limits[c].given) continue;
                const char* sv = cs->value(nameOf(c).c_str());
                if (!sv || !*sv) continue;
                Limit l;
                if (jcf_parse_limit(sv, limit_kind(c), l.hard, l.soft)) limits[c] = l;
            }
            if (ckptDir.empty()) {
                const char* cd = cs->value("ckpt_dir");
                if (cd) ckptDir = config_trim(cd);
            }
            cs->rel_ref("jcf_parse");
        }
    }

    Step* s = Step::createNew();
    s->number = number;
    s->name = textOf(KWC_STEP_NAME).empty() ? string(number) : string(textOf(KWC_STEP_NAME).c_str());
    s->mode = d.mode;
    s->nodeUsage = d.nodeUsage;
    s->dependency = textOf(KWC_DEPENDENCY).c_str();
    s->prio = d.userPriority;
    s->preemptable = d.preemptable;
    // The umask travels as the nine permission letters r w x of owner,
    // group and others; a masked permission is written in upper case
    // ("rwxrWxrWx" for 022), the form the starter applies.
    char um[10];
    int mask = opt.umask >= 0 ? opt.umask : process_umask();
    for (int i = 0; i < 9; i++) um[i] = (mask & (0400 >> i)) ? "RWX"[i % 3] : "rwx"[i % 3];
    um[9] = '\0';
    s->umask = um;
    unsigned int flags = 0;
    if (d.hold == StepVars::USER_HOLD || d.hold == StepVars::USERSYS_HOLD) flags |= Step::USER_HOLD;
    if (d.hold == StepVars::SYSTEM_HOLD || d.hold == StepVars::USERSYS_HOLD) flags |= Step::SYSTEM_HOLD;
    if (d.bulkxfer) flags |= Step::BULKXFER;
    s->flags(flags);
    if (d.mode == Step::PARALLEL) s->taskGeometry = textOf(KWC_TASK_GEOMETRY).c_str();
    // A step that names no resource set and no option holds no request.
    if (!textOf(KWC_RSET).empty() || !textOf(KWC_MCM_AFFINITY_OPTIONS).empty())
        applyRset(s->rsetReq(), textOf(KWC_RSET), textOf(KWC_MCM_AFFINITY_OPTIONS));

    StepVars* v = new StepVars();
    s->stepVars(v);
    v->account = textOf(KWC_ACCOUNT_NO).c_str();
    v->checkpoint = d.checkpoint;
    v->ckptDir = ckptDir.c_str();
    v->ckptFile = paths[KWC_CKPT_FILE].c_str();
    if (paths.count(KWC_CKPT_EXECUTE_DIR)) {
        v->ckptExecuteDir = paths[KWC_CKPT_EXECUTE_DIR].c_str();
        v->ckptExecDirSrc = StepVars::FROM_JOB;
    }
    v->jobClass = cls.c_str();
    v->comment = textOf(KWC_COMMENT).c_str();
    if (d.envGiven) {
        EnvRef& env = v->envRef.make();
        env.environment = new Vector<string>(0, 5);
        for (const std::string& e : d.env) env.environment->insert(string(e.c_str()));
    }
    std::string initDir = paths.count(KWC_INITIALDIR) ? paths[KWC_INITIALDIR] : submitDir;
    if (!initDir.empty() && initDir[0] != '/') initDir = submitDir + "/" + initDir;
    v->initialDir = initDir.c_str();
    v->inputFile = paths.count(KWC_INPUT) ? paths[KWC_INPUT].c_str() : "/dev/null";
    v->outputFile = paths.count(KWC_OUTPUT) ? paths[KWC_OUTPUT].c_str() : "/dev/null";
    v->errorFile = paths.count(KWC_ERROR) ? paths[KWC_ERROR].c_str() : "/dev/null";
    v->imageSize = d.imageSize;
    v->largePage = d.largePage;
    v->shell = textOf(KWC_SHELL).empty() ? ownerShell.c_str() : textOf(KWC_SHELL).c_str();
    std::string grp = textOf(KWC_GROUP);
    v->group = grp.empty() ? defaultGroup.c_str() : grp.c_str();
    v->hold = d.hold;
    v->notification = d.notification;
    v->notifyUser = textOf(KWC_NOTIFY_USER).c_str();
    v->startdate = static_cast<int>(d.startdate);
    v->userPriority = d.userPriority;
    v->blocking = d.mode == Step::PARALLEL ? d.blocking : StepVars::BLOCKING_UNSPECIFIED;
    v->blockingFactor = d.mode == Step::PARALLEL ? d.blockingFactor : 0;
    v->flags = d.varFlags;
    if (d.mpich && d.mode == Step::PARALLEL) v->flags |= StepVars::MPICH;
    // The cluster option given to the command replaces the keyword's.
    const std::string clusterOption = opt.clusterOption.empty() ? textOf(KWC_CLUSTER_OPTION) : opt.clusterOption;
    if (config_lower(clusterOption) == "scale_across") v->flags |= StepVars::SCALE_ACROSS;
    v->cluster_option = clusterOption.c_str();
    v->smtRequired = d.smt;
    // Only a limit given is made.
    auto setLimit = [&](auto& slot, int code) {
        auto it = limits.find(code);
        if (it == limits.end()) return;
        KwLimit& target = slot.make();
        target.hard = it->second.hard;
        target.soft = it->second.soft;
    };
    setLimit(v->cpuLimit, KWC_CPU_LIMIT);
    setLimit(v->dataLimit, KWC_DATA_LIMIT);
    setLimit(v->coreLimit, KWC_CORE_LIMIT);
    setLimit(v->fileLimit, KWC_FILE_LIMIT);
    setLimit(v->stackLimit, KWC_STACK_LIMIT);
    setLimit(v->rssLimit, KWC_RSS_LIMIT);
    setLimit(v->asLimit, KWC_AS_LIMIT);
    setLimit(v->nprocLimit, KWC_NPROC_LIMIT);
    setLimit(v->memlockLimit, KWC_MEMLOCK_LIMIT);
    setLimit(v->locksLimit, KWC_LOCKS_LIMIT);
    setLimit(v->nofileLimit, KWC_NOFILE_LIMIT);
    setLimit(v->stepCpuLimit, KWC_JOB_CPU_LIMIT);
    setLimit(v->wallClockLimit, KWC_WALL_CLOCK_LIMIT);
    setLimit(v->initialWallClockLimit, KWC_WALL_CLOCK_LIMIT);
    setLimit(v->ckptTimeLimit, KWC_CKPT_TIME_LIMIT);
    if (d.mode == Step::HEXASPAN) {
        v->qxSize = d.qxSize;
        v->qxShape.make() = Size3D(d.qxShapeX, d.qxShapeY, d.qxShapeZ);
        v->qxConnection = d.qxConnection;
        v->qxPartitionName = textOf(KWC_QX_PARTITION).c_str();
        v->qxRequirements = textOf(KWC_QX_REQUIREMENTS).c_str();
        v->qxPartitionType = d.qxPartitionType;
        for (const std::string& u : d.qxUsers) v->qxUserList.insert(string(u.c_str()));
    }

    // One node with the master task and the parallel tasks.
    Node* node = new Node();
    int parallel = d.mode == Step::PARALLEL;
    int mn = parallel && d.minNode > 0 ? d.minNode : 1;
    int mx = parallel && d.maxNode > 0 ? d.maxNode : mn;
    if (mx < mn) mx = mn;
    node->minInstances = mn;
    node->maxInstances = mx;
    node->requirements = textOf(KWC_REQUIREMENTS).c_str();
    node->preferences = textOf(KWC_PREFERENCES).c_str();
    for (const auto& r : d.nodeResources) node->addResourceReq(r.first.c_str(), r.second);
    TaskVars* tv = new TaskVars();
    std::string exe = paths.count(KWC_EXECUTABLE) ? paths[KWC_EXECUTABLE] : absPath;
    tv->executable(string(exe.c_str()));
    tv->execArgs = paths[KWC_ARGUMENTS].c_str();
    struct stat sb;
    if (exe.find("$(") == std::string::npos && ::stat(exe.c_str(), &sb) == 0) tv->execSize = sb.st_size;
    Task* master = new Task();
    master->parallelType = Task::MASTER;
    master->numTasks = 1;
    master->taskVars(tv);
    Task* tasks = new Task();
    tasks->parallelType = Task::PARALLEL;
    // Counted wide: a count no step could ever have is refused below, never
    // wrapped round.
    long long per = 1, total = 1;
    if (parallel) {
        if (d.tasksPerNode > 0) per = d.tasksPerNode;
        else if (d.totalTasks > 0) per = (static_cast<long long>(d.totalTasks) + mn - 1) / mn;
        total = d.totalTasks > 0 ? d.totalTasks : per * mn;
    }
    // A scale-across step runs on the machines of other clusters: this
    // cluster's machine list does not bound it.
    const bool spreads = (v->flags & StepVars::SCALE_ACROSS) != 0;
    checkSize(label, mn, per, std::max(total, per * mn), cls, grp.empty() ? defaultGroup : grp, spreads);
    s->totalTasks = static_cast<int>(std::min<long long>(total, INT_MAX));
    tasks->numTasks = static_cast<int>(std::min<long long>(per, INT_MAX));
    // A blocked step (blocking unlimited or a factor) names no machines:
    // its node has one instance per task, of one task each, which the
    // negotiator spreads over the machines it chooses, a machine running
    // as many instances as it was given tasks. The limits above stay
    // those of the user's request: all tasks, at least one machine.
    if (parallel && d.blocking != StepVars::BLOCKING_UNSPECIFIED) {
        node->minInstances = node->maxInstances = s->totalTasks;
        tasks->numTasks = 1;
    }
    // The step's tasks run the job's executable of that name: its place in
    // the job's list, where a program a step names for the first time is
    // added at the end (below).
    int index = job->executables.size();
    for (int i = 0; i < job->executables.size(); i++)
        if (job->executables[i] == exe.c_str()) {
            index = i;
            break;
        }
    tv->executableIndex = index;
    tasks->taskVars(new TaskVars(*tv));
    for (const auto& r : d.resources) tasks->addResourceReq(r.first.c_str(), r.second);
    node->addTask(master);
    node->addTask(tasks);
    s->addNode(node);
    if (parallel) {
        for (const Network& n : d.networks) {
            const char* proto = n.code == KWC_NETWORK_ZOMA ? "ZOMA" : n.code == KWC_NETWORK_MPI ? "MPI" : "MPI_ZOMA";
            AdapterReq* a = new AdapterReq(string(n.type.c_str()), string(proto), n.subsystem, n.sharing,
                                           n.instances, n.commLevel);
            a->comm = proto;
            if (n.rcxtBlocks > 0) a->rcxtBlocks = static_cast<int>(n.rcxtBlocks);
            a->get_ref(nullptr);
            s->adapterReqs.insert_last(a);
        }
    }
    // What its program is started with must fit what exec accepts.
    auto stackSoft = limits.find(KWC_STACK_LIMIT);
    checkExecSize(label, v->shell.chars(), exe, paths[KWC_ARGUMENTS], d.envGiven ? &d.env : nullptr,
                  {{"VORAX_STEP_IN", v->inputFile.chars()},
                   {"VORAX_STEP_OUT", v->outputFile.chars()},
                   {"VORAX_STEP_ERR", v->errorFile.chars()},
                   {"VORAX_STEP_INITDIR", v->initialDir.chars()}},
                  stackSoft == limits.end() ? -2 : stackSoft->second.soft);
    // The job's executables, each once, each script's interpreter line
    // checked once.
    if (index == job->executables.size()) {
        checkInterpreter(exe);
        job->executables.insert(string(exe.c_str()));
    }
    return s;
}

}  // namespace jcf
