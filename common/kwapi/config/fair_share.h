// The cluster's fair-share settings, read from the configuration by the
// negotiator and the job queue daemon. Fair share is in force when
// FAIR_SHARE_TOTAL_SHARES is above 0; a job queue daemon then follows what
// the central manager answers (on or off, and its interval). The settings
// change on queue threads while others read them, so they are atomics.
#ifndef VORAX_KWAPI_CONFIG_FAIR_SHARE_H
#define VORAX_KWAPI_CONFIG_FAIR_SHARE_H

#include <atomic>

class FairShare {
public:
    static std::atomic<int> isOn;
    static std::atomic<int> fair_share_total_shares;   // FAIR_SHARE_TOTAL_SHARES
    static std::atomic<int> fair_share_interval;       // FAIR_SHARE_INTERVAL (hours)
    // The order names of the fair-share orders (0 RESET, 1 RESTORE).
    static const char* const fair_share_orders[2];
    // Reads the settings from the process's configuration.
    static void readConfiguration();
    // Sets the interval (hours) and the records' decay that follows it.
    static void setInterval(int hours);
    // The central manager's interval (hours) becomes this daemon's when it
    // differs, with a warning (always logged) that carries label when one
    // is given. Nothing for a value of 0 or less.
    static void adoptInterval(int hours, const char* label);
    // Logs the settings (flag D_FAIRSHARE) with the caller's label.
    static void printData(const char* label);
};

#endif
