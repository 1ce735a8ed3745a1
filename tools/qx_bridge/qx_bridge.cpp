// Our simulated control system of the Hexaspan machine line: the bridge
// operations of kwapi/qx/qx_bridge_api.h over the files of one state
// directory (qx_description.h). Every call takes the directory's lock; the
// machine description and the partition database are read again whenever
// their files changed, and what the partitions that are not free occupy is
// derived from them. A boot (pm_create_partition) makes a partition
// configuring and, once the boot delay has passed, ready; a free makes it
// deallocating and, after the free delay, free. Results may be forced for
// the next calls of an operation (the "forced" file). After
// setSayMessageParams every call writes one line (verbosity 3) or more (4)
// to the stream, from the calling thread, whole or not at all: a stream
// that cannot take a line now loses it.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kwapi/qx/qx_bridge_api.h"
#include "qx_description.h"
#include "qxb_element.h"

using namespace qxsim;

namespace {

struct FileKey {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const FileKey& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
};

FileKey keyOf(const std::string& path) {
    FileKey k;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        k.exists = true;
        k.dev = st.st_dev;
        k.ino = st.st_ino;
        k.size = st.st_size;
        k.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return k;
}

long long nowMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The bridge's state; every member under its mutex.
struct Bridge {
    std::mutex lock;
    std::string dir;
    int bootDelay = 0, freeDelay = 0;
    FILE* say = nullptr;
    int verbosity = 0;
    // The files as last read.
    FileKey machineKey, partitionsKey, forcedKey;
    Machine machine;
    std::vector<Partition> partitions;
    std::string machineError, partitionsError;
    std::vector<Forced> forced;
};

Bridge& bridge() {
    static Bridge b;
    return b;
}

void sayLine(Bridge& b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void sayLine(Bridge& b, const char* fmt, ...) {
    if (b.say == nullptr || b.verbosity < 3) return;
    char line[1024];
    int n = snprintf(line, sizeof(line), "qx_bridge: ");
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    size_t len = m < 0 ? static_cast<size_t>(n) : std::min(sizeof(line) - 2, static_cast<size_t>(n + m));
    line[len++] = '\n';
    // One write of a whole line, which a pipe takes whole or refuses.
    ssize_t w;
    do {
        w = write(fileno(b.say), line, len);
    } while (w < 0 && errno == EINTR);
}

// The result of a call, said and returned.
int done(Bridge& b, const char* op, int rc) {
    sayLine(b, "%s rc=%d", op, rc);
    return rc;
}

// Reads the forced results again when their file changed.
void refreshForced(Bridge& b) {
    std::string path = b.dir + "/" + kForcedFile;
    FileKey k = keyOf(path);
    if (k == b.forcedKey) return;
    b.forcedKey = k;
    b.forced.clear();
    std::string text;
    if (read_file(path, text, false).empty()) parse_forced(text, b.forced);
}

// A result forced for this call of the operation (and field), or 0.
int forcedResult(Bridge& b, const char* op, int field = -1) {
    std::string named = op;
    if (field >= 0) named += ":" + std::to_string(field);
    for (Forced& f : b.forced) {
        if ((f.operation == named || f.operation == op) && f.count > 0 && f.rc != 0) {
            f.count--;
            return f.rc;
        }
    }
    return 0;
}

// The boots and frees whose delay has passed take effect; 1 when one did.
bool advance(Bridge& b, std::vector<Partition>& ps) {
    long long now = nowMs();
    bool changed = false;
    for (Partition& p : ps) {
        if (p.state == P_CONFIGURING && now - p.since >= b.bootDelay * 1000LL) {
            p.state = P_READY;
            p.since = now;
            changed = true;
        } else if (p.state == P_DEALLOCATING && now - p.since >= b.freeDelay * 1000LL) {
            p.state = P_FREE;
            p.since = now;
            changed = true;
        }
    }
    return changed;
}

// Brings the cached files up to date; the directory lock is held. 0, or
// the failure.
int refresh(Bridge& b) {
    std::string mpath = b.dir + "/" + kMachineFile;
    FileKey mk = keyOf(mpath);
    if (!(mk == b.machineKey)) {
        b.machineKey = mk;
        b.machineError = read_machine(b.dir, b.machine);
    }
    std::string ppath = b.dir + "/" + kPartitionsFile;
    FileKey pk = keyOf(ppath);
    if (!(pk == b.partitionsKey)) {
        b.partitionsKey = pk;
        b.partitionsError = read_partitions(b.dir, b.partitions);
    }
    if (b.partitionsError.empty() && advance(b, b.partitions)) {
        if (write_partitions(b.dir, b.partitions).empty()) b.partitionsKey = keyOf(ppath);
    }
    if (!b.machineError.empty()) {
        sayLine(b, "%s", b.machineError.c_str());
        return QXB_INTERNAL_ERROR;
    }
    if (!b.partitionsError.empty()) {
        sayLine(b, "%s", b.partitionsError.c_str());
        return QXB_INTERNAL_ERROR;
    }
    return QXB_OK;
}

// The database after a change: written and cached.
int store(Bridge& b) {
    std::string why = write_partitions(b.dir, b.partitions);
    if (!why.empty()) {
        sayLine(b, "%s", why.c_str());
        b.partitionsKey = FileKey();
        return QXB_INTERNAL_ERROR;
    }
    b.partitionsKey = keyOf(b.dir + "/" + kPartitionsFile);
    return QXB_OK;
}

Partition* findPartition(Bridge& b, const std::string& id) {
    for (Partition& p : b.partitions)
        if (p.id == id) return &p;
    return nullptr;
}

// Whether two partitions would use a component both.
bool overlap(const Partition& a, const Partition& c) {
    for (const std::string& x : a.bps) {
        for (const std::string& y : c.bps) {
            if (x != y) continue;
            if (!a.small || !c.small) return true;
            for (const PartitionNodeCard& na : a.nodeCards)
                for (const PartitionNodeCard& nc : c.nodeCards) {
                    if (na.id != nc.id) continue;
                    if (na.ionodes.empty() || nc.ionodes.empty()) return true;
                    for (const std::string& i : na.ionodes)
                        for (const std::string& j : nc.ionodes)
                            if (i == j) return true;
                }
        }
    }
    return false;
}

// A record whose components the machine has.
int checkComponents(const Bridge& b, const Partition& p) {
    if (!valid_name(p.id) || p.bps.empty() || (p.connection != 0 && p.connection != 1)) return QXB_INVALID_INPUT;
    for (const std::string& id : p.bps)
        if (b.machine.bp(id) == nullptr) return QXB_NOT_FOUND;
    if (!p.nodeCards.empty()) {
        if (p.bps.size() != 1) return QXB_INVALID_INPUT;
        const qxsim::BP* bp = b.machine.bp(p.bps[0]);
        for (const PartitionNodeCard& nc : p.nodeCards) {
            const NodeCard* n = bp->nodeCard(nc.id);
            if (n == nullptr) return QXB_NOT_FOUND;
            for (const std::string& io : nc.ionodes) {
                bool found = false;
                for (const IONode& i : n->ionodes) found = found || i.id == io;
                if (!found) return QXB_NOT_FOUND;
            }
        }
    }
    for (const PartitionSwitch& s : p.switches)
        if (b.machine.findSwitch(s.id) == nullptr) return QXB_NOT_FOUND;
    return QXB_OK;
}

// The I/O nodes of one base partition of the machine: the psets of a
// partition added to the database.
int psetsOf(const Machine& m, const Partition& p) {
    const qxsim::BP* bp = p.bps.empty() ? nullptr : m.bp(p.bps[0]);
    int n = 0;
    if (bp != nullptr)
        for (const NodeCard& nc : bp->nodeCards) n += static_cast<int>(nc.ionodes.size());
    return n;
}

// The frame of every call: configured, locked, forced results, fresh
// files.
class Call {
public:
    Call(const char* op, bool readFiles = true)
        : b(bridge()), guard(b.lock), name(op), lockPtr(nullptr), rc(QXB_OK) {
        if (b.dir.empty()) {
            rc = QXB_CONNECTION_ERROR;
            return;
        }
        lockPtr.reset(new DirectoryLock(b.dir));
        if (!lockPtr->held()) {
            rc = QXB_CONNECTION_ERROR;
            return;
        }
        refreshForced(b);
        rc = forcedResult(b, op);
        if (rc == 0 && readFiles) rc = refresh(b);
    }
    bool ok() const { return rc == QXB_OK; }
    int result() const { return rc; }
    int finish(int result) { return done(b, name, result); }
    int finish() { return done(b, name, rc); }
    Bridge& b;

private:
    std::lock_guard<std::mutex> guard;
    const char* name;
    std::unique_ptr<DirectoryLock> lockPtr;
    int rc;
};

// The partition a user call names, or null with the result.
Partition* userTarget(Call& c, const char* id, const char* user, int& rc) {
    if (!c.ok()) {
        rc = c.result();
        return nullptr;
    }
    rc = QXB_OK;
    if (id == nullptr || !valid_name(id) || user == nullptr || !valid_name(user)) {
        rc = QXB_INVALID_INPUT;
        return nullptr;
    }
    Partition* p = findPartition(c.b, id);
    if (p == nullptr) rc = QXB_NOT_FOUND;
    return p;
}

template <class T>
int freeHandle(const char* op, rm_element_t* e, qxb_element::Kind kind) {
    Bridge& b = bridge();
    std::lock_guard<std::mutex> g(b.lock);
    // A forced result of a release is answered, the handle released all
    // the same: its holder cannot do more with it.
    int rc = forcedResult(b, op);
    if (!qxb_element::live(e) || e->kind != kind) return done(b, op, rc != 0 ? rc : QXB_INVALID_INPUT);
    delete static_cast<T*>(e);
    return done(b, op, rc);
}

template <class T>
int newHandle(const char* op, rm_element_t** out) {
    Bridge& b = bridge();
    std::lock_guard<std::mutex> g(b.lock);
    if (out == nullptr) return done(b, op, QXB_INVALID_INPUT);
    *out = nullptr;
    int rc = forcedResult(b, op);
    if (rc != 0) return done(b, op, rc);
    *out = new T;
    return done(b, op, QXB_OK);
}

}  // namespace

extern "C" {

int rm_configure(const char* stateDirectory, int bootDelay, int freeDelay) {
    Bridge& b = bridge();
    std::lock_guard<std::mutex> g(b.lock);
    struct stat st;
    if (stateDirectory == nullptr || stat(stateDirectory, &st) != 0 || !S_ISDIR(st.st_mode) || bootDelay < 0 ||
        freeDelay < 0)
        return done(b, "rm_configure", QXB_CONNECTION_ERROR);
    if (b.dir != stateDirectory) {
        // Another directory: every file is read afresh.
        FileKey stale;
        stale.exists = true;
        stale.size = -1;
        b.machineKey = b.partitionsKey = b.forcedKey = stale;
    }
    b.dir = stateDirectory;
    b.bootDelay = bootDelay;
    b.freeDelay = freeDelay;
    return done(b, "rm_configure", QXB_OK);
}

void setSayMessageParams(FILE* stream, int verbosity) {
    Bridge& b = bridge();
    std::lock_guard<std::mutex> g(b.lock);
    b.say = stream;
    b.verbosity = verbosity;
    sayLine(b, "setSayMessageParams verbosity=%d", verbosity);
}

int rm_get_QX(rm_QX_t** snapshot) {
    if (snapshot == nullptr) return QXB_INVALID_INPUT;
    *snapshot = nullptr;
    Call c("rm_get_QX");
    if (!c.ok()) return c.finish();
    *snapshot = make_snapshot(c.b.machine, c.b.partitions);
    if (c.b.verbosity >= 4)
        sayLine(c.b, "  machine %dx%dx%d, %zu BPs, %zu switches, %zu wires, %zu partitions", c.b.machine.size[0],
                c.b.machine.size[1], c.b.machine.size[2], c.b.machine.bps.size(), c.b.machine.switches.size(),
                c.b.machine.wires.size(), c.b.partitions.size());
    return c.finish(QXB_OK);
}

int rm_free_QX(rm_QX_t* snapshot) { return freeHandle<SnapshotHandle>("rm_free_QX", snapshot, qxb_element::SNAPSHOT); }

int rm_get_data(rm_element_t* handle, int field, void* value) {
    Bridge& b = bridge();
    std::lock_guard<std::mutex> g(b.lock);
    int rc = forcedResult(b, "rm_get_data", field);
    if (rc == 0)
        rc = value == nullptr || !qxb_element::live(handle) ? QXB_INVALID_INPUT : handle->get(field, value);
    if (b.verbosity >= 3) sayLine(b, "rm_get_data(%d) rc=%d", field, rc);
    return rc;
}

int rm_set_data(rm_element_t* handle, int field, void* value) {
    Bridge& b = bridge();
    std::lock_guard<std::mutex> g(b.lock);
    int rc = forcedResult(b, "rm_set_data", field);
    if (rc == 0) rc = !qxb_element::live(handle) ? QXB_INVALID_INPUT : handle->set(field, value);
    if (b.verbosity >= 3) sayLine(b, "rm_set_data(%d) rc=%d", field, rc);
    return rc;
}

int rm_get_jobs(int flags, rm_job_list_t** jobs) {
    if (jobs == nullptr) return QXB_INVALID_INPUT;
    *jobs = nullptr;
    Call c("rm_get_jobs");
    if (!c.ok()) return c.finish();
    std::vector<Job> all;
    std::string why = read_jobs(c.b.dir, all);
    if (!why.empty()) {
        sayLine(c.b, "%s", why.c_str());
        return c.finish(QXB_INTERNAL_ERROR);
    }
    JobListHandle* l = new JobListHandle;
    for (const Job& j : all) {
        if (j.state < 0 || j.state > 30 || (flags & (1 << j.state)) == 0) continue;
        std::unique_ptr<JobHandle> h(new JobHandle);
        h->data = j;
        l->jobs.items.push_back(std::move(h));
    }
    *jobs = l;
    return c.finish(QXB_OK);
}

int rm_free_job_list(rm_job_list_t* jobs) {
    return freeHandle<JobListHandle>("rm_free_job_list", jobs, qxb_element::JOB_LIST);
}

int rm_get_nodecards(const char* bpId, rm_nodecard_list_t** list) {
    if (list == nullptr) return QXB_INVALID_INPUT;
    *list = nullptr;
    Call c("rm_get_nodecards");
    if (!c.ok()) return c.finish();
    if (bpId == nullptr || !valid_name(bpId)) return c.finish(QXB_INVALID_INPUT);
    *list = make_node_card_list(c.b.machine, c.b.partitions, bpId);
    return c.finish(*list != nullptr ? QXB_OK : QXB_NOT_FOUND);
}

int rm_free_nodecard_list(rm_nodecard_list_t* list) {
    return freeHandle<NodeCardListHandle>("rm_free_nodecard_list", list, qxb_element::NODE_CARD_LIST);
}

int rm_get_partitions(int flags, rm_partition_list_t** list) {
    if (list == nullptr) return QXB_INVALID_INPUT;
    *list = nullptr;
    Call c("rm_get_partitions");
    if (!c.ok()) return c.finish();
    PartitionListHandle* l = new PartitionListHandle;
    for (const Partition& p : c.b.partitions) {
        if (p.state < 0 || p.state > 30 || (flags & (1 << p.state)) == 0) continue;
        std::unique_ptr<PartitionHandle> h(new PartitionHandle);
        h->fill(p, c.b.machine);
        l->partitions.items.push_back(std::move(h));
    }
    *list = l;
    return c.finish(QXB_OK);
}

int rm_free_partition_list(rm_partition_list_t* list) {
    return freeHandle<PartitionListHandle>("rm_free_partition_list", list, qxb_element::PARTITION_LIST);
}

int rm_get_partition(const char* id, rm_partition_t** partition) {
    if (partition == nullptr) return QXB_INVALID_INPUT;
    *partition = nullptr;
    Call c("rm_get_partition");
    if (!c.ok()) return c.finish();
    if (id == nullptr || !valid_name(id)) return c.finish(QXB_INVALID_INPUT);
    Partition* p = findPartition(c.b, id);
    if (p == nullptr) return c.finish(QXB_NOT_FOUND);
    PartitionHandle* h = new PartitionHandle;
    h->fill(*p, c.b.machine);
    *partition = h;
    return c.finish(QXB_OK);
}

int rm_free_partition(rm_partition_t* partition) {
    return freeHandle<PartitionHandle>("rm_free_partition", partition, qxb_element::PARTITION);
}

int rm_new_partition(rm_partition_t** partition) { return newHandle<PartitionHandle>("rm_new_partition", partition); }
int rm_new_BP(rm_BP_t** bp) { return newHandle<BPHandle>("rm_new_BP", bp); }
int rm_free_BP(rm_BP_t* bp) { return freeHandle<BPHandle>("rm_free_BP", bp, qxb_element::BP); }
int rm_new_nodecard(rm_nodecard_t** nc) { return newHandle<NodeCardHandle>("rm_new_nodecard", nc); }
int rm_free_nodecard(rm_nodecard_t* nc) { return freeHandle<NodeCardHandle>("rm_free_nodecard", nc, qxb_element::NODE_CARD); }
int rm_new_ionode(rm_ionode_t** io) { return newHandle<IONodeHandle>("rm_new_ionode", io); }
int rm_free_ionode(rm_ionode_t* io) { return freeHandle<IONodeHandle>("rm_free_ionode", io, qxb_element::IONODE); }
int rm_new_switch(rm_switch_t** sw) { return newHandle<SwitchHandle>("rm_new_switch", sw); }
int rm_free_switch(rm_switch_t* sw) { return freeHandle<SwitchHandle>("rm_free_switch", sw, qxb_element::SWITCH); }

int rm_add_partition(rm_partition_t* partition) {
    Call c("rm_add_partition");
    if (!c.ok()) return c.finish();
    if (!qxb_element::live(partition) || partition->kind != qxb_element::PARTITION)
        return c.finish(QXB_INVALID_INPUT);
    Partition p = static_cast<PartitionHandle*>(partition)->toPartition();
    int rc = checkComponents(c.b, p);
    if (rc != QXB_OK) return c.finish(rc);
    if (findPartition(c.b, p.id) != nullptr) return c.finish(QXB_PARTITION_EXISTS);
    p.state = P_FREE;
    p.since = nowMs();
    p.psets = psetsOf(c.b.machine, p);
    p.bootOption.clear();
    p.users.clear();
    c.b.partitions.push_back(p);
    return c.finish(store(c.b));
}

int rm_modify_partition(const char* id, int operation, const char* value) {
    Call c("rm_modify_partition");
    if (!c.ok()) return c.finish();
    Partition* p = id != nullptr && valid_name(id) ? findPartition(c.b, id) : nullptr;
    if (p == nullptr) return c.finish(id == nullptr || !valid_name(id) ? QXB_INVALID_INPUT : QXB_NOT_FOUND);
    std::string v = value != nullptr ? value : "";
    if (operation != QXB_MODIFY_OWNER && p->state != P_FREE) return c.finish(QXB_INCOMPATIBLE_STATE);
    switch (operation) {
    case QXB_MODIFY_OWNER:
        if (!v.empty() && !valid_name(v)) return c.finish(QXB_INVALID_INPUT);
        p->owner = v;
        break;
    case QXB_MODIFY_MLOADER_IMAGE: p->mloaderImage = v; break;
    case QXB_MODIFY_CNLOAD_IMAGE: p->cnloadImage = v; break;
    case QXB_MODIFY_IOLOAD_IMAGE: p->ioloadImage = v; break;
    case QXB_MODIFY_NODE_MODE: p->bootOption = v; break;
    default: return c.finish(QXB_INVALID_INPUT);
    }
    return c.finish(store(c.b));
}

int rm_remove_partition(const char* id) {
    Call c("rm_remove_partition");
    if (!c.ok()) return c.finish();
    if (id == nullptr || !valid_name(id)) return c.finish(QXB_INVALID_INPUT);
    for (size_t i = 0; i < c.b.partitions.size(); i++) {
        if (c.b.partitions[i].id != id) continue;
        int st = c.b.partitions[i].state;
        if (st != P_FREE && st != P_ERROR) return c.finish(QXB_INCOMPATIBLE_STATE);
        c.b.partitions.erase(c.b.partitions.begin() + static_cast<long>(i));
        return c.finish(store(c.b));
    }
    return c.finish(QXB_NOT_FOUND);
}

int rm_add_part_user(const char* id, const char* user) {
    Call c("rm_add_part_user");
    int rc = QXB_OK;
    Partition* p = userTarget(c, id, user, rc);
    if (p == nullptr) return c.finish(rc);
    for (const std::string& u : p->users)
        if (u == user) return c.finish(QXB_OK);
    p->users.push_back(user);
    return c.finish(store(c.b));
}

int rm_remove_part_user(const char* id, const char* user) {
    Call c("rm_remove_part_user");
    int rc = QXB_OK;
    Partition* p = userTarget(c, id, user, rc);
    if (p == nullptr) return c.finish(rc);
    for (size_t i = 0; i < p->users.size(); i++) {
        if (p->users[i] != user) continue;
        p->users.erase(p->users.begin() + static_cast<long>(i));
        return c.finish(store(c.b));
    }
    return c.finish(QXB_NOT_FOUND);
}

int pm_create_partition(const char* id) {
    Call c("pm_create_partition");
    if (!c.ok()) return c.finish();
    if (id == nullptr || !valid_name(id)) return c.finish(QXB_INVALID_INPUT);
    Partition* p = findPartition(c.b, id);
    if (p == nullptr) return c.finish(QXB_NOT_FOUND);
    if (p->state != P_FREE) return c.finish(QXB_INCOMPATIBLE_STATE);
    for (const Partition& o : c.b.partitions)
        if (&o != p && o.state != P_FREE && overlap(*p, o)) return c.finish(QXB_INCOMPATIBLE_STATE);
    p->state = P_CONFIGURING;
    p->since = nowMs();
    advance(c.b, c.b.partitions);
    return c.finish(store(c.b));
}

int pm_destroy_partition(const char* id) {
    Call c("pm_destroy_partition");
    if (!c.ok()) return c.finish();
    if (id == nullptr || !valid_name(id)) return c.finish(QXB_INVALID_INPUT);
    Partition* p = findPartition(c.b, id);
    if (p == nullptr) return c.finish(QXB_NOT_FOUND);
    if (p->state == P_FREE || p->state == P_DEALLOCATING) return c.finish(QXB_INCOMPATIBLE_STATE);
    p->state = P_DEALLOCATING;
    p->since = nowMs();
    advance(c.b, c.b.partitions);
    return c.finish(store(c.b));
}

}  // extern "C"
