// JobStep: the part of a step that other steps depend on: the list of its
// successors (plain pointers: the list takes no references) and the
// step variables.
#ifndef VORAX_RECORDS_JOB_JOB_STEP_H
#define VORAX_RECORDS_JOB_JOB_STEP_H

#include "foundation/objects/context.h"
#include "foundation/containers/ui_list.h"

class Step;
class StepVars;

class JobStep : public Context {
public:
    JobStep();
    ~JobStep() override;

    // The step variables (the step keeps one reference); null when none.
    StepVars* stepVars() const { return vars; }
    void stepVars(StepVars* v);

    // Appends s (duplicates allowed).
    virtual void addSucc(Step* s);
    // Removes one entry of s; what the list removal returns.
    virtual Step* removeSucc(Step* s);
    virtual Element* key();
    virtual int matches(Element* e);
    // Whether the step travels with its job on the stream being written
    // (a daemon's step class decides; 1 here).
    int enableRoute() override { return 1; }

    // The identifier a job step answers with (a Step's id()).
    virtual const string& stepId() const { return stepIdentifier; }

    UiList<Step> successors;

protected:
    StepVars* vars;
    string stepIdentifier;
};

#endif
