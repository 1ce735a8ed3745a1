// A fair-share usage record: the accumulated CPU seconds and machine-line
// compute-node seconds of one user or one group, brought to a time stamp.
// Usage decays with time: it halves over every decay interval (the
// fair-share interval, set by the fair-share settings; 0 keeps usage as it
// is). Records are reference counted; a table holds one reference on each
// record filed in it.
#ifndef VORAX_FOUNDATION_OBJECTS_FAIR_SHARE_DATA_H
#define VORAX_FOUNDATION_OBJECTS_FAIR_SHARE_DATA_H

#include <atomic>
#include <mutex>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "foundation/objects/element.h"

class FairShareData : public Element {
public:
    enum { FS_USER = 0, FS_GROUP = 1 };
    // Longest name a record carries on the wire and in a save file.
    static const int MAX_NAME = 1024;

    FairShareData();
    FairShareData(const string& name, double cpu, long stamp, int type, double qxu);
    FairShareData(const FairShareData&) = delete;
    FairShareData& operator=(const FairShareData&) = delete;
    virtual ~FairShareData();

    KW_Type type() const override { return KWT_FAIRSHARE_DATA; }
    KW_Type sub_type() const override { return KWT_FAIRSHARE_DATA; }
    // The record's fields: name, type, CPU, Qx usage, time stamp.
    int route(KwStream& s) override;
    void clear() override {}
    Element* copy() override;
    virtual bool matches(Element*) { return false; }
    virtual bool enableRoute() { return true; }
    // The name as a new string element.
    Element* key() const;

    int get_ref(const char* label);
    int rel_ref(const char* label);

    // Brings the usage to time t (0: now) and sets the time stamp to it; a
    // time before the stamp changes nothing.
    void update(long t);
    // Add or subtract another record's usage, both brought to the later of
    // the two time stamps first (the other record is left unchanged). A
    // subtraction never leaves a usage below 0.
    void plus(const FairShareData& other);
    void minus(const FairShareData& other);
    // The usage of this record as it stands at time t (t after the stamp).
    double cpuAt(long t) const;
    double qxuAt(long t) const;

    void printData(const char* label) const;
    // Sets name and type and the key and display name that follow them.
    void setName(const string& name, int type);

    // "USER_" + name or "GROUP_" + name.
    static string formKey(const string& name, int type);
    // The decay interval in seconds (0: no decay).
    static std::atomic<long> decay_seconds;

    string entry_name;
    int fs_type;
    double fs_cpu;
    double fs_qxu;
    long time_stamp;
    string table_key;
    string display_name;
    Semaphore lock;

private:
    double decayed(double value, long t) const;
    std::mutex refLock;
    int refCount;
};

// Local date text of a time, as the fair-share log lines print it.
string fair_share_date(long t);

#endif
