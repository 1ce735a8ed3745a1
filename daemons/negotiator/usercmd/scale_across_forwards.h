// The cancels and holds of distributed scale-across copies that a user
// request repeats at the main cluster. They are collected while the
// request selects its steps under the Update Queues lock and run once the
// lock is released, so a slow or hung command program never stops the
// negotiator's other requests.
//
// Each forward runs "<RELEASEDIR>/bin/<program>" with the argument vector
// <program>, [<option>], "-X", <main cluster>, <step id> (no shell): the
// step id and the cluster name reach the program as single words,
// whatever they hold. A daemon running as root runs it as the
// administrative account (VORAX_USER); none configured, as itself.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_SCALE_ACROSS_FORWARDS_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_SCALE_ACROSS_FORWARDS_H

#include <string>
#include <vector>

class ScaleAcrossForwards {
public:
    // Whether id has the form host.job.step (a host name of letters,
    // digits, ".", "-" and "_" not starting with "-", then two numbers).
    static int validStepId(const char* id);

    // Queues one forward; an id of another form, or an empty cluster
    // name, is refused and logged ("SA: refusing to forward ..."). option
    // (may be null) is one word before "-X" (kwhold's -s or -r). 1 queued,
    // 0 refused.
    int add(const std::string& releaseDir, const char* program, const std::string& mainCluster, const char* stepId,
            const char* option = nullptr);

    // Starts every queued forward, then waits for all of them at most
    // timeoutSecs (from the start); one still running then is killed and
    // logged. A forward that cannot be started or ends with a non-zero
    // status is logged as not sent. The list is empty afterwards.
    void run(int timeoutSecs);

    int size() const { return (int)queued.size(); }

private:
    struct Forward {
        std::string path;
        std::string program;
        std::string option;
        std::string cluster;
        std::string step;
    };
    std::vector<Forward> queued;
};

#endif
