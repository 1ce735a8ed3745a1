// Walks over a step's task instances, in node, task and instance order.
#ifndef VORAX_DAEMONS_STARTER_JOBMGR_STEP_INSTANCES_H
#define VORAX_DAEMONS_STARTER_JOBMGR_STEP_INSTANCES_H

#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"

// The first task instance of the step that the test accepts; null when
// none does (or there is no step).
template <class Test>
TaskInstance* firstTaskInstance(Step* step, Test test)
{
    if (!step)
        return nullptr;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            UiList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* ti = t->instances.next(ic); ti; ti = t->instances.next(ic))
                if (test(ti))
                    return ti;
        }
    }
    return nullptr;
}

// Every task instance of the step.
template <class F>
void eachTaskInstance(Step* step, F fn)
{
    firstTaskInstance(step, [&fn](TaskInstance* ti) {
        fn(ti);
        return false;
    });
}

#endif
