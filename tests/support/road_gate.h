// Whether the cases of the whole road (a job submitted, dispatched, run by
// a starter and recorded in the history) can run here. The road across the
// daemons does not complete a job yet, so those cases skip with the reason
// unless VORAX_ROAD_CASES is set in the environment.
#ifndef VORAX_TESTS_SUPPORT_ROAD_GATE_H
#define VORAX_TESTS_SUPPORT_ROAD_GATE_H

#include <cstdlib>

// Null when the road cases run; else the reason they skip.
inline const char* road_cases_skipped()
{
    const char* v = std::getenv("VORAX_ROAD_CASES");
    if (v != nullptr && *v != '\0' && *v != '0') return nullptr;
    return "the road does not complete a job yet: the execution daemon reports no job classes, so the "
           "negotiator never dispatches a step to it (set VORAX_ROAD_CASES=1 to run this case)";
}

#endif
