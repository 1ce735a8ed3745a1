// Vorax_kbdd: watches the X server of the machine's console display and,
// each poll that saw keyboard or mouse input, tells the execution daemon of
// this machine with one XEvent (28) datagram. It serves no transactions:
// no ports, no command table of its own.
//
// Settings: POLLING_FREQUENCY (seconds between polls, 5), POLLS_PER_UPDATE
// (polls between set-up attempts while the display is unusable, 24),
// XAUTHORITY_FILE (the display's authority file, put into XAUTHORITY),
// KBDD_LOG, KBDD_DEBUG and the other KBDD_ log settings. A value that is
// not a whole number of at least 1 is logged and the default kept.
#ifndef VORAX_DAEMONS_KBDD_KBDD_KBDD_H
#define VORAX_DAEMONS_KBDD_KBDD_KBDD_H

#include <atomic>
#include <string>

#include "kbdd/keyboard_timer.h"
#include "kwapi/net/net_process.h"

class KbddGeneric;
class MachineQueue;

class Kbdd : public KwNetProcess {
public:
    enum { DEFAULT_POLLING_FREQUENCY = 5 };

    Kbdd();
    ~Kbdd() override;
    static Kbdd* theKbdd;

    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return -1; }
    int netprocessDgramPort() override { return -1; }
    const char* netprocessUnixPath() override { return nullptr; }
    const char* myName() override;
    const char* myDebugName() override { return "kbdd_debug"; }
    int init_params() override;
    int init_queues() override { return 0; }
    const char* myDCEName() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    void init_platform();
    // POLLING_FREQUENCY read, the interval set and the timer (re)armed.
    void init_wakeup_timers();
    // Queues one XEvent to the execution daemon.
    void update_startd();
    // POLLING_FREQUENCY as configured: the value, or the default (with the
    // invalid-value line) for one that is not a whole number of at least 1.
    static int pollingFrequencyFor(const std::string& text);

    KbddGeneric* checker;
    MachineQueue* startdQueue;
    KeyboardTimer timer;
    std::atomic<int> pollingFrequency;   // seconds
    std::atomic<int> pollingInterval;    // milliseconds

private:
    void exitOn(const char* line);
    std::string xauthority;   // "XAUTHORITY=<file>", kept for putenv
};

#endif
