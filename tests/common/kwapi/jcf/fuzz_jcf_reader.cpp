// Fuzz target: the job command file reader, the parser and the writer. A
// file that parses must be written and read back to the same number of
// steps.
#include "kwapi/jcf/jcf_parse.h"
#include "kwapi/jcf/jcf_reader.h"
#include "kwapi/jcf/jcf_writer.h"
#include "records/job/job.h"
#include "foundation/log/kw_error.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Runs each input through two passes: the raw pair reader first, then parse, number, write and
// parse again. A set-up failure or a refused input just returns 0; a difference in the step counts
// calls abort, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Made at the first input and kept for the whole process, so later inputs overwrite the same
    // job.cmd instead of leaving one folder behind per run.
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/vorax_fuzz_jcf_XXXXXX";
        if (!mkdtemp(tmpl)) return 0;
        dir = tmpl;
    }
    std::string path = dir + "/job.cmd";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        int kind = type_of_input_file(f);
        char** pairs = kind == JCF_KIND_NQS ? read_nqs_file(f, 0) : read_jcf_file(f, kind, 0);
        jcf_free_pairs(pairs);
        std::fclose(f);
    }
    static char e1[] = "HOME=/h";
    static char* envp[] = {e1, nullptr};
    JcfParseOptions opt;
    opt.userName = "root";
    opt.submitHost = "fuzz.example.org";
    opt.submitDir = dir;
    opt.umask = 022;
    opt.environ = envp;
    Job* job = nullptr;
    KwError* err = nullptr;
    if (jcf_parse_file(path.c_str(), opt, &job, &err) == 0 && job) {
        int steps = job->stepCount();
        jcf_set_job_number(*job, 12, "schedd", &err);
        std::string again = dir + "/again.cmd";
        // The writer refuses a file that exists, so the one left by the previous input has to go
        // first; otherwise the second parse would be skipped.
        unlink(again.c_str());
        std::string why;
        if (jcf_write_file(again.c_str(), *job, nullptr, why)) {
            Job* back = nullptr;
            KwError* e2 = nullptr;
            if (jcf_parse_file(again.c_str(), opt, &back, &e2) == 0) {
                if (back->stepCount() != steps) std::abort();
                back->rel_ref(nullptr);
            }
            // Messages can be present after a successful parse too, so the list is freed on both
            // outcomes.
            delete e2;
        }
        job->rel_ref(nullptr);
    }
    delete err;
    return 0;
}
