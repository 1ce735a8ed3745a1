/*
 * Keeps the negotiator's record of one machine in step with what its two daemons report: it
 * decodes their reports, counts initiators per class, decides whether the machine belongs on the
 * ordered server path, and files the steps placed on it. A startd report is decoded under the
 * shared server path lock and the machine lock; work that needs other locks is noted there and
 * done after both are released. Queue locks come before step locks, and step locks before machine
 * locks. Placement accounting also moves the class totals and the idle-machine count, from free
 * starters taken before and after each change.
 */
#include "model/cm_machine.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "model/class_rec.h"
#include "cm/cm.h"
#include "cm/cm_machine_group.h"
#include "fairshare/cm_fair_share.h"
#include "model/cm_step.h"
#include "trans/negotiator_cmd.h"
#include "trans/outbound_step_trans_action.h"
#include "trans/send_all_reservations_outbound_transaction.h"
#include "scheduler/hard.h"
#include "trans/verify_jobs_outbound_transaction.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_stanza.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_resource.h"
#include "kwapi/expr/kw_expr_context.h"
#include "kwapi/trans/machine_queue.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/virtual_spaces.h"

// Assigned and compared as this one constant, never computed, so the exact float comparisons
// against it are reliable.
const float cmMachine::UNEVALUATED_MACHPRIO = -1000000000.0f;

// A new record starts Down, with the same state value schedd_down sets, and with SERVERPATH_HOLD,
// which keeps check_server_avail at 0 until check_initiators has matched the counts. Without a cm
// object the machine gets no number and stays at -1, which the destructor tests.
cmMachine::cmMachine()
    : cmLock(1, 0), state(7), stateFlags(SERVERPATH_HOLD), machine_number(-1), workingMaxJobsScheduled(0),
      timeStamp(0), down_count(0), startd_configtime_seen(0), startd_microsec_seen(0), assumed_loadavg(0.0f),
      loadavg_adjust_count(0), machprio(0.0f), new_machprio(0.0f), max_starters(0), dstg_max_starters(0),
      preempted_initiators(0),
      dstg_preempted_initiators(0), last_swap_space(0), last_disk(0), scheddQueue(nullptr), localQueue(nullptr),
      startdQueue(nullptr), queueLock(1, 0)
{
    startd_state = "Down";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    traced_write_lock(d->machineNumberLock, "cmMachine::cmMachine()", "MachineNumber");
    machine_number = d->nextMachineNumber;
    // Fills the table with nulls until the slot exists: with a size of 3 and number 3 the loop
    // runs once, and slot 3 is then set. Readers of the table must expect null slots.
    while (d->machinesByNumber.size() <= machine_number)
        d->machinesByNumber.insert(nullptr);
    d->machinesByNumber[machine_number] = this;
    d->nextMachineNumber++;
    mapInputChanged();
    traced_release(d->machineNumberLock, "cmMachine::cmMachine()", "MachineNumber");
}

cmMachine::cmMachine(const char* n) : cmMachine() { name = n; }

void cmMachine::init(const string& n)
{
    KwMachine::init(n);
    if (cm::thecm != nullptr && cm::thecm->belongsToConfiguration(n.chars()))
        set_config_count(KwConfig::global_config_count);
    if (cm::thecm != nullptr) {
        applyConfiguredFence();
        // Until its execution daemon reports it (the report carries the
        // same stanza's value), whether the machine may be reserved is the
        // configuration's: a negotiator started anew knows it at once.
        ConfigStanza* st = ConfigStore::instance().get_stanza(n.chars(), STANZA_MACHINE);
        reservation_permitted = st != nullptr && st->int_value("reservation_permitted", 0) != 0 ? 1 : 0;
        if (st != nullptr)
            st->rel_ref("cmMachine::init");
        // Its consumable resources are the configuration's from the start.
        configureResources();
        noteConsumableCpus();
        // So are its master-only setting and its job queue daemon's limit,
        // with the negotiator's copies of them: a machine first heard of
        // after the start-up's copies were made has them at once.
        configureSettings();
        copyConfiguredSettings();
    }
}

// The flag is written both ways, so an exclusive setting that was turned off in the configuration
// is also turned off here. Call it after the configured settings are in the machine's own fields,
// since it copies from those.
void cmMachine::copyConfiguredSettings()
{
    workingMaxJobsScheduled = max_jobs_scheduled;
    if (master_node_exclusive)
        stateFlags |= MASTER_NODE_EXCLUSIVE;
    else
        stateFlags &= ~MASTER_NODE_EXCLUSIVE;
}

void cmMachine::noteConsumableCpus()
{
    // A machine without the resource, or with one of another type, counts 0 consumable CPUs.
    KwResource* r = dynamic_cast<KwResource*>(getResource("ConsumableCpus", 0));
    consumable_cpus = r != nullptr ? static_cast<int>(r->initial) : 0;
}

// Answers 0 when the host has no stanza, when the stanza lacks the keyword, and when the text is
// not a boolean. The stanza's reference is given back on the one path that obtained it.
int cmMachine::configuredFence(const char* host)
{
    ConfigStanza* st = ConfigStore::instance().find_stanza(host, STANZA_MACHINE);
    if (st == nullptr)
        return 0;
    int fenced = 0;
    if (const char* v = st->value("schedd_fenced")) {
        if (!config_parse_bool(v, fenced)) {
            dprintfx(D_ALWAYS, 0, "schedd_fenced = %s for machine %s is not true or false; the schedd is not fenced.\n",
                     v, host);
            fenced = 0;
        }
    }
    st->rel_ref("cmMachine::configuredFence");
    return fenced;
}

void cmMachine::applyConfiguredFence()
{
    // The stored mark is reduced to 0 or 1 before the comparison, so the change and its log line
    // come just once per real switch, however often the configuration is read again.
    const int now = configuredFence(name.chars());
    if (now == (fenced != 0))
        return;
    fenced = now;
    dprintfx(D_ALWAYS, 0, now ? "Schedd on %s is fenced by the configuration.\n"
                              : "Schedd on %s is no longer fenced by the configuration.\n",
             name.chars());
}

cmMachine::~cmMachine()
{
    cm* d = cm::thecm;
    if (d != nullptr && machine_number >= 0) {
        traced_write_lock(d->machineNumberLock, "cmMachine::~cmMachine()", "MachineNumber");
        // Clears the slot just when it still points here. The table keeps its length, so the
        // numbers of the other machines stay valid.
        if (machine_number < d->machinesByNumber.size() && d->machinesByNumber[machine_number] == this)
            d->machinesByNumber[machine_number] = nullptr;
        traced_release(d->machineNumberLock, "cmMachine::~cmMachine()", "MachineNumber");
    }
    delete scheddQueue;
    delete localQueue;
    delete startdQueue;
    releaseUnaccountedSteps();
    for (cmStep* s : ghostSteps)
        s->rel_ref("cmMachine::ghostSteps");
}

// Gives back the reference held for each listed step, then empties the list so that a second call
// has nothing left to release.
void cmMachine::releaseUnaccountedSteps()
{
    for (cmStep* s : unaccounted_recovery_steps_list)
        s->rel_ref("cmMachine::unaccounted_recovery_steps_list");
    unaccounted_recovery_steps_list.clear();
}

void cmMachine::cmInit(string machineName)
{
    dprintfx(D_FULLDEBUG, 0, "Machine Number index is %d, adapter list size is %d\n", machine_number, adapterCount());
    UiList<KwAdapter>::cursor_t ac = nullptr;
    while (KwAdapter* a = adapters().next(ac))
        dprintfx(D_FULLDEBUG, 0, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().chars(), machineName.chars(), a->networkType().chars(), a->isCurrent());
    noteConsumableCpus();
    if (cm::thecm != nullptr)
        cm::thecm->incMachineIndex(this);
}

// Takes the machine lock exclusively, as the overload with texts and writeLock do. They differ in
// their log lines alone, so a lock taken through one pair may be released through another.
void cmMachine::lockMachine(const char* fn)
{
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for kwmachine for machine %s in %s\n", name.chars(), fn);
    cmLock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for kwmachine for machine %s in %s\n", name.chars(), fn);
}

void cmMachine::unlockMachine(const char* fn)
{
    cmLock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for kwmachine for machine %s in %s\n\n", name.chars(), fn);
}

// The texts are used as format strings with the machine's name as their single argument, so each
// must hold exactly one string conversion.
void cmMachine::lockMachine(const MachineLockTexts& texts)
{
    dprintfx(D_LOCKING, 0, texts.requested, name.chars());
    cmLock.p();
    dprintfx(D_LOCKING, 0, texts.acquired, name.chars());
}

void cmMachine::unlockMachine(const MachineLockTexts& texts)
{
    cmLock.v();
    dprintfx(D_LOCKING, 0, texts.released, name.chars());
}

void cmMachine::writeLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", fn, name.chars());
    cmLock.p();
    dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", fn, name.chars());
}

void cmMachine::writeUnlock(const char* fn)
{
    cmLock.v();
    dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, name.chars());
}

// ---------------------------------------------------------------- queues

namespace {

// The queue in the slot, made by make on first use; the machine's queue
// lock guards the slot. A queue made after the tear-down has ended the
// machine's queues starts shut down (it has no sender yet).
template <typename Make>
MachineQueue* queue_in(Semaphore& lock, MachineQueue*& slot, Make make)
{
    // Test, creation and the copy of the pointer happen under one hold of the lock; two senders
    // that arrive together therefore get the same queue instead of each making one.
    lock.p();
    if (slot == nullptr) {
        slot = make();
        if (cmMachine::queuesClosed.load())
            slot->shutdown();
    }
    MachineQueue* q = slot;
    lock.v();
    return q;
}

// The stream queue in the slot, to the machine's name at the port the
// keyword gives.
MachineQueue* stream_queue(Semaphore& lock, MachineQueue*& slot, const string& host, const char* portKey, int port)
{
    // The port is looked up when the queue is made, not at each call: a queue that exists keeps
    // its port when the configuration is read again.
    return queue_in(lock, slot, [&] {
        return new MachineQueue(MachineQueue::STREAM_QUEUE, host.chars(), "",
                                ConfigStore::instance().get_int(portKey, port));
    });
}

}  // namespace

MachineQueue* cmMachine::scheddQueueFor()
{
    return stream_queue(queueLock, scheddQueue, name, "SCHEDD_STREAM_PORT", 9605);
}

MachineQueue* cmMachine::startdQueueFor()
{
    return stream_queue(queueLock, startdQueue, name, "STARTD_STREAM_PORT", 9611);
}

MachineQueue* cmMachine::localQueueFor()
{
    return queue_in(queueLock, localQueue, [this] { return new MachineQueue(name.chars()); });
}

std::atomic<int> cmMachine::queuesClosed{0};

void cmMachine::shutdownQueues(int wait)
{
    queueLock.p();
    // The slots are copied under the lock and the queues ended outside it, so a shutdown that
    // takes time does not block a thread asking for a queue. A queue made after this copy is
    // caught by queue_in, provided queuesClosed was set first.
    MachineQueue* queues[] = {scheddQueue, startdQueue, localQueue};
    queueLock.v();
    // The queues stay until the record goes (a sender of another queue may
    // still hold one); shut down, they take nothing more.
    for (MachineQueue* q : queues) {
        if (q == nullptr)
            continue;
        if (wait)
            q->shutdown();
        else
            q->beginShutdown();
    }
}

