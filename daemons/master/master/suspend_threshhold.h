// Suspend: below the low mark the logs and the saving of logs stop, the job
// queue daemon and the execution daemon are drained and accounting and
// reservation accounting go off, each only where this file system holds the
// matching directory (the flags); above the high mark all is undone. Both
// crossings are mailed.
#ifndef VORAX_DAEMONS_MASTER_MASTER_SUSPEND_THRESHHOLD_H
#define VORAX_DAEMONS_MASTER_MASTER_SUSPEND_THRESHHOLD_H

#include "master/threshhold.h"

class SuspendThreshhold : public Threshhold {
public:
    SuspendThreshhold(const char* name, const char* unitLabel, long long low, long long high, Master* m)
        : Threshhold(name, unitLabel, low, high, m), logs(0), savelogs(0), schedd(0), startd(0), history(0),
          reservationHistory(0)
    {
    }
    int kind() const override { return SUSPEND; }
    void setLogs(int v) override { logs = v & 1; }
    void setSavelogs(int v) override { savelogs = v & 1; }
    void setSchedd(int v) override { schedd = v & 1; }
    void setStartd(int v) override { startd = v & 1; }
    void setHistory(int v) override { history = v & 1; }
    void setReservationHistory(int v) override { reservationHistory = v & 1; }
    void lowAction(const std::string& description) override;
    void highAction(const std::string& description) override;

    unsigned logs : 1;
    unsigned savelogs : 1;
    unsigned schedd : 1;
    unsigned startd : 1;
    unsigned history : 1;
    unsigned reservationHistory : 1;

private:
    // The flags' lines and drains or resumes, the mail, then the switches.
    void act(std::string body, int low);
};

#endif
