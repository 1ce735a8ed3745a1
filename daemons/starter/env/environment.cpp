/*
 * Collects "NAME=value" strings in separate lists for system, exit status, user and task
 * variables, and makes from them the pointer arrays that programs are started with. initEnv() has
 * to come before the other set-up calls, because it borrows the job's own environment, which later
 * steps search and change in place. initPrologEnv() builds the system variables and appends a
 * chosen part of them to the status file, from which restore() refills the user and prolog lists.
 * The arrays point into the lists, so a list must not change while an array made from it is in
 * use.
 */
#include "env/environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_stanza.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/status/status_file.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/node.h"
#include "records/job/switch_table.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/qx_partition.h"
#include "starter/starter.h"

namespace {

// Counts first, then fills, so the array has exactly one slot more than there are entries, for the
// closing null. Null parts are skipped, which lets getTaskEnv() pass jobEnv for a step without a
// job environment. Entries keep the order of the parts, and a name found in two parts appears
// twice.
char** toArray(const std::initializer_list<const SimpleVector<string>*>& parts)
{
    int n = 0;
    for (auto* p : parts)
        if (p)
            n += p->size();
    char** out = new char*[n + 1];
    int k = 0;
    for (auto* p : parts) {
        if (!p)
            continue;
        for (int i = 0; i < p->size(); ++i)
            out[k++] = const_cast<char*>((*p)[i].chars());
    }
    out[k] = nullptr;
    return out;
}

int startsWithName(const string& entry, const string& name)
{
    int n = name.length();
    // The "=" test keeps a name from matching a longer one: "OMP_NUM" does not match
    // "OMP_NUM_THREADS=4". It comes second, so entry[n] is read only once the first n characters
    // have matched.
    return strncmpx(entry.chars(), name.chars(), n) == 0 && entry[n] == '=';
}

}  // namespace

Environment::Environment()
    : prologEnv(15, 5), exitStatusEnv(5, 5), userVars(10, 10), taskEnv(5, 5), jobEnv(nullptr), interactiveJob(0),
      stepType("SERIAL")
{
}

Environment::~Environment()
{
    // jobEnv is left alone here: it belongs to the step or job it was borrowed from.
    taskEnv.clear();
    userVars.clear();
    exitStatusEnv.clear();
    prologEnv.clear();
}

void Environment::initEnv(Step* step)
{
    // Both fields are set before the early return, so a second call with another step keeps
    // nothing of the first.
    jobEnv = nullptr;
    interactiveJob = step && step->job() && step->job()->isInteractive();
    if (!step || !step->stepVars())
        return;
    StepVars* sv = step->stepVars();
    // The step's own reference is taken first; only when it is null does the index pick an
    // environment from the job, and a negative index picks none.
    jobEnv = sv->envRef->environment;
    if (!jobEnv && step->job() && sv->envRef->index >= 0)
        jobEnv = step->job()->Environment(sv->envRef->index);
}

void Environment::addSystem(const char* name, const string& value, int saved, SimpleVector<string>* saves)
{
    string entry(name);
    entry += "=";
    entry += value;
    prologEnv.insert(entry);
    // The entry goes into prologEnv in either case; saved only decides whether it is also
    // collected for the status file, and so whether restore() can bring it back.
    if (saved && saves)
        saves->insert(entry);
}

// The entries kept for a restart go into the status file in one write, in
// the order they were added: one rewrite of the file, not one per entry.
// They are written while the step is set up, before its prolog, inside the
// set-up's batch (JobMgr::runJob), which writes them with the owed epilog's
// mark.
void Environment::saveEntries(const SimpleVector<string>& saves, StatusFile* file)
{
    if (file && saves.size() > 0)
        file->append(StatusFile::PROLOG_ENV, saves);
}