// When set, this function receives the transactions of enqueueToSchedd and enqueueToStartd and its
// result becomes theirs; no queue is made and the source and target daemons are left unset.
int (*cmMachine::orderSink)(cmMachine&, OutboundTransAction*) = nullptr;
std::atomic<unsigned long> cmMachine::mapInputChanges{0};

int cmMachine::enqueueToSchedd(OutboundTransAction* t)
{
    if (orderSink != nullptr)
        return orderSink(*this, t);
    t->sourceDaemon = KW_ROUTE_NEGOTIATOR;
    t->targetDaemon = KW_ROUTE_SCHEDD;
    return scheddQueueFor()->enQueue(t, this);
}

int cmMachine::enqueueToStartd(OutboundTransAction* t)
{
    if (orderSink != nullptr)
        return orderSink(*this, t);
    t->sourceDaemon = KW_ROUTE_NEGOTIATOR;
    t->targetDaemon = KW_ROUTE_STARTD;
    return startdQueueFor()->enQueue(t, this);
}

// ---------------------------------------------------------------- the record on the wire

namespace {

// The machine whose own daemon's report this thread decodes.
thread_local cmMachine* reportTarget = nullptr;

// Decodes a report of one of the machine's daemons into the machine; the
// caller holds the machine lock exclusively. The step list is the
// negotiator's own (it mirrors the machine-steps index): a report does
// not bring back the list a daemon was once sent.
int decode_report(cmMachine& m, KwStream& s)
{
    // Remembers the target that was set before, so that a decode nested in another one on this
    // thread gives the outer one its target back.
    cmMachine* outer = reportTarget;
    reportTarget = &m;
    Vector<string> steps = m.stepList;
    // The consumable resources hold what the steps here hold of them: a
    // daemon's record never replaces them, and never changes one the
    // configuration names.
    UiList<KwResource> resources;
    // The order matters: the negotiator's resources are moved aside first, the report fills the
    // emptied list, and mergeResources then brings the two together with the negotiator's holding
    // precedence.
    m.takeResources(resources);
    // Nor do they change the settings the configuration gave the machine.
    const int exclusive = m.master_node_exclusive;
    const int maxScheduled = m.max_jobs_scheduled;
    Element* self = &m;
    s.decode();
    int rc = s.route(self);
    m.stepList = steps;
    m.mergeResources(resources);
    // A machine whose settings the configuration does not give keeps what the report brought;
    // otherwise the two values saved before the decode win.
    if (m.settings_configured) {
        m.master_node_exclusive = exclusive;
        m.max_jobs_scheduled = maxScheduled;
    }
    reportTarget = outer;
    return rc;
}

}  // namespace

// Encoding takes the shared machine lock. Decoding takes none: decode_report has set this machine
// as the thread's target and its caller already holds the lock exclusively. A decode that reaches
// the machine by some other path must not overwrite it and goes into a scratch record.
int cmMachine::route(KwStream& s)
{
    if (s.encoding()) {
        cmLock.pr();
        int rc = KwMachine::route(s);
        cmLock.v();
        return rc;
    }
    if (s.decoding() && reportTarget != this) {
        // The bytes still have to be read, or the stream would be out of step for what follows.
        // The scratch is a plain KwMachine, so its route does not come back to this override.
        KwMachine scratch;
        scratch.name = name;
        return scratch.route(s);
    }
    return KwMachine::route(s);
}

// ---------------------------------------------------------------- reports

namespace {

// The comparison ignores case, and a null class counts as ordinary.
int is_data_stage(const char* cls) { return cls != nullptr && strcasecmp(cls, "data_stage") == 0; }

// The text of an expression the run policy carries ("START = ..."), else
// the configuration's.
std::string policy_expression(KwRunpolicy* p, const char* name)
{
    // Given the name START, the entry "START = Busy" yields " Busy" with its leading blank. An
    // entry "STARTER = 1" also matches the first five letters, but the next character is not an
    // equals sign, so the search goes on. The first entry that fits wins.
    size_t n = strlen(name);
    if (p != nullptr)
        for (int i = 0; i < p->expressions.size(); i++) {
            const char* t = p->expressions[i].chars();
            while (*t == ' ' || *t == '\t') t++;
            if (strncasecmp(t, name, n) == 0) {
                const char* r = t + n;
                while (*r == ' ' || *r == '\t') r++;
                if (*r == '=')
                    return std::string(r + 1);
            }
        }
    return ConfigStore::instance().get_string(name);
}

// The MACHPRIO expression of the configuration's current generation,
// compiled once per generation (null when its text does not parse). A
// reading of the configuration replaces it; an evaluation keeps the one it
// took until it is done.
std::shared_ptr<const EXPR> machprio_expression()
{
    struct Cache {
        std::mutex guard;
        int generation = -1;
        std::shared_ptr<const EXPR> compiled;
    };
    // Never destroyed: threads still evaluating at exit keep a valid cache.
    static Cache* cache = new Cache;
    ConfigStore& store = ConfigStore::instance();
    int now = store.generation();
    std::lock_guard<std::mutex> g(cache->guard);
    // The generation is stored even when the text does not parse, so a bad expression is compiled
    // once per reading of the configuration and not at every evaluation. Until the next reading,
    // callers then get a null pointer and the unevaluated priority.
    if (now != cache->generation) {
        std::string text = store.get_string("MACHPRIO");
        if (text.empty())
            text = "0 - (LoadAvg)";
        ExprError err = {0, 0, nullptr};
        cache->compiled.reset(scan_expr_text("MACHPRIO", text.c_str(), &err),
                              [](const EXPR* e) { free_expr(const_cast<EXPR*>(e)); });
        cache->generation = now;
    }
    // The copy of the shared pointer keeps the expression alive for the caller even if another
    // thread replaces the cached one right after.
    return cache->compiled;
}

// MACHPRIO against the machine with its load average taken as the given
// value; a negative answer of the evaluation gives -1000000000.0 (logged).
float evaluate_machprio(cmMachine& m, float load, const char* cannot)
{
    // The expression reads the load from the machine itself, so the wanted value is put there for
    // the length of the evaluation and the old one restored on both outcomes. The machine must not
    // be read by others meanwhile.
    double saved = m.load_average;
    m.set_load_average(load);
    float r = cmMachine::UNEVALUATED_MACHPRIO;
    std::shared_ptr<const EXPR> e = machprio_expression();
    float v = 0.0f;
    if (e != nullptr && evaluate_float(const_cast<EXPR*>(e.get()), &v, &m, nullptr, nullptr) >= 0)
        r = v;
    else
        dprintfx(D_ALWAYS, 0, cannot, m.name.chars());
    m.set_load_average(static_cast<float>(saved));
    return r;
}

}  // namespace

