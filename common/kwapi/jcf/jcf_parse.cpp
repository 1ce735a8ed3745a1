// The job command file parser's entry points: a file parsed into a job,
// the job's number given afterwards, and the forms the user proxy calls.
#include "kwapi/jcf/jcf_parse.h"

#include <string>

#include "foundation/log/kw_error.h"
#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_store.h"
#include "kwapi/jcf/jcf_parser.h"
#include "kwapi/jcf/jcf_reader.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"

// Turns a job command file into a Job through JcfParser::run, and later fills in what depends on
// the job number. A parse without a number leaves the number macros and "$$" in the text, and
// jcf_set_job_number then replaces them in the steps, their tasks and the job's executables. With
// a known number, as kwparseM passes it, the parser does this work itself. kwparseV looks at a
// finished job again and tests its step classes against a configuration.
int jcf_parse_file(const char* path, const JcfParseOptions& opt, Job** job, KwError** err)
{
    Job* dummyJob = nullptr;
    KwError* dummyErr = nullptr;
    // run stores through both pointers without testing them, so each must point somewhere.
    if (!job) job = &dummyJob;
    if (!err) err = &dummyErr;
    jcf::JcfParser p(path, opt);
    int rc = p.run(job, err);
    // Messages are deleted here only when the caller gave no place for them; otherwise they are
    // the caller's.
    if (err == &dummyErr) delete dummyErr;
    return rc;
}

namespace {

// Replaces the job-number macros (and "$$") once the number is known.
std::string job_macros(const string& in, int jobNumber, int stepNumber)
{
    // With job 42 and step 1, "out.$(jobid).$(stepid)" becomes "out.42.1". A name that is not one
    // of the four, or a "$(" without ")", is copied as it stands and raises no message.
    std::string t(in.chars());
    if (t.find('$') == std::string::npos) return t;
    std::string out;
    size_t p = 0;
    while (p < t.size()) {
        // The pair is tested before "$(", so "$$(jobid)" gives the literal text "$(jobid)" and not
        // the number.
        if (t[p] == '$' && p + 1 < t.size() && t[p + 1] == '$') {
            out += '$';
            p += 2;
            continue;
        }
        if (t[p] == '$' && p + 1 < t.size() && t[p + 1] == '(') {
            size_t e = t.find(')', p + 2);
            if (e != std::string::npos) {
                // For "$(jobid)" at p = 0 the ")" is at e = 7, so the name is 7 - 0 - 2 = 5
                // characters long. Lower-casing makes "$(JobID)" match too.
                std::string name = config_lower(t.substr(p + 2, e - p - 2));
                if (name == "jobid" || name == "cluster") {
                    out += std::to_string(jobNumber);
                    p = e + 1;
                    continue;
                }
                if (name == "stepid" || name == "process") {
                    out += std::to_string(stepNumber);
                    p = e + 1;
                    continue;
                }
            }
        }
        out += t[p++];
    }
    return out;
}

void expand_job(string& field, int jobNumber, int stepNumber)
{
    field = job_macros(field, jobNumber, stepNumber).c_str();
}

}  // namespace

int jcf_set_job_number(Job& job, int number, const char* scheddHost, KwError**)
{
    // The number and host are set before createId, and the identifier is read only after it, as
    // the default job name.
    job.jobNumber = number;
    if (scheddHost) job.scheddHostName = scheddHost;
    job.createId();
    if (job.jobName.empty()) job.jobName = job.identifier;
    UiLink<JobStep>* c = nullptr;
    for (Step* s = job.getFirstJobStep(c); s; s = job.getNextJobStep(c)) {
        s->createId();
        StepVars* v = s->stepVars();
        if (v) {
            // expand_job needs a string reference, so these fields are copied out, expanded and
            // assigned back.
            const auto expanded = [&](auto& field) {
                string t = field;
                expand_job(t, number, s->number);
                field = t;
            };
            expanded(v->inputFile);
            expand_job(v->outputFile, number, s->number);
            expand_job(v->errorFile, number, s->number);
            expanded(v->initialDir);
            for (RareText* f : {&v->ckptDir, &v->ckptFile, &v->ckptExecuteDir})
                expanded(*f);
        }
        UiList<Node>::cursor_t nc = nullptr;
        for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
            UiList<Task>::cursor_t tc = nullptr;
            for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
                TaskVars* tv = t->taskVars();
                if (!tv) continue;
                tv->executable(string(job_macros(tv->exec, number, s->number).c_str()));
                string args = tv->execArgs;
                expand_job(args, number, s->number);
                tv->execArgs = args;
            }
        }
    }
    // These belong to the job and not to one step, so a step macro in them becomes 0.
    for (int i = 0; i < job.executables.size(); i++) expand_job(job.executables[i], number, 0);
    return 0;
}

int kwparseM(const char* file, Job** job, void*, void*, int, void*, int jobnum, const char* host,
             ConfigStore* config, KwError** err, int, const char* submitdir, const char*, int)
{
    JcfParseOptions opt;
    opt.program = "kwparse";
    opt.jobNumber = jobnum;
    // A std::string cannot be assigned from a null pointer, so a missing host or directory leaves
    // the option empty.
    if (host) opt.scheddHost = host;
    if (submitdir) opt.submitDir = submitdir;
    opt.config = config;
    return jcf_parse_file(file, opt, job, err) == 0 ? 0 : 1;
}

int kwparseV(Job* job, ConfigStore* config, KwError** err, int)
{
    if (!job) return 1;
    // Without a configuration there is nothing to check against, and the job passes.
    if (!config) return 0;
    int bad = 0;
    UiLink<JobStep>* c = nullptr;
    for (Step* s = job->getFirstJobStep(c); s; s = job->getNextJobStep(c)) {
        StepVars* v = s->stepVars();
        if (!v) continue;
        // A configuration that defines no class stanzas accepts any class name.
        if (config->stanza_count(STANZA_CLASS) > 0) {
            ConfigStanza* cs = config->find_stanza(v->jobClass.chars(), STANZA_CLASS);
            if (cs) {
                // Only the stanza's existence matters, so the reference from the lookup is given
                // back at once.
                cs->rel_ref("kwparseV");
            } else {
                KwError* e = new KwError(0, 1, 0, JCF_MSG_SET, JCFMSG_NO_CLASS, jcf_msg_text(JCFMSG_NO_CLASS));
                e->arg("kwparse").arg(s->id().chars()).arg(v->jobClass.chars());
                if (err) {
                    if (*err) (*err)->append(e);
                    else *err = e;
                } else {
                    delete e;
                }
                // The loop goes on after a bad step, so one call reports each step whose class is
                // missing.
                bad = 1;
            }
        }
    }
    return bad;
}
