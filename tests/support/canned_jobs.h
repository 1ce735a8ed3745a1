// Jobs made for the fakes that answer job queries: one job command file
// per job (its class, one step for each state), read by the library's
// parser, then numbered on a host, owned by a name that need not exist,
// its steps put in their states with a system priority and a queue date.
// The caller releases each job with rel_ref.
#ifndef VORAX_TESTS_SUPPORT_CANNED_JOBS_H
#define VORAX_TESTS_SUPPORT_CANNED_JOBS_H

#include <string>
#include <vector>

class Job;

struct CannedJob {
    const char* owner;
    const char* cls;
    int number;
    std::vector<int> states;   // one step each
    int sysprio;
    int age;                   // seconds before now
};

// The job, or null after a test failure naming the parser's complaint;
// its command file is written in dir.
Job* make_canned_job(const CannedJob& c, const std::string& dir, const std::string& host = "node1.example.org");

#endif