// Takes in one report of the execution daemon. Under the two locks it decodes, matches initiators
// and decides on the server path; the ghosts, the reservations, the server path move and the
// regrouping follow once the locks are released. The order is binding for the move, since
// do_update_serverpath wants the server path lock exclusively while this method holds it shared.
int cmMachine::startdInfo(KwStream& s)
{
    static const char* const fn = "int cmMachine::startdInfo(KwStream&)";
    cm* d = cm::thecm;
    dprintfx(D_FULLDEBUG, D_PERF_HI, "STARTD update for \"%s\"\n", name.chars());
    if (d)
        traced_read_lock(d->serverpathLock, fn, "serverpath");
    writeLock(fn);
    markPendingInGroup(fn);
    // Tests the flag before the decode, while the machine still counts as down. JOBS_UNVERIFIED
    // then keeps it off the server path until check_initiators sees no starters in use beyond the
    // preempted ones.
    if (!startdUp() && (stateFlags & VERIFY_ON_RETURN)) {
        // The machine was reported down while steps ran on it: its daemon
        // is asked to verify its jobs once it is back.
        dprintfx(D_FULLDEBUG, 0, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", name.chars());
        enqueueToStartd(new VerifyJobsOutboundTransaction());
        stateFlags = (stateFlags & ~VERIFY_ON_RETURN) | JOBS_UNVERIFIED;
    }
    // The switch adapters' window figures before the report; each is
    // looked up again by name afterwards (the decode may replace them).
    std::vector<AdapterState> adapterStates;
    {
        UiList<KwAdapter>::cursor_t ac = nullptr;
        while (KwAdapter* a = adapterList.next(ac))
            if (KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(a))
                adapterStates.emplace_back(sw, this);
    }
    int smtBefore = smt_state;
    int informChanges = 0;
    // The fenced mark is the configuration's, never a report's.
    int keepFenced = fenced;
    bool firstReport = false;
    // The affinity counts are the negotiator's own accounting; they are set aside here and put
    // back straight after the decode, before chargeUnaccountedSteps adds to them.
    const AffinityCounts keptCounts = keepAffinityCounts();
    int rc = decode_report(*this, s);
    restoreAffinityCounts(keptCounts);
    fenced = keepFenced;
    int apply = 0;
    if (!rc) {
        dprintfx(D_ALWAYS, 0, "Cannot receive update info from startd at %s\n", name.chars());
    } else {
        // Must be read before STARTD_UP is set below, because the rest of the block tells a
        // returning daemon from a running one by it.
        int wasUp = startdUp();
        if (!wasUp)
            down_count = 0;
        timeStamp = Timer::now();
        mapInputChanged();
        stateFlags |= STARTD_UP | STARTD_INFO_RECEIVED;
        initAdapters();
        // The steps counted here before the daemon reported take their
        // CPUs now.
        chargeUnaccountedSteps();
        int changed = 0;
        if (!wasUp) {
            // First report since the daemon was down: the reported load
            // replaces the assumed one.
            assumed_loadavg = static_cast<float>(load_average);
            loadavg_adjust_count = 0;
            dprintfx(D_ALWAYS, 0, "Marking startd available in machine object for %s\n", name.chars());
            changed = 1;
        }
        // A daemon that reports no configuration time has its initiators
        // set again at every report.
        if (startd_configtime == 0) {
            // The reported time is 0 here, so a seen value of -1 makes the inequality below true
            // and set_initiators runs.
            startd_configtime_seen = -1;
            startd_microsec_seen = -1;
        }
        if (currentRunpolicy != nullptr &&
            (startd_configtime != startd_configtime_seen || startd_microsec_time != startd_microsec_seen || !wasUp)) {
            startd_configtime_seen = startd_configtime;
            startd_microsec_seen = startd_microsec_time;
            set_initiators();
            changed = 1;
            informChanges = 1;
        } else {
            // The same configuration: a switch adapter whose window count or
            // window connectivity changed changes what the machine offers
            // (the first one found is enough).
            for (AdapterState& a : adapterStates)
                if (a.changed()) {
                    informChanges = 1;
                    break;
                }
        }
        if (!startdRegistered) {
            // The first full report: the machine's processors count for
            // fair share from now on, and it joins the reservations that
            // name it (after the machine lock is given back).
            startdRegistered = 1;
            firstReport = true;
            cmFairShare::addProcessors(cpus, name.chars(), fn);
        }
        // Matching is done while a hold or an unverified mark stands. Once both are cleared, a
        // passing difference between the two sides, such as a start still under way, no longer
        // takes the machine off the path.
        if (currentRunpolicy != nullptr && (stateFlags & (JOBS_UNVERIFIED | SERVERPATH_HOLD)))
            check_initiators();
        // The machine changed for scheduling when it came up or when its
        // context moved.
        int machineChanged = !wasUp;
        // Passing 1 makes the result 1 whatever the figures are, so new initiators count as a
        // change too. The call is still needed then, because it moves the figures later reports
        // are compared with.
        if (update_from_context(changed)) {
            for (auto& rcrec : runclasses) {
                rcrec.second.run_stamp = 0;
                rcrec.second.defer_stamp = 0;
                rcrec.second.flags &= ~2;
            }
            machineChanged = 1;
        }
        apply = update_serverpath();
        // A move on the server path asks for its own cycle once it is made.
        if (machineChanged && !(stateFlags & SERVERPATH_CHANGE)) {
            dprintfx(D_NEGOTIATE, 0, "StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");
            if (d != nullptr)
                d->postNegotiationEvent();
        }
    }
    if (apply_report_resources(enforcement()))
        informChanges = 1;
    if (smt_state != smtBefore) {
        dprintfx(D_FULLDEBUG, 0, "smt status was changed on %s\n", name.chars());
        informChanges = 1;
    }
    if (informChanges && d != nullptr && d->scheduler != nullptr)
        d->scheduler->inform_changes(this);
    std::vector<cmStep*> ghosts;
    // Swapping empties the member while the lock is held; the steps and their references now
    // belong to the local list, which can be worked on without the machine lock.
    ghosts.swap(ghostSteps);
    writeUnlock(fn);
    if (d)
        traced_release(d->serverpathLock, fn, "serverpath");
    repair_ghost_steps(ghosts);
    if (firstReport)
        joinReservations();
    if (apply)
        do_update_serverpath();
    // Under the backfill scheduler the machine's group is confirmed or
    // changed now that the report is in, read or not: the mark set above
    // is cleared either way.
    if (d != nullptr)
        if (Hard* h = dynamic_cast<Hard*>(d->scheduler))
            h->groupMachine(this);
    return rc;
}

// Marks the machine as pending in its group, which is read again through Hard::groupMachine. Both
// callers hold the machine lock, so the group's lock nests inside it; code that holds a group lock
// must not ask for a machine lock.
void cmMachine::markPendingInGroup(const char* fn)
{
    cmMachineGroup* g = machine_group;
    if (g == nullptr)
        return;
    g->lock(fn);
    g->setPending(this);
    g->unlock(fn);
}

// Brings the consumable resources in line with the hardware the daemon reported and returns 1 when
// the CPU count changed. A CPU resource configured as ALL follows the report whether or not
// enforcement is on; the rest applies to the enforced resources alone. CPUs may go up or down,
// memories just down.
int cmMachine::apply_report_resources(const Enforcement& e)
{
    int inform = 0;
    // The total is unsigned, so a negative amount is stored there as 0: a value of -1 gives a
    // total of 0 and an initial amount of -1.
    auto set_all = [](KwResource* r, long long v) {
        r->total = static_cast<unsigned long long>(v < 0 ? 0 : v);
        r->initial = v;
        r->second = v;
        r->flags |= KwResource::FLAG_ADJUSTED;
    };
    // Memories are lowered to what the machine has, never raised.
    auto lower_to = [](KwResource* r, long long bound, const char* text) {
        // With 4096 configured and 2048 present the amount becomes 2048; with 1024 configured it
        // stays at 1024 and the resource is not marked as adjusted.
        if (bound >= r->initial)
            return;
        dprintfx(D_FULLDEBUG, 0, text, r->initial, bound);
        r->initial = bound;
        r->total = static_cast<unsigned long long>(bound < 0 ? 0 : bound);
        r->flags |= KwResource::FLAG_ADJUSTED;
    };
    KwResource* ccpus = findResource("ConsumableCpus");
    if (ccpus != nullptr && (ccpus->flags & KwResource::FLAG_ALL)) {
        dprintfx(D_FULLDEBUG, 0,
                 "WLM(startdInfo): The ALL reserved word was specified. Setting initial resource value for ConsumableCpus to %d.\n",
                 cpus);
        dprintfx(D_FULLDEBUG, 0, "WLM(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
                 static_cast<int>(ccpus->initial), cpus);
        if (ccpus->initial != cpus)
            inform = 1;
        set_all(ccpus, cpus);
        // Saved before the enforcement part below reads it as a cap, so in this same call the two
        // values are equal and the cap changes nothing.
        savedConsumableCpus = cpus;
        consumableCpusSaved = 1;
        consumable_cpus = cpus;
    }
    if (!e.resources)
        return inform;
    if (ccpus != nullptr && e.cpu) {
        // Without a saved ALL value the reported count alone bounds it: an
        // unset value neither caps the resource at 0 nor, compared
        // unsigned, reads as no bound.
        long long bound = cpus;
        // A saved count of 8 against 16 reported gives 8, and a saved count of 16 against 8
        // reported gives 8. Without a saved count an initial value of 4 is raised to a reported 8.
        if (consumableCpusSaved && cpus >= 0 && savedConsumableCpus >= 0 &&
            static_cast<unsigned int>(savedConsumableCpus) < static_cast<unsigned int>(cpus))
            bound = savedConsumableCpus;
        if (bound != ccpus->initial) {
            dprintfx(D_FULLDEBUG, 0,
                     "WLM(startdInfo): ConsumableCpus current value %d is different with the actual available value Startd reported. Resetting to %d.\n",
                     static_cast<int>(ccpus->initial), static_cast<int>(bound));
            inform = 1;
            set_all(ccpus, bound);
            consumable_cpus = static_cast<int>(bound);
        }
    }
    KwResource* mem = e.memory ? findResource("ConsumableMemory") : nullptr;
    if (mem != nullptr)
        lower_to(mem, real_memory,
                 "WLM(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. Resetting to %lld.\n");
    KwResource* vmem = e.vmemory ? findResource("ConsumableVirtualMemory") : nullptr;
    if (vmem != nullptr) {
        long long bound = total_real_memory;
        if (swap_space > 0) {
            // Swap is divided by 1024 before it is added: 8192 of memory and 2097152 of swap give
            // 8192 + 2048 = 10240. A swap figure of 0 or less leaves the memory alone as the
            // bound.
            bound = total_real_memory + (swap_space >> 10);
            dprintfx(D_FULLDEBUG, 0, "WLM(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                     total_real_memory, swap_space);
        } else {
            dprintfx(D_FULLDEBUG, 0, "WLM(startdInfo): total real memory+large page(%lld)\n", total_real_memory);
        }
        dprintfx(D_FULLDEBUG, 0, "WLM(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
                 vmem->initial, bound);
        lower_to(vmem, bound,
                 "WLM(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd reported value.  Resetting to %lld.\n");
    }
    KwResource* lp = e.largePageMemory ? findResource("ConsumableLargePageMemory") : nullptr;
    if (lp != nullptr) {
        // Page size times page count, divided by 1048576: 64 pages of 16777216 bytes give 1024.
        long long bound = (large_page_size * large_page_count) >> 20;
        dprintfx(D_FULLDEBUG, 0, "WLM(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
                 lp->initial, bound);
        lower_to(lp, bound,
                 "WLM(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd reported value.  Resetting to %lld.\n");
    }
    return inform;
}

// Puts right the steps find_ghost_steps picked out. It consumes the references in the list and
// leaves the list empty. It must be called without the machine lock, since it takes the queue
// locks and then each step's lock.
void cmMachine::repair_ghost_steps(std::vector<cmStep*>& ghosts)
{
    static const char* const fn = "void cmMachine::repair_ghost_steps(std::vector<cmStep*>&)";
    if (ghosts.empty())
        return;
    cm* d = cm::thecm;
    // Update Queues before the step, no machine lock held: the release
    // takes the step's machines one at a time.
    if (d)
        queues_lock(fn);
    int repaired = 0;
    for (cmStep* s : ghosts) {
        s->writeLock(fn);
        // The step was chosen under the machine lock, which has been released since, so state and
        // charge are tested again under the step's own lock. A step that moved on in between falls
        // through both branches and just loses its reference.
        if ((s->cmFlags & cmStep::SCHEDD_IDLE) && (s->state() == Step::STARTING || s->state() == Step::RUNNING) &&
            s->realResourcesCharged && d != nullptr) {
            // Neither daemon holds it: the notice that it left its machines
            // was lost; it waits again.
            dprintfx(D_ALWAYS, 0,
                     "Step %s (%s) is counted on machine %s, but neither its job queue daemon nor its execution daemon holds it; it is Idle again.\n",
                     s->id().chars(), s->stateName(), name.chars());
            s->cmFlags &= ~cmStep::SCHEDD_IDLE;
            // The step leaves its queue with the state it was filed under, then becomes idle, then
            // is filed again; changing the state first would leave the queue holding it under a
            // state it no longer has.
            d->dequeue_step(s);
            back_to_idle(s);
            d->enqueue_step(s);
            repaired++;
        } else if ((s->state() == Step::PENDING || s->state() == Step::STARTING) && s->realResourcesCharged) {
            dprintfx(D_ALWAYS, 0,
                     "Step %s (%s) is counted on machine %s, but its execution daemon does not hold it; its initiators are given back.\n",
                     s->id().chars(), s->stateName(), name.chars());
            // The step keeps its state here; what it gives back is its count on the machines, so
            // the classes match the daemon's figures again.
            s->decrement_count();
            repaired++;
        }
        s->unlock(fn);
        s->rel_ref(fn);
    }
    ghosts.clear();
    if (d)
        queues_unlock(fn);
    // Starters came free, so waiting steps may fit now; one event is enough for the whole list.
    if (repaired && d)
        d->postNegotiationEvent();
}

// Compares the new figures with those kept at the last change and returns 1 when the difference
// matters for scheduling, or when the caller already says so.
int cmMachine::update_from_context(int changed)
{
    dprintfx(D_MACHINE, 0, "Updating from context for %s\n", name.chars());
    // Growth alone counts, and it must exceed 5120: swap going from 10000 to 15121 is a change, to
    // 15120 is not, and a fall is ignored.
    if (swap_space - last_swap_space > 5120 || disk - last_disk > 5120)
        changed = 1;
    float now = static_cast<float>(load_average);
    float old = assumed_loadavg;
    cm* d = cm::thecm;
    float incr = static_cast<float>(d ? d->loadAvgIncrement : 0.5);
    // With an increment of 0.5 and an assumed load of 2.0, a report of 1.2 is taken just when no
    // adjustment is outstanding, because started steps may not show in the load yet. A report of
    // 2.8 is taken at once.
    if ((old - now > incr && loadavg_adjust_count == 0) || now - old > incr) {
        dprintfx(D_MACHINE, 0, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
                 name.chars(), now, old, incr);
        assumed_loadavg = now;
        changed = 1;
    } else {
        dprintfx(D_MACHINE, 0,
                 "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
                 name.chars(), now, old, incr);
    }
    if (changed) {
        // The baselines move on a change alone, so slow growth adds up: from 0, reports of 3000
        // and then 6000 make the second one a change.
        last_swap_space = swap_space;
        last_disk = disk;
        if (loadavg_adjust_count == 0)
            assumed_loadavg = now;
    }
    // Each report uses up one adjustment, so a load assumed through adjust_loadavg withstands
    // lower readings for as many reports as there were adjustments.
    if (loadavg_adjust_count > 0)
        loadavg_adjust_count--;
    return changed;
}

// Raises the assumed load by the increment for each of n, ahead of the daemon's next report, and
// works out the priority from it. With a reported 1.0 and an increment of 0.5, n = 2 gives 2.0;
// another call with n = 1 before a report builds on that and gives 2.5.
void cmMachine::adjust_loadavg(int n)
{
    float reported = static_cast<float>(load_average);
    cm* d = cm::thecm;
    double incr = d ? d->loadAvgIncrement : 0.5;
    if (loadavg_adjust_count > 0)
        assumed_loadavg = static_cast<float>(assumed_loadavg + n * incr);
    else
        assumed_loadavg = static_cast<float>(reported + n * incr);
    loadavg_adjust_count++;
    machprio = evaluate_machprio(*this, assumed_loadavg, "Cannot evaluate \"MACHPRIO\" for machine %s\n");
    if (machprio != UNEVALUATED_MACHPRIO)
        dprintfx(D_ALWAYS, 0, "MACHPRIO for machine %s is %f\n", name.chars(), machprio);
    new_machprio = machprio;
    load_average = reported;
}

// The daemon's state must be one of these three words; "Down", set by the constructor and by
// machine_down, gives 0.
int cmMachine::check_state_avail()
{
    string st = startd_state;
    int r = strcmpx(st.chars(), "Idle") == 0 || strcmpx(st.chars(), "Running") == 0 ||
            strcmpx(st.chars(), "Busy") == 0;
    dprintfx(D_MACHINE, 0, "Machine %s with state %s in check_state_avail\n", name.chars(), st.chars());
    return r;
}

// Says whether the machine may take work: it needs starters, no hold, and a START expression that
// is true. The cheap tests come first, so a held machine has nothing compiled.
int cmMachine::check_server_avail()
{
    if (max_starters <= 0)
        return 0;
    if (stateFlags & SERVERPATH_HOLD)
        return 0;
    std::string text = policy_expression(currentRunpolicy, "START");
    // A machine without a START expression accepts work; one whose expression does not parse or
    // cannot be evaluated is refused instead, with a log line.
    if (text.empty())
        text = "TRUE";
    int r = 1;
    ExprError err = {0, 0, nullptr};
    EXPR* e = scan_expr_text("START", text.c_str(), &err);
    int rc = e ? evaluate_bool(e, &r, this, nullptr, nullptr) : -1;
    if (e)
        free_expr(e);
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Machine %s - start expression cannot be evaluated\n", name.chars());
        return 0;
    }
    dprintfx(D_MACHINE, 0, "%s: %s START expression evaluates to %s\n", "bool_t cmMachine::check_server_avail()",
             name.chars(), r ? "TRUE" : "FALSE");
    return r != 0;
}

// Decides whether the machine should join, leave or change its place on the server path, and
// leaves the decision in SERVERPATH_CHANGE and the two priorities. Returns 1 when the caller must
// run do_update_serverpath after releasing its locks. The path itself is not touched here, as that
// takes the path lock exclusively.
int cmMachine::update_serverpath()
{
    // Read before anything changes, to know whether an earlier call already asked for the move. If
    // a second report arrives before the move is made, the result is 0 and the first caller's move
    // picks up the newest values.
    int pending = (stateFlags & SERVERPATH_CHANGE) || new_machprio != machprio;
    int available = 0;
    if (startdUp() && check_state_avail()) {
        new_machprio = evaluate_machprio(*this, assumed_loadavg, "Cannot evaluate \"MACHPRIO\"for machine %s\n");
        if (new_machprio != UNEVALUATED_MACHPRIO)
            dprintfx(D_FULLDEBUG, 0, "machine %s has new MACHPRIO %f\n", name.chars(), new_machprio);
        available = check_server_avail();
    }
    if (stateFlags & ON_SERVERPATH) {
        dprintfx(D_ALWAYS, 0, "machine %s previously on server path \n", name.chars());
        if (available) {
            stateFlags &= ~SERVERPATH_CHANGE;
            // On the path with an unchanged priority there is nothing to do; a different priority
            // without SERVERPATH_CHANGE means leave and rejoin at the new place.
            if (new_machprio == machprio)
                return 0;
        } else {
            stateFlags |= SERVERPATH_CHANGE;
        }
    } else {
        dprintfx(D_ALWAYS, 0, "machine %s previously not on server path \n", name.chars());
        // Off the path the priority determines no position, so it can be replaced directly.
        // do_update_serverpath depends on this: it treats a machine that is off the path with two
        // different priorities as an invalid state.
        machprio = new_machprio;
        if (!available) {
            stateFlags &= ~SERVERPATH_CHANGE;
            return 0;
        }
        stateFlags |= SERVERPATH_CHANGE;
    }
    if (pending)
        return 0;
    dprintfx(D_ALWAYS, 0, "update server path thread with machine %s \n", name.chars());
    return 1;
}

namespace {

void gather_listed_machine(cmMachine* m, void* out, void*)
{
    m->get_ref("list_server_path");
    static_cast<std::vector<cmMachine*>*>(out)->push_back(m);
}

}  // namespace

void BTreePrint<cmMachine>::print(cmMachine* m)
{
    const char* name = m->name.chars();
    dprintfx(D_LOCKING, 0, " LOCK: Requested shared lock for cmMachine for machine %s in print_contents\n", name);
    m->cmLock.pr();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired shared lock for cmMachine for machine %s in print_contents\n", name);
    dprintfx(D_ALWAYS, 0, "\t\tmachine %s   priority=%f   loadavg=%f\n", name, m->machprio, m->assumed_loadavg);
    m->cmLock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released shared lock for cmMachine for machine %s in print_contents\n\n", name);
}

void list_server_path(BTreeManager<cmMachine, cmMachine>& path)
{
    std::vector<cmMachine*> machines;
    // The scan just collects references; the machine locks are taken in the loop afterwards, when
    // the scan is over, and each reference is dropped once its machine is printed.
    path.scan(&gather_listed_machine, &machines, nullptr);
    for (cmMachine* m : machines) {
        BTreePrint<cmMachine>::print(m);
        m->rel_ref("list_server_path");
    }
}

// Carries out what update_serverpath decided: takes the machine off the path, puts it on, or moves
// it to its new priority. Call it with neither lock held; it takes the server path lock first and
// the machine lock second, as the report handlers do.
void cmMachine::do_update_serverpath()
{
    static const char* const fn = "void cmMachine::do_update_serverpath()";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    traced_write_lock(d->serverpathLock, fn, "serverpath");
    lockMachine(fn);
    int added = 0, left = 0;
    // Tested again under the locks: another thread may have made the move since the decision, and
    // then there is nothing left to do.
    if ((stateFlags & SERVERPATH_CHANGE) || new_machprio != machprio) {
        mapInputChanged();
        // The machine is taken out before its priority changes, because the path is ordered by
        // that priority and an entry whose key changed in place would sit at the wrong position.
        int found = d->serverpath.dequeue(this);
        if (found) {
            if (!(stateFlags & ON_SERVERPATH))
                KWEXCEPT("Machine %s on serverpath and ON_SERVERPATH=OFF.", name.chars());
            stateFlags &= ~ON_SERVERPATH;
            dprintfx(D_MACHINE, 0, "Deleting machine %s from server list \n", name.chars());
            machprio = new_machprio;
        } else if (machprio != new_machprio) {
            KWEXCEPT("Invalid state for machine %s, not on server list and %f != %f.", name.chars(), machprio,
                     new_machprio);
        }
        int change = (stateFlags & SERVERPATH_CHANGE) != 0;
        left = found && change;
        // Found with a change means the machine leaves, and absent without a change means it stays
        // away. The other two cases enqueue: found without a change goes back in at its new
        // priority, and absent with a change joins for the first time or again.
        if (!((found && change) || (!found && !change))) {
            if ((stateFlags & ON_SERVERPATH) || !d->serverpath.enqueue(this, this))
                KWEXCEPT("Machine %s already in server list.", name.chars());
            stateFlags |= ON_SERVERPATH;
            dprintfx(D_MACHINE, 0, "Adding machine %s to server list with priority %f\n", name.chars(), machprio);
            if (change) {
                dprintfx(D_ALWAYS, 0, "set machine rescan in machine %s \n", name.chars());
                for (auto& r : runclasses) {
                    r.second.run_stamp = 0;
                    r.second.defer_stamp = 0;
                    r.second.flags &= ~2;
                }
                added = 1;
            }
        }
        stateFlags &= ~SERVERPATH_CHANGE;
    }
    unlockMachine(fn);
    // Waiting steps that hold the machine give all their machines back.
    if (left && d->scheduler != nullptr && d->scheduler->scheduler_type == Scheduler::HOLD_AND_DEFER)
        d->release_assigned(this);
    if (dprintf_flag_is_set(D_MACHINE, 0)) {
        dprintfx(D_MACHINE, 0, "\n");
        dprintfx(D_MACHINE, 0, "Server list reordered\n");
        list_server_path(d->serverpath);
        dprintfx(D_MACHINE, 0, "\n");
    }
    traced_release(d->serverpathLock, fn, "serverpath");
    // The scheduler is told after the path lock is released, and just for a machine that joined; a
    // machine that merely changed its place causes neither this call nor a negotiation cycle.
    if (added && d->scheduler != nullptr)
        d->scheduler->inform_changes(this);
    if (added) {
        dprintfx(D_NEGOTIATE, 0, "do_update_server_path requests NEGOTIATOR CYCLE\n");
        d->postNegotiationEvent();
    }
}

// ---------------------------------------------------------------- initiators

RunClassRec& cmMachine::get_runclass(const char* className)
{
    // Creates an empty record on first use, so asking for a class also adds it; a null name stands
    // for the empty one. The reference stays valid while other classes are added, but not past
    // set_initiators erasing the record.
    RunClassRec& r = runclasses[className ? className : ""];
    if (r.name.empty())
        r.name = className ? className : "";
    return r;
}

// Rebuilds the class limits and the machine's starter limits from the run policy. The caller must
// have checked that there is a run policy, and must hold the machine lock.
void cmMachine::set_initiators()
{
    dprintfx(D_MACHINE, 0, "Updating initiators for %s\n", name.chars());
    MachineCount::roomMayHaveGrown();
    // Every limit drops to 0 first, so a class the policy no longer names ends with 0 and not with
    // its old limit.
    for (auto& r : runclasses)
        r.second.max = 0;
    KwRunpolicy* p = currentRunpolicy;
    int T = p->maxTasksPerMachine();
    int TD = p->dstgMaxTasksPerMachine();
    int D = 0;
    for (int i = 0; i < p->classCount(); i++) {
        KwRunclass* rc = p->runclass(i);
        if (rc == nullptr)
            continue;
        RunClassRec& r = get_runclass(rc->name.chars());
        r.max = (rc->flags & (KwRunclass::DRAINING | KwRunclass::UNCONFIGURED)) ? 0 : rc->maxStarters;
        // A draining class has its limit set to 0, so with 3 starters in use the difference is -3:
        // 3 are counted as draining and none as available. A class over its limit without one of
        // the three flags adds nothing to the draining count.
        int dd = r.max - rc->startersUsed;
        int draining = 0;
        if (dd < 0 && (rc->flags & (KwRunclass::DRAINING | KwRunclass::UNCONFIGURED | KwRunclass::DRAINING_PARTIALLY)))
            draining = -dd;
        D += draining;
        r.avail = dd < 0 ? 0 : dd;
        r.run_stamp = 0;
        r.defer_stamp = 0;
        dprintfx(D_ALWAYS, 0, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n", name.chars(),
                 rc->name.chars(), r.max, rc->startersUsed, draining);
    }
    for (auto it = runclasses.begin(); it != runclasses.end();) {
        // A class with steps or preempted initiators still on it keeps its record even at a limit
        // of 0, since those counts have yet to be given back.
        if (it->second.max == 0 && it->second.count == 0 && it->second.preempted == 0)
            it = runclasses.erase(it);
        else
            ++it;
    }
    max_starters = 0;
    dstg_max_starters = 0;
    for (auto& r : runclasses) {
        dprintfx(D_MACHINE, 0, "\t\tclass %s   max=%d   count=%d\n", r.first.c_str(), r.second.max, r.second.count.getReal());
        if (is_data_stage(r.first.c_str()))
            dstg_max_starters += r.second.max;
        else
            max_starters += r.second.max;
    }
    // Draining starters are still occupied and need room in the total: class limits of 4 plus 3
    // draining give 7. A policy maximum of 5 then lowers that to 5.
    max_starters += D;
    // A negative maximum (the run policy's "none") sets no limit.
    if (T >= 0 && T < max_starters)
        max_starters = T;
    if (TD >= 0 && TD < dstg_max_starters)
        dstg_max_starters = TD;
    if (dstg_max_starters != 0) {
        dprintfx(D_MACHINE, 0, "Max data staging starters is %d\n", dstg_max_starters);
        dprintfx(D_MACHINE, 0, "Draining staging starters is %d\n", 0);
    }
    dprintfx(D_MACHINE, 0, "Max starters is %d\n", max_starters);
    dprintfx(D_MACHINE, 0, "Draining starters is %d\n", D);
}

namespace {

int lists_step(const KwRunclass& rc, const string& id)
{
    for (int i = 0; i < rc.stepIds.size(); i++)
        if (rc.stepIds[i] == id)
            return 1;
    return 0;
}

}  // namespace

// Finds steps that are charged on this machine but that its daemon does not list, and returns
// their tasks per class. Steps accepted as ghosts are also put on ghostSteps with a reference, for
// repair_ghost_steps. Runs under the machine lock and changes no count itself.
std::map<std::string, int> cmMachine::find_ghost_steps(KwRunpolicy* p)
{
    static const char* const fn = "std::map<std::string, int> cmMachine::find_ghost_steps(KwRunpolicy*)";
    std::map<std::string, int> ghosts;
    std::map<std::string, std::vector<cmStep*>> found;
    for (auto& e : machineSteps) {
        cmStep* s = e.second;
        // A running step is normally left alone; it is a candidate just when its job queue daemon
        // holds it as idle, so that neither daemon claims it.
        const bool idleAtItsDaemon = (s->cmFlags & cmStep::SCHEDD_IDLE) && s->state() == Step::RUNNING;
        if ((s->state() != Step::PENDING && s->state() != Step::STARTING && !idleAtItsDaemon) ||
            !s->realResourcesCharged)
            continue;
        const char* cls = s->className();
        KwRunclass* rc = cls ? p->get_runclass(cls) : nullptr;
        // A daemon that uses starters of the class but lists none of its
        // steps cannot tell which ones it holds.
        if (rc == nullptr || lists_step(*rc, s->id()) || (rc->startersUsed > 0 && rc->stepIds.size() == 0))
            continue;
        Vector<cmMachine*> machines(0, 5);
        Vector<int> tasks(0, 5);
        s->machineTasks(machines, tasks);
        // A machine can appear more than once in the step's list, so its entries are added up: 2
        // and 3 tasks make 5 here.
        int here = 0;
        for (int i = 0; i < machines.size(); i++)
            if (machines[i] == this)
                here += tasks[i];
        if (here <= 0)
            continue;
        ghosts[cls] += here;
        found[cls].push_back(s);
    }
    // Only a class whose count the ghosts explain exactly is repaired;
    // any other disagreement keeps the machine unaccounted for.
    for (auto it = ghosts.begin(); it != ghosts.end();) {
        KwRunclass* rc = p->get_runclass(it->first.c_str());
        auto r = runclasses.find(it->first);
        // With 4 counted here and 3 explained by ghosts, the daemon must report exactly 1 in use.
        // If it reports 2, the class is dropped and its steps are not repaired.
        if (r == runclasses.end() || r->second.count - it->second != rc->startersUsed) {
            it = ghosts.erase(it);
            continue;
        }
        for (cmStep* s : found[it->first]) {
            // The list is worked on after the machine lock is released, when the step could
            // otherwise go away.
            s->get_ref(fn);
            ghostSteps.push_back(s);
        }
        ++it;
    }
    return ghosts;
}

// Compares the initiators the negotiator counts with those the daemon has in use, and lifts
// SERVERPATH_HOLD when they agree. Ordinary and data staging classes are summed apart. Needs a run
// policy and the machine lock, and runs after set_initiators, whose limits it reads.
void cmMachine::check_initiators()
{
    KwRunpolicy* p = currentRunpolicy;
    int all = 1, S = 0, K = 0, SD = 0, KD = 0;
    // Starts the negotiator counts here that the execution daemon never
    // took: their initiators are not counted against the daemon's, and the
    // caller gives them back (repair_ghost_steps).
    std::map<std::string, int> ghosts = find_ghost_steps(p);
    for (int i = 0; i < p->classCount(); i++) {
        KwRunclass* rc = p->runclass(i);
        if (rc == nullptr)
            continue;
        RunClassRec& r = get_runclass(rc->name.chars());
        dprintfx(D_MACHINE, 0, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
                 rc->name.chars(), r.max, rc->startersUsed);
        auto g = ghosts.find(rc->name.chars());
        // Ghosts are taken out of the comparison alone: a count of 4 with 3 ghosts is compared as
        // 1, while the record keeps 4 until the steps are repaired.
        int counted = r.count - (g == ghosts.end() ? 0 : g->second);
        int dstg = is_data_stage(rc->name.chars());
        if (dstg) {
            SD += rc->startersUsed;
            KD += counted;
        } else {
            S += rc->startersUsed;
            K += counted;
        }
        if (rc->flags & (KwRunclass::DRAINING | KwRunclass::UNCONFIGURED))
            r.max = 0;
        int free = r.max - rc->startersUsed;
        dprintfx(D_MACHINE, 0, "\t\tclass %s   max=%d count=%d avail=%d\n", rc->name.chars(), r.max, r.count.getReal(),
                 free < 0 ? 0 : free);
        if (rc->startersUsed != counted) {
            // A class that differs is tolerated while the machine has preempted initiators of the
            // same kind, because those may explain the difference; the totals below then decide.
            if (dstg && dstg_preempted_initiators == 0) {
                dprintfx(D_MACHINE, 0, "Class %s dstg initiators not accounted for.\n", rc->name.chars());
                all = 0;
            } else if (!dstg && preempted_initiators == 0) {
                dprintfx(D_MACHINE, 0, "Class %s initiators not accounted for.\n", rc->name.chars());
                all = 0;
            }
        }
        r.avail = 0;
    }
    // A policy without classes proves nothing about the starters, so it counts as not accounted
    // for.
    if (all && p->classCount() > 0) {
        dprintfx(D_FULLDEBUG, 0,
                 "cmMachine::check_initiator: total_dstg_starter_inuse=%d, total_dstg_runclass_count=%d, machine dstg preempt count=%d\n",
                 SD, KD, dstg_preempted_initiators);
        if (dstg_preempted_initiators + KD < SD) {
            dprintfx(D_ALWAYS, 0, "All data stage initiators NOT accounted for; machine %s\n", name.chars());
            stateFlags |= INITIATORS_UNACCOUNTED;
        } else {
            dprintfx(D_ALWAYS, 0, "All data stage initiators accounted for; machine %s\n", name.chars());
            stateFlags &= ~(SERVERPATH_HOLD | INITIATORS_UNACCOUNTED | VERIFY_REQUESTED);
        }
        dprintfx(D_FULLDEBUG, 0,
                 "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt count=%d\n",
                 S, K, preempted_initiators);
        // With 2 preempted and 3 counted, 5 in use are explained and the hold goes; 6 in use are
        // not.
        if (preempted_initiators + K < S) {
            dprintfx(D_ALWAYS, 0, "All initiators NOT accounted for; machine %s\n", name.chars());
            stateFlags |= INITIATORS_UNACCOUNTED;
        } else {
            dprintfx(D_ALWAYS, 0, "All initiators accounted for; machine %s\n", name.chars());
            stateFlags &= ~(SERVERPATH_HOLD | INITIATORS_UNACCOUNTED | VERIFY_REQUESTED);
        }
    } else {
        dprintfx(D_ALWAYS, 0, "All initiators NOT accounted for; machine %s\n", name.chars());
        stateFlags |= INITIATORS_UNACCOUNTED;
    }
    if (stateFlags & JOBS_UNVERIFIED) {
        // This comes after the comparison on purpose: the hold may just have been cleared above,
        // and it is set again while the daemon still uses more starters than were preempted.
        if (preempted_initiators >= S && dstg_preempted_initiators >= SD) {
            stateFlags &= ~JOBS_UNVERIFIED;
        } else {
            stateFlags |= SERVERPATH_HOLD;
            dprintfx(D_ALWAYS, 0,
                     "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
                     name.chars());
        }
    }
}

// How many more tasks of the class fit now. With a class limit of 4 and 1 in use, 3 are free; if
// the machine has 5 starters and 4 tasks, just 1 is, and 1 is the answer. An unknown class gives 0
// and, unlike with get_runclass, no record is made. Counts above a limit give 0, not a negative
// number.
int cmMachine::freeInitiators(const char* className)
{
    auto it = runclasses.find(className ? className : "");
    if (it == runclasses.end())
        return 0;
    int n = it->second.max - it->second.count;
    int dstg = is_data_stage(className);
    int total = dstg ? dstg_max_starters - dstg_tasks_running : max_starters - tasks_running;
    if (total < n)
        n = total;
    return n < 0 ? 0 : n;
}

// Charges n tasks to the class and to the machine's total of the same kind, but a single step
// whatever n is. Call it once per step, and undo it through releaseInitiators with the same class
// and number, or the counts drift apart.
void cmMachine::chargeInitiators(const char* className, int n)
{
    get_runclass(className).count += n;
    if (is_data_stage(className))
        dstg_tasks_running += n;
    else
        tasks_running += n;
    steps_running++;
}

void cmMachine::releaseInitiators(const char* className, int n)
{
    RunClassRec& r = get_runclass(className);
    r.count -= n;
    if (is_data_stage(className))
        dstg_tasks_running -= n;
    else
        tasks_running -= n;
    steps_running--;
}

// ---------------------------------------------------------------- job queue daemon

int cmMachine::scheddInfo(KwStream& s)
{
    static const char* const fn = "int cmMachine::scheddInfo(KwStream&)";
    dprintfx(D_FULLDEBUG, 0, "SCHEDD update for \"%s\"\n", name.chars());
    // The queue locks come first because schedd_down and schedd_reset, reached from here, work on
    // the steps and queues; asking for them with the machine lock already held would turn the
    // order round.
    queues_lock(fn);
    lockMachine(fn);
    s.decode();
    int rc;
    // The fenced mark is the configuration's: the record leaves it as it was.
    int wasFenced = fenced;
    if (wasFenced) {
        // A fenced daemon's record is read into a scratch record (named,
        // so that it registers nothing) and dropped: it changes nothing.
        KwMachine scratch;
        scratch.name = name;
        Element* e = &scratch;
        rc = s.route(e);
    } else {
        rc = decode_report(*this, s);
        fenced = wasFenced;
    }
    if (!rc) {
        dprintfx(D_ALWAYS, 0, "Cannot receive machine from schedd\n");
    } else if (wasFenced) {
        dprintfx(D_ALWAYS, 0, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name.chars());
    } else {
        timeStamp = Timer::now();
        mapInputChanged();
        set_connected(1);
        // Acts on a transition alone: a daemon that keeps saying it is down is processed once, and
        // one that was already up is not reset again by each report.
        if (schedd_state != 0) {
            if (scheddUp()) {
                dprintfx(D_ALWAYS, 0, "Schedd on %s reports itself down.\n", name.chars());
                schedd_down();
            }
        } else if (!scheddUp()) {
            schedd_reset(CMD_ScheddReset);
        }
    }
    unlockMachine(fn);
    queues_unlock(fn);
    return rc;
}

// Notes that the job queue daemon has been in contact. The common case, a machine already
// connected, needs the machine lock alone and ends early.
void cmMachine::schedd_up()
{
    static const char* const fn = "schedd_up";
    lockMachine(fn);
    stateFlags |= SCHEDD_CONTACT;
    if (stateFlags & CONNECTED) {
        unlockMachine(fn);
        return;
    }
    if (state != 0) {
        set_connected(1);
        unlockMachine(fn);
        return;
    }
    // A reset needs the queue locks, and those come before the machine lock. The machine lock is
    // therefore given up and taken again, and CONNECTED is tested a second time because another
    // thread may have got there in between.
    unlockMachine(fn);
    queues_lock(fn);
    lockMachine(fn);
    if (!(stateFlags & CONNECTED)) {
        set_connected(1);
        if (state == 0)
            schedd_reset(CMD_ScheddReset);
    }
    queues_unlock(fn);
    unlockMachine(fn);
}

namespace {

struct StepsOf {
    const char* host;
    std::vector<cmStep*> steps;
};

void collect_step(cmStep* s, void* a, void*)
{
    StepsOf* c = static_cast<StepsOf*>(a);
    Job* j = s->job();
    if (j != nullptr && strcmpx(j->scheddHost().chars(), c->host) == 0) {
        // The reference is taken during the scan and passes to whoever receives the list; each
        // user of steps_of_schedd has to give it back.
        s->get_ref("collect_step");
        c->steps.push_back(s);
    }
}

}  // namespace

// The steps the negotiator holds for the job queue daemon of a machine,
// referenced.
std::vector<cmStep*> steps_of_schedd(const char* host)
{
    StepsOf c;
    c.host = host;
    if (cm::thecm != nullptr)
        cm::thecm->global_steppath.scan(&collect_step, &c, nullptr);
    return c.steps;
}

// Marks the job queue daemon as up and queues the orders that bring both sides together. The
// caller holds the machine lock. A version above 132 gets the reservations first, versions 90 to
// 132 get them last, and older ones, like a remote reset, get none. The order to enable the
// negotiator queue is queued after the one to send all jobs.
void cmMachine::schedd_reset(int code)
{
    if (!scheddUp())
        dprintfx(D_ALWAYS, 0, "Schedd on machine %s is up\n", name.chars());
    stateFlags |= SCHEDD_UP;
    state = 0;
    timeStamp = Timer::now();
    mapInputChanged();
    int remote = (code == CMD_RemoteScheddReset);
    OutboundTransAction* enable = nullptr;
    if (!remote && getLastKnownVersion() > 132) {
        enqueueToSchedd(new SendAllReservationsOutboundTransaction());
        enable = new EnableNegotiatorQueueOutboundTransaction(CMD_EnableNegotiatorQueue);
    }
    // One such request at a time: while the flag stands, a repeated reset neither marks the steps
    // again nor asks for the jobs again. schedd_down and check_schedd clear it, so a daemon that
    // comes back is asked anew.
    if (stateFlags & SEND_ALL_ACTIVE) {
        dprintfx(D_ALWAYS, 0, "New Send All Command not queued for machine %s because one is already active.\n",
                 name.chars());
        if (enable)
            enqueueToSchedd(enable);
    } else {
        stateFlags |= SEND_ALL_ACTIVE;
        std::vector<cmStep*> steps = steps_of_schedd(name.chars());
        for (cmStep* s : steps) {
            // The steps are marked before the daemon is asked for its jobs; verify_steps treats a
            // step that still carries the mark when it runs as lost, so marking later could catch
            // steps already reported.
            s->cmFlags |= cmStep::VERIFY_STEP;
            s->rel_ref("cmMachine::schedd_reset(int)");
        }
        enqueueToSchedd(new SendAllJobsCommand(remote ? CMD_RemoteSendAllJobs : CMD_SendAllJobs));
        if (enable == nullptr)
            enable = new EnableNegotiatorQueueOutboundTransaction(remote ? CMD_RemoteEnableNegotiatorQueue
                                                                         : CMD_EnableNegotiatorQueue);
        enqueueToSchedd(enable);
    }
    int version = getLastKnownVersion();
    if (version <= 89) {
        dprintfx(D_ALWAYS, 0, "SendAllReservations will not be sent to backlevel Schedd on %s.\n", name.chars());
        return;
    }
    if (!remote && version <= 132)
        enqueueToSchedd(new SendAllReservationsOutboundTransaction());
}

// Marks the job queue daemon as down and refiles its waiting steps. It is entered and left with
// the machine lock held but releases it in between, because step locks come before machine locks.
// Callers must not rely on anything they read from the machine before the call.
void cmMachine::schedd_down()
{
    static const char* const fn = "void cmMachine::schedd_down()";
    if (scheddUp())
        dprintfx(D_ALWAYS, 0, "Schedd on machine %s is down\n", name.chars());
    // Flags and state are set before the lock is released, so a thread that gets in during the gap
    // already finds the daemon down.
    stateFlags &= ~(SCHEDD_UP | SEND_ALL_ACTIVE);
    state = 7;
    // Copied while the lock is held, for use in the stretch without it.
    string host = name;
    unlockMachine(fn);
    cm* d = cm::thecm;
    if (d != nullptr)
        d->trace_queues_usergroup("User and group queues before remove from system queues\n");
    std::vector<cmStep*> steps = steps_of_schedd(host.chars());
    for (cmStep* s : steps) {
        s->writeLock(fn);
        s->stepFlags |= Step::SCHEDD_DOWN_MARK;
        int st = s->state();
        s->unlock(fn);
        // Steps that are pending, starting, running or about to vacate keep their place, and ended
        // ones have no queue to change. The others are taken out and filed again now that they
        // carry the mark.
        if (d != nullptr && st != Step::PENDING && st != Step::STARTING && st != Step::RUNNING &&
            st != Step::VACATE_PENDING && !s->isTerminal()) {
            dprintfx(D_FULLDEBUG, 0, "Moving step %s because schedd is down.\n", s->id().chars());
            d->dequeue_step(s);
            d->enqueue_step(s);
        } else {
            dprintfx(D_FULLDEBUG, 0, "Schedd is down for step %s, but no need to requeue step.\n", s->id().chars());
        }
        s->rel_ref(fn);
    }
    if (d != nullptr)
        d->trace_queues_usergroup("User and group queues after remove from system queues\n");
    lockMachine(fn);
}

// Records that the machine cannot be reached. The caller holds the machine lock, which schedd_down
// releases for a while, and must run do_update_serverpath after releasing it when the result is 1.
int cmMachine::machine_down(int when)
{
    dprintfx(D_ALWAYS, 0, "Schedd on %s no longer available.\n", name.chars());
    set_connected(0);
    state = 7;
    timeStamp = when;
    mapInputChanged();
    int apply = 0;
    if (startdUp()) {
        // Cleared before update_serverpath runs, which then finds the machine unavailable and asks
        // for its removal from the path.
        stateFlags &= ~STARTD_UP;
        set_startd_state("Down");
        dprintfx(D_ALWAYS, 0, "Startd on machine %s is down\n", name.chars());
        apply = update_serverpath();
    }
    if (scheddUp())
        schedd_down();
    return apply;
}

// Returns whether the job queue daemon counts as up. If not, the request for all its jobs is given
// up: the flag is cleared so the next reset sends it again, and the marks go so that verify_steps
// does not remove steps the daemon had no chance to report.
int cmMachine::check_schedd()
{
    static const char* const fn = "int cmMachine::check_schedd()";
    lockMachine(fn);
    int up = scheddUp();
    if (!up)
        stateFlags &= ~SEND_ALL_ACTIVE;
    unlockMachine(fn);
    if (!up) {
        // After the machine lock: a step's lock is taken before a machine's.
        std::vector<cmStep*> steps = steps_of_schedd(name.chars());
        for (cmStep* s : steps) {
            set_verify_off(s, nullptr, nullptr);
            s->rel_ref(fn);
        }
    }
    return up;
}


namespace {

// Marks each switch adapter of an adapter manager as of the previous
// configuration generation, as adapterInfo does the machine's own.
class NotCurrentAdapters : public AdapterFunctor {
public:
    int operator()(KwSwitchAdapter* a) override
    {
        a->set_config_count(KwConfig::global_config_count - 1);
        return 1;
    }
};

}  // namespace

// Takes in a full adapter list, under the same two locks and in the same order as startdInfo. Each
// known adapter is first set one configuration generation back; one the new list does not name
// stays there and so no longer counts as current.
int cmMachine::adapterInfo(KwStream& s)
{
    static const char* const fn = "SendAllAdaptersInboundTransaction::do_command";
    dprintfx(D_FULLDEBUG, 0, "Got SendAllAdapters command from %s\n", name.chars());
    cm* d = cm::thecm;
    if (d)
        traced_read_lock(d->serverpathLock, fn, "serverpath");
    lockMachine(fn);
    // The new list may change what the group compares: the machine is
    // regrouped at its execution daemon's next report.
    markPendingInGroup("virtual void SendAllAdaptersLocalTransaction::do_command()");
    UiList<KwAdapter>::cursor_t cur = nullptr;
    // Every adapter, an adapter manager's members too, is not current until
    // the new list names it again.
    NotCurrentAdapters notCurrent;
    for (KwAdapter* a = adapterList.next(cur); a != nullptr; a = adapterList.next(cur)) {
        a->set_config_count(KwConfig::global_config_count - 1);
        if (a->isType(KWT_ADAPTER_MANAGER))
            if (KwAdapterManager* mgr = dynamic_cast<KwAdapterManager*>(a))
                mgr->traverse(notCurrent);
    }
    int keepFenced = fenced;
    // The adapter list does not make the execution daemon up: until its
    // first machine report the machine keeps the state it had ("Down"),
    // so a daemon that dies before that report is never shown Idle.
    string keepState = startd_state;
    const AffinityCounts keptCounts = keepAffinityCounts();
    int rc = decode_report(*this, s);
    restoreAffinityCounts(keptCounts);
    fenced = keepFenced;
    // Tests the flag, which the decode path here never sets, so the reported state is accepted
    // just from a daemon whose machine report has already been processed.
    if (!startdUp())
        startd_state = keepState;
    if (!rc)
        dprintfx(D_ALWAYS, 0, "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
                 name.chars());
    else
        initAdapters();
    unlockMachine(fn);
    if (d)
        traced_release(d->serverpathLock, fn, "serverpath");
    return rc;
}

// ---------------------------------------------------------------- accounting by requirements

namespace {

ResourceAmount<int>* scheduler_idle_machines()
{
    // Null when there is no daemon object or the scheduler is not a Hard; callers then skip the
    // idle-machine count and do the rest of the accounting.
    cm* d = cm::thecm;
    Hard* h = d ? dynamic_cast<Hard*>(d->scheduler) : nullptr;
    return h ? &h->idle_machines : nullptr;
}

ClassRec* known_class(const std::string& name)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return nullptr;
    auto it = d->classpath.find(name);
    return it == d->classpath.end() ? nullptr : it->second;
}

// The class's free initiators on the machine: its own free ones, at most
// the machine's free starters of its kind.
int usable(int classFree, int machineFree) { return std::max(0, std::min(classFree, machineFree)); }

// The machine's free starters per layer: entry 0 the real layer and entry
// v + 1 space v (0..last), or with a range one entry per space of it.
std::vector<int> free_starters_all(int max, const MachineCount& used, int last)
{
    // With last = 2 there are four entries, the real layer and spaces 0 to 2. A limit of 8 with 3
    // used in the real layer gives 5 in entry 0.
    std::vector<int> out(last + 2);
    out[0] = max - used.getReal();
    for (int v = 0; v <= last; v++)
        out[v + 1] = max - used.getVirtual(v);
    return out;
}

// Free starters per space of a range of planning spaces. A step's share
// moves through one space or a few at a time, for every step a top dog's
// planning gives back or takes again: such a range is held in place.
class RangeStarters {
public:
    RangeStarters(int max, const MachineCount& used, int first, int last)
        : count(last >= first ? static_cast<size_t>(last - first + 1) : 0)
    {
        // Up to 8 spaces fit in the array inside the object and need no allocation; 9 or more go
        // to the vector. The index operator makes its choice by the same test, so the two must
        // change together. A range whose last lies before its first is empty.
        if (count > kHeld)
            more.resize(count);
        int* out = count > kHeld ? more.data() : held;
        for (int v = first; v <= last; v++)
            out[v - first] = max - used.getVirtual(v);
    }
    int operator[](size_t i) const { return count > kHeld ? more[i] : held[i]; }
    size_t size() const { return count; }

private:
    static const size_t kHeld = 8;
    size_t count;
    int held[kHeld];
    std::vector<int> more;
};

// The run-class record's requirement moved into (or, giving back, out of)
// the current range of planning spaces, and the class's free machines and
// initiators changed by what the machine loses or gains there (the
// machine's free starters per space, before and after, in a vector or a
// RangeStarters).
template <class Figures>
void move_class_in_range(RunClassRec& r, const Figures& before, const Figures& after, bool giveBack)
{
    const int first = virtual_spaces().currentFirst, last = virtual_spaces().currentLast;
    // The class's own free initiators have to be taken on both sides of the move, just as the
    // caller took the machine's. The class record is moved even when no cluster-wide record of
    // that name exists.
    const RangeStarters b(r.max, r.count, first, last);
    if (giveBack)
        r.count.increaseVirtualResourcesByRequirements();
    else
        r.count.decreaseVirtualResourcesByRequirements();
    const RangeStarters a(r.max, r.count, first, last);
    ClassRec* c = known_class(r.name);
    if (c == nullptr)
        return;
    for (int v = first; v <= last; v++) {
        size_t i = v - first;
        // The caller's figures may cover fewer spaces than the range; the rest are left alone.
        if (i >= before.size() || i >= after.size())
            break;
        // With 3 free in the class and 5 on the machine, then 1 and 3 after the move, the usable
        // number goes from 3 to 1. The class loses 2 initiators in that space, but the machine
        // still counts for it, because 1 is left.
        int ub = usable(b[i], before[i]), ua = usable(a[i], after[i]);
        if (giveBack) {
            if (ub <= 0 && ua > 0)
                c->num_node_avail.increaseVirtual(1, v, v);
            c->num_init_avail.increaseVirtual(std::max(0, ua - ub), v, v);
        } else {
            if (ub > 0 && ua <= 0)
                c->num_node_avail.decreaseVirtual(1, v, v);
            c->num_init_avail.decreaseVirtual(std::max(0, ub - ua), v, v);
        }
    }
}

// The count a job queue machine or a reserved machine moves; none for
// any other kind.
MachineCount* single_count(cmMachine& m, int kind)
{
    if (kind == cmMachine::CM_SCHEDD_MACHINE)
        return &m.steps_scheduled;
    if (kind == cmMachine::CM_RESERVED_MACHINE)
        return &m.reservation_occupancy;
    return nullptr;
}

// A step's requirement moved into (or, giving back, out of) the current
// range of planning spaces of the machine, and the idle machines of the
// spaces where the machine stops or starts being idle.
void move_machine_in_range(cmMachine& m, int kind, bool giveBack)
{
    if (MachineCount* one = single_count(m, kind)) {
        if (giveBack)
            one->increaseVirtualResourcesByRequirements();
        else
            one->decreaseVirtualResourcesByRequirements();
        return;
    }
    if (kind != cmMachine::CM_EXEC_MACHINE)
        return;
    auto move = [giveBack](MachineCount& c) {
        if (giveBack)
            c.increaseVirtualResourcesByRequirements();
        else
            c.decreaseVirtualResourcesByRequirements();
    };
    // The task counts must move between the two sets of figures, and the classes come last because
    // they need both sets.
    move(m.steps_running);
    move(m.exclusive_use);
    const int first = virtual_spaces().currentFirst, last = virtual_spaces().currentLast;
    const RangeStarters B0(m.max_starters, m.tasks_running, first, last);
    const RangeStarters BD(m.dstg_max_starters, m.dstg_tasks_running, first, last);
    move(m.tasks_running);
    move(m.dstg_tasks_running);
    const RangeStarters A0(m.max_starters, m.tasks_running, first, last);
    const RangeStarters AD(m.dstg_max_starters, m.dstg_tasks_running, first, last);
    for (auto& r : m.runclasses) {
        const bool dstg = is_data_stage(r.first.c_str());
        move_class_in_range(r.second, dstg ? BD : B0, dstg ? AD : A0, giveBack);
    }
    ResourceAmount<int>* idle = scheduler_idle_machines();
    if (idle == nullptr)
        return;
    for (int v = first; v <= last; v++) {
        // A machine is idle while all its ordinary starters are free. With 4 starters, going from
        // 4 free to 2 makes one idle machine less; giving back from 2 to 4 makes one more, and
        // from 2 to 3 changes nothing.
        int b = B0[v - first], a = A0[v - first];
        if (!giveBack && b == m.max_starters && b > a)
            idle->decreaseVirtual(1, v, v);
        else if (giveBack && b < m.max_starters && a == m.max_starters)
            idle->increaseVirtual(1, v, v);
    }
}

}  // namespace

