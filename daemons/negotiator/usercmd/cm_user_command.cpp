#include "usercmd/cm_user_command.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"

void cmUserCommand::scan_cmdjoblist(Vector<cmStep*>* out)
{
    Vector<string>& jobs = job_list;
    if (jobs.size() == 0) {
        dprintfx(D_ALWAYS, 0, "No jobs in the joblist\n");
        return;
    }
    cm* d = cm::thecm;
    for (int i = 0; i < jobs.size(); i++) {
        found = 0;
        if (d != nullptr)
            d->scan_steps(out, &jobs[i], this);
        if (!found)
            dprintfx(D_ALWAYS, 0, "Job %s does not exist\n", jobs[i].chars());
    }
}

void cmUserCommand::scan_cmdsteplist(Vector<cmStep*>* out)
{
    static const char* const fn = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
    Vector<string>& steps = step_list;
    if (steps.size() == 0) {
        dprintfx(D_ALWAYS, 0, "No steps in the steplist\n");
        return;
    }
    cm* d = cm::thecm;
    for (int i = 0; i < steps.size(); i++) {
        dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        cmStep* s = d ? d->global_steppath.find_r(const_cast<char*>(steps[i].chars())) : nullptr;
        dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (s == nullptr) {
            dprintfx(D_ALWAYS, 0, "Step %s does not exist\n", steps[i].chars());
            continue;
        }
        if (check_step(s))
            out->insert(s);
        else
            s->rel_ref(fn);
    }
}

void cmUserCommand::release_refs(Vector<cmStep*>* steps)
{
    static const char* const fn = "void UserCommand::release_refs(Vector<cmStep*>*)";
    for (int i = 0; i < steps->size(); i++)
        (*steps)[i]->rel_ref(fn);
}

int cmUserCommand::route_job(Job* job, unsigned int word)
{
    stream->setRouteFlag(word);
    Element* e = job;
    int rc = stream->route(e);
    stream->setRouteFlag(0);
    if (!rc)
        dprintfx(D_ALWAYS, 0, "Cannot send job %s\n", job->id().chars());
    return rc;
}

cmJob* cmUserCommand::indexed_job(cmStep* s)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return nullptr;
    // A step's identifier is its job's followed by ".<step number>".
    std::string id = s->id().chars();
    size_t dot = id.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return nullptr;
    id.erase(dot);
    return d->jobpath.find_r(const_cast<char*>(id.c_str()));
}

int cmUserCommand::route_joblist(Vector<cmStep*>* steps)
{
    static const char* const fn = "int UserCommand::route_joblist(Vector<cmStep*>*)";
    Vector<string>& routed = routed_job_list;
    std::vector<cmJob*> jobs;
    for (int i = 0; i < steps->size(); i++) {
        cmStep* s = (*steps)[i];
        routed.insert(s->id());
        cmJob* j = indexed_job(s);
        if (j == nullptr)
            continue;
        if (std::find(jobs.begin(), jobs.end(), j) == jobs.end())
            jobs.push_back(j);
        else
            j->rel_ref(fn);
    }
    int rc = 1;
    for (cmJob* j : jobs) {
        if (rc) {
            status = route_job(j, 0x3100001f);
            if (!status)
                rc = 0;
        }
        j->rel_ref(fn);
    }
    routed.clear();
    return rc;
}

int cmUserCommand::enableRoute(Element* e)
{
    if (e == nullptr || e->sub_type() != KWT_STEP)
        return 1;
    Step* s = dynamic_cast<Step*>(e);
    if (s == nullptr)
        return 1;
    Vector<string>& routed = routed_job_list;
    for (int i = 0; i < routed.size(); i++)
        if (strcmpx(routed[i].chars(), s->id().chars()) == 0)
            return 1;
    return 0;
}

int cmUserCommand::requesterIsAdministrator()
{
    const Identity& who = stream->identity();
    if (!who.valid() || who.userName()[0] == '\0')
        return 0;
    for (const std::string& a : ConfigStore::instance().get_list("VORAX_ADMIN"))
        if (a == who.userName())
            return 1;
    return 0;
}

void cmUserCommand::send_ending_integer()
{
    Element* e = Element::allocate_int(requesterIsAdministrator());
    if (!stream->route(e))
        dprintfx(D_ALWAYS, 0, "Cannot send ending integer indicator\n");
    if (!stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "Cannot send end of record\n");
    else
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    e->deallocate();
}
