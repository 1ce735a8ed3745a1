// KvStep: the admission of a scale-across step against its class on this
// cluster, from the class stanza of the configuration.
#include "step/kv_step.h"

#include <cstring>

#include <string>
#include <utility>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "kwapi/client/limit_format.h"
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"
#include "kwapi/jcf/jcf_text.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"

namespace {

typedef std::vector<std::pair<std::string, long long>> ResourceList;

// The class's "wall_clock_limit" (hard, soft); negative sides are
// unlimited, and so is a stanza without one.
std::pair<long long, long long> class_wall_clock(ConfigStanza* st)
{
    long long hard = -1, soft = -1;
    const char* v = st ? st->value("wall_clock_limit") : nullptr;
    if (v == nullptr || *v == '\0' || !jcf_parse_limit(v, 1, hard, soft)) return {-1, -1};
    return {hard, soft};
}

// The text of one side that exceeds the class's; empty when it fits.
string exceeding(const char* side, long long step, long long cls, const string& stepId, const string& className)
{
    string text;
    if (step == -1 || cls < 0 || step <= cls) return text;
    string a, b;
    FormatTimeLimit(a, step);
    FormatTimeLimit(b, cls);
    text.sprintf("The %s wall clock limit, %s, for step %s, exceeds the %s wall clock limit, %s, for class %s. ", side,
                 a.chars(), stepId.chars(), side, b.chars(), className.chars());
    return text;
}

// A class stanza's default resources of one kind ("resources" for each
// task, "node_resources" for each node).
ResourceList class_defaults(ConfigStanza* st, const char* keyword)
{
    ResourceList out;
    const char* v = st ? st->value(keyword) : nullptr;
    if (v != nullptr && *v != '\0' && !jcf::parse_resources(v, out)) out.clear();
    return out;
}

}  // namespace

int KvStep::validClass(string& err)
{
    StepVars* v = stepVars();
    string cls = v ? v->jobClass : string();
    if (parse_get_class_allow_scale_across(cls.chars(), &ConfigStore::instance())) return 1;
    err.sprintf("Class %s does not allow jobs that require scale-across scheduling.\n", cls.chars());
    return 0;
}

int KvStep::validWallClockLimit(string& err)
{
    StepVars* v = stepVars();
    string cls = v ? v->jobClass : string();
    ConfigStore& config = ConfigStore::instance();
    ConfigStanza* st = config.get_stanza(cls.chars(), STANZA_CLASS);
    if (st == nullptr) {
        // Nothing to measure the step against: it is let through.
        dprintfx(D_ALWAYS, 0, "%s: Unable to find class stanza for class %s.\n", "bool_t KvStep::validWallClockLimit(string&)",
                 cls.chars());
        return 1;
    }
    std::pair<long long, long long> limit = class_wall_clock(st);
    st->rel_ref("bool_t KvStep::validWallClockLimit(string&)");
    long long hard = v ? v->wallClockLimit->hard : -1, soft = v ? v->wallClockLimit->soft : -1;
    string hardText = exceeding("hard", hard, limit.first, id(), cls);
    string softText = exceeding("soft", soft, limit.second, id(), cls);
    if (hardText.empty() && softText.empty()) return 1;
    err = hardText;
    err += softText;
    return 0;
}

void KvStep::applyClassDefaultResources()
{
    StepVars* v = stepVars();
    if (v == nullptr) return;
    // The class here, or the "default" class for one this cluster does not
    // configure (as the wall clock limits are measured).
    ConfigStanza* st = ConfigStore::instance().get_stanza(v->jobClass.chars(), STANZA_CLASS);
    if (st == nullptr) return;
    ResourceList nodeDefaults = class_defaults(st, "node_resources");
    ResourceList taskDefaults = class_defaults(st, "resources");
    st->rel_ref("void KvStep::applyClassDefaultResources()");
    if (nodeDefaults.empty() && taskDefaults.empty()) return;
    // What the user asked for keeps the class's defaults away: a node
    // requirement other than RDMA, any task requirement.
    int userNodes = 0, userTasks = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        for (int i = 0; i < n->resourceNames.size(); i++)
            if (strcmp(n->resourceNames[i].chars(), "RDMA") != 0) userNodes = 1;
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc))
            if (t->resourceNames.size() > 0) userTasks = 1;
    }
    if (userNodes) nodeDefaults.clear();
    if (userTasks) taskDefaults.clear();
    nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        for (const auto& r : nodeDefaults) n->addResourceReq(r.first.c_str(), r.second);
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            if (mode == Step::PARALLEL && t->isMaster()) continue;
            for (const auto& r : taskDefaults) t->addResourceReq(r.first.c_str(), r.second);
        }
    }
}
