// Process and time limits: labels, attribute access and application.
#include "records/job/kw_limit.h"



#include <sys/resource.h>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

namespace {
// The constructor of this static object registers both allocators during static initialization,
// before any limit can be created by its type.
struct RegisterLimits {
    RegisterLimits() {
        context_factory().add_context_allocator(KWT_LIMIT, KwLimit::createNew);
        context_factory().add_context_allocator(KWT_PROCESS_LIMIT, ProcessLimit::createNew);
    }
} registerLimits;
}  // namespace

// A value of -1 means not set; ProcessLimit::set treats every negative value that way.
KwLimit::KwLimit(int r) : resourceCode(r), hard(-1), soft(-1) {}

KwLimit::~KwLimit() {}

const char* KwLimit::resourceName(int r) {
    switch (r) {
    case CPU: return "CPU";
    case FILE_SIZE: return "FILE";
    case DATA: return "DATA";
    case STACK: return "STACK";
    case CORE: return "CORE";
    case RSS: return "RSS";
    case ADDRESS_SPACE: return "AS";
    case NPROC: return "NPROC";
    case MEMLOCK: return "MEMLOCK";
    case LOCKS: return "LOCKS";
    case OPEN_FILES: return "NOFILE";
    case STEP_CPU: return "JOB_CPU";
    case WALL_CLOCK: return "WALL_CLOCK";
    case CKPT_TIME: return "CKPT_TIME";
    default: return "UNKNOWN";
    }
}

// Counts have an empty unit, and any code not listed, even an unknown one, answers "bytes".
const char* KwLimit::resourceUnits(int r) {
    switch (r) {
    case CPU: case STEP_CPU: case WALL_CLOCK: case CKPT_TIME: return "seconds";
    case NPROC: case LOCKS: case OPEN_FILES: return "";
    default: return "bytes";
    }
}

void KwLimit::visit(jobcodec::FieldIO& io) {
    io.item(JS_LIMIT_RESOURCE, resourceCode);
    io.item(JS_LIMIT_HARD, hard);
    io.item(JS_LIMIT_SOFT, soft);
}

JOBCODEC_DEFINE(KwLimit)

ProcessLimit::ProcessLimit(int r) : KwLimit(r), value1(0), value2(0) {}

ProcessLimit::~ProcessLimit() {}

// The base items come first, so the resource, hard and soft values precede the two added here.
void ProcessLimit::visit(jobcodec::FieldIO& io) {
    KwLimit::visit(io);
    io.item(JS_PLIMIT_VALUE1, value1);
    io.item(JS_PLIMIT_VALUE2, value2);
}

// Applies the limit to the calling process. Answers 1 when it was set or there was nothing to set,
// and 0 with err filled when the kernel refuses.
int ProcessLimit::set(const char* stepId, const char* text, string& err) const {
    int which;
    switch (resourceCode) {
    case CPU: which = RLIMIT_CPU; break;
    case FILE_SIZE: which = RLIMIT_FSIZE; break;
    case DATA: which = RLIMIT_DATA; break;
    case STACK: which = RLIMIT_STACK; break;
    case CORE: which = RLIMIT_CORE; break;
    case RSS: which = RLIMIT_RSS; break;
    case ADDRESS_SPACE: which = RLIMIT_AS; break;
    case NPROC: which = RLIMIT_NPROC; break;
    case MEMLOCK: which = RLIMIT_MEMLOCK; break;
    case LOCKS: which = RLIMIT_LOCKS; break;
    case OPEN_FILES: which = RLIMIT_NOFILE; break;
    // Step CPU, wall clock and checkpoint time have no rlimit counterpart, so they end here as
    // success.
    default: return 1;   // not a process limit
    }
    if (hard < 0 && soft < 0)
        return 1;
    struct rlimit now;
    if (getrlimit(which, &now) != 0)
        now.rlim_cur = now.rlim_max = RLIM_INFINITY;
    // Starting from the current pair keeps whichever side is not set; if that pair could not be
    // read, the unset side is asked for as unlimited.
    struct rlimit want = now;
    if (hard >= 0)
        want.rlim_max = (rlim_t)hard;
    if (soft >= 0)
        want.rlim_cur = (rlim_t)soft;
    // setrlimit rejects a soft limit above the hard one. With hard 1000, soft -1 and a current
    // soft limit of 4000, the soft limit is lowered to 1000 too.
    if (want.rlim_cur > want.rlim_max)
        want.rlim_cur = want.rlim_max;
    if (setrlimit(which, &want) != 0) {
        err.sprintf("%s: Unable to set %s limit for user.\n", stepId ? stepId : "", name());
        dprintfx(D_ALWAYS, 0, "%s", err.chars());
        (void)text;
        return 0;
    }
    return 1;
}