// Charges the initiators of a step and lowers the class totals by what the machine really loses.
// If 3 were free and 1 is left, the class loses 2 initiators; if none is left, it loses the
// machine as well. The figures come from freeInitiators, so the machine's own limit is included.
void cmMachine::retakeInitiators(const char* className, int n)
{
    const int before = freeInitiators(className);
    chargeInitiators(className, n);
    const int after = freeInitiators(className);
    ClassRec* c = known_class(className ? className : "");
    if (c == nullptr)
        return;
    if (before > 0 && after <= 0)
        c->num_node_avail.decreaseReal(1);
    c->num_init_avail.decreaseReal(before - after);
}

void RunClassRec::decreaseRealResourcesByRequirements(const std::vector<int>& before, const std::vector<int>& after)
{
    const int last = virtual_spaces().currentLast;
    std::vector<int> b(last + 2), a(last + 2);
    // Index 0 is the real layer and index v + 1 is space v, matching the vectors the machine
    // passes in.
    b[0] = max - count.getReal();
    for (int v = 0; v <= last; v++)
        b[v + 1] = max - count.getVirtual(v);
    count.decreaseRealResourcesByRequirements();
    a[0] = max - count.getReal();
    for (int v = 0; v <= last; v++)
        a[v + 1] = max - count.getVirtual(v);
    ClassRec* c = known_class(name);
    if (c == nullptr)
        return;
    for (int i = 0; i < last + 2 && i < static_cast<int>(before.size()) && i < static_cast<int>(after.size()); i++) {
        int ub = usable(b[i], before[i]), ua = usable(a[i], after[i]);
        int lost = std::max(0, ub - ua);
        // Each layer may lose a different amount, so the real layer is lowered with -1 as the end
        // of the range and the spaces are lowered one at a time in the other branch.
        if (i == 0) {
            int none = -1;
            if (ub > 0 && ua <= 0)
                c->num_node_avail.decreaseReal(1, none);
            c->num_init_avail.decreaseReal(lost, none);
        } else {
            int v = i - 1;
            if (ub > 0 && ua <= 0)
                c->num_node_avail.decreaseVirtual(1, v, v);
            c->num_init_avail.decreaseVirtual(lost, v, v);
        }
    }
}

