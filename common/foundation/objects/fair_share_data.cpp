/*
 * Keeps one user's or group's usage as two totals that hold for a single moment, the time stamp,
 * and halves them per decay interval passed. cpuAt and qxuAt work out decayed totals without
 * storing them; update stores them and moves the stamp, and plus and minus use both to bring two
 * records to the same moment. The table key and display name do not travel, so route rebuilds them
 * through setName after decoding. A record starts with no reference, and the last rel_ref
 * deallocates it.
 */
#include "foundation/objects/fair_share_data.h"

#include <rpc/xdr.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

std::atomic<long> FairShareData::decay_seconds(0);

FairShareData::FairShareData()
    : fs_type(FS_USER), fs_cpu(0.0), fs_qxu(0.0), time_stamp(0), lock(1, 0), refCount(0) {}

FairShareData::FairShareData(const string& name, double cpu, long stamp, int type, double qxu)
    : fs_type(type), fs_cpu(cpu), fs_qxu(qxu), time_stamp(stamp), lock(1, 0), refCount(0) {
    setName(name, type);
}

FairShareData::~FairShareData() {}

// The prefix keeps a user and a group of the same name apart in one table.
string FairShareData::formKey(const string& name, int type) {
    string k(type == FS_GROUP ? "GROUP_" : "USER_");
    k += name;
    return k;
}

void FairShareData::setName(const string& name, int type) {
    entry_name = name;
    fs_type = type;
    table_key = formKey(name, type);
    display_name = string(type == FS_GROUP ? "Group " : "User ");
    display_name += name;
}

Element* FairShareData::copy() {
    return new FairShareData(entry_name, fs_cpu, time_stamp, fs_type, fs_qxu);
}

Element* FairShareData::key() const {
    return new StringElement(entry_name);
}

int FairShareData::route(KwStream& s) {
    int stamp = static_cast<int>(time_stamp);
    int ok = s.route(entry_name) && xdr_int(s.xdr(), &fs_type) && xdr_double(s.xdr(), &fs_cpu) &&
             xdr_double(s.xdr(), &fs_qxu) && xdr_int(s.xdr(), &stamp);
    if (!ok)
        return 0;
    if (s.direction() == XDR_DECODE) {
        // Comparisons with NaN are false, so the sign tests alone would let one through. A refused
        // record is already partly overwritten and must be discarded.
        if (entry_name.length() > MAX_NAME || (fs_type != FS_USER && fs_type != FS_GROUP) ||
            !std::isfinite(fs_cpu) || !std::isfinite(fs_qxu) || fs_cpu < 0 || fs_qxu < 0)
            return 0;
        time_stamp = stamp;
        setName(entry_name, fs_type);
    }
    return 1;
}

int FairShareData::get_ref(const char* label) {
    std::lock_guard<std::mutex> g(refLock);
    int n = ++refCount;
    dprintfx(0, D_REFCOUNT_HI, "+REF(FAIRSHARE): %s: count incremented to %d, label %s.\n", display_name.chars(), n,
             label ? label : "NULL");
    return n;
}

int FairShareData::rel_ref(const char* label) {
    int n;
    {
        std::lock_guard<std::mutex> g(refLock);
        n = --refCount;
        dprintfx(0, D_REFCOUNT_HI, "-REF(FAIRSHARE): %s: count decremented to %d, label %s.\n", display_name.chars(), n,
                 label ? label : "NULL");
    }
    // The guard's block has ended, so refLock is not held when the record goes away. A count below
    // zero means one release too many.
    if (n < 0)
        abort();
    if (n == 0)
        deallocate();
    return n;
}

double FairShareData::decayed(double value, long t) const {
    long d = decay_seconds.load();
    if (d <= 0 || t <= time_stamp)
        return value;
    // With an interval of 600, a value of 100 stamped 1000 reads 25 at time 2200: two intervals,
    // two halvings.
    return value * std::pow(0.5, static_cast<double>(t - time_stamp) / static_cast<double>(d));
}

double FairShareData::cpuAt(long t) const { return decayed(fs_cpu, t); }
double FairShareData::qxuAt(long t) const { return decayed(fs_qxu, t); }

void FairShareData::update(long t) {
    if (t == 0)
        t = static_cast<long>(time(nullptr));
    if (t <= time_stamp)
        return;
    // The stamp moves last: cpuAt and qxuAt measure age from it and would find nothing to decay
    // otherwise.
    fs_cpu = cpuAt(t);
    fs_qxu = qxuAt(t);
    time_stamp = t;
}

void FairShareData::plus(const FairShareData& o) {
    long t = o.time_stamp > time_stamp ? o.time_stamp : time_stamp;
    // With an interval of 600, 100 stamped 1000 plus 40 stamped 1600 gives 50 + 40 = 90, stamped
    // 1600.
    update(t);
    fs_cpu += o.cpuAt(t);
    fs_qxu += o.qxuAt(t);
}

void FairShareData::minus(const FairShareData& o) {
    long t = o.time_stamp > time_stamp ? o.time_stamp : time_stamp;
    update(t);
    fs_cpu -= o.cpuAt(t);
    fs_qxu -= o.qxuAt(t);
    // A negative total would also be refused by route when the record is decoded.
    if (fs_cpu < 0)
        fs_cpu = 0;
    if (fs_qxu < 0)
        fs_qxu = 0;
}

string fair_share_date(long t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[64];
    if (!localtime_r(&tt, &tmv) || strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv) == 0)
        return string("");
    return string(buf);
}

void FairShareData::printData(const char* label) const {
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: %s: Cpu: %lf, Qxu: %lf, Time Stamp: %d(%s)\n", label ? label : "",
             display_name.chars(), fs_cpu, fs_qxu, static_cast<int>(time_stamp), fair_share_date(time_stamp).chars());
}
