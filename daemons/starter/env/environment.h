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
    void setPrologExitStatus(int ws, StatusFile* file);
    void setUePrologExitStatus(int ws, StatusFile* file);
    void setMasterExitStatus(int ws, StatusFile* file);
    char** getPrologEnv();
    char** getTaskEnv();
    char** getEpilogEnv();
    int restore(StatusFile* file);

    // The job type the step's job manager names in VORAX_STEP_TYPE.
    void setStepType(const char* t) { stepType = t; }

    SimpleVector<string> prologEnv;
    SimpleVector<string> exitStatusEnv;
    SimpleVector<string> userVars;
    SimpleVector<string> taskEnv;
    Vector<string>* jobEnv;

private:
    void addSystem(const char* name, const string& value, int saved, StatusFile* file);
    void addExit(const char* name, int ws, StatusFile* file);
    string stepType;
};

#endif
