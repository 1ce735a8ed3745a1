// The flat copies of queried jobs and steps that the listings of kwq read.
#ifndef VORAX_COMMANDS_KWQ_LISTING_KWQ_STEP_H
#define VORAX_COMMANDS_KWQ_LISTING_KWQ_STEP_H

#include <string>
#include <vector>

class Job;

// Hold bits of the flat flag word.
enum KwqFlag { KWQ_USER_HOLD = 0x4, KWQ_SYSTEM_HOLD = 0x8, KWQ_MOVEJOB_HOLD = 0x8000000, KWQ_CHECKPOINTING = 0x800000 };

struct _kwq_job;

struct _kwq_step {
    _kwq_job* job = nullptr;
    int step_number = 0;
    int state = 0;
    int flags = 0;
    std::string preempt_text;
    int user_priority = 0;
    std::string class_name;
    std::string cluster_option;
    std::vector<std::string> machines;   // names of the machines the step runs on
    int q_sysprio = 0;
    int step_type = 0;                   // the step's mode (4: parallel machine line)
    long queue_date = 0;
};

struct _kwq_job {
    std::string id_host;
    int job_number = 0;
    std::string owner;
    long queue_date = 0;
    std::vector<_kwq_step> steps;
};

typedef _kwq_job KWQ_JOB;
typedef _kwq_step KWQ_STEP;

// The flat copy of a queried job.
KWQ_JOB* Create_KWQ_JOB(Job* job);
void Free_KWQ_JOB(KWQ_JOB* job);

#endif
