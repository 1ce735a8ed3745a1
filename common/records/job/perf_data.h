// Performance records that the daemons answer to the daemon-information
// request. The base PerfData carries nothing (encode writes nothing, fetch
// answers null, insert 0); ScheddPerfData and StartdPerfData hold their
// signed 32-bit counters in the record's order and travel as one int array.
#ifndef VORAX_RECORDS_JOB_PERF_DATA_H
#define VORAX_RECORDS_JOB_PERF_DATA_H

#include "foundation/objects/context.h"
#include "foundation/wire/kw_stream.h"

class PerfData : public Context {
public:
    PerfData() {}
    ~PerfData() override {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "PerfData"; }
    int encode(KwStream&) override { return 1; }
    Element* fetch(KW_Specification) override { return nullptr; }
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(KW_Specification, Element* v) override {
        if (v) v->deallocate();
        return 0;
    }
    static Context* createNew() { return new PerfData(); }
};

// Counters of a record kept as a fixed number of ints.
template <int N>
class CountedPerfData : public PerfData {
public:
    enum { COUNT = N };
    CountedPerfData() {
        for (int i = 0; i < N; i++) values[i] = 0;
    }
    int encode(KwStream& s) override;
    int decode(KW_Specification spec, KwStream& s) override;
    Element* fetch(KW_Specification spec) override;
    int values[N];
};

// Job queue daemon: idle (states 0 and 15), pending, starting, running
// steps, step records, steps received, completed, removed, vacated and
// rejected reports, then the transaction counts of kinds 0, 1, 4, 5, 2, 3.
class ScheddPerfData : public CountedPerfData<16> {
public:
    enum { IDLE, PENDING, STARTING, RUNNING, STEP_RECORDS, STEPS_RECEIVED, COMPLETED_REPORTS, REMOVED_REPORTS,
           VACATED_REPORTS, REJECTED_REPORTS, TX_CONNECTIONS, TX_FAILED_CONNECTIONS, TX_OUT, TX_FAILED_OUT,
           TX_IN, TX_FAILED_IN };
    KW_Type sub_type() const override;
    const char* type_name() const override { return "ScheddPerfData"; }
    static Context* createNew() { return new ScheddPerfData(); }
};

// Execution daemon: four current job counts, the pending, completed,
// removed, vacated, rejected and suspended counters, then the transaction
// counts of kinds 0, 1, 4, 5, 2, 3.
class StartdPerfData : public CountedPerfData<16> {
public:
    enum { CURRENT_JOBS = 0, PENDING_COUNT = 4, COMPLETED_COUNT, REMOVED_COUNT, VACATED_COUNT, REJECTED_COUNT,
           SUSPENDED_COUNT, TX_CONNECTIONS, TX_FAILED_CONNECTIONS, TX_OUT, TX_FAILED_OUT, TX_IN, TX_FAILED_IN };
    KW_Type sub_type() const override;
    const char* type_name() const override { return "StartdPerfData"; }
    static Context* createNew() { return new StartdPerfData(); }
};

// The answer to a performance request: a new record R filled by
// fill(R&), routed on S and the record ended; the result of ending it, 0
// when routing failed. WHO names the record's reference.
template <typename R, typename Fill>
int routePerformanceData(KwStream& s, const char* who, Fill fill)
{
    R* r = new R();
    r->get_ref(who);
    fill(*r);
    s.encode();
    Element* e = r;
    int rc = s.route(static_cast<Element* const&>(e));
    if (rc) rc = s.endofrecord(TRUE);
    r->rel_ref(who);
    return rc;
}

#endif
