// The order in which the candidate victims of a step are given up. For
// every limit that stops the step (its user's, its group's and its job
// queue daemon machine's running steps, its user's and group's tasks) one
// sorter ranks the candidates by how well preempting each relieves that
// limit, and one per floating resource of the cluster that the step asks
// more of than is free; two more rank by preempt rule (ALL before ENOUGH)
// and by the machines a candidate holds. sort() merges the rankings by drawing at
// random which sorter gives the next candidate, and rewrites the caller's
// vector in that order (first: the preferred victim).
//
// Every sorter's comparison is a strict weak ordering of the candidates:
// the two task sorters rank the preempting step's own user (group) first
// and then by weight, so candidates of other users are ordered too and
// std::sort stays within its range.
//
// Runs in the dispatching thread under the locks the preemption search
// holds; reads steps and records, changes nothing but the vector.
#ifndef VORAX_DAEMONS_NEGOTIATOR_PREEMPT_JOB_SORT_HEURISTIC_H
#define VORAX_DAEMONS_NEGOTIATOR_PREEMPT_JOB_SORT_HEURISTIC_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

class cmStep;

// A candidate of the merge: its step, its place in the caller's vector
// (which selects its weight in every sorter) and whether the merge has
// taken it.
struct StepPosition {
    StepPosition(cmStep* s, int i) : step(s), index(i) {}
    cmStep* step;
    int index;
    bool chosen = false;
};

// The weight rule: true when weight a ranks before weight b for a
// requirement req. The candidates that cover req alone come first, the
// smallest of them first; then the others, the largest first.
template <class T>
bool greater_than_heuristic(T req, T a, T b)
{
    if (a < req)
        return b < req && a > b;
    return b < req || a < b;
}

// The tie-break of every sorter: the step preempted fewer times, then the
// one preempted earlier, then the smaller step id (byte order).
bool greater_than_heuristic_2(cmStep* a, cmStep* b);

// The tasks a step holds (each node's tasks per instance times its
// instances on each of its machines), the machines it occupies (per node
// its machine entries), and, for a step not placed yet, the tasks and node
// instances it asks for (the nodes' minimum instances).
int step_tasks_held(cmStep* s);
int step_machines_held(cmStep* s);
int step_tasks_needed(cmStep* s);
int step_instances_needed(cmStep* s);

class StepSorter {
public:
    StepSorter(cmStep* s, const std::vector<StepPosition*>& p) : step(s), positions(p) {}
    virtual ~StepSorter() = default;
    StepSorter(const StepSorter&) = delete;
    StepSorter& operator=(const StepSorter&) = delete;

    virtual void sort() = 0;
    virtual size_t size() const { return positions.size(); }
    virtual std::vector<StepPosition*>::iterator begin() { return positions.begin(); }
    virtual std::vector<StepPosition*>::iterator end() { return positions.end(); }
    // Checks the current order; the number of broken triples found.
    virtual int analyze() { return 0; }
    virtual std::string sorterName() const { return "StepSorter"; }

    cmStep* step;
    std::vector<StepPosition*> positions;
};

class StepSorterImpl : public StepSorter {
public:
    // With initiators set, each candidate weighs the tasks its step holds.
    StepSorterImpl(cmStep* s, const std::vector<StepPosition*>& p, int required, bool initiators);
    void sort() override;
    // Logs each position with its weight, then every triple i, j, k that
    // ranks i before j and j before k but not i before k ("SWO broken!").
    int analyze() override;
    std::string sorterName() const override { return "StepSorterImpl req_inits=" + std::to_string(req); }
    // True when position a ranks before position b.
    virtual bool operator()(StepPosition* a, StepPosition* b) = 0;
    virtual std::string getWeightString(StepPosition* p) { return std::to_string(step_weight[p->index]); }

    int req;
    std::vector<int> step_weight;
};

// Ranks by the weight rule; equal weights by the tie-break.
class Global_initiators_Sorter : public StepSorterImpl {
public:
    using StepSorterImpl::StepSorterImpl;
    std::string sorterName() const override { return "Global_initiators_Sorter req_inits=" + std::to_string(req); }
    bool operator()(StepPosition* a, StepPosition* b) override;
};

