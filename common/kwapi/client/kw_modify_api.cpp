// The public modify call.
#include "kwapi/client/kw_modify_api.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/objects/element.h"
#include "foundation/objects/field_io.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_remote_road.h"
#include "records/command/return_data.h"
#include "records/command/cmd_parms.h"
#include "records/job/node.h"
#include "kwapi/config/config_services.h"
#include "kwapi/jcf/jcf_text.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/qx_partition.h"

namespace {

// The modify exchange: 0 and the record end for an accepted change; -1
// and the record end, then a record of the refusal codes, the identifiers
// they name and the central manager's messages.
class ModifyTrans : public ParmsTransAction {
public:
    explicit ModifyTrans(CmdParms* p) : ParmsTransAction(CMD_ModifyJob, KW_ROUTE_NEGOTIATOR, p) {}
    void readAnswer(KwStream& s) override
    {
        int r = 0;
        if (!xdr_int(s.xdr(), &r) || !s.skiprecord()) {
            status = 0;
            return;
        }
        reply = r;
        if (r != -1) {
            answered = 1;
            return;
        }
        Element* codeList = nullptr;
        Element* idList = nullptr;
        if (!Element::route_decode(s, codeList) || !Element::route_decode(s, idList)) {
            if (codeList) codeList->deallocate();
            status = 0;
            return;
        }
        jobcodec::ints(codeList, codes);
        jobcodec::texts(idList, ids);
        codeList->deallocate();
        if (idList) idList->deallocate();
        // The messages come to requesters of protocol 150 and later.
        Element* messageList = nullptr;
        if (Element::route_decode(s, messageList) && messageList) {
            jobcodec::texts(messageList, messages);
            messageList->deallocate();
        }
        s.skiprecord();
        answered = 1;
    }
    int reply = 0;
    SimpleVector<int> codes{0, 5};
    SimpleVector<string> ids{0, 5};
    SimpleVector<string> messages{0, 5};
};

void fail(KwError** err, KwError* e)
{
    if (err) *err = e;
    else delete e;
}

KwError* bad_request(const char* what)
{
    KwError* e = new KwError(0, KwError::ERROR, 0, 61, 40, "%1$s: The modify request is not valid: %2$s.\n");
    e->arg(dprintf_command()).arg(what);
    return e;
}

struct Refusal {
    int code;
    const char* text;
};

// The texts of the central manager's refusal codes (set 61, number the
// code without its sign); %2$s is the identifier the code came with.
const Refusal kRefusals[] = {
    {-12, "%1$s: Step %2$s is not in an idle-like state; it cannot be changed so.\n"},
    {-13, "%1$s: Only a Vorlane administrator may make this change to step %2$s.\n"},
    {-14, "%1$s: Only the owner of step %2$s or a Vorlane administrator may change it.\n"},
    {-15, "%1$s: Step %2$s does not exist.\n"},
    {-16, "%1$s: Step %2$s is not running; its wall clock limits cannot be extended.\n"},
    {-17, "%1$s: The class is not valid for user %2$s.\n"},
    {-18, "%1$s: The class is not valid for group %2$s.\n"},
    {-19, "%1$s: Step %2$s would overlap a reservation if its wall clock limits were extended.\n"},
    {-20, "%1$s: Step %2$s is in a terminating state.\n"},
    {-21, "%1$s: Step %2$s cannot be made non preemptable because it overlaps a reservation.\n"},
    {-22, "%1$s: The shape given for step %2$s is not valid.\n"},
    {-23, "%1$s: Step %2$s is not a step of the parallel machine line; its machine line attributes cannot be changed.\n"},
    {-24, "%1$s: The size given for step %2$s is not valid.\n"},
    {-25, "%1$s: The connection or partition type given for step %2$s is not valid.\n"},
    {-26, "%1$s: The partition name given for step %2$s is empty.\n"},
    {-27, "%1$s: Step %2$s requests a partition; its connection, rotation and requirements cannot be changed.\n"},
    {-28, "%1$s: The resource statement for step %2$s was refused.\n"},
    {-30, "%1$s: The cluster option for step %2$s was refused.\n"},
    {-31, "%1$s: This attribute cannot be modified for scale across step %2$s.\n"},
    {-32, "%1$s: Step %2$s is a scale-across top dog and cannot be changed now.\n"},
    {-33, "%1$s: The class of step %2$s cannot be changed from or to \"data_stage\".\n"},
    {-34, "%1$s: Step %2$s cannot be made preemptable because it is a data stage step.\n"},
};

KwError* refusal(int code, const char* id, const char* message)
{
    // The central manager's own text, when it gave one, says it best; it
    // sends some without their line end (the cluster option's refusals).
    if (message && *message) {
        KwError* e = new KwError(0, KwError::ERROR, 0, 61, 41, "%1$s");
        std::string line(message);
        if (line.back() != '\n')
            line += '\n';
        e->arg(line.c_str());
        return e;
    }
    for (const Refusal& r : kRefusals)
        if (r.code == code) {
            KwError* e = new KwError(0, KwError::ERROR, 0, 61, -code, r.text);
            e->arg(dprintf_command()).arg(id);
            return e;
        }
    KwError* e = new KwError(0, KwError::ERROR, 0, 61, 1, "%1$s: The central manager refused the change of %2$s (%3$d).\n");
    e->arg(dprintf_command()).arg(id).arg(static_cast<long long>(code));
    return e;
}

}  // namespace

