// The long listing of kwq ("-l"): one block of labelled lines per step,
// with a section per node for the parallel steps, and the formatters of
// its adapter, CPU, task instance and usage texts.
#ifndef VORAX_COMMANDS_KWQ_LISTING_LONG_LISTING_H
#define VORAX_COMMANDS_KWQ_LISTING_LONG_LISTING_H

#include "foundation/containers/kw_string.h"
#include "listing/kwq_step.h"
#include "records/job/step.h"

class Job;
class KwAdapter;

// 1 when the job queue daemons answered the query ("-x").
extern int schedd_query;
// 1 when the local cluster is the main cluster of a scale-across
// configuration.
extern int query_main;

// Prints the block of one step; form 2 ("-x") adds the environment and the
// usage detail. A step without its job prints nothing.
void DisplayStepLong(int pass, _kwq_step* step, int form, Job* job);

void display_rusage_starter(const rusage64* r);
void display_rusage_step(const rusage64* r);

// The text of one adapter: name, address, mode, window, sharing, memory.
// Each call overwrites the previous result.
const char* FormatAdapterRecord(const _kwq_adapter* a);
void FormatAdapterList(const std::vector<_kwq_adapter>& adapters, string& out);
void FormatCpuList(const std::vector<_kwq_task_cpu>& cpus, string& out);
// host:task[:adapter,...][,cpu...]; each call overwrites the previous
// result.
const char* FormatTaskInstance(const _kwq_task_inst* ti);
// The step's adapter requirements joined with ","; at most 1,023
// characters. Each call overwrites the previous result.
const char* FormatAdapterReqList(const std::vector<_kwq_adapter_req>& reqs);

// Walks a step's adapters until the first switch adapter.
class DetermineSwitchAdapterType : public StepAdapterFunctor {
public:
    // 1 to go on, 0 at a switch adapter.
    int operator()(KwAdapter* a) override;
};

// The first switch adapter the step's machines use, or null.
KwAdapter* first_switch_adapter(Step* s);

// " name(amount)", memory amounts (megabytes) in their abbreviated form,
// appended to out.
string& format_resource_req(string& out, const char* name, long long amount);

// The job's cluster input and output file pairs, one line each.
void DisplayClusterFiles(Job* job);

#endif
