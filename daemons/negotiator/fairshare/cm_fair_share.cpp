/*
 * Turns the CPU and Qx usage that schedds report into used fair shares per user and group. A
 * received table passes through receiveNewData and updateOneRecord, which creates a cumulative
 * record or has updateExistingRecord swap that schedd's previous contribution for the new one.
 * Queries refresh a record when its stamp is behind the clock, then read the shares obtained by
 * dividing its usage by the two static per-share figures. Those figures follow the processor and
 * cnode counts and are recalculated as the counts change while fair share is on. Where both locks
 * are needed, the table's comes before the record's.
 */
#include "fairshare/cm_fair_share.h"

#include <cfloat>
#include <ctime>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "model/user_rec.h"

#include "foundation/log/kw_debug.h"

int cmFairShare::number_of_processors = 0;
int cmFairShare::number_of_QX_cnodes = 0;
// Starting at DBL_MAX makes usage divide down to 0 used shares until a real figure has been
// calculated.
double cmFairShare::cpu_per_share = DBL_MAX;
double cmFairShare::cnode_seconds_per_share = DBL_MAX;

namespace {

// One per-share figure: interval x count x 1200 / shares.
void per_share(const char* label, const char* changedLine, int count, double& value)
{
    // The cast comes first so that the product is formed in double and cannot overflow an int.
    // With an interval of 168, a count of 10 and 100 total shares, total is 2016000 and one share
    // is worth 20160.
    double total = static_cast<double>(FairShare::fair_share_interval) * count * 1200.0;
    double fresh;
    // No shares handed out: the division is avoided, and DBL_MAX makes usage count as 0 used
    // shares.
    if (FairShare::fair_share_total_shares == 0) {
        fresh = DBL_MAX;
        total = 0.0;
    } else {
        fresh = total / FairShare::fair_share_total_shares;
    }
    // The comparison decides only whether a trace line is written, which keeps repeated
    // calculations with the same result quiet.
    if (fresh != value)
        dprintfx(0, D_FAIRSHARE_HI, changedLine, label, value, fresh, total);
    value = fresh;
}

}  // namespace

void cmFairShare::calculateCpuPerShare(const char* label)
{
    per_share(label,
              "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; "
              "total_effective_cpu = %.9g seconds.\n",
              number_of_processors, cpu_per_share);
}

void cmFairShare::calculateCnodeSecondsPerShare(const char* label)
{
    per_share(label,
              "FAIRSHARE: %s: cnode_seconds_per_share has changed from %.9g seconds to %.9g seconds; "
              "total_effective_cnode_seconds = %.9g seconds.\n",
              number_of_QX_cnodes, cnode_seconds_per_share);
}

void cmFairShare::addProcessors(int count, const char* machine, const char* label)
{
    int before = number_of_processors;
    // A negative count adds nothing, so the total cannot shrink here. It is kept up even while
    // fair share is off; only the per-share figure is left alone then.
    number_of_processors += count > 0 ? count : 0;
    if (!FairShare::isOn)
        return;
    dprintfx(0, D_FAIRSHARE_HI,
             "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
             label, before, number_of_processors, machine, count);
    calculateCpuPerShare("static void cmFairShare::addProcessors(int, const String&, const char*)");
}

void cmFairShare::setNumberOfQxCnodes(int count, const char* label)
{
    // The count given is the new total, not an amount to add as in addProcessors, so an equal
    // count means there is nothing to recalculate.
    if (count == number_of_QX_cnodes)
        return;
    int before = number_of_QX_cnodes;
    number_of_QX_cnodes = count;
    if (!FairShare::isOn)
        return;
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: number_of_QX_cnodes has been changed from %d to %d.\n", label, before,
             count);
    calculateCnodeSecondsPerShare("static void cmFairShare::setNumberOfQxCnodes(int, const char*)");
}

namespace {

// Used for trace texts only: the value may have changed by the time it is printed. A semaphore
// without an internal object reads as 0.
int sem_value(Semaphore& s)
{
    SemInternal* impl = s.internal();
    return impl ? impl->value.load() : 0;
}

// A record's write lock with its traces, released at the end of the scope.
class RecordLock {
public:
    // Only the pointers are kept, so both the record and the label text must outlive the scope.
    RecordLock(FairShareData* r, const char* label) : rec(r), lbl(label) {
        dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Attempting to lock FairShareData %s for write, value = %d\n", lbl,
                 rec->display_name.chars(), sem_value(rec->lock));
        rec->lock.p();
        dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Got FairShareData write lock, value = %d\n", lbl, sem_value(rec->lock));
    }
    ~RecordLock() {
        dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Releasing lock on FairShareData %s , value = %d\n", lbl,
                 rec->display_name.chars(), sem_value(rec->lock));
        rec->lock.v();
    }
    // A copy would release the same lock a second time when it is destroyed.
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    FairShareData* rec;
    const char* lbl;
};