const char* kw_modify_type_name(int type)
{
    static const char* const names[] = {"CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN", "JOB_CLASS",
                                        "ACCOUNT_NO",      "PREEMPTABLE",       "SYSPRIO",         "QX_SIZE",
                                        "QX_SHAPE",        "QX_CONNECTION",     "QX_PARTITION",    "QX_ROTATE",
                                        "QX_REQUIREMENTS", "RESOURCES",         "NODE_RESOURCES",  "CLUSTER_OPTION",
                                        "DSTG_RESOURCES",  "QX_PARTITION_TYPE", "QX_USER_LIST"};
    return type >= 1 && type <= 19 ? names[type - 1] : "UNKNOWN";
}

namespace {

// Every task of the step with whether it is a parallel step's master.
template <class F>
void each_task(Step* st, F f)
{
    const int parallel = st->mode == Step::PARALLEL;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.next(nc); n != nullptr; n = st->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t != nullptr; t = n->tasks.next(tc))
            f(t, parallel && t->isMaster());
    }
}

}  // namespace

int kw_modify_set_task_requirement(Step* st, const char* name, long long amount, int* updated)
{
    int created = 0, changed = 0;
    each_task(st, [&](Task* t, int master) {
        for (int i = 0; i < t->resourceNames.size() && i < t->resourceCounts.size(); i++)
            if (strcasecmp(t->resourceNames[i].chars(), name) == 0) {
                t->resourceCounts[i].sprintf("%lld", amount);
                changed++;
                return;
            }
        if (!master) {
            t->addResourceReq(name, amount);
            created++;
        }
    });
    if (updated != nullptr)
        *updated = changed;
    return created;
}

void kw_modify_replace_task_requirements(Step* st, const std::vector<std::pair<std::string, long long>>& reqs)
{
    each_task(st, [&](Task* t, int master) {
        if (master)
            return;
        t->resourceNames.clear();
        t->resourceCounts.clear();
        for (const auto& r : reqs)
            t->addResourceReq(r.first.c_str(), r.second);
    });
}

void kw_modify_replace_node_requirements(Step* st, const std::vector<std::pair<std::string, long long>>& reqs)
{
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.next(nc); n != nullptr; n = st->nodes.next(nc)) {
        n->clearResourceReqs();
        for (const auto& r : reqs)
            n->addResourceReq(r.first.c_str(), r.second);
    }
}

int kw_modify_value_int64(const string& text, long long* v)
{
    const char* p = text.chars();
    if (p == nullptr || *p == '\0')
        return 0;
    char* end = nullptr;
    errno = 0;
    long long x = strtoll(p, &end, 10);
    if (errno == ERANGE || end == p || *end != '\0')
        return 0;
    *v = x;
    return 1;
}

int kw_modify_value_int(const string& text, int* v)
{
    long long x = 0;
    if (!kw_modify_value_int64(text, &x) || x < INT_MIN || x > INT_MAX)
        return 0;
    *v = static_cast<int>(x);
    return 1;
}