// Needs a step that is not null, and setStepType() before it, or else VORAX_STEP_TYPE stays
// "SERIAL". Missing step variables, job or credential give empty values rather than leave the name
// out, but without a master task or its variables the command and argument entries are not added.
// The answer is 0 in every case.
int Environment::initPrologEnv(Step* step, StatusFile* file, string& msg)
{
    (void)msg;
    StepVars* sv = step->stepVars();
    Job* job = step->job();
    Task* master = step->masterTask();
    ConfigStore& cfg = ConfigStore::instance();
    prologEnv.insert(string("VORAXBATCH=yes"));
    SimpleVector<string> saves;
    addSystem("VORAX_ACTIVE", kw_release_level(), 0, &saves);
    addSystem("VORAX_COMM_DIR", cfg.get_string("COMM").c_str(), 0, &saves);
    addSystem("VORAX_STEP_ID", step->id(), 1, &saves);
    addSystem("VORAX_JOB_NAME", job ? job->name() : string(), 1, &saves);
    addSystem("VORAX_STEP_NAME", step->name, 1, &saves);
    addSystem("VORAX_STEP_OWNER", job && job->credential() ? job->credential()->uname : string(), 1, &saves);
    if (master && master->taskVars()) {
        addSystem("VORAX_STEP_COMMAND", master->taskVars()->exec, 1, &saves);
        addSystem("VORAX_STEP_ARGS", master->taskVars()->execArgs, 1, &saves);
    }
    addSystem("VORAX_STEP_IN", sv ? sv->inputFile : string(), 1, &saves);
    addSystem("VORAX_STEP_OUT", sv ? sv->outputFile : string(), 1, &saves);
    addSystem("VORAX_STEP_ERR", sv ? sv->errorFile : string(), 1, &saves);
    addSystem("VORAX_STEP_INITDIR", sv ? sv->initialDir : string(), 1, &saves);
    addSystem("VORAX_STEP_CLASS", sv ? sv->jobClass : string(), 1, &saves);
    addSystem("VORAX_STEP_ACCT", sv ? sv->account : string(), 1, &saves);
    addSystem("VORAX_STEP_GROUP", sv ? sv->group : string(), 1, &saves);
    addSystem("VORAX_STEP_TYPE", stepType, 1, &saves);
    // Entries passed with 0, such as this port and the process id below, are not written to the
    // status file, so they are absent from the list after a restore().
    addSystem("VORAX_STARTD_PORT", string(cfg.get_int("STARTD_STREAM_PORT", 9611)), 0, &saves);
    addSystem("VORAX_STEP_NICE", string(classNice(sv ? sv->jobClass.chars() : "")), 0, &saves);
    addSystem("VORAX_PID", string(static_cast<int>(getpid())), 0, &saves);
    int windows = 0;
    UiList<KwSwitchTable>::cursor_t wc = nullptr;
    for (KwSwitchTable* t = step->switchTables.next(wc); t; t = step->switchTables.next(wc))
        windows += t->entryCount();
    int preemption = cfg.get_int("PREEMPTION_SUPPORT", 0);
    // All the conditions must hold: at least one switch table entry over the whole step, process
    // tracking on, and a preemption setting other than 0 and 1.
    if (windows > 0 && cfg.get_bool("PROCESS_TRACKING", 0) && preemption != 0 && preemption != 1) {
        dprintfx(D_FULLDEBUG, 0, "Setting environment variable to enable preemption in VIMBRE.\n");
        prologEnv.insert(string("GANG_SCHEDULER=enabled"));
    }
    if (step->rsetReq().needsMemAffinity()) {
        dprintfx(D_FULLDEBUG, 0, "adding MEMORY_AFFINITY=MCM to prolog env list\n");
        prologEnv.insert(string("MEMORY_AFFINITY=MCM"));
    }
    if (step->mode == Step::HEXASPAN)
        addQxVars(step, &saves);
    addThreadVars(step, &saves);
    // Comes last because addQxVars() and addThreadVars() add to the same list; an entry collected
    // after this call would not reach the file.
    saveEntries(saves, file);
    return 0;
}

