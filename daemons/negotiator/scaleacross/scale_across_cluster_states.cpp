/*
 * Keeps one state per cluster and lets a thread sleep until an answer, a failure, a retry or the
 * timer wakes it. An exchange starts as SENT; the three post methods go through postAs, which
 * moves the entry and then posts the event, while timeout() turns what is still SENT into TIMEOUT.
 * A wake-up does not say which entry changed, so the woken thread has to look at the states again.
 * Lock, event and timer are passed in from outside and are not deleted here.
 */
#include "scaleacross/scale_across_cluster_states.h"

#include "cm/cm.h"
#include "records/machine/kw_cluster.h"
#include "foundation/concurrency/event.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"

namespace {
const char* const kLockName = "_scale_across_lock";
}

ScaleAcrossClusterStates::ScaleAcrossClusterStates(Semaphore* lock, Event* event, Timer* timer, const string& name)
    : _lock(lock), _event(event), _timer(timer), _name(name)
{
}

ScaleAcrossClusterStates::~ScaleAcrossClusterStates() { clear(); }

void ScaleAcrossClusterStates::clear()
{
    // Takes no lock itself, so no other thread may be using the table at this point.
    while (StepCluster* e = _clusters.delete_first())
        delete e;
}

StepCluster* ScaleAcrossClusterStates::find(KwMCluster* c)
{
    UiList<StepCluster>::cursor_t cur = nullptr;
    while (StepCluster* e = _clusters.next(cur))
        if (e->_cluster == c)
            return e;
    return nullptr;
}

ScaleAcross::ArrivalState ScaleAcrossClusterStates::stateOf(KwMCluster* c)
{
    StepCluster* e = find(c);
    return e != nullptr ? e->_state : ScaleAcross::NOT_FOUND;
}

void ScaleAcrossClusterStates::state(KwMCluster* c, ScaleAcross::ArrivalState s)
{
    StepCluster* e = find(c);
    // Stays NOT_FOUND for a new entry, so the log line shows, for example, NOT_FOUND->SENT.
    ScaleAcross::ArrivalState old = ScaleAcross::NOT_FOUND;
    if (e != nullptr) {
        old = e->_state;
        e->_state = s;
        // Setting NOT_SENT again changes nothing and is kept out of the log.
        if (old == ScaleAcross::NOT_SENT && s == ScaleAcross::NOT_SENT)
            return;
    } else {
        UiList<StepCluster>::cursor_t cur = nullptr;
        _clusters.insert_last(new StepCluster(c, s), cur);
    }
    dprintfx(D_FULLDEBUG, 0, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", _name.chars(),
             c != nullptr ? c->name.chars() : "", ScaleAcross::stateName(old), ScaleAcross::stateName(s));
}

std::vector<KwMCluster*> ScaleAcrossClusterStates::clustersIn(ScaleAcross::ArrivalState s)
{
    // The pointers carry no references of their own; the table's entries are what hold the
    // clusters.
    std::vector<KwMCluster*> out;
    UiList<StepCluster>::cursor_t cur = nullptr;
    while (StepCluster* e = _clusters.next(cur))
        if (e->_state == s)
            out.push_back(e->_cluster);
    return out;
}

bool ScaleAcrossClusterStates::isPending()
{
    static const char* const fn = "bool ScaleAcrossClusterStates::isPending()";
    traced_read_lock(*_lock, fn, kLockName);
    bool pending = false;
    UiList<StepCluster>::cursor_t cur = nullptr;
    while (StepCluster* e = _clusters.next(cur))
        if (e->_state == ScaleAcross::SENT)
            pending = true;
    traced_release(*_lock, fn, kLockName);
    return pending;
}

void ScaleAcrossClusterStates::timeout()
{
    static const char* const fn = "void ScaleAcrossClusterStates::timeout()";
    // Held for write over the whole walk, because state() changes entries and takes no lock. With
    // entries SENT, RECEIVED, SENT, the first and third become TIMEOUT and two clusters are marked
    // down.
    traced_write_lock(*_lock, fn, kLockName);
    UiList<StepCluster>::cursor_t cur = nullptr;
    while (StepCluster* e = _clusters.next(cur)) {
        if (e->_state != ScaleAcross::SENT)
            continue;
        // The entry exists, so state() changes it in place and the list under the cursor does not
        // grow.
        state(e->_cluster, ScaleAcross::TIMEOUT);
        if (cm::thecm != nullptr)
            cm::thecm->startClusterDownThread(e->_cluster);
    }
    traced_release(*_lock, fn, kLockName);
}

void ScaleAcrossClusterStates::rearm()
{
    // The mark is shared with posting threads, so it is cleared under the event's own lock.
    _event->lock.p();
    _event->posted = 0;
    _event->lock.v();
}

void ScaleAcrossClusterStates::wait()
{
    dprintfx(D_FULLDEBUG, 0, "SA: wait(), waiting for a post() to %s. Will timeout in %d seconds.\n", _name.chars(),
             _timer->get_remaining_time());
    // A timer that is not armed posts nothing: waiting would never end.
    if (_timer->armed())
        _event->wait();
    // Done even when the wait was skipped; a leftover post would otherwise end the next wait at
    // once.
    rearm();
    dprintfx(D_FULLDEBUG, 0, "SA: wait(), woke up %s\n", _name.chars());
}

void ScaleAcrossClusterStates::postAs(KwMCluster* c, const char* op, ScaleAcross::ArrivalState to,
                                      bool acceptTimeout)
{
    // A null cluster is a plain wake-up that changes no entry.
    StepCluster* e = c != nullptr ? find(c) : nullptr;
    if (c == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "SA: %s, wake up %s\n", op, _name.chars());
    } else if (e != nullptr && e->_state == ScaleAcross::SENT) {
        state(c, to);
        dprintfx(D_FULLDEBUG, 0, "SA: %s, wake up %s\n", op, _name.chars());
    } else if (e != nullptr && e->_state == ScaleAcross::TIMEOUT && acceptTimeout) {
        state(c, to);
        dprintfx(D_FULLDEBUG, 0, "SA: %s, wake up %s after timeout\n", op, _name.chars());
    } else {
        dprintfx(D_FULLDEBUG, 0, "SA: %s, wake up %s, cluster state %s is not STATE_SENT or STATE_TIMEOUT.\n", op,
                 _name.chars(), ScaleAcross::stateName(e != nullptr ? e->_state : ScaleAcross::NOT_FOUND));
    }
    // Reached from every branch, including a mismatch, so the waiter wakes even when no entry
    // moved.
    _event->post_ready();
}

void ScaleAcrossClusterStates::post(KwMCluster* c) { postAs(c, "post()", ScaleAcross::RECEIVED, true); }

void ScaleAcrossClusterStates::postRetry(KwMCluster* c) { postAs(c, "postRetry()", ScaleAcross::NOT_SENT, false); }

void ScaleAcrossClusterStates::postFailure(KwMCluster* c) { postAs(c, "postFailure()", ScaleAcross::TIMEOUT, false); }
