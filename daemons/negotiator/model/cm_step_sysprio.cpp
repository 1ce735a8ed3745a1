// The system priority of a step: the configuration's priorities copied
// into it once, and the SYSPRIO expression evaluated over its inputs.
#include "model/cm_step.h"

#include <cerrno>
#include <string>

#include "cm/cm.h"
#include "fairshare/cm_fair_share.h"
#include "kwapi/config/config_store.h"
#include "kwapi/expr/kw_expr_context.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/job/credential.h"
#include "records/job/step_vars.h"

namespace {

// The stanza priority of a name of the kind (9 user, 5 group, 2 class),
// the "default" stanza's when it has none of its own. A configuration
// always has the "default" stanzas, so only a negotiator without one finds
// neither: the text is logged and the priority is 0 (the step is still
// set up; without a configuration there is nothing else to take).
int stanza_priority(const char* name, int kind, const char* missing, const cmStep* s = nullptr)
{
    static const char* const fn = "void build_step_context(cmStep*)";
    ConfigStanza* st = name != nullptr ? KwConfig::find_stanza(name, kind) : nullptr;
    if (st == nullptr)
        st = KwConfig::get_stanza("default", kind);
    if (st == nullptr) {
        if (ConfigStore::instance().generation() > 0)
            dprintfx(D_ALWAYS, 0, "%s", missing);
        return 0;
    }
    int p = st->priority();
    if (s != nullptr)
        dprintfx(D_FULLDEBUG, 0, "Step %s group prio is %d\n", s->id().chars(), p);
    st->rel_ref(fn);
    return p;
}

}  // namespace

void cmStep::build_step_context()
{
    Job* j = job();
    const char* user = (j && j->credential()) ? j->credential()->uname.chars() : nullptr;
    StepVars* v = stepVars();
    userSysprio = stanza_priority(user, 9, "cmStep::build_step_context: User stanza is NULL.\n");
    groupSysprio = stanza_priority(v && !v->group.empty() ? v->group.chars() : nullptr, 5,
                                   "cmStep::build_step_context: Group stanza is NULL.\n", this);
    classSysprio = stanza_priority(className(), 2, "cmStep::build_step_context: Class stanza is NULL.\n");
}

void cmStep::get_fair_share_values(FairShareValues& v) const
{
    v = FairShareValues();
    // The shares: 0 unless fair share is on with a machine time per share;
    // the used shares are the negotiator's fair-share table's.
    int shares = FairShare::isOn && (cmFairShare::cpu_per_share > 0.0 || cmFairShare::cnode_seconds_per_share > 0.0);
    v.GroupTotalShares = shares && group_rec ? group_rec->fair_shares : 0;
    v.UserTotalShares = shares && user_rec ? user_rec->fair_shares : 0;
    if (shares) {
        Job* j = job();
        StepVars* sv = stepVars();
        cmFairShareHashtable* table = cm::thecm ? cm::thecm->fairShareTable : nullptr;
        if (table) {
            if (j && j->credential())
                v.UserUsedShares = table->get_used_shares(
                    FairShareData::formKey(j->credential()->uname, FairShareData::FS_USER), v.UserUsedQxShares);
            if (sv)
                v.GroupUsedShares = table->get_used_shares(FairShareData::formKey(sv->group, FairShareData::FS_GROUP),
                                                           v.GroupUsedQxShares);
        }
        const string userKey = FairShareData::formKey(j && j->credential() ? j->credential()->uname : string(),
                                                      FairShareData::FS_USER);
        const string groupKey = FairShareData::formKey(sv ? sv->group : string(), FairShareData::FS_GROUP);
        dprintfx(D_FULLDEBUG, D_FAIRSHARE_HI,
                 "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_qx_shares = %d; %s: "
                 "total_shares = %d, used_shares = %d, used_qx_shares = %d\n",
                 "void cmStep::get_fair_share_values()", id().chars(), userKey.chars(), v.UserTotalShares,
                 v.UserUsedShares, v.UserUsedQxShares, groupKey.chars(), v.GroupTotalShares, v.GroupUsedShares,
                 v.GroupUsedQxShares);
    }
}

// The inputs are written into a context of their own, which the
// evaluation consults before the step, so the step itself is not written
// while others read it.
int cmStep::calculate_sysprio()
{
    if (stepFlags & Step::SYSPRIO_FIXED)
        return q_sysprio;
    std::string text = ConfigStore::instance().get_string("SYSPRIO");
    if (text.empty())
        text = "0";
    ExprError err = {0, 0, nullptr};
    EXPR* e = scan_expr_text("SYSPRIO", text.c_str(), &err);
    if (e == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot evaluate \"SYSPRIO\" for step %s\n", id().chars());
        return 0;
    }
    FairShareValues shares;
    get_fair_share_values(shares);
    Context local;
    struct { const char* name; int value; } values[] = {
        {"GroupQueuedJobs", group_rec ? group_rec->steps_queued : 0},
        {"GroupRunningJobs", group_rec ? group_rec->running_steps : 0},
        {"GroupTotalJobs", group_rec ? group_rec->total_steps : 0},
        {"GroupTotalShares", shares.GroupTotalShares},
        {"GroupUsedShares", shares.GroupUsedShares},
        {"GroupUsedQxShares", shares.GroupUsedQxShares},
        {"UserQueuedJobs", user_rec ? user_rec->steps_queued : 0},
        {"UserRunningJobs", user_rec ? user_rec->running_steps : 0},
        {"UserTotalJobs", user_rec ? user_rec->total_steps : 0},
        {"UserTotalShares", shares.UserTotalShares},
        {"UserUsedShares", shares.UserUsedShares},
        {"UserUsedQxShares", shares.UserUsedQxShares},
        {"JobIsHexaspanOne", mode == Step::HEXASPAN ? 1 : 0},
        {"QDate", queue_date - (cm::thecm ? cm::thecm->startTimeSec : 0)},
        {"UserHoldTime", userHoldTime},
        // Names the step record itself answers.
        {"UserPrio", prio},
        {"UserSysprio", userSysprio},
        {"GroupSysprio", groupSysprio},
        {"ClassSysprio", classSysprio},
    };
    for (auto& v : values)
        local.addAttribute(v.name, Element::allocate_int(v.value));
    int r = 0;
    if (evaluate_int(e, &r, &local, this, nullptr) < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot evaluate \"SYSPRIO\" for step %s\n", id().chars());
        free_expr(e);
        return 0;
    }
    free_expr(e);
    if (FairShare::isOn)
        dprintfx(D_FULLDEBUG, D_FAIRSHARE_HI, "FAIRSHARE: SYSPRIO for step %s is %d \n", id().chars(), r);
    else
        dprintfx(D_FULLDEBUG, 0, "SYSPRIO for step %s is %d \n", id().chars(), r);
    return r;
}
