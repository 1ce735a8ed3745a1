// Job steps: successors and step variables.
#include "records/job/job_step.h"

#include "records/job/step_vars.h"

JobStep::JobStep() : vars(nullptr) {}

JobStep::~JobStep() {
    successors.destroy();
    if (vars)
        vars->rel_ref(nullptr);
}

// The new reference is taken before the old one is given back, so setting the object already held
// cannot drop its count to zero in between. Null just clears the field.
void JobStep::stepVars(StepVars* v) {
    if (v)
        v->get_ref(nullptr);
    if (vars)
        vars->rel_ref(nullptr);
    vars = v;
}

void JobStep::addSucc(Step* s) { successors.insert_last(s); }

Step* JobStep::removeSucc(Step* s) { return successors.delete_elem(s); }

Element* JobStep::key() { return Element::allocate_string(stepId()); }

// Only a string element can match; null or another type answers 0 before any text is compared.
int JobStep::matches(Element* e) {
    if (!e || e->type() != KWT_STRING)
        return 0;
    string t;
    e->to_string(t);
    return strcmpx(t.chars(), stepId().chars()) == 0;
}