void Environment::addQxVars(Step* step, SimpleVector<string>* saves)
{
    StepVars* sv = step->stepVars();
    const string size(sv ? sv->qxSize : 0);
    const char* type = enum_to_env_string(static_cast<qx_partition_type_t>(step->partitionType));
    string shape;
    // The three sizes are joined by "x", so 4, 4 and 2 give "4x4x2".
    for (int k = 0; k < 3; ++k) {
        if (k > 0)
            shape += "x";
        shape += string(step->partitionShape[k]);
    }
    addSystem("VORAX_QX_PARTITION", step->partitionId, 1, saves);
    addSystem("VORAX_QX_SIZE", size, 1, saves);
    addSystem("VORAX_QX_SHAPE", shape, 1, saves);
    addSystem("VORAX_QX_CONNECTION", enum_to_string(static_cast<qx_connection_t>(step->partitionConnection)), 1,
              saves);
    addSystem("VORAX_QX_BPS", joined(step->partitionBPs), 1, saves);
    addSystem("VORAX_QX_IONODES", joined(step->partitionIONodes), 1, saves);
    addSystem("VORAX_QX_PARTITION_TYPE", type, 1, saves);
    // The starter's own programs (its prolog and epilog) see the partition,
    // its size and type as well.
    setenv("VORAX_QX_PARTITION", step->partitionId.chars(), 1);
    // setenv copies the text, so the local size may go when this method returns. The 1 replaces a
    // value the starter already has.
    setenv("VORAX_QX_SIZE", size.chars(), 1);
    setenv("VORAX_QX_PARTITION_TYPE", type, 1);
}

string Environment::joined(const SimpleVector<string>& names)
{
    string out;
    for (int i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ",";
        out += names[i];
    }
    return out;
}

int Environment::classNice(const char* className)
{
    // A null or empty class name reads the stanza "default".
    ConfigStanza* st = ConfigStore::instance().get_stanza(className && *className ? className : "default", 2);
    if (!st)
        return 0;
    int nice = st->int_value("nice", 0);
    // The nice value is copied out before the reference is given back; st must not be used after
    // this.
    st->rel_ref("Environment::classNice");
    return nice;
}

string Environment::cpuList(const SimpleVector<int>& cpus, int threads)
{
    int n = cpus.size();
    string list;
    if (n < 1 || threads < 1)
        return list;
    // Rounded up: 6 CPUs for 4 threads give (6 + 3) / 4 = 2. With at least one CPU and one thread
    // the stride is never below 1, so the inner loop always moves on.
    int stride = (n + threads - 1) / threads;
    list = string(cpus[0]);
    int taken = 1;
    for (int k = 0; k < stride && taken < threads; ++k) {
        // The first round starts at stride because cpus[0] is already in the list; later rounds
        // start at k. For 6 CPUs and 4 threads the indexes taken are 0, 2, 4 and then 1. With
        // fewer CPUs than threads the list ends when the CPUs do: 2 CPUs for 4 threads give two
        // entries.
        for (int i = k == 0 ? stride : k; i < n && taken < threads; i += stride) {
            list += ",";
            list += string(cpus[i]);
            ++taken;
        }
    }
    return list;
}

