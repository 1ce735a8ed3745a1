// The job command file parser's own state (used by the parser's files
// only): the values of the step being read, and the parser that reads the
// statements, keeps the job-level values and builds the steps.
//
// The keywords are read through a table of keyword handlers
// (jcf_keyword_table.cpp), the steps built in jcf_build_step.cpp and
// checked in jcf_step_checks.cpp.
#ifndef VORAX_KWAPI_JCF_JCF_PARSER_H
#define VORAX_KWAPI_JCF_JCF_PARSER_H

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/rare_texts.h"
#include "foundation/containers/simple_vector.h"
#include "kwapi/jcf/jcf_parse.h"
#include "kwapi/jcf/jcf_reader.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/adapter_req.h"

class Job;
class KwError;

class Credential;

namespace jcf {

struct Limit {
    long long hard = -1;
    long long soft = -1;
    int given = 0;
};

struct Network {
    int code = 0;           // 54, 55 or 71
    std::string type;
    int sharing = AdapterReq::SHARED;
    int subsystem = AdapterReq::IP;
    int commLevel = AdapterReq::AVERAGE;
    int instances = 1;
    long long rcxtBlocks = -1;
};

// The keyword values of one step, as read so far.
struct StepData {
    std::map<int, std::string> text;   // texts and paths (raw, macros unexpanded)
    std::map<int, int> line;           // line of the last statement of each code
    std::set<int> here;                // codes given in this step's own block
    std::map<int, Limit> limits;
    int notification = StepVars::NOTIFY_COMPLETE;
    int checkpoint = StepVars::CHECKPOINT_NO;
    int userPriority = 50;
    int hold = StepVars::NO_HOLD;
    // A step may be restarted unless its file says `restart = no`.
    unsigned int varFlags = StepVars::ROTATE | StepVars::RESTART;
    int bulkxfer = 0;
    int largePage = 0;
    int smt = StepVars::SMT_AS_IS;
    int nodeUsage = Step::SHARED;
    int mode = Step::SERIAL;
    int mpich = 0;
    int minNode = -1, maxNode = -1;
    int tasksPerNode = -1, totalTasks = -1;
    int blocking = StepVars::BLOCKING_UNSPECIFIED;
    int blockingFactor = 0;
    int qxSize = 0;
    int qxShapeX = 0, qxShapeY = 0, qxShapeZ = 0;
    int qxConnection = StepVars::MESH;
    int qxPartitionType = StepVars::HPC;
    long long startdate = 0;
    long long imageSize = 0;
    int preemptable = 1;
    std::vector<std::string> env;     // environment entries NAME=value
    int envGiven = 0;
    std::vector<Network> networks;
    std::vector<std::pair<std::string, long long>> resources;
    std::vector<std::pair<std::string, long long>> nodeResources;
    std::vector<std::string> qxUsers;
};

// Kind of a limit keyword's values: 0 size, 1 time, 2 count.
int limit_kind(int code);

class JcfParser {
public:
    JcfParser(const char* p, const JcfParseOptions& o) : path(p ? p : ""), opt(o) {}
    int run(Job** out, KwError** err);

    // Messages: a chain in errors; errorCount counts those of severity 1.
    void msg(int severity, int number, std::initializer_list<std::string> args);
    void lineMsg(int number, int line, const std::string& kw, std::initializer_list<std::string> more = {});
    void badValue(int line, const std::string& kw, const std::string& value)
    {
        lineMsg(JCFMSG_BAD_VALUE, line, kw, {value});
    }
    void statement(const JcfStatement& st, int nqs);
    // Reads one keyword's value into the step being read (the keyword
    // table).
    void keyword(int code, const std::string& kw, const std::string& value, int line);
    int checkExpr(const char* what, const std::string& kw, const std::string& value, int line);
    void closeStep(int line);
    Step* buildStep(StepData& d, int number);
    void keepClusterFiles(int code, RareTexts& local, RareTexts& remote);
    int expand(const std::string& in, const StepData& d, const std::string& kw, int line, std::string& out);
    void setupOwner();
    // The owner's credential from the entry setupOwner found, without
    // reading the user database again; 0 when there was none.
    int ownerCredential(Credential& cred) const;
    void pvmRefused();
    // Keywords whose values are checked but have no place in the job's
    // records yet: logged once per parse, so the loss is never silent.
    void notKept(const std::string& kw, int line);
    // The checks that refuse a step that could never run
    // (jcf_step_checks.cpp); label names the step in their messages.
    void stepMsg(int number, const std::string& label, std::initializer_list<std::string> more);
    void checkClass(const std::string& cls, const std::string& label);
    void checkSize(const std::string& label, long long minNodes, long long perNode, long long total,
                   const std::string& cls, const std::string& grp, bool otherClusters);
    void checkInterpreter(const std::string& exe);
    void checkExecSize(const std::string& label, const std::string& shell, const std::string& exe,
                       const std::string& args, const std::vector<std::string>* env,
                       const std::vector<std::pair<const char*, std::string>>& vars, long long stack);

    KwError* errors = nullptr;
    int errorCount = 0;
    int nqsMode = 0;

    std::string path;
    JcfParseOptions opt;
    Job* job = nullptr;
    StepData cur;
    int stepsClosed = 0;
    int pendingKeywords = 0;    // keywords since the last queue
    int pendingLine = 0;
    std::string pendingKeyword;
    std::vector<std::string> stepNames;
    std::string jobName;
    std::vector<std::string> clusterList;   // requested clusters, job level
    std::string owner, ownerHome, ownerShell;
    int ownerFound = 0;                       // the owner's entry was found
    std::string ownerEntryName;               // the name that entry holds
    unsigned int ownerUid = 0, ownerGid = 0;  // from that entry
    std::string defaultClass = "No_Class", defaultGroup = "No_Group";
    std::string submitHost, submitDir, absPath;
    std::set<std::string> notKeptLogged;
};

}  // namespace jcf

#endif
