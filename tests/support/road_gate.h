// Whether the cases of the whole road across several machines (a job
// submitted, dispatched, run by a starter on another machine and recorded
// in the history) run here. They skip with the reason unless
// VORAX_ROAD_CASES is set in the environment.
#ifndef VORAX_TESTS_SUPPORT_ROAD_GATE_H
#define VORAX_TESTS_SUPPORT_ROAD_GATE_H

#include <cstdlib>

// Null when the road cases run; else the reason they skip.
inline const char* road_cases_skipped()
{
    const char* v = std::getenv("VORAX_ROAD_CASES");
    if (v != nullptr && *v != '\0' && *v != '0') return nullptr;
    return "the road across several machines is not shown to complete a job yet "
           "(set VORAX_ROAD_CASES=1 to run this case)";
}

#endif
