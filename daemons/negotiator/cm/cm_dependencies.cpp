// Step dependencies: the DEPENDENCY expression of a step and the filing
// of a step whose dependency can never be met.
#include "cm/cm.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "kwapi/expr/kw_expr_context.h"
#include "trans/negotiator_cmd.h"

// Gives 1 for true, 0 for false, -1 when the expression parses but cannot be evaluated yet, and -2
// when it does not parse. file_dependent treats -2 like false.
int cm::evaluate_dependency(cmStep* s)
{
    ExprError err = {0, 0, nullptr};
    EXPR* e = scan_expr_text("DEPENDENCY", s->dependency.chars(), &err);
    if (e == nullptr) {
        dprintfx(D_ALWAYS, 0, "DEPENDENCY of step %s is not one expression (column %d): %s\n", s->id().chars(),
                 err.position, err.text ? err.text : "");
        return -2;
    }
    int r = 0;
    int rc = evaluate_bool(e, &r, s->job(), nullptr, nullptr);
    // Freed before rc is tested, so the early return does not leak the tree.
    free_expr(e);
    if (rc < 0)
        return -1;
    return r ? 1 : 0;
}

// Returns 1 when the step was filed here through enqueue_step, and 0 when that is left to the
// caller: no dependency, a state other than IDLE or NOT_QUEUED, or a dependency that is true.
int cm::file_dependent(cmStep* s)
{
    static const char* const fn = "int cm::file_dependent(cmStep*)";
    if (s->dependency.empty() || (s->state() != Step::IDLE && s->state() != Step::NOT_QUEUED))
        return 0;
    dprintfx(D_FULLDEBUG, 0, "Step %s has dependency %s \n", s->id().chars(), s->dependency.chars());
    int v = evaluate_dependency(s);
    if (v == 1) {
        dprintfx(D_FULLDEBUG, 0, "Step %s to be queued; dependency TRUE\n", s->id().chars());
        // An earlier call may have set this mark while the answer was still -1.
        s->stepFlags &= ~Step::DEPENDENCY_UNRESOLVED;
        if (s->state() != Step::IDLE)
            s->changeState(Step::IDLE);
        return 0;
    }
    if (v == -1) {
        dprintfx(D_FULLDEBUG, 0, "Step %s not queued; dependency cannot yet be determined\n", s->id().chars());
        s->stepFlags |= Step::DEPENDENCY_UNRESOLVED;
        if (s->state() != Step::NOT_QUEUED)
            s->changeState(Step::NOT_QUEUED);
        enqueue_step(s);
        return 1;
    }
    // False, or not one expression: the step cannot run.
    s->stepFlags &= ~Step::DEPENDENCY_UNRESOLVED;
    // A job that is not a cmJob gets no attribute. For a step named s1 the attribute is
    // machine.s1, with an empty string as its value.
    if (cmJob* j = dynamic_cast<cmJob*>(s->job())) {
        string attr;
        attr.sprintf("machine.%s", s->name.chars());
        j->addAttribute(attr.chars(), Element::allocate_string(string("")));
    }
    time_t now = time(nullptr);
    char when[32];
    ctime_r(&now, when);
    string text;
    dprintfToBuf(text, 0x82, 30, 19, "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n",
                 dprintf_command(), s->id().chars(), when);
    string all;
    // The earlier messages are fetched first, so that setMessages stores them with the new text at
    // the end.
    s->getMessages(all);
    all += text;
    s->setMessages(all);
    dprintfx(D_FULLDEBUG, 0, "Step %s not run; dependency FALSE\n", s->id().chars());
    send_not_run(s);
    s->changeState(Step::NOT_RUN);
    enqueue_step(s);
    (void)fn;
    return 1;
}