// The table's read lock for a scope.
class TableReadLock {
public:
    TableReadLock(FairShareHashtable& t, const char* label) : table(t), lbl(label) { table.readLock(lbl); }
    ~TableReadLock() { table.unlock(lbl); }
    TableReadLock(const TableReadLock&) = delete;
    TableReadLock& operator=(const TableReadLock&) = delete;

private:
    FairShareHashtable& table;
    const char* lbl;
};

long now_seconds() { return static_cast<long>(time(nullptr)); }

// Used and used Qx shares of a record, refreshed once when the clock has
// moved past its stamp (the caller holds the record's lock).
void read_shares(cmFairShareData* r, int& used, int& used_qx)
{
    long now = now_seconds();
    // The clock counts whole seconds, so a record already stamped with the current second answers
    // from its stored figures.
    if (now > r->time_stamp)
        r->update_shares(now);
    used = r->used_shares;
    used_qx = r->used_qx_shares;
}

}  // namespace

// The base part starts with the usage, stamp and type of the first contribution, so the total
// equals that contribution. The contribution is also filed under its schedd's name, because
// updateExistingRecord needs it later to subtract it. The used shares stay 0 until the caller has
// them calculated.
cmFairShareData::cmFairShareData(const string& schedd, FairShareData* data)
    : FairShareData(data->entry_name, data->fs_cpu, data->time_stamp, data->fs_type, data->fs_qxu),
      scheddContributions(nullptr), used_shares(0), used_qx_shares(0)
{
    string tname("CM::HashtableFor");
    tname += table_key;
    scheddContributions = new FairShareHashtable(tname.chars());
    string label("Insert object ");
    label += data->display_name;
    label += " from ";
    label += schedd;
    label += " into ";
    label += tname;
    label += " of object ";
    label += display_name;
    scheddContributions->insert(schedd, data, label.chars());
}

cmFairShareData::~cmFairShareData()
{
    delete scheddContributions;
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: scheddContributions deleted.\n", display_name.chars());
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Destructor called.\n", display_name.chars());
}

// The casts drop the fraction: 50000 seconds at 20160 per share are 2.48, stored as 2. A per-share
// figure of 0, as a count of 0 gives, is not divided by and leaves the stored shares as they were.
// Only the CPU shares are returned; the Qx shares are read from the member.
int cmFairShareData::calculate_used_shares()
{
    if (cmFairShare::cpu_per_share > 0.0)
        used_shares = static_cast<int>(fs_cpu / cmFairShare::cpu_per_share);
    if (cmFairShare::cnode_seconds_per_share > 0.0)
        used_qx_shares = static_cast<int>(fs_qxu / cmFairShare::cnode_seconds_per_share);
    return used_shares;
}

int cmFairShareData::update_shares(long now)
{
    // The usage is updated first because the share figures are divided out of it.
    update(now);
    return calculate_used_shares();
}

void cmFairShareData::printData(const char* caller) const
{
    const char* label = caller ? caller : "void cmFairShareData::printData(const char*) const";
    string date = fair_share_date(time_stamp);
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n", label,
             display_name.chars(), fs_cpu, static_cast<int>(time_stamp), date.chars(), used_shares);
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: %s: Qxu: %lf, Time Stamp: %d(%s), used_qx_shares: %d\n", label,
             display_name.chars(), fs_qxu, static_cast<int>(time_stamp), date.chars(), used_qx_shares);
}