// Does nothing unless the step asks for parallel threads. A step that is not serial gets one
// SMPOPTSTASK entry per task instance with CPUs, and a count; a serial step gets a single
// TQSMPOPTS for the first instance of its master task. Reads jobEnv, so initEnv() must have run.
void Environment::addThreadVars(Step* step, SimpleVector<string>* saves)
{
    int threads = step->rsetReq().pcore.parallelThreads;
    if (threads <= 0)
        return;
    string omp("OMP_NUM_THREADS=");
    omp += string(threads);
    prologEnv.insert(omp);
    if (saves)
        saves->insert(omp);
    // The job's own setting is overwritten in place, since getTaskEnv() passes jobEnv as well as
    // prologEnv and the two would otherwise disagree.
    if (jobEnv)
        for (int i = 0; i < jobEnv->size(); ++i)
            if (startsWithName((*jobEnv)[i], string("OMP_NUM_THREADS")))
                (*jobEnv)[i] = omp;
    string head("parthds=");
    head += string(threads);
    head += ":procs=";
    if (step->mode != Step::SERIAL) {
        int counter = 0;
        UiList<Node>::cursor_t nc = nullptr;
        for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
            UiList<Task>::cursor_t tc = nullptr;
            for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
                if (t->isMaster())
                    continue;
                UiList<TaskInstance>::cursor_t ic = nullptr;
                for (TaskInstance* ti = t->instances.next(ic); ti; ti = t->instances.next(ic)) {
                    // Counted before the CPU test, so an instance without CPUs still uses up its
                    // number. Of three instances where the second has none, the entries are
                    // SMPOPTSTASK1 and SMPOPTSTASK3, and SMPOPTSCOUNT is 3. Instances of the
                    // master task are not counted.
                    ++counter;
                    if (ti->cpus.size() < 1)
                        continue;
                    string entry("SMPOPTSTASK");
                    entry += string(counter);
                    entry += "=";
                    entry += head;
                    entry += cpuList(ti->cpus, threads);
                    prologEnv.insert(entry);
                    if (saves)
                        saves->insert(entry);
                }
            }
        }
        string count("SMPOPTSCOUNT=");
        count += string(counter);
        prologEnv.insert(count);
        if (saves)
            saves->insert(count);
        return;
    }
    Task* master = step->masterTask();
    UiList<TaskInstance>::cursor_t ic = nullptr;
    TaskInstance* ti = master ? master->instances.next(ic) : nullptr;
    if (!ti || ti->cpus.size() < 1)
        return;
    // Kept without the variable name, because it is either put after "TQSMPOPTS=" or appended to a
    // whole entry of the user's that already has the name. For 4 threads on CPUs 0 to 7 it is
    // "parthds=4:procs=0,2,4,6".
    string built = head;
    built += cpuList(ti->cpus, threads);
    string value("TQSMPOPTS=");
    value += built;
    string* users = nullptr;
    if (jobEnv)
        for (int i = 0; i < jobEnv->size(); ++i)
            if (startsWithName((*jobEnv)[i], string("TQSMPOPTS")))
                users = &(*jobEnv)[i];
    // If the job environment has several such entries, users points at the last of them, and only
    // that one is merged.
    if (users) {
        // The user's own options come first; the job's entry becomes the
        // merged one, so the task sees one value.
        value = *users;
        value += ":";
        value += built;
        *users = value;
    }
    prologEnv.insert(value);
    if (saves)
        saves->insert(value);
}

// Takes the values from prologEnv and does not use step, which is why restartRecord() may pass
// null. A name that is not in the list still gets its line, with an empty value, so the count is 8
// each time.
int Environment::setRestartEnv(Step* step, string& record)
{
    (void)step;
    static const char* const names[] = {"VORAX_STEP_ID", "VORAX_COMM_DIR", "VORAX_JOB_NAME", "VORAX_STEP_CLASS",
                                        "VORAX_STEP_ACCT", "VORAX_STEP_GROUP", "VORAX_STARTD_PORT"};
    for (const char* name : names) {
        string value;
        string n(name);
        // The search does not stop at a match, so the last entry of a name gives the value.
        for (int i = 0; i < prologEnv.size(); ++i)
            if (startsWithName(prologEnv[i], n))
                value = prologEnv[i].substr(n.length() + 1);
        record += name;
        record += "=";
        record += value;
        record += "\n";
    }
    record += "VORAX_PID=";
    // Asked of the system, not read from prologEnv, so it is the process that builds the record.
    record += string(static_cast<int>(getpid()));
    record += "\n";
    return 8;
}

// Relies on initEnv() for interactiveJob and jobEnv. The count covers the lines but not the tail:
// a serial record starts "VORAXENVC 0008 ", and a parallel one with MP_CHILD_RESTART_SLEEP set
// starts "ENVC 0009 ". The head is therefore formatted last, when the count is known.
string Environment::restartRecord(int parallel)
{
    string lines;
    int count = setRestartEnv(nullptr, lines);
    string tail;
    if (parallel) {
        if (string* e = findUserVar(string("MP_CHILD_RESTART_SLEEP"))) {
            lines += *e;
            lines += "\n";
            ++count;
        }
        // For a batch step with MP_VIMBRE_RESTART_SLEEP=5 the tail becomes " RESTART_SLEEP 5 BATCH
        // 1 ".
        tail += " ";
        if (string* e = findUserVar(string("MP_VIMBRE_RESTART_SLEEP"))) {
            // The "=" is sure to be there, since findUserVar() matches only a name followed by
            // one.
            int eq = e->find('=');
            tail += "RESTART_SLEEP ";
            tail += e->substr(eq + 1);
            tail += " ";
        }
        if (!interactiveJob)
            tail += "BATCH 1 ";
    }
    string record;
    record.sprintf("%s%04d ", parallel ? "ENVC " : "VORAXENVC ", count);
    record += lines;
    record += tail;
    return record;
}

