// An execution daemon's report of a machine as the negotiator receives it:
// the record given (its run policy set here to class c1 with 2 starters,
// shaped by the case when it asks) encoded into a memory stream and
// decoded by the machine's startdInfo.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_CM_STARTD_REPORT_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_CM_STARTD_REPORT_H

#include <cstdlib>
#include <functional>

#include "model/cm_machine.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_runclass.h"

// The run class c1 of the report, shaped by the case before it is sent
// (starters in use, the steps the daemon lists).
typedef std::function<void(KwRunclass&)> RunclassShape;

// Sends rec with the run policy p as its current one: encodes it, takes
// the policy off the record again and decodes the report by the machine's
// startdInfo. p comes with one reference held, which this gives back.
inline int feed_startd_policy(cmMachine* m, KwMachine& rec, KwRunpolicy* p)
{
    rec.setCurrentRunpolicy(p);
    datum d{nullptr, 0};
    {
        KwStream enc(&d, XDR_ENCODE);
        Element* const e = &rec;
        enc.route(e);
    }
    rec.setCurrentRunpolicy(nullptr);
    p->rel_ref(nullptr);
    KwStream dec(&d, XDR_DECODE);
    int rc = m->startdInfo(dec);
    std::free(d.dptr);
    return rc;
}

// Sends rec as the daemon's adapter list (120), decoded by the machine's
// adapterInfo.
inline int feed_adapter_list(cmMachine* m, KwMachine& rec)
{
    datum d{nullptr, 0};
    {
        KwStream enc(&d, XDR_ENCODE);
        Element* const e = &rec;
        enc.route(e);
    }
    KwStream dec(&d, XDR_DECODE);
    int rc = m->adapterInfo(dec);
    std::free(d.dptr);
    return rc;
}

inline int feed_startd_report(cmMachine* m, KwMachine& rec, const RunclassShape& shape = nullptr)
{
    KwRunpolicy* p = new KwRunpolicy();
    p->get_ref(nullptr);
    KwRunclass* c = new KwRunclass();
    c->name = "c1";
    c->maxStarters = 2;
    if (shape)
        shape(*c);
    p->append_runclass(c);
    return feed_startd_policy(m, rec, p);
}

#endif