// Replaces one schedd's part of the total and leaves the parts of the others in it. With equal
// stamps, a total of 500 made of 300 from one schedd and 200 from another becomes 500 - 300 + 350
// = 550 when the first one sends 350.
void cmFairShareData::updateExistingRecord(const string& schedd, FairShareData* data, const char* caller)
{
    const char* label =
        caller ? caller : "void cmFairShareData::updateExistingRecord(const String&, FairShareData*, const char*)";
    RecordLock held(this, label);
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", label,
             display_name.chars(), data->display_name.chars(), schedd.chars());
    printData("Existing Record");
    FairShareData* old = scheddContributions->do_find(schedd);
    if (old) {
        string l("Remove Old Contribution From ");
        l += schedd;
        old->printData(l.chars());
        // Data older than what this schedd sent before is dropped before anything has changed; the
        // return also releases the record's lock. Data with an equal stamp still replaces the old.
        if (old->time_stamp > data->time_stamp) {
            data->printData("Newly Received Data is Outdated");
            return;
        }
        // The old contribution has to be subtracted before do_insert puts the new one in its place
        // under the same key.
        minus(*old);
    }
    string l("Add New Contribution From ");
    l += schedd;
    data->printData(l.chars());
    // Under this record's lock: the contributions' own lock is not taken.
    scheddContributions->do_insert(schedd, data, label);
    plus(*data);
    // Until this call the used shares still belong to the total before the swap.
    update_shares(0);
}

void cmFairShareHashtable::receiveNewData(const string& schedd, FairShareHashtable* received, const char* caller)
{
    if (!received)
        return;
    const char* label =
        caller ? caller : "void cmFairShareHashtable::receiveNewData(const String&, FairShareHashtable*, const char*)";
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: receiveNewData into %s\n", label, name.chars());
    // The whole received table is merged as one change, so the steps inside use the do_ forms of
    // lookup and insert.
    lockedChange(label, [&] {
        // The time noted is that of receipt by this daemon's clock, not the stamp of the data. A
        // schedd is noted even when its table is empty; checkSchedds walks this list.
        contributing_schedds.insert(schedd, static_cast<int>(now_seconds()));
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n",
                 label, schedd.chars(), static_cast<int>(contributing_schedds.size()));
        table_type& in = received->records();
        for (table_type::iterator it = in.begin(); it != in.end(); ++it)
            updateOneRecord(schedd, it.value(), "cmFairShareHashtable::receiveNewData");
    });
}

void cmFairShareHashtable::updateOneRecord(const string& schedd, FairShareData* data, const char* label)
{
    if (!data)
        return;
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Update %s with %s from %s\n", label, name.chars(),
             data->display_name.chars(), schedd.chars());
    // The cast relies on this table holding cmFairShareData records, unlike the contribution
    // tables inside them, which hold plain FairShareData.
    cmFairShareData* r = static_cast<cmFairShareData*>(do_find(data->table_key));
    if (r) {
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Update existing record %s in %s\n", label,
                 data->table_key.chars(), name.chars());
        r->updateExistingRecord(schedd, data, "cmFairShareHashtable::updateOneRecord");
    } else {
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Add record for %s into %s for the first time\n", label,
                 data->table_key.chars(), name.chars());
        // The new record needs no lock of its own yet: nobody can find it before do_insert, and by
        // then its used shares are calculated.
        r = new cmFairShareData(schedd, data);
        r->calculate_used_shares();
        do_insert(r->table_key, r, "cmFairShareHashtable::updateOneRecord");
    }
    r->printData("cmFairShareHashtable::updateOneRecord");
}

void cmFairShareHashtable::update_ALL(const char* caller)
{
    const char* label = caller ? caller : "void cmFairShareHashtable::update_ALL(const char*)";
    // The clock is read once, so that the records are all brought to the same moment.
    long now = now_seconds();
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Update all records in %s\n", label, name.chars());
    lockedChange(label, [&] {
        for (table_type::iterator it = table.begin(); it != table.end(); ++it) {
            cmFairShareData* r = static_cast<cmFairShareData*>(it.value());
            if (!r)
                continue;
            RecordLock held(r, label);
            r->update(now);
            r->printData(label);
            // The contributions move to the same time as their total; otherwise a later minus
            // would subtract a figure belonging to another moment.
            r->scheddContributions->update_all(label, now);
        }
    });
}

// A key without a record gives 0 for both figures, the same answer as a record without usage.
int cmFairShareHashtable::get_used_shares(const string& key, int& used_qx_shares)
{
    static const char* const label = "int cmFairShareHashtable::get_used_shares(const String&, int&)";
    int used = 0;
    used_qx_shares = 0;
    // The table only looked up: its read lock; the record's own lock
    // guards the refresh of its figures.
    TableReadLock held(*this, label);
    cmFairShareData* r = static_cast<cmFairShareData*>(do_find(key));
    if (r) {
        RecordLock record(r, label);
        read_shares(r, used, used_qx_shares);
    }
    return used;
}

