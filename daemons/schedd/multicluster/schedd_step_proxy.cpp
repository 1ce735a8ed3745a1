// ScheddStep: the credential proxy of a step, shared by reference and
// started on demand.
#include "step/schedd_step.h"

#include "foundation/log/kw_debug.h"
#include "kwapi/process/get_dce_process.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"
#include "records/job/job.h"

// A non-null result carries a reference taken for the caller, who must give it back with rel_ref;
// null means the step holds no proxy.
GetDceProcess* ScheddStep::proxy()
{
    if (credentialProxy) {
        int n = credentialProxy->get_ref("GetDceProcess* ScheddStep::proxy()");
        dprintfx(D_LOCKING, 0, "%s: ProxyProcess reference count incremented to %d\n",
                 "GetDceProcess* ScheddStep::proxy()", n);
    }
    return credentialProxy;
}

void ScheddStep::proxy(GetDceProcess* newProxy)
{
    static const char* const fn = "void ScheddStep::proxy(GetDceProcess*)";
    if (credentialProxy) {
        // Logged ahead of rel_ref because this may be the last reference, after which the pointer
        // must not be used.
        dprintfx(D_LOCKING, 0, "%s: ProxyProcess reference count decremented to %d\n", fn,
                 credentialProxy->display_ref() - 1);
        credentialProxy->rel_ref(fn);
    }
    if (newProxy) {
        int n = newProxy->get_ref(fn);
        dprintfx(D_LOCKING, 0, "%s: ProxyProcess reference count incremented to %d\n", fn, n);
    }
    credentialProxy = newProxy;
}

// The lock spans both the look and the start, so two callers cannot each start a proxy. 1 means
// the step has one; -1 that the step, job or credential is absent or the start failed.
int ScheddStep::startProxy()
{
    static const char* const fn = "int ScheddStep::startProxy()";
    Lock(fn);
    int result = 1;
    GetDceProcess* p = proxy();
    if (p == nullptr) {
        Job* j = step() ? step()->job() : nullptr;
        Credential* c = j ? j->credential() : nullptr;
        p = c ? c->startProxy(step()) : nullptr;
        if (p == nullptr) {
            dprintfx(D_ALWAYS, 0, "ScheddStep::startProxy failed to start proxy for job step %s.\n", id().chars());
            result = -1;
        } else {
            proxy(p);
        }
    }
    // p carries its own reference on both paths and the step holds another, so this release leaves
    // the step's proxy in place.
    if (p != nullptr) {
        dprintfx(D_LOCKING, 0, "%s: ProxyProcess reference count decremented to %d\n", fn, p->display_ref() - 1);
        p->rel_ref(fn);
    }
    UnLock(fn);
    return result;
}
