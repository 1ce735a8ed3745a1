// The typed forms of the spool stores: jobs, steps and reservations
// routed on a memory stream with the spool route code, stored as bytes.
//
// A job is stored as its job record (the job with its steps, as the
// object model routes it) plus one record per step. A step update
// rewrites only its step record; a scan decodes the job record and then
// every step record into the matching step, so the newest form of each
// step wins.
#include <stdlib.h>

#include <vector>

#include "foundation/concurrency/thread.h"
#include "foundation/objects/context.h"
#include "records/job/job.h"
#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "records/job/reservation.h"
#include "kwapi/spool/element_datum.h"
#include "kwapi/spool/job_queue.h"
#include "records/job/step.h"
#include "foundation/wire/kw_stream.h"

namespace {

int encodeElement(Element* e, datum& out) { return encode_element_datum(e, JobQueue::SPOOL_ROUTE, out); }

int decodeInto(Element* e, const datum& bytes) { return decode_element_datum(e, JobQueue::SPOOL_ROUTE, bytes); }

int jobKeyOf(Job* j) { return j ? j->jobqueue_key : -1; }

int storeStepHook(JobQueue& q, Step& s) { return q.store(s); }
int fetchStepHook(JobQueue& q, Step& s) { return q.fetch(s); }

// Steps stored through their own addToQueue/getFromQueue reach the store.
struct InstallHooks {
    InstallHooks() {
        if (!Step::queueStore) Step::queueStore = storeStepHook;
        if (!Step::queueFetch) Step::queueFetch = fetchStepHook;
    }
} installHooks;

}  // namespace

int JobQueue::store(Job& job, int) {
    int key = job.jobqueue_key;
    if (key < 1) {
        dprintfx(D_ALWAYS, 0, "JobQueue::store: job %s has no job queue key\n", job.id().chars());
        return -1;
    }
    datum bytes;
    if (encodeElement(&job, bytes) != 0) {
        dprintfx(D_ALWAYS, 0, "JobQueue::store: job %s could not be encoded\n", job.id().chars());
        return -1;
    }
    int rc = storeJob(key, bytes);
    free(bytes.dptr);
    if (rc != 0) return -1;
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = job.getFirstJobStep(cur); s; s = job.getNextJobStep(cur))
        if (store(*s) != 0) return -1;
    return 0;
}

int JobQueue::update(Job& job) { return store(job, 0); }

int JobQueue::commitJob(Job& job, int leaveControl) { return commitJobBytes(job, 1, leaveControl); }

int JobQueue::writeJob(Job& job, int leaveControl) { return commitJobBytes(job, 0, leaveControl); }

int JobQueue::commitJobBytes(Job& job, int wait, int leaveControl) {
    // Only the encoding reads the job. The store's operation gives the
    // control up anyway; a caller that leaves it does not queue for it
    // again at the end, whatever the outcome (an early failure gives it
    // up here).
    struct Leave {
        int on;
        ~Leave() {
            if (on) Thread::loseControl();
        }
    } leave{leaveControl};
    int key = job.jobqueue_key;
    if (key < 1) {
        dprintfx(D_ALWAYS, 0, "JobQueue::commitJob: job %s has no job queue key\n", job.id().chars());
        return -1;
    }
    datum jobBytes;
    if (encodeElement(&job, jobBytes) != 0) {
        dprintfx(D_ALWAYS, 0, "JobQueue::commitJob: job %s could not be encoded\n", job.id().chars());
        return -1;
    }
    std::vector<std::pair<int, datum>> steps;
    int rc = 0;
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = job.getFirstJobStep(cur); s && rc == 0; s = job.getNextJobStep(cur)) {
        datum b;
        if (encodeElement(s, b) != 0) {
            dprintfx(D_ALWAYS, 0, "JobQueue::commitJob: step %s could not be encoded\n", s->id().chars());
            rc = -1;
        } else {
            steps.emplace_back(s->number, b);
        }
    }
    if (rc == 0) rc = commitJobRecords(key, jobBytes, steps, wait, leaveControl);
    free(jobBytes.dptr);
    for (auto& st : steps) free(st.second.dptr);
    return rc;
}


