/*
 * Gives the step reports their common parts: a list with one status per machine, the way to a
 * peer's queue, the retry rule and the coding of the list. A subclass fills the list through
 * append; queueTo sets the routing kinds and passes the transaction to road, by default
 * daemonRoad, which finds the host's record and queue. recordsLock is one mutex for the whole
 * process: routeList and the destructor take it themselves, append does not.
 */
#include "protocol/hierarchical_report_outbound_transaction.h"

#include "core/startd.h"
#include "core/startd_machine.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "records/machine/machine.h"

Status* hierarchical_status_copy(Status& s, DispatchUsage* usage)
{
    Status* c = new Status();
    c->update(s);
    // A usage passed in wins over the one in s; either way the copy gets a duplicate and the
    // caller's record stays its own.
    DispatchUsage* from = usage != nullptr ? usage : s.dispatchUsage();
    // Never the record the source keeps changing: a copy of its own.
    c->dispatchUsage(from != nullptr ? from->dup() : nullptr);
    return c;
}

HierarchicalReportOutboundTransaction::HierarchicalReportOutboundTransaction(int code, const string& id)
    : OutboundTransAction(code, KW_SOCK_STREAM), statuses(new StatusList()), stepId(id), ack(0)
{
    statuses->get_ref("HierarchicalReportOutboundTransaction");
    sourceDaemon = KW_ROUTE_STARTD;
    targetDaemon = KW_ROUTE_SCHEDD;
}

HierarchicalReportOutboundTransaction::~HierarchicalReportOutboundTransaction()
{
    // The machines' records are the registry's: their references go under
    // the lock their encoding is read under.
    ControlFreeLock g(recordsLock());
    statuses->clearList();
    statuses->rel_ref("HierarchicalReportOutboundTransaction");
}

// Entries are matched by machine name, not by address: appending A, B and then A again leaves two
// entries, with A's status updated by the last call.
void HierarchicalReportOutboundTransaction::append(KwMachine& m, Status& s)
{
    StatusList::AttributedAssociation* entry = nullptr;
    StatusList::cursor_t cur = nullptr;
    while (StatusList::AttributedAssociation* a = statuses->associations.next(cur))
        if (Machine::nameCompare(a->object->name.chars(), m.name.chars()) == 0) {
            entry = a;
            break;
        }
    if (entry == nullptr) {
        // add leaves the cursor on the new entry, which the update below then fills just like one
        // that was found.
        StatusList::cursor_t at = nullptr;
        statuses->add(m, new Status(), at);
        entry = at->elem;
    }
    entry->attribute->update(s);
    if (s.dispatchUsage() != nullptr)
        entry->attribute->dispatchUsage(s.dispatchUsage()->dup());
}

string HierarchicalReportOutboundTransaction::machineNames()
{
    string names;
    StatusList::cursor_t cur = nullptr;
    while (StatusList::AttributedAssociation* a = statuses->associations.next(cur)) {
        names += a->object->name;
        names += " ";
    }
    return names;
}

int HierarchicalReportOutboundTransaction::anyFinal()
{
    StatusList::cursor_t cur = nullptr;
    while (StatusList::AttributedAssociation* a = statuses->associations.next(cur))
        if (a->attribute != nullptr && a->attribute->isTerminated())
            return 1;
    return 0;
}

int (*HierarchicalReportOutboundTransaction::road)(OutboundTransAction*, const string&, int) =
    &HierarchicalReportOutboundTransaction::daemonRoad;

int HierarchicalReportOutboundTransaction::queueTo(OutboundTransAction* t, const string& host, int peer)
{
    t->sourceDaemon = KW_ROUTE_STARTD;
    // A peer other than TO_SCHEDD counts as an execution daemon, here and in daemonRoad.
    t->targetDaemon = peer == TO_SCHEDD ? KW_ROUTE_SCHEDD : KW_ROUTE_STARTD;
    return road(t, host, peer);
}

int HierarchicalReportOutboundTransaction::daemonRoad(OutboundTransAction* t, const string& host, int peer)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || host.empty())
        return 0;
    Machine* m = Machine::get_machine(host.chars());
    if (m == nullptr)
        return 0;
    MachineQueue* q = peer == TO_SCHEDD ? d->scheddQueue(host.chars()) : d->startdQueue(host.chars());
    int queued = q->enQueue(t, m);
    // The reference from get_machine is kept until enQueue has returned.
    m->rel_ref("static int HierarchicalReportOutboundTransaction::daemonRoad(OutboundTransAction*, const string&, "
               "int)");
    return queued;
}

OutboundTransAction::_reinit_rc HierarchicalReportOutboundTransaction::failRetry(int attempts, const char* what,
                                                                                const string& id)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || d->isShuttingDown())
        return REINIT_GIVE_UP;
    // With a limit of 8, attempts of 7 still gives a resend and 8 gives up. Shutdown is tested
    // first and ends the retries at any count, without a log line.
    if (attempts >= ATTEMPT_LIMIT) {
        dprintfx(D_ALWAYS, 0, "%s: Step %s given up after %d attempts.\n", what, id.chars(), attempts);
        return REINIT_GIVE_UP;
    }
    return REINIT_RESEND;
}

std::mutex& HierarchicalReportOutboundTransaction::recordsLock()
{
    static std::mutex m;
    return m;
}

int HierarchicalReportOutboundTransaction::routeList(KwStream& s, StatusList* list)
{
    // Taken before this machine's own lock, which is added only for encoding. The mutex is not
    // recursive, so a caller must not already hold it.
    ControlFreeLock g(recordsLock());
    StartdMachine* me = Startd::theStartd != nullptr ? Startd::theStartd->machine() : nullptr;
    const int encoding = !s.decoding();
    if (encoding && me != nullptr)
        me->readLock(__PRETTY_FUNCTION__);
    Element* e = list;
    // Decoding has to fill the very list passed in: if e comes back as another object, the result
    // is 0 and that object is deallocated below.
    int ok = encoding ? s.route(e) : Element::route_decode(s, e) && e == list;
    if (!encoding && e != nullptr && e != list)
        e->deallocate();
    if (encoding && me != nullptr)
        me->releaseLock(__PRETTY_FUNCTION__);
    return ok;
}