// Weighs each candidate 1 when it is a member (the predicate), else 0:
// with req 1 the members come first, each part in tie-break order.
class Global_partition_Sorter : public Global_initiators_Sorter {
public:
    Global_partition_Sorter(cmStep* s, const std::vector<StepPosition*>& p)
        : Global_initiators_Sorter(s, p, 1, false) {}
    void sort() override;
    std::string sorterName() const override { return "Global_partition_Sorter req=" + std::to_string(req); }
    using Global_initiators_Sorter::operator();
    virtual bool operator()(StepPosition* p) = 0;
};

// Candidates of the step's user.
class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    std::string sorterName() const override { return "UserRec_stepsRunning_Sorter req=" + std::to_string(req); }
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

// Candidates of the step's group.
class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    std::string sorterName() const override { return "GroupRec_stepsRunning_Sorter req=" + std::to_string(req); }
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

// Candidates from the step's job queue daemon machine.
class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    std::string sorterName() const override { return "Machine_stepsScheduled_Sorter req=" + std::to_string(req); }
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

// Candidates the step's rule preempts with kind ALL.
class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    std::string sorterName() const override { return "ALL_ENOUGH_Sorter req=" + std::to_string(req); }
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

// The tasks beyond the user's (group's) task limit: candidates of the
// step's user (group) first, then every candidate by the weight rule.
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
public:
    UserRec_tasksRunning_Sorter(cmStep* s, const std::vector<StepPosition*>& p, int required)
        : Global_initiators_Sorter(s, p, required, true) {}
    std::string sorterName() const override { return "UserRec_tasksRunning_Sorter req_inits=" + std::to_string(req); }
    bool operator()(StepPosition* a, StepPosition* b) override;
};

class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
public:
    GroupRec_tasksRunning_Sorter(cmStep* s, const std::vector<StepPosition*>& p, int required)
        : Global_initiators_Sorter(s, p, required, true) {}
    std::string sorterName() const override { return "GroupRec_tasksRunning_Sorter req_inits=" + std::to_string(req); }
    bool operator()(StepPosition* a, StepPosition* b) override;
};

// The node instances the step asks for, against the machines each
// candidate holds.
class NumberNodes_Sorter : public Global_initiators_Sorter {
public:
    NumberNodes_Sorter(cmStep* s, const std::vector<StepPosition*>& p, int required);
    std::string sorterName() const override { return "NumberNodes_Sorter req_nodes=" + std::to_string(req); }
};

// One floating resource the step lacks: each candidate weighs what its
// tasks hold of it (its tasks' amount per task times its tasks), against
// the step's shortfall, by the weight rule in 64 bits.
class KwResource_floating_Sorter : public StepSorterImpl {
public:
    KwResource_floating_Sorter(cmStep* s, const std::vector<StepPosition*>& p, int required, const std::string& resource,
                               unsigned long long missing);
    std::string sorterName() const override
    {
        return "KwResource_floating_Sorter name=" + name + " req=" + std::to_string(shortfall);
    }
    bool operator()(StepPosition* a, StepPosition* b) override;
    std::string getWeightString(StepPosition* p) override { return std::to_string(step_weight64[p->index]); }

    std::string name;
    unsigned long long shortfall;
    std::vector<unsigned long long> step_weight64;
};

// The amount per task the step's tasks ask of the resource (the first
// task naming it), 0 when none does.
unsigned long long step_resource_per_task(cmStep* s, const char* resource);

// The limits that stop the step, as the caller counts them (a limit below
// 0: none). Running steps stop the step when the count has reached the
// limit; tasks when the step's tasks do not fit below it.
struct JobSortLimits {
    struct Limit {
        int limit = -1;
        int count = 0;
    };
    Limit userSteps, groupSteps, scheddSteps, userTasks, groupTasks;
};

class JobSortHeuristic {
public:
    // Builds one position per candidate and the sorters of the limits
    // that stop the step; nothing with a null vector or fewer than 2
    // candidates. The random source is seeded from the time.
    JobSortHeuristic(cmStep* s, std::vector<cmStep*>* candidates, const JobSortLimits& limits);
    ~JobSortHeuristic();
    JobSortHeuristic(const JobSortHeuristic&) = delete;
    JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;

    // Rewrites the candidate vector in victim order; once.
    void sort();
    void seed(unsigned int s) { rng.seed(s); }

    cmStep* step;
    std::vector<StepPosition*> positions;
    std::vector<StepSorter*> sorters;
    std::vector<cmStep*>* candidates;

private:
    std::minstd_rand rng;
};

#endif
