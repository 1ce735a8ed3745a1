// The daemon's records by name: steps, groups, users, classes and
// class users, and their attachment to a step.
#include "cm/cm.h"

#include <string>
#include <vector>

#include "kwapi/config/config_store.h"
#include "model/class_rec.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/job/credential.h"
#include "records/job/step_vars.h"
#include "trans/negotiator_cmd.h"
#include "fairshare/cm_fair_share.h"

cmStep* cm::findStep(const char* id)
{
    return global_steppath.find(const_cast<char*>(id));
}

GroupRec* cm::do_get_group(const char* name)
{
    auto it = GroupList.find(name);
    if (it != GroupList.end())
        return it->second;
    GroupRec* g = new (std::nothrow) GroupRec(const_cast<char*>(name));
    if (g == nullptr)
        KWEXCEPT("No storage for a group record.");
    GroupList[name] = g;
    return g;
}

UserRec* cm::do_get_user(const char* name)
{
    auto it = UserList.find(name);
    if (it != UserList.end())
        return it->second;
    int mq = -1, mi = -1, mr = -1, mt = -1, fs = 0, maxRes = -1, maxDur = -1, maxExp = -1;
    if (ConfigStanza* st = KwConfig::get_stanza(name, 9)) {
        mq = st->int_value("max_steps_queued", -1);
        mi = st->int_value("max_steps_idle", -1);
        mr = st->int_value("max_steps_running", -1);
        mt = st->int_value("max_total_tasks", -1);
        fs = st->int_value("fair_shares", 0);
        maxRes = st->int_value("max_reservations", -1);
        maxDur = st->int_value("max_reservation_duration", -1);
        maxExp = st->int_value("max_reservation_expiration", -1);
        st->rel_ref("cm::do_get_user");
    }
    UserRec* u = new (std::nothrow) UserRec(name, mq, mi);
    if (u == nullptr)
        KWEXCEPT("No storage for a user record.");
    u->max_steps_running = mr;
    u->fair_shares = fs;
    u->max_reservations = maxRes;
    u->max_reservation_duration = maxDur;
    u->max_reservation_expiration = maxExp;
    dprintfx(D_FULLDEBUG, 0, "UserRec::UserRec for user %s, max_total_tasks = %d\n", name, mt);
    dprintfx(0, D_RESERVATION_HI,
             "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d, max_reservation_expiration = %d "
             "seconds\n",
             name, maxRes, maxDur, maxExp);
    if (FairShare::isOn)
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: UserRec %s: fair_shares = %d\n", name, fs);
    UserList[name] = u;
    return u;
}

namespace {

// The class's limits from its stanza; the task limit is logged with the
// record's name as read (the cycle reads it through its stanza cache).
int read_class_stanza(ClassRec* c)
{
    int maxTasks = -1;
    if (ConfigStanza* st = KwConfig::get_stanza(c->name, 2)) {
        c->max_steps_running = st->int_value("max_steps_running", -1);
        c->qxBasePartitions = st->list_value("machine_line_bps");
        maxTasks = st->int_value("max_total_tasks", -1);
        st->rel_ref("cm::do_get_class");
    }
    return maxTasks;
}

ClassRec* class_lookup(const char* name, int create)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return nullptr;
    if (create)
        return d->do_get_class(name);
    auto it = d->classpath.find(name);
    return it == d->classpath.end() ? nullptr : it->second;
}

}  // namespace

ClassRec* cm::do_get_class(const char* name)
{
    auto it = classpath.find(name);
    if (it != classpath.end())
        return it->second;
    ClassRec* c = new (std::nothrow) ClassRec(name);
    if (c == nullptr)
        KWEXCEPT("No storage for creation of ClassRec %s", name);
    dprintfx(D_FULLDEBUG, 0, "Classrec %s, max_total_tasks = %d\n", name, read_class_stanza(c));
    // In the records before its rules are read: a rule naming this class,
    // directly or through other classes' rules, finds it.
    classpathLock.p();
    classpath[name] = c;
    classpathLock.v();
    c->readPreemptClass(&class_lookup);
    c->readStartClass(&class_lookup);
    return c;
}

void ClassRec::reconfig(ClassRec* c, void* a, void* b)
{
    if (c == nullptr || a != nullptr || b != nullptr)
        KWEXCEPT("Invalid entry to ClassRec::reconfig (%p %p %p).", static_cast<void*>(c), a, b);
    dprintfx(D_FULLDEBUG, 0, "Classrec::reconfig %s, max_total_tasks = %d\n", c->name, read_class_stanza(c));
    dprintfx(D_FULLDEBUG, 0, "ClassRec::reconfig:: class name = %s\n", c->name);
    c->readPreemptClass(&class_lookup);
    c->readStartClass(&class_lookup);
}

void cm::reread_classes()
{
    // The classes known when the reading starts; those their rules make
    // now are read as they are made.
    std::vector<ClassRec*> known;
    for (auto& e : classpath)
        known.push_back(e.second);
    for (ClassRec* c : known)
        ClassRec::reconfig(c, nullptr, nullptr);
}

void cm::attach_records(cmStep* s)
{
    if (s->user_rec != nullptr)
        return;
    // Without a configuration read there are no stanzas to take limits
    // from; the step then counts in no record.
    ConfigStanza* probe = KwConfig::get_stanza("default", 5);
    if (probe == nullptr)
        return;
    probe->rel_ref("cm::attach_records");
    Job* j = s->job();
    const char* uname = (j && j->credential() && !j->credential()->uname.empty()) ? j->credential()->uname.chars()
                                                                                 : "unknown";
    StepVars* v = s->stepVars();
    const char* gname = (v && !v->group.empty()) ? v->group.chars() : "No_Group";
    s->user_rec = do_get_user(uname);
    s->group_rec = do_get_group(gname);
    s->class_rec = do_get_class(s->className());
    s->uclass_rec = s->user_rec->get_uclass(s->class_rec);
    s->gclass_rec = s->group_rec->get_gclass(s->class_rec);
    s->user_rec->total_steps++;
    s->group_rec->total_steps++;
}
