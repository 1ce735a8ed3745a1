// A threshold of a file-system monitor: a low and a high mark on the free
// amount (bytes or inodes). It acts once when the amount falls below the low
// mark and once more when it has afterwards risen above the high mark; a
// value equal to a mark never acts. This base acts on nothing; its kinds
// are TerminateThreshhold, SuspendThreshhold and NotifyThreshhold.
#ifndef VORAX_DAEMONS_MASTER_MASTER_THRESHHOLD_H
#define VORAX_DAEMONS_MASTER_MASTER_THRESHHOLD_H

#include <string>

class Master;

class Threshhold {
public:
    enum { LOW = 0, NORMAL = 1 };
    enum Kind { BASE = 0, TERMINATE = 1, SUSPEND = 2, NOTIFY = 3 };

    Threshhold(const char* name, const char* unitLabel, long long low, long long high, Master* m);
    virtual ~Threshhold() {}

    virtual int kind() const { return BASE; }
    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(const std::string&) {}
    virtual void highAction(const std::string&) {}

    // Hands one measurement over (with the monitor's description).
    void check(long long value, const std::string& description);
    // Mails the administrators when a master is set.
    void tellAdministrator(const std::string& subject, const std::string& body);
    // An amount as the messages show it: scaled to its largest unit of
    // 1024, then the unit built on the label (ScaledNumber).
    static std::string formatAmount(long long value, const std::string& label);
    std::string amount(long long value) const { return formatAmount(value, unitLabel); }

    std::string name;
    std::string unitLabel;
    long long current;
    long long lowMark;
    long long highMark;
    Master* master;
    long long previous;   // starts at lowMark + 1
    int state;            // NORMAL, or LOW once the low action was taken
};

#endif
