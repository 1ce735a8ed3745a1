// The maps a job queue daemon gives back after each job of a code-181
// answer: the distributed mark, buffers of either kind or none, a buffer
// that does not decode or names another job (the job stays as it was and
// the stream stays in step), and a stream that ends early.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "log_capture.h"
#include "cm/cm.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "foundation/wire/all_commands.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/machine/machine.h"
#include "records/job/step_vars.h"
#include "scaleacross/send_job_map_outbound_transaction.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// A job of one step; its queue time tells which copy a map came from.
cmJob* make_job(const char* id, int queueTime)
{
    cmJob* j = new cmJob(id);
    j->get_ref("test");
    j->scheddHost(string("maps.host"));
    j->queueTime = queueTime;
    Credential* c = new Credential();
    c->uname = "lc";
    j->credential(*c);
    cmStep* s = new cmStep((std::string(id) + ".0").c_str());
    s->stepVars(new StepVars());
    j->addStep(s);
    return j;
}

std::string bytes(datum* d)
{
    std::string b(d->dptr, d->dsize);
    SendJobMapOutboundTransaction::freeMap(d);
    return b;
}

// The job map of a job like the one named, made by the negotiator.
std::string map_of(const char* id, int queueTime)
{
    cmJob* j = make_job(id, queueTime);
    datum* d = j->prepareMap(SendJobMapOutboundTransaction::JOB_MAP_ROUTE);
    j->rel_ref("test");
    return d != nullptr ? bytes(d) : std::string();
}

// A daemon's answer after one job: for each map its kind and, when the
// kind is not 0, the buffer; cut short after `keep` bytes when keep >= 0.
struct Pair {
    int kind;
    std::string buffer;
};
int apply(cmJob* job, std::initializer_list<Pair> pairs, int keep = -1)
{
    datum d{nullptr, 0};
    {
        KwStream w(&d, XDR_ENCODE);
        for (const Pair& p : pairs) {
            int kind = p.kind;
            w.route(kind);
            if (kind != 0) {
                datum b{const_cast<char*>(p.buffer.data()), (int)p.buffer.size()};
                w.route(&b);
            }
        }
    }
    if (keep >= 0 && keep < d.dsize)
        d.dsize = keep;
    int rc;
    {
        KwStream r(&d, XDR_DECODE);
        rc = daemon_object().receiveJobMaps(r, job);
    }
    free(d.dptr);
    return rc;
}

bool distributed(cmJob* j)
{
    UiLink<JobStep>* cur = nullptr;
    Step* s = j->getFirstJobStep(cur);
    return s != nullptr && (s->stepVars()->flags & StepVars::SCALE_ACROSS_COPY);
}

TEST(CmReceiveJobMaps, EachBufferIsAppliedOnlyWhenItDecodesWholeAndNamesTheJob)
{
    daemon_object();
    const std::string mine = map_of("maps.host.1", 5000);
    const std::string other = map_of("maps.host.2", 7000);
    ASSERT_FALSE(mine.empty());
    const std::string cut = mine.substr(0, mine.size() / 2);
    const std::string garbage(40, '\x7f');
    struct Row {
        const char* what;
        std::initializer_list<Pair> pairs;
        int queueTime;      // the job's afterwards: 1000 unchanged, 5000 its map applied
        int cannotApply;    // "Cannot apply" lines
    } rows[] = {
        {"no buffers", {{0, ""}, {0, ""}}, 1000, 0},
        {"its job map", {{41503, mine}, {0, ""}}, 5000, 0},
        {"another job's map", {{41503, other}, {0, ""}}, 1000, 1},
        {"a map cut in half", {{41503, cut}, {0, ""}}, 1000, 1},
        {"bytes that are no job", {{41503, garbage}, {0, ""}}, 1000, 1},
        {"a bad first buffer leaves the second read", {{41503, garbage}, {41504, mine}}, 5000, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmJob* job = make_job("maps.host.1", 1000);
        LogCapture log(D_ALWAYS, D_MUSTER_HI);
        EXPECT_EQ(apply(job, r.pairs), 1);
        EXPECT_TRUE(distributed(job));
        EXPECT_EQ(job->queueTime, r.queueTime);
        EXPECT_STREQ(job->id().chars(), "maps.host.1");
        EXPECT_EQ(job->stepCount(), 1);
        EXPECT_EQ(log.count("int cm::receiveJobMaps(KwStream&, cmJob*): Cannot apply"), r.cannotApply);
        job->rel_ref("test");
    }
}

TEST(CmReceiveJobMaps, AStreamThatEndsEarlyFailsTheRead)
{
    daemon_object();
    const std::string mine = map_of("maps.host.1", 5000);
    struct Row {
        const char* what;
        int keep;
        const char* line;
    } rows[] = {
        {"no kind", 0, "Error encountered routing mapping buffer for job maps.host.1."},
        {"a kind without its buffer", 4, "Error encountered routing"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmJob* job = make_job("maps.host.1", 1000);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(apply(job, {{41503, mine}, {0, ""}}, r.keep), 0);
        EXPECT_EQ(log.count(r.line), 1);
        EXPECT_EQ(job->queueTime, 1000);
        job->rel_ref("test");
    }
}

// A job batch of a code-181 answer, each job followed by its maps (kind 0
// twice, or missing); the reader's answer and the jobs it kept.
TEST(CmReceiveJobMaps, TheAnswerToCode181CarriesTheMapsAfterEachJob)
{
    cm& d = daemon_object();
    Machine* schedd = Machine::get_machine("maps.host");
    for (bool withMaps : {true, false}) {
        SCOPED_TRACE(withMaps);
        datum b{nullptr, 0};
        {
            KwStream w(&b, XDR_ENCODE);
            Job* j = new Job();
            j->get_ref("test");
            j->scheddHost("maps.host");
            j->jobNumber = 3;
            j->createId();
            Step* s = new Step();
            s->stepVars(new StepVars());
            j->addStep(s);
            Element* const e = j;
            w.route(e);
            j->rel_ref("test");
            if (withMaps) {
                int none = 0;
                w.route(none);
                w.route(none);
                Element* end = Element::allocate_int(1);
                w.route(end);
                end->deallocate();
            }
        }
        Vector<cmJob*> jobs(0, 5);
        int rc;
        {
            KwStream r(&b, XDR_DECODE);
            rc = d.receive_steps(r, &jobs, CMD_RemoteSendAllJobs);
        }
        free(b.dptr);
        EXPECT_EQ(rc, withMaps ? 1 : 0);
        ASSERT_EQ(jobs.size(), withMaps ? 1 : 0);
        if (withMaps) {
            EXPECT_TRUE(distributed(jobs[0]));
            jobs[0]->rel_ref("int cm::receive_steps(KwStream&, Vector<cmJob*>*, int)");
        }
    }
    schedd->rel_ref("test");
}

}  // namespace