int JobQueue::store(Step& step) {
    int key = jobKeyOf(step.job());
    if (key < 1) return -1;
    datum bytes;
    if (encodeElement(&step, bytes) != 0) {
        dprintfx(D_ALWAYS, 0, "JobQueue::store: step %s could not be encoded\n", step.id().chars());
        return -1;
    }
    int rc = storeStep(key, step.number, bytes);
    free(bytes.dptr);
    return rc;
}

int JobQueue::update(Step& step) { return store(step); }

int JobQueue::fetch(Step& step) {
    int key = jobKeyOf(step.job());
    if (key < 1) return -1;
    datum bytes;
    int rc = fetchStep(key, step.number, bytes);
    if (rc != 1) return rc == 0 ? 0 : -1;
    rc = decodeInto(&step, bytes);
    free(bytes.dptr);
    return rc == 0 ? 1 : -1;
}

int JobQueue::terminate(Job& job) { return terminate(job.jobqueue_key); }

namespace {
struct JobScan {
    void (*fcn)(Job*);
    int passed;
    std::vector<Job*>* all;   // scan_all: the jobs are collected here
};

void decodeJob(void* a, int key, const datum& bytes, int n, const int* numbers, const datum* steps) {
    JobScan* js = (JobScan*)a;
    Job* job = Job::createNew();
    if (!job) return;
    if (decodeInto(job, bytes) != 0) {
        dprintfx(D_ALWAYS, 0, "JobQueue::scan: the job record under key %d does not decode; skipped\n", key);
        delete job;
        return;
    }
    job->jobqueue_key = key;
    for (int i = 0; i < n; i++) {
        UiLink<JobStep>* cur = nullptr;
        Step* s = job->getFirstJobStep(cur);
        while (s && s->number != numbers[i]) s = job->getNextJobStep(cur);
        if (!s) continue;   // a step the job no longer has
        if (decodeInto(s, steps[i]) != 0)
            dprintfx(D_ALWAYS, 0, "JobQueue::scan: step record %d.%d does not decode; the job's copy is kept\n",
                     key, numbers[i]);
    }
    js->passed++;
    if (js->all) js->all->push_back(job);
    else if (js->fcn) js->fcn(job);
    else delete job;
}
}  // namespace

int JobQueue::scan(void (*fcn)(Job*)) {
    JobScan js{fcn, 0, nullptr};
    if (scanJobs(decodeJob, &js) < 0) return -1;
    return js.passed;
}

std::vector<Job*> JobQueue::scan_all() {
    std::vector<Job*> all;
    JobScan js{nullptr, 0, &all};
    if (scanJobs(decodeJob, &js) < 0) {
        for (Job* j : all) delete j;
        all.clear();
    }
    return all;
}

int ReservationQueue::store(Reservation* r) {
    if (!r) return -1;
    datum bytes;
    if (encodeElement(r, bytes) != 0) {
        dprintfx(D_ALWAYS, 0, "ReservationQueue::store: reservation %s could not be encoded\n", r->id.chars());
        return -1;
    }
    int rc = storeReservation(r->id.chars(), bytes);
    free(bytes.dptr);
    return rc;
}

int ReservationQueue::update(Reservation* r) { return store(r); }

int ReservationQueue::eliminate(Reservation* r) { return r ? eliminateReservation(r->id.chars()) : -1; }

namespace {
struct ResScan {
    void (*fcn)(Reservation*);
    int passed;
    std::vector<Reservation*>* all;
};
void decodeReservation(void* a, const char* id, const datum& bytes) {
    ResScan* rs = (ResScan*)a;
    Reservation* r = new Reservation();
    if (decodeInto(r, bytes) != 0) {
        dprintfx(D_ALWAYS, 0, "ReservationQueue::scan: reservation record %s does not decode; skipped\n", id);
        delete r;
        return;
    }
    rs->passed++;
    if (rs->all) rs->all->push_back(r);
    else if (rs->fcn) rs->fcn(r);
    else delete r;
}
}  // namespace

int ReservationQueue::scan(void (*fcn)(Reservation*)) {
    ResScan rs{fcn, 0, nullptr};
    if (scanReservations(decodeReservation, &rs) < 0) return -1;
    return rs.passed;
}

std::vector<Reservation*> ReservationQueue::scan_all() {
    std::vector<Reservation*> all;
    ResScan rs{nullptr, 0, &all};
    if (scanReservations(decodeReservation, &rs) < 0) {
        for (Reservation* r : all) delete r;
        all.clear();
    }
    return all;
}