int kw_modify_apply_machine_line(StepVars* v, int type, const string& value)
{
    if (v == nullptr)
        return 0;
    // A request by name brought its own wiring, rotation and requirements;
    // asking another way forgets them with the name.
    auto forgetPartition = [v]() {
        if (!v->qxPartitionName.empty()) {
            v->qxConnection = QX_MESH;
            v->flags |= StepVars::ROTATE;
            v->qxRequirements = "";
        }
        v->qxPartitionName = "";
    };
    int n = 0;
    switch (type) {
    case QX_SIZE:
        if (!kw_modify_value_int(value, &n))
            return 0;
        v->qxSize = n;
        if (v->qxShape.isSet())
            v->qxShape.make() = Size3D();   // no shape
        forgetPartition();
        return 1;
    case QX_SHAPE: {
        int dims[3] = {0, 0, 0};
        if (parseDimension(value.chars(), dims) != 3)
            return 0;
        v->qxShape.make() = Size3D(dims[0], dims[1], dims[2]);
        v->qxSize = 0;
        forgetPartition();
        return 1;
    }
    case QX_CONNECTION:
        if (!kw_modify_value_int(value, &n))
            return 0;
        v->qxConnection = n;
        return 1;
    case QX_PARTITION:
        if (value.empty())
            return 0;
        v->qxPartitionName = value;
        v->qxSize = 0;
        if (v->qxShape.isSet())
            v->qxShape.make() = Size3D();   // no shape
        v->qxConnection = QX_MESH;
        v->flags |= StepVars::ROTATE;
        v->qxRequirements = "";
        return 1;
    case QX_ROTATE:
        if (!kw_modify_value_int(value, &n))
            return 0;
        if (n != 0)
            v->flags |= StepVars::ROTATE;
        else
            v->flags &= ~static_cast<unsigned int>(StepVars::ROTATE);
        return 1;
    case QX_REQUIREMENTS:
        if (value.empty())
            return 0;
        v->qxRequirements = value;
        return 1;
    case QX_PARTITION_TYPE:
        if (!kw_modify_value_int(value, &n) || n < QX_HPC || n > QX_HTC_LINUX_SMP)
            return 0;
        v->qxPartitionType = n;
        return 1;
    case QX_USER_LIST: {
        const std::vector<std::string> words = jcf::split_words(value.chars(), " \t");
        if (words.empty())
            return 0;
        v->qxUserList.clear();
        for (const std::string& w : words)
            v->qxUserList.insert(string(w.c_str()));
        return 1;
    }
    default: return 0;
    }
}

int kw_modify_value_is_text(int type)
{
    switch (type) {
    case JOB_CLASS:
    case ACCOUNT_NO:
    case QX_SHAPE:
    case QX_PARTITION:
    case QX_REQUIREMENTS:
    case RESOURCES:
    case NODE_RESOURCES:
    case CLUSTER_OPTION:
    case DSTG_RESOURCES:
    case QX_USER_LIST: return 1;
    default: return 0;
    }
}

int kw_modify_value_text(const KW_modify_entry& e, string& out)
{
    if (e.type < 1 || e.type > 19 || e.data == nullptr) return 0;
    if (kw_modify_value_is_text(e.type)) {
        out = static_cast<const char*>(e.data);
        return 1;
    }
    if (e.type == CONSUMABLE_MEMORY) {
        out.sprintf("%lld", *static_cast<const long long*>(e.data));
        return 1;
    }
    out.sprintf("%d", *static_cast<const int*>(e.data));
    return 1;
}

