/*
 * Keeps the reference count of the proxy object and a global count of live ones, and hands out new
 * proxies through startProxy.
 */
#include "kwapi/process/get_dce_process.h"

#include <cstdlib>

#include "foundation/log/kw_debug.h"
#include "records/job/credential.h"
#include "records/job/step.h"

namespace {
std::atomic<int> g_alive{0};
}

GetDceProcess::GetDceProcess() : refs(0) { g_alive++; }

GetDceProcess::~GetDceProcess() { g_alive--; }

int GetDceProcess::alive() { return g_alive.load(); }

int GetDceProcess::get_ref(const char*) { return ++refs; }

int GetDceProcess::rel_ref(const char* label)
{
    // The result of the atomic decrement is kept in n, so one thread alone sees 0, and the return
    // below does not touch the freed object.
    int n = --refs;
    if (n < 0) {
        dprintfx(D_ALWAYS, 0, "%s: GetDceProcess reference count below 0.\n", label ? label : "");
        std::abort();
    }
    if (n == 0) delete this;
    return n;
}

GetDceProcess* Credential::startProxy(Step* step)
{
    // Nothing of this release needs the child: the proxy is a counted
    // stand-in (DCE credentials are refused).
    string what;
    what.sprintf("The credential proxy process of step %s", step ? step->id().chars() : "");
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 17, "%1$s: %2$s is not available in this release.\n", dprintf_command(),
             what.chars());
    GetDceProcess* p = new GetDceProcess();
    // A new proxy starts at 0 references; this one belongs to the caller, who must end it with
    // rel_ref.
    p->get_ref("GetDceProcess* Credential::startProxy(Step*)");
    return p;
}