void RunClassRec::decreaseVirtualResourcesByRequirements(const std::vector<int>& before, const std::vector<int>& after)
{
    move_class_in_range(*this, before, after, false);
}

void RunClassRec::increaseVirtualResourcesByRequirements(const std::vector<int>& before, const std::vector<int>& after)
{
    move_class_in_range(*this, before, after, true);
}

// Takes the requirement of the steps under test out of the real layer and the planning spaces. A
// job queue machine or a reserved one has a single count to move; an execution machine also passes
// its gains and losses on to the classes and the scheduler's idle count. Other kinds change
// nothing.
void cmMachine::decreaseRealResourcesByRequirements(int kind)
{
    if (MachineCount* one = single_count(*this, kind)) {
        one->decreaseRealResourcesByRequirements();
        return;
    }
    if (kind != CM_EXEC_MACHINE)
        return;
    steps_running.decreaseRealResourcesByRequirements();
    exclusive_use.decreaseRealResourcesByRequirements();
    const int last = virtual_spaces().currentLast;
    // Taken here and again after the two task counts have moved; the difference tells the classes
    // below what each layer lost.
    std::vector<int> B0 = free_starters_all(max_starters, tasks_running, last);
    std::vector<int> BD = free_starters_all(dstg_max_starters, dstg_tasks_running, last);
    tasks_running.decreaseRealResourcesByRequirements();
    dstg_tasks_running.decreaseRealResourcesByRequirements();
    std::vector<int> A0 = free_starters_all(max_starters, tasks_running, last);
    std::vector<int> AD = free_starters_all(dstg_max_starters, dstg_tasks_running, last);
    for (auto& r : runclasses) {
        if (is_data_stage(r.first.c_str()))
            r.second.decreaseRealResourcesByRequirements(BD, AD);
        else
            r.second.decreaseRealResourcesByRequirements(B0, A0);
    }
    // A machine that had every ordinary starter free and no longer has is
    // one idle machine less, in the layer or space where that happened.
    ResourceAmount<int>* idle = scheduler_idle_machines();
    if (idle == nullptr)
        return;
    int none = -1;
    // With 4 starters, 4 free before and 3 after means the machine stops being idle in the real
    // layer. A requirement without ordinary tasks leaves the two equal and the machine idle.
    if (B0[0] == max_starters && B0[0] > A0[0])
        idle->decreaseReal(1, none);
    for (int v = 0; v <= last; v++)
        if (B0[v + 1] == max_starters && B0[v + 1] > A0[v + 1])
            idle->decreaseVirtual(1, v, v);
}

