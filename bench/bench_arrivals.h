// What the arrival benchmarks share: a batch of jobs of one one-task step
// each, parsed from a job command file as the submitting command parses it
// and encoded as one road carries them.
#ifndef VORAX_BENCH_BENCH_ARRIVALS_H
#define VORAX_BENCH_BENCH_ARRIVALS_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_memory.h"

#include "foundation/log/kw_error.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/jcf/jcf_parse.h"
#include "records/job/job.h"

namespace bench {

// The number of queued steps: BENCH_STEPS, else 10,000.
inline int queued_steps()
{
    const char* n = std::getenv("BENCH_STEPS");
    int v = n != nullptr ? std::atoi(n) : 0;
    return v > 0 ? v : 10000;
}

// The job command file of a trivial job: one step of class batch running
// /bin/true, with a wall-clock limit (which the backfill scheduler needs).
inline const char* trivial_job_file()
{
    return "# @ job_name = bench\n"
           "# @ executable = /bin/true\n"
           "# @ class = batch\n"
           "# @ wall_clock_limit = 1:00:00\n"
           "# @ queue\n";
}

// Jobs 1 .. count of the job queue daemon on scheddHost, each the trivial
// job under its number, encoded one after the other under the route word
// and ended by the integer 0 (the end of a batch to the negotiator); the
// buffer is the caller's to free. False when the file does not parse.
inline bool encode_trivial_jobs(int count, const char* scheddHost, unsigned int word, datum& out)
{
    char path[] = "/tmp/vorax-bench-arrival-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    close(fd);
    std::ofstream(path) << trivial_job_file();
    JcfParseOptions opt;
    opt.scheddHost = scheddHost;
    opt.submitDir = "/tmp";
    Job* job = nullptr;
    KwError* err = nullptr;
    int rc = jcf_parse_file(path, opt, &job, &err);
    unlink(path);
    delete err;
    err = nullptr;
    if (rc != 0 || job == nullptr)
        return false;
    out.dptr = nullptr;
    out.dsize = 0;
    bool ok = true;
    {
        KwStream s(&out, XDR_ENCODE);
        s.setRouteFlag(word);
        for (int i = 1; ok && i <= count; i++) {
            ok = jcf_set_job_number(*job, i, scheddHost, &err) == 0;
            Element* const e = job;
            ok = ok && s.route(e);
        }
        Element* end = Element::allocate_int(0);
        ok = ok && end->route(s);
        end->deallocate();
    }
    job->rel_ref(nullptr);
    delete err;
    return ok;
}

}  // namespace bench

#endif
