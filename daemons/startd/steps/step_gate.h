// The daemon's "HIC": keeps the work that makes a step here (a start order
// from the tree, the rebuild of an ended step from "terminated") apart from
// the lookups of that step by the orders about it, one step id at a time.
// A lookup waits for the work on its step that is under way, so that it
// finds the step the work enters into the starter table or the Hic table;
// work on a step waits for a lookup of it under way. Work and lookups of
// other steps go on meanwhile: a remove order for one step does not wait
// for the synced writes and the starter hand-off of another step's start.
// Every wait gives the thread control up.
#ifndef VORAX_DAEMONS_STARTD_STEPS_STEP_GATE_H
#define VORAX_DAEMONS_STARTD_STEPS_STEP_GATE_H

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

class StepGate {
public:
    // Work on the step: several holders of one step's (a rebuild beside a
    // start, a nested hold) go together.
    void work(const std::string& stepId);
    void endWork(const std::string& stepId);
    // A lookup of the step: alone on it, after the work under way.
    void lookup(const std::string& stepId);
    void endLookup(const std::string& stepId);

    // Holds one of the two for a scope (or until release()).
    class Held {
    public:
        enum Kind { WORK, LOOKUP };
        Held(StepGate& g, const std::string& stepId, Kind k);
        ~Held() { release(); }
        void release();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        StepGate& gate;
        std::string id;
        Kind kind;
        bool held;
    };

    // The holders of the step's gate now (work counted, a lookup as -1);
    // 0 when nobody holds it.
    int holders(const std::string& stepId);

private:
    struct Entry {
        int working = 0;
        bool looking = false;
        int waiting = 0;
    };
    // Drops the entry of a step nobody holds or waits for.
    void forget(std::map<std::string, Entry>::iterator it);

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Entry> steps;
};

#endif
