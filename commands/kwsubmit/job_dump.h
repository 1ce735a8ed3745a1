// The dump of a submitted job ("kwsubmit -P"): every record of the job as
// the library built it, field by field, on standard output.
#ifndef VORAX_COMMANDS_KWSUBMIT_JOB_DUMP_H
#define VORAX_COMMANDS_KWSUBMIT_JOB_DUMP_H

class Job;
class Credential;
class StepList;
class Step;
class AdapterReq;
class StepVars;
class Node;
class Task;
class TaskVars;

int print_job(Job* job);
int print_credential(Credential* c);
int print_environment(Job* job);
int print_steplist(StepList* l);
int print_step(Step* s);
int print_adapter_requirements(AdapterReq* a);
int print_stepvars(StepVars* v);
int print_node(Node* n);
int print_task(Task* t);
int print_taskvars(TaskVars* v);

#endif