void Environment::initTaskEnv(Step* step)
{
    (void)step;
    taskEnv.insert(string("USER="));
    taskEnv.insert(string("HOME="));
    taskEnv.insert(string("PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11"));
    taskEnv.insert(string("SHELL="));
}

void Environment::initResourceList(Step* step, Vector<string>& hosts, StatusFile* file)
{
    (void)step;
    // Above 128 hosts the variable is left out altogether, not cut short; exactly 128 are still
    // listed. Each name is followed by a space, the last one too.
    if (hosts.size() > 128)
        return;
    string value;
    for (int i = 0; i < hosts.size(); ++i) {
        value += hosts[i];
        value += " ";
    }
    SimpleVector<string> saves;
    addSystem("VORAX_PROCESSOR_LIST", value, 1, &saves);
    saveEntries(saves, file);
}

// The answer points into the list itself, so writing through it changes the entry in place, and
// for a match in jobEnv it changes the job's own environment.
string* Environment::findUserVar(const string& name)
{
    for (int i = 0; i < userVars.size(); ++i)
        if (startsWithName(userVars[i], name))
            return &userVars[i];
    if (jobEnv)
        for (int i = 0; i < jobEnv->size(); ++i)
            if (startsWithName((*jobEnv)[i], name))
                return &(*jobEnv)[i];
    return nullptr;
}

void Environment::addUserVar(string* entry)
{
    if (entry)
        userVars.insert(*entry);
}

void Environment::addUserVar(string* entry, StatusFile* file)
{
    addUserVar(entry);
    // Saved as a user variable, so that restore() puts it back into userVars; the other overload
    // changes memory only.
    if (entry && file)
        file->save(StatusFile::USER_VARS, entry);
}

void Environment::setUserVar(const char* name, const string& value)
{
    string entry(name);
    entry += "=";
    entry += value;
    // The search covers the job's environment too, so a name set there is replaced there and not
    // added to userVars. The status file is not written.
    string* found = findUserVar(string(name));
    if (found)
        *found = entry;
    else
        userVars.insert(entry);
}

void Environment::setPwdVar(const string& dir) { setUserVar("PWD", dir); }

void Environment::setCkptState() { setUserVar("CHECKPOINT", string("yes")); }

void Environment::setCkptFile(const string& base) { setUserVar("VORAX_CKPT_FILE", base); }

void Environment::setCkptJobID(const string& jobId) { setUserVar("TAVR_JOBID", jobId); }

void Environment::setTavrPhysnet(const string& network)
{
    if (network.empty() || findUserVar(string("TAVR_PHYSNET")))
        return;
    setUserVar("TAVR_PHYSNET", network);
}

void Environment::setTavrDebug()
{
    if (!dprintf_flag_is_set(D_CKPT, 0))
        return;
    const int detail = dprintf_flag_is_set(D_FULLDEBUG, 0);
    std::string dir = ConfigStore::instance().get_string("LOG");
    auto byDefault = [&](const char* name, const std::string& value) {
        if (!findUserVar(string(name)))
            setUserVar(name, string(value.c_str()));
    };
    byDefault("KW_TAVR_LOG", dir + "/kw_tavr_log." + std::to_string(static_cast<int>(getpid())));
    // The marks between @ signs go into the value as they stand; nothing here replaces them.
    byDefault("TAVR_LOG_FILE", dir + "/tavr-@jobid@.log");
    byDefault("TAVR_VEK_LOG", dir + "/vek-@jobid@-@node@-@pid@.log");
    if (detail)
        byDefault("TAVR_TAVRS_LOG", dir + "/tavrs-@jobid@-@node@-@pid@.log");
    byDefault("TAVR_LOG_PRIORITY", detail ? "DEBUG" : "INFO");
    byDefault("VEK_LOG_PRIORITY", detail ? "DEBUG" : "INFO");
}