namespace {

// Types other than FS_GROUP are looked up as users. A missing daemon object, group or user gives 0
// shares.
int allotted_shares(const string& name, int type)
{
    cm* c = cm::thecm;
    if (!c)
        return 0;
    if (type == FairShareData::FS_GROUP) {
        GroupRec* g = c->do_get_group(name.chars());
        return g ? g->fair_shares : 0;
    }
    UserRec* u = c->do_get_user(name.chars());
    return u ? u->fair_shares : 0;
}

// Adds one row across five parallel vectors, also when r is null, so that the same index describes
// the same name in each of them.
void query_entry(cmFairShareData* r, const string& key, const string& name, int type, Vector<string>& names,
                 Vector<int>& types, Vector<int>& allocated, Vector<int>& used, Vector<int>& used_qx)
{
    int u = 0, q = 0;
    if (r) {
        RecordLock held(r, "cmFairShareHashtable::getQueryData");
        read_shares(r, u, q);
    }
    // The inner scope has ended, so the record's lock is no longer held during the daemon's group
    // or user lookup.
    int a = allotted_shares(name, type);
    names.insert(name);
    types.insert(type);
    allocated.insert(a);
    used.insert(u);
    used_qx.insert(q);
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_qx_shares: %d\n",
             "cmFairShareHashtable::getQueryData", key.chars(), a, u, q);
}

}  // namespace

int cmFairShareHashtable::getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& allocated,
                                       Vector<int>& used, Vector<int>& used_qx)
{
    static const char* const label =
        "int cmFairShareHashtable::getQueryData(Vector<string>&, Vector<int>&, Vector<int>&, Vector<int>&, "
        "Vector<int>&)";
    TableReadLock held(*this, label);
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s\n", label);
    for (table_type::iterator it = table.begin(); it != table.end(); ++it) {
        cmFairShareData* r = static_cast<cmFairShareData*>(it.value());
        if (r)
            query_entry(r, r->table_key, r->entry_name, r->fs_type, names, types, allocated, used, used_qx);
    }
    // The vectors are not cleared first, so rows the caller had in them are counted too.
    return names.size();
}

int cmFairShareHashtable::getQueryData(Vector<string>& users, Vector<string>& groups, Vector<string>& names,
                                       Vector<int>& types, Vector<int>& allocated, Vector<int>& used,
                                       Vector<int>& used_qx)
{
    static const char* const label =
        "int cmFairShareHashtable::getQueryData(Vector<string>&, Vector<string>&, Vector<string>&, Vector<int>&, "
        "Vector<int>&, Vector<int>&, Vector<int>&)";
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s\n", label);
    TableReadLock held(*this, label);
    // The pass number doubles as the record type, 0 for users and 1 for groups, both in the key
    // and in the answer. Two users and one group give three rows with types 0, 0, 1; a name
    // without a record gets a row with 0 used shares.
    for (int pass = 0; pass < 2; pass++) {
        Vector<string>& list = pass == 0 ? users : groups;
        for (int i = 0; i < list.size(); i++) {
            string key = FairShareData::formKey(list[i], pass);
            cmFairShareData* r = static_cast<cmFairShareData*>(do_find(key));
            query_entry(r, key, list[i], pass, names, types, allocated, used, used_qx);
        }
    }
    return names.size();
}

int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>& up, Vector<string>& down)
{
    static const char* const label = "int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, Vector<string>&)";
    up.clear();
    down.clear();
    TableReadLock held(*this, label);
    for (Hashtable<string, int>::iterator it = contributing_schedds.begin(); it != contributing_schedds.end(); ++it) {
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", label,
                 it.key().chars(), fair_share_date(it.value()).chars());
        cmMachine* m = static_cast<cmMachine*>(Machine::find_machine(it.key().chars()));
        if (!m) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", label, it.key().chars());
            // A schedd whose machine is not found goes into neither list.
            continue;
        }
        if (m->schedd_state < 1) {
            up.insert(m);   // the caller lets the reference go
            dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Schedd Machine %s is up.\n", label, it.key().chars());
        } else {
            down.insert(it.key());
            // Only the name is kept for a schedd that is down, so the reference from find_machine
            // is released here.
            m->rel_ref(label);
            dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Schedd Machine %s is down.\n", label, it.key().chars());
        }
    }
    // Counts just the schedds found to be down; 0 does not prove the others are up, as machines
    // not found are left out.
    return down.size();
}
