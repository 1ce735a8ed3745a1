// Performance records: the counters travel as one int array item.
#include "records/job/perf_data.h"

#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

namespace {
struct RegisterPerfData {
    RegisterPerfData() {
        ContextFactory& f = context_factory();
        f.add_context_allocator(jt_type(JT_PERF_DATA), PerfData::createNew);
        f.add_context_allocator(jt_type(JT_SCHEDD_PERF_DATA), ScheddPerfData::createNew);
        f.add_context_allocator(jt_type(JT_STARTD_PERF_DATA), StartdPerfData::createNew);
    }
} registerPerfData;
}  // namespace

KW_Type PerfData::sub_type() const { return jt_type(JT_PERF_DATA); }
KW_Type ScheddPerfData::sub_type() const { return jt_type(JT_SCHEDD_PERF_DATA); }
KW_Type StartdPerfData::sub_type() const { return jt_type(JT_STARTD_PERF_DATA); }

template <int N>
int CountedPerfData<N>::encode(KwStream& s) {
    jobcodec::FieldIO io(jobcodec::FieldIO::ENCODE, 0, nullptr, &s);
    SimpleVector<int> v(0, 5);
    for (int i = 0; i < N; i++) v.insert(values[i]);
    io.item(JS_PERF_VALUES, v);
    return io.rc;
}

template <int N>
int CountedPerfData<N>::decode(KW_Specification spec, KwStream& s) {
    if ((int)spec != JS_PERF_VALUES)
        return Context::decode(spec, s);
    jobcodec::FieldIO io(jobcodec::FieldIO::DECODE, spec, nullptr, &s);
    SimpleVector<int> v(0, 5);
    io.item(JS_PERF_VALUES, v);
    // A record of another build may carry more or fewer counters: the
    // ones both know are taken, the rest stay 0.
    if (!io.rc)
        return 0;
    for (int i = 0; i < N; i++) values[i] = i < v.size() ? v[i] : 0;
    return 1;
}

template <int N>
Element* CountedPerfData<N>::fetch(KW_Specification spec) {
    if ((int)spec != JS_PERF_VALUES)
        return PerfData::fetch(spec);
    SimpleVector<int> v(0, 5);
    for (int i = 0; i < N; i++) v.insert(values[i]);
    return jobcodec::FieldIO::intArray(v);
}

template class CountedPerfData<16>;