void Environment::addExit(const char* name, int ws, StatusFile* file)
{
    string entry(name);
    entry += "=";
    entry += string(ws);
    exitStatusEnv.insert(entry);
    // Saved with the prolog's entries, so after a restore() the exit status is in prologEnv and
    // not in exitStatusEnv. getEpilogEnv() passes both lists, so the epilog sees it either way.
    if (file)
        file->save(StatusFile::PROLOG_ENV, &entry);
}

void Environment::setPrologExitStatus(int ws, StatusFile* file)
{
    addExit("VORAX_PROLOG_EXIT_CODE", ws, file);
}

void Environment::setUePrologExitStatus(int ws, StatusFile* file)
{
    addExit("VORAX_USER_PROLOG_EXIT_CODE", ws, file);
}

void Environment::setMasterExitStatus(int ws, StatusFile* file)
{
    addExit("VORAX_JOB_STEP_EXIT_CODE", ws, file);
}

char** Environment::getPrologEnv()
{
    return toArray({&prologEnv});
}

char** Environment::getTaskEnv()
{
    return toArray({&taskEnv, jobEnv, &userVars, &prologEnv});
}

// Changes the working directory of the calling process when a user variable names one. jobEnv is
// not part of this array, unlike in getTaskEnv().
char** Environment::getEpilogEnv()
{
    // The working directory the user's variables name is entered before
    // the epilog starts; one that cannot be entered is left out.
    char** out = toArray({&taskEnv, &userVars, &prologEnv, &exitStatusEnv});
    int k = taskEnv.size();
    for (int i = 0; i < userVars.size(); ++i) {
        const string& entry = userVars[i];
        // The name is compared without regard to case, and chdir runs only for such an entry. If
        // it succeeds, the entry is kept like the others.
        if (entry.length() >= 4 && strncasecmp(entry.chars(), "PWD=", 4) == 0 && chdir(entry.chars() + 4) != 0) {
            // Copied at once, because the calls made for the message may change errno.
            int e = errno;
            dprintfx(D_ALWAYS | D_CATALOG, 0, 1, 2,
                     "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", Starter::programName(),
                     "user's working directory", entry.chars() + 4,
                     Starter::theStarter ? Starter::theStarter->hostName().chars() : "", static_cast<int>(geteuid()), e,
                     strerror(e));
            dprintfx(D_ALWAYS, 0,
                     "The PWD environment variable is omitted from the environment when running the epilog.\n");
            continue;
        }
        out[k++] = const_cast<char*>(entry.chars());
    }
    // What follows the user variables moves up over those left out.
    int from = taskEnv.size() + userVars.size();
    // Closes the gap in place. With 4 task and 3 user entries, one of them left out, k is 6 and
    // from is 7, so each later pointer moves down one slot. k never passes from, so no pointer is
    // overwritten before it is read.
    while (out[from])
        out[k++] = out[from++];
    // The loop stops at the old null without copying it, so the shortened array needs its own.
    out[k] = nullptr;
    return out;
}

int Environment::restore(StatusFile* file)
{
    if (!file)
        return 1;
    // Both record kinds are read into local lists first, so a failed read leaves the lists of this
    // object as they were.
    SimpleVector<string> users(10, 10), system(15, 5);
    // Records never written are no failure: the step had none.
    int rc = file->restore(StatusFile::USER_VARS, &users);
    if (rc == StatusFile::FAILED) {
        dprintfx(D_ALWAYS, 0, "Environment restore failed, return = %d\n", rc);
        return 1;
    }
    rc = file->restore(StatusFile::PROLOG_ENV, &system);
    if (rc == StatusFile::FAILED) {
        dprintfx(D_ALWAYS, 0, "Prolog environment restore failed, return = %d\n", rc);
        return 1;
    }
    // From here on the old strings are gone, and arrays handed out earlier must not be used any
    // more. taskEnv, exitStatusEnv and jobEnv are not touched.
    userVars.clear();
    for (int i = 0; i < users.size(); ++i)
        userVars.insert(users[i]);
    prologEnv.clear();
    for (int i = 0; i < system.size(); ++i)
        prologEnv.insert(system[i]);
    return 0;
}
