// The job queue daemon's machine record: decoded through a record of its
// own, written out from a copy.
#include "step/schedd_machine.h"

#include <cstdlib>

#include "foundation/wire/kw_stream.h"
#include "step/schedd_step.h"

namespace {

// The record's items as route flag routes them, into memory; 0 when they
// could not be written.
int to_memory(KwMachine& m, unsigned int flag, datum& out)
{
    out.dptr = nullptr;
    out.dsize = 0;
    KwStream mem(&out, XDR_ENCODE);
    mem.setRouteFlag(flag);
    // The base routing: the record's own tag and items.
    return m.KwMachine::route(mem) && xdrbuf_flush(mem.xdr());
}

// Those items read back into m.
int from_memory(KwMachine& m, unsigned int flag, const datum& in)
{
    datum d = in;
    KwStream mem(&d, XDR_DECODE);
    mem.setRouteFlag(flag);
    return m.KwMachine::route(mem);
}

}  // namespace

int ScheddMachine::route(KwStream& s)
{
    if (!s.encoding() && !s.decoding()) return 1;
    unsigned int flag = s.routeFlag();
    KwMachine* own = new KwMachine();
    own->get_ref("ScheddMachine::route");
    int ok;
    datum bytes{nullptr, 0};
    if (s.decoding()) {
        // Read from the peer without any lock, then taken over at once.
        ok = own->route(s) && to_memory(*own, flag, bytes);
        if (ok) {
            routeLock.p();
            ok = from_memory(*this, flag, bytes);
            routeLock.v();
        }
    } else {
        routeLock.pr();
        ok = to_memory(*this, flag, bytes);
        routeLock.v();
        ok = ok && from_memory(*own, flag, bytes) && own->route(s);
    }
    free(bytes.dptr);
    own->rel_ref("ScheddMachine::route");
    return ok;
}

void ScheddMachine::enqueueStep(ScheddStep* ss)
{
    ss->get_stepRef("virtual void ScheddMachine::enqueueStep(ScheddStep*)");
    std::lock_guard<std::mutex> g(queuedStepsLock);
    queuedSteps.insert_last(ss);
}

int ScheddMachine::dequeueStep(ScheddStep* ss)
{
    int found = 0;
    {
        std::lock_guard<std::mutex> g(queuedStepsLock);
        UiList<ScheddStep>::cursor_t cur = nullptr;
        found = queuedSteps.delete_elem(ss, cur) != nullptr;
    }
    // Let go of outside the lock: it may be the step's last reference.
    if (found) ss->rel_stepRef("virtual void ScheddMachine::dequeueStep(ScheddStep*)");
    return found;
}

void ScheddMachine::scanQueuedSteps(const std::function<void(ScheddStep*)>& f)
{
    std::lock_guard<std::mutex> g(queuedStepsLock);
    UiList<ScheddStep>::cursor_t cur = nullptr;
    for (ScheddStep* x = queuedSteps.next(cur); x; x = queuedSteps.next(cur)) f(x);
}

int ScheddMachine::queuedCount(const ScheddStep* ss)
{
    std::lock_guard<std::mutex> g(queuedStepsLock);
    int n = 0;
    UiList<ScheddStep>::cursor_t cur = nullptr;
    for (ScheddStep* x = queuedSteps.next(cur); x; x = queuedSteps.next(cur))
        if (ss == nullptr || x == ss) n++;
    return n;
}
