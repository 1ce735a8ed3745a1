// Job: a submitted job: its identifier ("<schedd host>.<number>"), name,
// hosts, times, credentials (one reference each) and its steps (StepList;
// the list holds one reference on every step). Each daemon installs its
// own subclass through Job::_allocFcn so that decoded jobs are its own.
//
// Stream form: the (number, element) items of visit(); the steps travel
// inside the job. A received job is checked (verify_content) before any
// index sees it: its identifier and every step identifier must be valid,
// and every step must belong to the job.
#ifndef VORAX_RECORDS_JOB_JOB_H
#define VORAX_RECORDS_JOB_JOB_H

#include "foundation/objects/context.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/rare_text.h"
#include "foundation/containers/rare_texts.h"
#include "foundation/containers/shared_text.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "foundation/wire/vector.h"
#include "foundation/objects/field_io_fwd.h"

class ClusterInfo;
class Credential;
class Job;
class JobStep;
class Step;

class StepList : public Context {
public:
    enum Order { SEQUENTIAL = 0, INDEPENDENT = 1 };

    StepList() : order(SEQUENTIAL), runningIndex(0), owner(nullptr) {}
    ~StepList() override;
    KW_Type sub_type() const override { return KWT_STEP_LIST; }
    const char* type_name() const override { return "StepList"; }

    // Appends a step (one reference kept) and sets its job.
    void addStep(JobStep* s);
    // Removes the step; 1 when it was in the list (its reference given back).
    int removeStep(JobStep* s);
    void job(Job* j, int setSteps);
    Job* job() const { return owner; }
    int isIndependent() const { return order == INDEPENDENT; }
    int isSequential() const { return order == SEQUENTIAL; }
    int stepCount() const { return steps.count; }
    void releaseAll();
    // The next number of the process-wide count of named step lists (a
    // list made for a step rebuilt on its own is "StepList.<n>").
    static int takeIndex();

    int order;
    int runningIndex;
    RareText listName;   // set only for a step rebuilt on its own
    UiList<JobStep> steps;

private:
    Job* owner;
};

class Job : public Context {
public:
    typedef Job* (*AllocFcn)();
    // Factory hook: creates the process's job class (default Job).
    static AllocFcn _allocFcn;
    static Job* createNew();
    static Job* make() { return createNew(); }

    enum JobType { BATCH = 0, INTERACTIVE = 1 };

    Job();
    ~Job() override;

    KW_Type sub_type() const override { return KWT_JOB; }
    const char* type_name() const override { return "Job"; }
    JOBCODEC_DECLARE();
    int verify_content() override;
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // ---- Job slots, in order ----
    virtual JobStep* getFirstCoscheduleStep(UiLink<JobStep>*& cur);
    virtual JobStep* getNextCoscheduleStep(UiLink<JobStep>*& cur);
    int enableRoute() override { return 1; }
    virtual Element* key() { return Element::allocate_string(identifier); }
    virtual int matches(Element* e);

    // ---- members ----
    const string& id() const { return identifier; }
    void id(const string& i) { identifier = i; }
    const string& name() const { return jobName; }
    void name(const string& n) { jobName = n; }
    int number() const { return jobNumber; }
    const string& scheddHost() const { return scheddHostName; }
    void scheddHost(const string& h) { scheddHostName = h; }
    const string& submitHost() const { return submitHostName; }
    int queued() const { return queueTime; }
    int completed() const { return completionTime; }
    int isBatch() const { return jobType == BATCH; }
    int isInteractive() const { return jobType == INTERACTIVE; }
    int stepCount() const { return stepList.stepCount(); }

    Credential* credential() const { return cred; }
    // Takes a reference on the new credential and gives back the old one.
    void credential(Credential& c);
    Credential* submittingCredential() const { return submitCred; }
    void submittingCredential(Credential& c);

    // Adds a step (the job keeps one reference) and makes its identifier.
    void addStep(Step* s);
    Step* getFirstJobStep(UiLink<JobStep>*& cur);
    Step* getNextJobStep(UiLink<JobStep>*& cur);
    Step* findStep(const string& stepId);
    // Writes the job's wire form (the job as the starter holds it, route
    // word 0x54000058) to a new file of mode 0600 at path, replacing an
    // older one; throws KwError* when it cannot.
    void writeJobToFile(const string& path);
    // Reads a job written by writeJobToFile into this job: 1 when read.
    int readJobFromFile(const string& path);

    // Builds "<schedd host>.<number>".
    const string& createId();

    // Makes the cluster files' relative names full for the cluster that
    // holds the job: a local name (a file of the submitting cluster) from
    // the submit directory, a remote name (a file of the cluster that runs
    // the job) from the first step's initial directory, or the submit
    // directory when it has none. Full names stay; a name without a
    // directory to resolve it from stays as it is. Answers how many names
    // changed.
    int resolveRemoteClusterFiles();

    // The multicluster record: null for a job submitted in this cluster.
    ClusterInfo* clusterInfo() const { return clusterRecord; }
    // Takes over the record (one reference) and gives back the old one.
    void clusterInfo(ClusterInfo* c);
    // Gives a job made a scale-across job on the main cluster by a
    // modification its cluster record: submitted by its owner, submitted and
    // sent by the named cluster (this one), held by the job queue daemon that
    // holds it now.
    void clusterInfoOfModifiedScaleAcross(const string& cluster);

    // The environment list of each step index (Job::Environment); null
    // where the job holds none. The job owns the lists.
    Vector<string>* Environment(int stepIndex) const;
    // Stores a copy of the list at the step index (null clears it).
    void Environment(int stepIndex, const Vector<string>* env);
    int environmentCount() const { return environments.size(); }

    // The user's job command file as a job queue daemon's job query answer
    // carries it: only when the query asked for it, and only to the job's
    // owner. Never stored (the spool holds the file).
    const string& usersJcf() const { return usersJcfText; }
    // While a scope lives on this thread, encoding its job writes the text
    // as the job's command file: the answer needs no change to the job,
    // so the job's read lock is enough to send it.
    class UsersJcfScope {
    public:
        UsersJcfScope(const Job* j, const string& text);
        ~UsersJcfScope();
        UsersJcfScope(const UsersJcfScope&) = delete;
        UsersJcfScope& operator=(const UsersJcfScope&) = delete;
        static const string* textFor(const Job* j);

    private:
        const Job* job;
        const string* text;
        UsersJcfScope* previous;
    };

    Semaphore jobLock;
    string identifier;
    string jobName;
    int jobNumber;
    int jobqueue_key;
    SharedText scheddHostName;
    SharedText submitHostName;
    int queueTime;
    int completionTime;
    int jobType;
    SharedText submitDir;
    int apiPort;
    int replyPort;
    SimpleVector<string> executables;
    RareText mailHost;
    // Files copied between clusters for a multicluster job: the local and
    // the remote name of each, paired by index.
    RareTexts clusterInputLocal;
    RareTexts clusterInputRemote;
    RareTexts clusterOutputLocal;
    RareTexts clusterOutputRemote;
    // Where the submitting command waits for a notice of each step's end
    // ("host:port", empty for none), and the token every notice carries.
    RareText noticeAddress;
    RareText noticeToken;
    StepList stepList;
    SimpleVector<Vector<string>*> environments;
    RareText usersJcfText;

protected:
    Credential* cred;
    Credential* submitCred;
    ClusterInfo* clusterRecord;   // one reference
};

#endif