void cmMachine::decreaseVirtualResourcesByRequirements(int kind)
{
    move_machine_in_range(*this, kind, false);
}

void cmMachine::increaseVirtualResourcesByRequirements(int kind)
{
    move_machine_in_range(*this, kind, true);
}

// Takes one step's share off the requirement again. Which counts it touches depends on the kind of
// machine, and the numbers have to be those the share was added with. The class record is changed
// just when both steps are given and have the same class name.
void cmMachine::decreaseRequirementsOnResources(int kind, cmStep* step, int tasks, int exclusive, cmStep* classStep,
                                                int dstgTasks)
{
    if (kind == CM_SCHEDD_MACHINE) {
        steps_scheduled.decreaseRequirement(1);
        return;
    }
    if (kind == CM_RESERVED_MACHINE) {
        // The test keeps the requirement from going below 0 when this machine had no reservation
        // share in it.
        if (reservation_occupancy.getAmountRequirement() > 0)
            reservation_occupancy.decreaseRequirement(1);
        return;
    }
    if (kind != CM_EXEC_MACHINE)
        return;
    steps_running.decreaseRequirement(1);
    tasks_running.decreaseRequirement(tasks);
    dstg_tasks_running.decreaseRequirement(dstgTasks);
    if (exclusive != 0 && exclusive_use.getAmountRequirement() > 0)
        exclusive_use.decreaseRequirement(1);
    if (step == nullptr || classStep == nullptr)
        return;
    const char* a = step->className();
    const char* b = classStep->className();
    if (a == nullptr || b == nullptr || strcmp(a, b) != 0)
        return;
    RunClassRec& r = get_runclass(a);
    // The class gets the figure of its own kind: data staging tasks for a data staging class,
    // ordinary tasks for any other.
    r.count.decreaseRequirement(is_data_stage(a) ? dstgTasks : tasks);
}

