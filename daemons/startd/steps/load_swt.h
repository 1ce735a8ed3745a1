// What the execution daemon does to a step's switch tables, one adapter
// and table at a time: the function objects that Step::traverseSwitchTables
// calls for each (switch adapter, switch table) pair of the step. Each
// lives on its caller's stack for one walk; the caller reads what it kept
// right after. The adapter work itself is the switch adapter back end's.
//
//   LoadSWT             loads each table; a failure of load error class 1
//                       stops the walk
//   UnloadSWT           unloads each table
//   CleanSWT            cleans each table
//   DisableSWT          window command 5 (disable) until one fails
//   CheckForDisableSWT  window command 6 (check the disable) until one fails
//   PreTarvosEnableSWT  window command 3 (enable) on adapters of kind 92,
//                       69 or 68 only
//
// The three command objects log a failed command with the caller's label;
// loading, unloading and cleaning leave the adapter's message in their
// error text.
#ifndef VORAX_DAEMONS_STARTD_STEPS_LOAD_SWT_H
#define VORAX_DAEMONS_STARTD_STEPS_LOAD_SWT_H

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "records/job/switch_table.h"

class LoadSWT : public StepSwitchTableFunctor {
public:
    LoadSWT();
    ~LoadSWT() override;
    // Answers 1 after a load, and after a failure unless its load error
    // class is 1.
    int operator()(KwSwitchAdapter* adapter, Step* step, KwSwitchTable* table) override;
    // After the walk: the load failed when the last load's result is not 0
    // and either the error class is 1 or some protocol has no loaded table.
    int failed() const;
    // Back to the state of a new object (for a second walk).
    void reset();

    string errorText;
    SimpleVector<int> loadedProtocols;   // KwSwitchTable::protocol, each once
    SimpleVector<int> loadedFlags;       // per protocol: 1 once a table of it loaded
    int loadErrorClass;
    int loadResult;
};

class UnloadSWT : public StepSwitchTableFunctor {
public:
    UnloadSWT() : result(0) {}
    int operator()(KwSwitchAdapter* adapter, Step* step, KwSwitchTable* table) override;
    string errorText;
    int result;
};

class CleanSWT : public StepSwitchTableFunctor {
public:
    CleanSWT() : result(0) {}
    int operator()(KwSwitchAdapter* adapter, Step* step, KwSwitchTable* table) override;
    string errorText;
    int result;
};

class DisableSWT : public StepSwitchTableFunctor {
public:
    DisableSWT() : result(0) {}
    int operator()(KwSwitchAdapter* adapter, Step* step, KwSwitchTable* table) override;
    int result;
};

class CheckForDisableSWT : public StepSwitchTableFunctor {
public:
    CheckForDisableSWT() : result(0) {}
    int operator()(KwSwitchAdapter* adapter, Step* step, KwSwitchTable* table) override;
    int result;
};

class PreTarvosEnableSWT : public StepSwitchTableFunctor {
public:
    PreTarvosEnableSWT() : result(0) {}
    int operator()(KwSwitchAdapter* adapter, Step* step, KwSwitchTable* table) override;
    int result;
};

#endif
