// Where the machine line's refusals go, and the two tests its placement
// tests share. A refusal's text is added to the reason list of the step
// being placed unless an equal text is there: the scheduler's list
// (Scheduler::add_reason), or the list a caller set for a placement of its
// own (a reservation's selection, a test).
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_QX_REASONS_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_QX_REASONS_H

#include <vector>

#include "foundation/containers/kw_string.h"

class cmStep;

class QxReasons {
public:
    // The list the texts go to while set; null: the scheduler's.
    static std::vector<string>* list;
    static void add(const string& text);
};

// Formats the text and adds it; answers the text.
string qx_add_reason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The step is bound to an advance reservation (its reservation id is set).
bool qx_step_bound(const cmStep* step);
// A count refused by the planner's range is the top dogs' when the range
// starts now and reaches later spaces and the component is free now.
bool qx_top_dog_space(bool freeNow);

#endif