// ---------------------------------------------------------------- step indexes

namespace {

// Files the step in one index of its first machine and makes it known on each machine it has tasks
// on. Returns 1 when it was new in that index; an entry already there under the same id stays as
// it is. The machines are locked one after another, never two together, so the caller must hold
// none of them.
int file_in(cmMachine& first, std::map<std::string, cmStep*> cmMachine::*index, cmStep* s, const char* fn)
{
    const std::string key = s->id().chars();
    first.lockMachine(fn);
    int added = (first.*index).emplace(key, s).second ? 1 : 0;
    first.unlockMachine(fn);
    // Every machine of the step knows it once, whichever index took it.
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    s->machineTasks(machines, tasks);
    // The lock's label names the machine in the locking trace only.
    const bool traced = dprintf_flag_is_set(D_LOCKING, 0);
    for (int i = 0; i < machines.size(); i++) {
        cmMachine* m = machines[i];
        string label;
        if (traced)
            label.sprintf("cm_machine[%d] %s", i, m->name.chars());
        m->lockMachine(label.chars());
        if (m->machineSteps.emplace(key, s).second) {
            // Its id goes into the step list once, also when the step is
            // filed again.
            bool listed = false;
            for (int j = 0; j < m->stepList.size() && !listed; j++)
                listed = strcmp(m->stepList[j].chars(), key.c_str()) == 0;
            if (!listed)
                m->append_step(s->id());
        }
        m->unlockMachine(label.chars());
    }
    return added;
}

int take_out(cmMachine& m, std::map<std::string, cmStep*> cmMachine::*index, cmStep* s, const char* fn)
{
    const std::string key = s->id().chars();
    m.lockMachine(fn);
    int found = (m.*index).erase(key) != 0 ? 1 : 0;
    m.unlockMachine(fn);
    // Take a step out of one index before filing it in the other. In the reverse order the filing
    // would find it already known on its machines, and this call would then remove it there
    // although the other index still holds it.
    if (!found)
        return 0;
    // The machine-steps indexes hold plain pointers: a step that leaves
    // its first machine's index leaves them too, so no index keeps a step
    // that ends (and is freed) nor grows with every step ever placed. A
    // step filed again is added again. The step list mirrors the index:
    // it is made again from what the index still holds, so the machine
    // record a start order, a query or a history record carries names the
    // steps on the machine, not every step it ever ran.
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    s->machineTasks(machines, tasks);
    for (int i = 0; i < machines.size(); i++) {
        cmMachine* other = machines[i];
        string label;
        label.sprintf("cm_machine[%d] %s", i, other->name.chars());
        other->lockMachine(label.chars());
        other->forget_step(s);
        other->unlockMachine(label.chars());
    }
    return found;
}

}  // namespace

