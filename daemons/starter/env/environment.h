// The environments of the programs of a step: the administrator's prolog
// and epilog, the user environment prolog and epilog, and the tasks. Each
// get operation returns a new null-terminated array of pointers into the
// strings held here; the caller frees the array alone (delete[]).
#ifndef VORAX_DAEMONS_STARTER_ENV_ENVIRONMENT_H
#define VORAX_DAEMONS_STARTER_ENV_ENVIRONMENT_H

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/wire/vector.h"

class StatusFile;
class Step;

class Environment {
public:
    Environment();
    ~Environment();

    void initEnv(Step* step);
    int initPrologEnv(Step* step, StatusFile* file, string& msg);
    void initTaskEnv(Step* step);
    void initResourceList(Step* step, Vector<string>& hosts, StatusFile* file);
    // The entry named name (without "="): first in the user variables, then
    // in the job's environment; null when none.
    string* findUserVar(const string& name);
    void addUserVar(string* entry);
    void addUserVar(string* entry, StatusFile* file);
    void setPwdVar(const string& dir);
    // A checkpointable step: "CHECKPOINT=yes".
    void setCkptState();
    // A checkpointable serial step: "VORAX_CKPT_FILE=" and the base name
    // of its checkpoint files.
    void setCkptFile(const string& base);
    // A step of the checkpoint product or library: "TAVR_JOBID=" and its
    // checkpoint job id.
    void setCkptJobID(const string& jobId);
    // A parallel step of the checkpoint product: "TAVR_PHYSNET=" and the
    // network its virtual addresses are on (the step's physical network,
    // else the cluster's default), unless the user set one; nothing for an
    // empty network.
    void setTavrPhysnet(const string& network);
    // While checkpoints are traced (D_CKPT; more with D_FULLDEBUG): the
    // checkpoint library's trace files in the log directory and their
    // priorities, each a default the user's own setting keeps.
    void setTavrDebug();
    // Replaces the user variable of the name, or adds it.
    void setUserVar(const char* name, const string& value);
    void setPrologExitStatus(int ws, StatusFile* file);
    void setUePrologExitStatus(int ws, StatusFile* file);
    void setMasterExitStatus(int ws, StatusFile* file);
    char** getPrologEnv();
    char** getTaskEnv();
    char** getEpilogEnv();
    int restore(StatusFile* file);

    // The nice increment of the class's stanza (0 without one).
    static int classNice(const char* className);
    // The CPUs of one task instance that its threads take: the first,
    // then every stride-th (stride = CPUs / threads, rounded up), starting
    // again one further on, until there are as many as threads.
    static string cpuList(const SimpleVector<int>& cpus, int threads);
    // The record that carries the step's environment into a restart from
    // checkpoint: "VORAXENVC nnnn " and the lines (serial), or "ENVC nnnn "
    // the lines and the parallel tail.
    string restartRecord(int parallel);
    // Appends the eight variable lines of the restart record (VORAX_STEP_ID
    // to VORAX_PID) to record; answers their count.
    int setRestartEnv(Step* step, string& record);

    // The job type the step's job manager names in VORAX_STEP_TYPE.
    void setStepType(const char* t) { stepType = t; }

    SimpleVector<string> prologEnv;
    SimpleVector<string> exitStatusEnv;
    SimpleVector<string> userVars;
    SimpleVector<string> taskEnv;
    Vector<string>* jobEnv;

private:
    void addSystem(const char* name, const string& value, int saved, SimpleVector<string>* saves);
    static void saveEntries(const SimpleVector<string>& saves, StatusFile* file);
    void addExit(const char* name, int ws, StatusFile* file);
    // OMP_NUM_THREADS and the CPU lists of the threads.
    void addThreadVars(Step* step, SimpleVector<string>* saves);
    // The VORAX_QX_* variables of a step of the machine line.
    void addQxVars(Step* step, SimpleVector<string>* saves);
    static string joined(const SimpleVector<string>& names);
    int interactiveJob;
    string stepType;
};

#endif