namespace {

// The request for another cluster: through the remote road, answered by
// that cluster's modify relay (a ModifyReturnData: rc 0 sent, -2 with the
// per-step refusals; any other rc, or none, not sent, its texts kept for
// kw_error).
int remote_modify(KwError** err, const KW_modify_entry& e, const string& value, const char* step,
                  const std::string& cluster)
{
    KwModifyParms* p = new KwModifyParms();
    p->get_ref("kw_modify");
    p->transactionCode = CMD_ModifyJob;
    p->userId = static_cast<int>(getuid());
    p->kinds.insert(e.type);
    p->values.insert(value);
    p->stepList.insert(string(step));
    KwRemoteAnswer a;
    int got = kw_remote_request(p, cluster, -1, "", a);
    p->rel_ref("kw_modify");
    if (got && a.data->rc == 0) return KW_MODIFY_SENT;
    if (got && a.data->rc == -2) {
        KwError* reasons = nullptr;
        for (int i = 0; i < a.data->ints[0].size(); i++) {
            const char* id = i < a.data->texts[0].size() ? a.data->texts[0][i].chars() : step;
            const char* msg = i < a.data->texts[1].size() ? a.data->texts[1][i].chars() : nullptr;
            KwError* r = refusal(a.data->ints[0][i], id, msg);
            if (reasons) reasons->append(r);
            else reasons = r;
        }
        fail(err, reasons ? reasons : refusal(0, step, nullptr));
        return KW_MODIFY_REFUSED;
    }
    // What the road said is printed by kw_error without an error.
    return KW_MODIFY_NOT_SENT;
}

}  // namespace

int kw_modify(int version, KwError** err, KW_modify_entry** entries, char** steps)
{
    if (err) *err = nullptr;
    if (version != KW_MODIFY_INTERFACE_VERSION) {
        fail(err, bad_request("unknown interface version"));
        return KW_MODIFY_BAD_REQUEST;
    }
    KW_modify_entry* e = entries ? entries[0] : nullptr;
    if (!e) {
        fail(err, bad_request("no change given"));
        return KW_MODIFY_BAD_REQUEST;
    }
    if (!steps || !steps[0] || !steps[0][0]) {
        fail(err, bad_request("no job step given"));
        return KW_MODIFY_BAD_REQUEST;
    }
    string value;
    if (!kw_modify_value_text(*e, value)) {
        fail(err, bad_request("unknown kind of change or no value"));
        return KW_MODIFY_BAD_REQUEST;
    }

    KwCommand cmd(string("kw_modify"), CMD_ModifyJob);
    const std::string remote = kw_remote_cluster_of_env();
    if (!remote.empty()) return remote_modify(err, *e, value, steps[0], remote);
    ApiProcess* process = cmd.process;
    const std::string host = process->centralManager();
    const int port = process->negotiatorPort();
    int answered = 0;
    int delivered = 0;
    int reply = 0;
    KwError* reasons = nullptr;
    if (!host.empty() && port > 0) {
        KwModifyParms* p = new KwModifyParms();
        p->get_ref("kw_modify");
        p->transactionCode = CMD_ModifyJob;
        p->userId = static_cast<int>(getuid());
        p->kinds.insert(e->type);
        p->values.insert(value);
        p->stepList.insert(string(steps[0]));
        ModifyTrans* t = new ModifyTrans(p);
        t->get_ref("kw_modify");
        answered = kw_run_client_transaction(t, host.c_str(), port, cmd.timeoutMs);
        delivered = t->sent;
        reply = t->reply;
        if (answered && reply == -1) {
            for (int i = 0; i < t->codes.size(); i++) {
                const char* id = i < t->ids.size() ? t->ids[i].chars() : steps[0];
                const char* msg = i < t->messages.size() ? t->messages[i].chars() : nullptr;
                KwError* r = refusal(t->codes[i], id, msg);
                if (reasons) reasons->append(r);
                else reasons = r;
            }
            if (!reasons) reasons = refusal(0, steps[0], nullptr);
        }
        t->rel_ref("kw_modify");
        p->rel_ref("kw_modify");
    }
    if (answered && reply == 0) return KW_MODIFY_SENT;
    if (answered && reply == -1) {
        fail(err, reasons);
        return KW_MODIFY_REFUSED;
    }
    if (!delivered) {
        KwError* m = new KwError(0, KwError::ERROR, 0, 28, 62,
                                 "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to "
                                 "central manager.\n");
        m->arg(dprintf_command()).arg(static_cast<long long>(CMD_ModifyJob));
        fail(err, m);
        return KW_MODIFY_NOT_SENT;
    }
    KwError* m = new KwError(0, KwError::ERROR, 0, 61, 42,
                             "%1$s: The central manager did not accept the modify request (%2$d).\n");
    m->arg(dprintf_command()).arg(static_cast<long long>(CMD_ModifyJob));
    fail(err, m);
    return KW_MODIFY_NOT_SENT;
}