// Takes the step off this machine's own list; the caller holds the machine lock. Another step
// object filed under the same id is left in place, which the pointer comparison ensures. The wire
// list is then built again from the index, so the two agree.
int cmMachine::forget_step(cmStep* s)
{
    auto it = machineSteps.find(s->id().chars());
    if (it == machineSteps.end() || it->second != s)
        return 0;
    machineSteps.erase(it);
    set_step_list(nullptr);
    for (auto& e : machineSteps)
        append_step(e.second->id());
    return 1;
}

int cmMachine::enqueue_running(cmStep* s)
{
    return file_in(*this, &cmMachine::runningSteps, s, "int cmMachine::enqueue_running(cmStep*)");
}

int cmMachine::enqueue_pending(cmStep* s)
{
    return file_in(*this, &cmMachine::pendingSteps, s, "int cmMachine::enqueue_pending(cmStep*)");
}

int cmMachine::dequeue_running(cmStep* s)
{
    return take_out(*this, &cmMachine::runningSteps, s, "int cmMachine::dequeue_running(cmStep*)");
}

int cmMachine::dequeue_pending(cmStep* s)
{
    return take_out(*this, &cmMachine::pendingSteps, s, "int cmMachine::dequeue_pending(cmStep*)");
}

// The lock is held just for copying. The references let the caller use the steps after it is
// released, and the caller has to give each one back.
std::vector<cmStep*> cmMachine::runningStepsReferenced()
{
    static const char* const fn = "std::vector<cmStep*> cmMachine::runningStepsReferenced()";
    std::vector<cmStep*> out;
    cmLock.pr();
    for (auto& e : runningSteps) {
        e.second->get_ref(fn);
        out.push_back(e.second);
    }
    cmLock.v();
    return out;
}

// Has the shape of a scan callback, whose two extra arguments have no use here; a caller that
// passes one has mixed up its callbacks, and that ends in the exception.
void cmMachine::set_verify_on(cmStep* s, void* a, void* b)
{
    static const char* const fn = "static void cmMachine::set_verify_on(cmStep*, void*, void*)";
    if (s == nullptr || a != nullptr || b != nullptr)
        KWEXCEPT("Invalid entry to set_verify_on (%p %p %p).", static_cast<void*>(s), a, b);
    s->writeLock(fn);
    s->cmFlags |= cmStep::VERIFY_STEP;
    s->unlock(fn);
}

void cmMachine::set_verify_off(cmStep* s, void* a, void* b)
{
    static const char* const fn = "static void cmMachine::set_verify_off(cmStep*, void*, void*)";
    if (s == nullptr || a != nullptr || b != nullptr)
        KWEXCEPT("Invalid entry to set_verify_off (%p %p %p).", static_cast<void*>(s), a, b);
    s->writeLock(fn);
    s->cmFlags &= ~cmStep::VERIFY_STEP;
    s->unlock(fn);
}

// Tests the step's nodes one by one against this machine. The result is 0 when each is met, or
// when the step has no nodes.
int cmMachine::checkStepRequirements(cmStep* s)
{
    // Each node's text is an expression of its own, evaluated with the
    // machine, the step and the step's job: it is never pasted into a
    // statement, so nothing in it can reach beyond it.
    int r = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        if (!n->requirements.empty())
            dprintfx(D_NEGOTIATE, 0, "requirement str %s \n",
                     (std::string("REQUIREMENTS = (") + n->requirements.chars() + ")").c_str());
        const int met = evaluate_text_bool("REQUIREMENTS", n->requirements.chars(), this, s, s->job());
        // A node that cannot be decided outranks one that is not met, so the loop goes on after a
        // failure: met, not met, undetermined gives undetermined. The reverse order gives it too,
        // and ends at that node.
        if (met < 0)
            return Scheduler::MAP_REQ_UNDETERMINED;
        if (met == 0)
            r = Scheduler::MAP_REQ_NOT_MET;
    }
    return r;
}

// Collects a step into the vector if it still carries the verify mark. A collected step gets a
// reference under this method's name, which verify_steps gives back under the same name.
void cmMachine::add_verify_steps(cmStep* s, void* collected, void* b)
{
    static const char* const fn = "static void cmMachine::add_verify_steps(cmStep*, void*, void*)";
    if (s == nullptr || collected == nullptr || b != nullptr)
        KWEXCEPT("Invalid entry to add_verify_steps (%p %p %p).", static_cast<void*>(s), collected, b);
    s->writeLock(fn);
    if (s->cmFlags & cmStep::VERIFY_STEP) {
        static_cast<Vector<cmStep*>*>(collected)->insert(s);
        s->get_ref(fn);
    }
    s->unlock(fn);
}

// Removes the steps the job queue daemon did not account for after it was asked for all its jobs.
// It takes step locks, so the caller must hold no machine lock.
void cmMachine::verify_steps()
{
    static const char* const fn = "void cmMachine::verify_steps()";
    cm* d = cm::thecm;
    Vector<cmStep*> marked(0, 5);
    std::vector<cmStep*> steps = steps_of_schedd(name.chars());
    for (cmStep* s : steps) {
        add_verify_steps(s, &marked, nullptr);
        s->rel_ref(fn);
    }
    for (int i = 0; i < marked.size(); i++) {
        cmStep* s = marked[i];
        // Tested again under the step's lock, as it is written.
        s->writeLock(fn);
        // The mark may have been cleared since the step was collected, and the step may have
        // ended; in both cases it is left alone. The mark is cleared under the same hold of the
        // lock, so a second pass does not handle the step again.
        const bool lost = (s->cmFlags & cmStep::VERIFY_STEP) && !s->isTerminal();
        s->cmFlags &= ~cmStep::VERIFY_STEP;
        s->unlock(fn);
        if (lost) {
            dprintfx(D_ALWAYS, 0, "Step %s is no longer reported by the schedd on %s; it is removed.\n",
                     s->id().chars(), name.chars());
            d->dequeue_step(s);
            s->writeLock(fn);
            // The counts are given back while the step still has its machines, since they are held
            // there; then the machines go and the state changes. The whole change lies between
            // leaving the old queue and being filed again under the new state.
            s->decrement_count();
            s->removeMachines();
            s->changeState(Step::TERMINATED);
            s->unlock(fn);
            d->enqueue_step(s);
        }
        s->rel_ref("static void cmMachine::add_verify_steps(cmStep*, void*, void*)");
    }
}
