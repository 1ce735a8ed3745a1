/*
 * Changes one attribute of one job step for a requester: do_command decodes the request, finds the
 * step, takes the queues lock and then the step's write lock, and lets check_request and the
 * handler picked by dispatch decide. A handler returns REFUSED, APPLIED or FORWARD. Refusals
 * gather in acks, step_ids and error_messages and go out through send_ack_vector; the other two
 * outcomes are answered 0, and only FORWARD passes the request on to the job queue daemon.
 * Handlers that move a step to another class or priority take it off its queues first and file it
 * again last, because its records and sort values change in between.
 */
#include "usercmd/modify_job_inbound_transaction.h"

#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/kw_modify_api.h"
#include "kwapi/config/config_services.h"
#include "kwapi/jcf/jcf_text.h"
#include "kwapi/config/config_stanza.h"
#include "kwapi/config/config_store.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/adapter_req.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_cluster.h"
#include "trans/outbound_step_trans_action.h"
#include "scaleacross/send_job_map_outbound_transaction.h"

namespace {

const char* const kDoCommand = "ModifyCommand::do_command";
// The largest signed 32-bit integer stands for "no limit". extend_limit leaves a limit at or above
// it alone and add_capped never returns more, so an extension can turn a limit into an unlimited
// one, after which further extensions are turned down.
const long long kUnlimited = 2147483647LL;

// The two pending states count as well as the finished ones: check_request answers -20 for a step
// that is still on its way out, whatever kind of change is asked.
int is_terminating(int state)
{
    switch (state) {
    case Step::COMPLETE_PENDING:
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::TERMINATED: return 1;
    default: return 0;
    }
}

// The states in which a wall clock extension is accepted. A preempted or resuming step counts,
// since it has been started and has a limit to extend; an idle one does not and is answered -16.
int is_running_like(int state)
{
    switch (state) {
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
    case Step::RESUME_PENDING: return 1;
    default: return 0;
    }
}

// Relies on the order of the enumeration: a kind placed between QX_SIZE and QX_REQUIREMENTS counts
// as a Hexaspan attribute without further change here, while the partition type and the user list
// lie outside that range and are tested by name.
int is_machine_line_type(int type) { return (type >= QX_SIZE && type <= QX_REQUIREMENTS) || type == QX_PARTITION_TYPE || type == QX_USER_LIST; }

// Either direction of staging is enough. The answer cuts both ways in do_command: a data stage
// step takes no "resources" statement, and any other step takes no "dstg_resources" statement.
int is_data_stage(cmStep* s) { return (s->stepVarsFlags() & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) != 0; }

int is_scale_across(cmStep* s) { return (s->stepVarsFlags() & STEPVARS_SCALE_ACROSS) != 0; }

// A value text as the kind wants it: the whole text a decimal number.
// Whether the value text of a kind converts (texts always do).
int value_converts(int type, const string& value)
{
    // do_command calls this before any handler runs, which is why the handlers read the number
    // again without looking at the conversion's result. A new kind with a numeric value needs a
    // case here, or a text that is no number would reach its handler and be taken as the handler's
    // starting value.
    switch (type) {
    case CONSUMABLE_MEMORY: {
        long long v;
        return kw_modify_value_int64(value, &v);
    }
    case CONSUMABLE_CPUS:
    case WCLIMIT_ADD_MIN:
    case PREEMPTABLE:
    case SYSPRIO:
    case QX_SIZE:
    case QX_CONNECTION:
    case QX_ROTATE:
    case QX_PARTITION_TYPE: {
        int v;
        return kw_modify_value_int(value, &v);
    }
    default: return 1;
    }
}

long long add_capped(long long old, long long seconds)
{
    // The sum is formed in 64 bits, so it can pass the 32-bit range before it is cut. A limit of
    // 2147483000 extended by 3600 gives 2147486600 and comes back as 2147483647.
    long long v = old + seconds;
    return v > kUnlimited ? kUnlimited : v;
}

// Takes the step off its queues for a change of its class or priority:
// an idle step also leaves its class records and queued counts (its
// filing admits it again); a step in another state keeps its counts and
// only leaves its user class queue, 1 when it was there.
int take_out(cm* d, cmStep* s)
{
    // Has to run while the step still carries its old class and priority: the records it leaves
    // are reached through the step's own pointers, which modify_class replaces afterwards.
    d->dequeue_step(s);
    if (s->state() == Step::IDLE) {
        d->leave_class_lists(s);
        return 0;
    }
    // Only this path can return 1. For an idle step the answer is 0, so that file_again does not
    // add it to the class queue by hand when its filing already admits it again.
    return s->uclass_rec != nullptr && s->uclass_rec->removeQueued(s);
}

// The closing half of take_out. uclass_rec may by now be a different record from the one the step
// left, so the step is added to the queue of its new class; queued must be the value from the
// removal, or a step would enter a queue it was not in.
void file_again(cm* d, cmStep* s, int queued)
{
    if (queued && s->uclass_rec != nullptr)
        s->uclass_rec->addQueued(s);
    d->enqueue_step(s);
}

}  // namespace

// The negotiator thread is woken here and not in do_command, so it starts after the locks and
// references of the request are gone. The tap is made whatever the outcome, refusals included.
ModifyJobInboundTransaction::~ModifyJobInboundTransaction()
{
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}

// found is set before the right and the state are tested, so a step that exists but is refused
// still counts as found. do_command does not come through here: it looks the step up by name and
// uses check_request.
int ModifyJobInboundTransaction::check_step(cmStep* s)
{
    found = 1;
    return check_right_and_state(s, "User %s cannot change execution factor of step %s\n");
}

// Adds one entry to each of the three lists, so that entries at the same position speak of the
// same refusal. Nothing is sent and no outcome is set: the caller still has to return REFUSED, or
// the requester would be answered 0 and the lists dropped.
void ModifyJobInboundTransaction::refuse(int code, const string& id, const string& message)
{
    acks.insert(code);
    step_ids.insert(id);
    error_messages.insert(message);
}

void ModifyJobInboundTransaction::send_ack_vector()
{
    stream->encode();
    // The -1 travels in a record of its own and tells the requester that lists follow; a change
    // that was made is answered with a plain 0 instead.
    int ack = -1;
    status = xdr_int(stream->xdr(), &ack) && stream->endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "ModifyJob: Cannot send ack(-1) to kwmodify command.\n");
        return;
    }
    // The order of the rows is the order on the wire. The messages stand last because a peer below
    // protocol 150 is sent the first two rows only, so a new list cannot simply be put in front of
    // them.
    struct Part {
        KW_Type type;
        GenericVector* values;
        const char* failure;
    } parts[] = {
        {KWT_INTEGER, &acks, "ModifyJob: Cannot send vector of acks to kwmodify command.\n"},
        {KWT_STRING, &step_ids, "ModifyJob: Cannot send vector of stepids to kwmodify command.\n"},
        {KWT_STRING, &error_messages, "ModifyJob: Cannot send vector of error messages to kwmodify command.\n"},
    };
    // Requesters before protocol 150 know no message list.
    const int count = stream->peerVersion() > 149 ? 3 : 2;
    for (int i = 0; i < count; i++) {
        // A null element counts as a failed send. The element is given back before status is
        // looked at, so the early return on a failure does not leave it behind.
        Element* e = Element::allocate_array(parts[i].type, parts[i].values);
        status = e != nullptr && e->route(*stream);
        if (e != nullptr)
            e->deallocate();
        if (!status) {
            dprintfx(D_ALWAYS, 0, "%s", parts[i].failure);
            return;
        }
    }
    status = stream->endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, 0, "ModifyJob: Cannot send end of record\n");
}

// Returns 1 when the step may be changed. The tests run from permission through state to the rules
// of single kinds and stop at the first that fails, so one refusal at most is recorded and the
// order decides which code the requester sees: a user without the right learns nothing of the
// step's state.
int ModifyJobInboundTransaction::check_request(cmStep* s, int type, int right)
{
    const char* id = s->id().chars();
    // These kinds need a right of 2, the others any right but 0. With a right of 1, a JOB_CLASS
    // change passes and a SYSPRIO change is answered -13.
    const int adminOnly = type == WCLIMIT_ADD_MIN || type == PREEMPTABLE || type == SYSPRIO;
    if (adminOnly ? right != 2 : right == 0) {
        dprintfx(D_FULLDEBUG, 0, adminOnly ? "User %s is not a KW administrator.\n" : "User %s is not the step owner.\n",
                 requesterName.chars());
        dprintfx(D_ALWAYS, 0, "User %s cannot change %s of step %s\n", requesterName.chars(), kw_modify_type_name(type), id);
        refuse(adminOnly ? -13 : -14, s->id());
        return 0;
    }
    dprintfx(D_FULLDEBUG, 0, "%s: Passed permission check.\n", kDoCommand);
    const int state = s->state();
    if (is_terminating(state)) {
        dprintfx(D_FULLDEBUG, 0, "Step %s is in a terminating state.\n", id);
        refuse(-20, s->id());
        return 0;
    }
    // Three state rules apply once terminating steps are gone: an extension needs a started step,
    // a change of preemptability or of the system priority fits any remaining state, and the other
    // kinds need an idle-like step because they alter what the step is scheduled by.
    if (type == WCLIMIT_ADD_MIN) {
        if (!is_running_like(state)) {
            dprintfx(D_FULLDEBUG, 0, "Step %s is not in a running-like state.\n", id);
            refuse(-16, s->id());
            return 0;
        }
    } else if (type != PREEMPTABLE && type != SYSPRIO && !s->isIdleLike()) {
        dprintfx(D_FULLDEBUG, 0, "Step %s is not in an idle-like state.\n", id);
        refuse(-12, s->id());
        return 0;
    }
    // Kinds not listed, such as JOB_CLASS, SYSPRIO and CLUSTER_OPTION, stay open to a scale-across
    // step. CLUSTER_OPTION has to be among them, since setting it to "none" is how the step stops
    // being one.
    const int notForScaleAcross = type == CONSUMABLE_CPUS || type == CONSUMABLE_MEMORY || type == WCLIMIT_ADD_MIN ||
                                  type == ACCOUNT_NO || type == PREEMPTABLE || type == RESOURCES ||
                                  type == NODE_RESOURCES;
    if (notForScaleAcross && is_scale_across(s)) {
        dprintfx(D_FULLDEBUG, 0, "This attribute can not be modified for scale across step %s\n", id);
        refuse(-31, s->id());
        return 0;
    }
    if (is_machine_line_type(type) && s->mode != Step::HEXASPAN) {
        dprintfx(D_FULLDEBUG, 0, "Hexaspan job attributes can not be modified for non hexaspan step %s\n", id);
        refuse(-23, s->id());
        return 0;
    }
    dprintfx(D_FULLDEBUG, 0, "%s: Passed step state check.\n", kDoCommand);
    // A partition asked for by name comes with its own wiring, rotation
    // and base partitions.
    if ((type == QX_CONNECTION || type == QX_ROTATE || type == QX_REQUIREMENTS) && s->stepVars() != nullptr &&
        !s->stepVars()->qxPartitionName.empty()) {
        dprintfx(D_ALWAYS, 0,
                 "Hexaspan job attributes QX_CONNECTION, QX_ROTATE, or QX_REQUIREMENTS can not be modified for step %s "
                 "because QX_PARTITION is set.\n",
                 id);
        refuse(-27, s->id());
        return 0;
    }
    return 1;
}

void ModifyJobInboundTransaction::do_command()
{
    static const char* const fn = "virtual void ModifyJobInboundTransaction::do_command()";
    dprintfx(D_ALWAYS, 0, "Got Modify command\n");
    dprintfx(0, D_PERF_HI, "@@@ ModifyJob\n");
    cm* d = cm::thecm;
    KwModifyParms* p = new KwModifyParms();
    // The request record is reference counted and each way out of this method gives this reference
    // back; a new early return must do the same.
    p->get_ref(fn);
    // The requester is the connection's authenticated user, never the
    // name the record carries.
    if (d == nullptr || !decode_request(p)) {
        dprintfx(D_ALWAYS, 0, "Error found processing Modify command\n");
        p->rel_ref(fn);
        // Requests that cannot be decoded, carry an unknown kind or a value that does not convert
        // end with status 0 and no list reply from here. Send_ack_vector is kept for well-formed
        // requests that are refused.
        status = 0;
        return;
    }
    // An empty list is refused, and nothing past its end is read.
    if (p->kinds.size() == 0 || p->values.size() == 0 || p->stepList.size() == 0) {
        dprintfx(D_ALWAYS, 0, "Modify request without a step or a value\n");
        refuse(-15, p->stepList.size() > 0 ? p->stepList[0] : string(""));
        p->rel_ref(fn);
        send_ack_vector();
        return;
    }
    const int type = p->kinds[0];
    // Tested before the kind is used for anything else. A kind inside 1 to 19 that dispatch has no
    // case for is not an error at this point; it gets a -23 refusal there.
    if (type < 1 || type > 19) {
        dprintfx(D_ALWAYS, 0, "Unknown modify command type\n");
        p->rel_ref(fn);
        status = 0;
        return;
    }
    // Copies, so that the name and the value do not depend on the lists in p, which are cut down
    // below.
    const string stepName = p->stepList[0];
    const string value = p->values[0];
    if (!value_converts(type, value)) {
        dprintfx(D_ALWAYS, 0, "The value \"%s\" is not valid for %s\n", value.chars(), kw_modify_type_name(type));
        dprintfx(D_ALWAYS, 0, "Error found processing Modify command\n");
        p->rel_ref(fn);
        status = 0;
        return;
    }
    // Only the first step is changed; the job queue daemon hears of that
    // one alone.
    while (p->stepList.size() > 1)
        p->stepList.remove(p->stepList.size() - 1);
    // The same record p is forwarded later, so cutting its lists is what keeps the two sides in
    // agreement. Removal goes from the end: with three entries, index 2 goes and then index 1, and
    // the entry that is applied stays at index 0.
    while (p->kinds.size() > 1)
        p->kinds.remove(p->kinds.size() - 1);
    while (p->values.size() > 1)
        p->values.remove(p->values.size() - 1);
    step_list.insert(stepName);
    dprintfx(D_FULLDEBUG, 0, "User %s requested to modify step %s\n", requesterName.chars(), stepName.chars());
    dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    // The path's lock is already free when this returns; what keeps the step in existence from
    // here on is the reference the look-up hands over, given back by rel_ref on both ways out
    // below.
    cmStep* s = d->global_steppath.find_r(const_cast<char*>(stepName.chars()));
    dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", fn);
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0, "Step %s does not exist\n", stepName.chars());
        refuse(-15, stepName);
        p->rel_ref(fn);
        send_ack_vector();
        return;
    }
    dprintfx(D_FULLDEBUG | 0x8000, 0, "User %s requested to modify %s of step %s\n", requesterName.chars(),
             kw_modify_type_name(type), stepName.chars());
    const int right = check_permission(s);
    // The queues lock comes first and the step's write lock second; code that takes both has to
    // keep this order to avoid a deadlock. The handlers rely on both being held, as they take the
    // step off its queues and file it again without locking anything for that themselves.
    queues_lock(kDoCommand);
    s->writeLock(fn);

    // Starting from REFUSED lets the branches below that only record a refusal leave it as it is;
    // dispatch alone can change it.
    Outcome outcome = REFUSED;
    // RESOURCES and DSTG_RESOURCES each belong to one sort of step, and the pair of tests keeps
    // them apart. NODE_RESOURCES is in neither test and goes on to check_request.
    if (type == RESOURCES && is_data_stage(s)) {
        string m;
        dprintfToBuf(m, 0x82, 38, 45, "%1$s: 2512-213 Cannot modify the %2$s keyword for data stage step %3$s.\n",
                     dprintf_command(), "resources", stepName.chars());
        refuse(-28, stepName, m);
    } else if (type == DSTG_RESOURCES && !is_data_stage(s)) {
        string m;
        dprintfToBuf(m, 0x82, 38, 46, "%1$s: 2513-214 Cannot modify the \"dstg_resources\" keyword for step %2$s.\n",
                     dprintf_command(), stepName.chars());
        refuse(-28, stepName, m);
    } else if (is_scale_across(s) && s->topDog != nullptr) {
        // The backfill plan holds machines for it as it stands.
        dprintfx(D_ALWAYS, 0, "Can not modify scale-across top dog %s.\n", stepName.chars());
        refuse(-32, stepName);
    } else if (check_request(s, type, right)) {
        outcome = dispatch(s, p, type, value);
    }

    // Here the locks are dropped before the reply is written, so a requester that reads slowly
    // holds up neither the queues nor the step.
    if (outcome == REFUSED) {
        s->unlock(fn);
        queues_unlock(kDoCommand);
        s->rel_ref(fn);
        p->rel_ref(fn);
        send_ack_vector();
        return;
    }
    // The change is made: answered while the step is still locked.
    send_answer(0);
    queues_unlock(kDoCommand);
    // Looked up while the step is still locked. The machine comes with a reference of its own,
    // given back below when it is not null.
    cmMachine* schedd = d->scheddMachine(s);
    s->unlock(fn);
    // APPLIED also comes this far: the requester has its 0, but there is nothing for the job queue
    // daemon to do, for example when the cluster option already had the value asked for.
    if (outcome == FORWARD) {
        if (schedd != nullptr) {
            // p goes out as the handler left it: after an extension its kind also carries the bits
            // that say which limits were extended.
            schedd->enqueueToSchedd(new ModifyJobOutboundTransaction(p));
            dprintfx(D_FULLDEBUG, 0, "Modify of %s of step %s sent to the job queue daemon on %s\n",
                     kw_modify_type_name(type), stepName.chars(), schedd->name.chars());
        } else {
            dprintfx(D_ALWAYS, 0, "No job queue daemon machine for step %s: the modify is not passed on\n", stepName.chars());
        }
    }
    SendJobMapOutboundTransaction::queueJobMap(s);
    if (schedd != nullptr)
        schedd->rel_ref(fn);
    s->rel_ref(fn);
    p->rel_ref(fn);
    // Only the log line is conditional. The tap itself is made by the destructor.
    if (d->negotiationRequested)
        dprintfx(D_FULLDEBUG, 0, "Tapping the negotiator thread.\n");
}

// Runs with the queues and the step locked and after check_request has passed, so the handlers
// test only what is special to their kind. p is handed to modify_wall_clock alone, the one handler
// that writes results into the request.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::dispatch(cmStep* s, KwModifyParms* p, int type,
                                                                           const string& value)
{
    switch (type) {
    case CONSUMABLE_CPUS:
    case CONSUMABLE_MEMORY: return modify_consumable(s, type, value);
    case WCLIMIT_ADD_MIN: return modify_wall_clock(s, p, value);
    case JOB_CLASS: return modify_class(s, value);
    case ACCOUNT_NO: return modify_account(s, value);
    case PREEMPTABLE: return modify_preemptable(s, value);
    case SYSPRIO: return modify_sysprio(s, value);
    case RESOURCES:
    case NODE_RESOURCES:
    case DSTG_RESOURCES: return modify_resources(s, type, value);
    case CLUSTER_OPTION: return modify_cluster_option(s, value);
    case QX_SIZE:
    case QX_SHAPE:
    case QX_CONNECTION:
    case QX_PARTITION:
    case QX_ROTATE:
    case QX_REQUIREMENTS:
    case QX_PARTITION_TYPE:
    case QX_USER_LIST: return modify_machine_line(s, type, value);
    // Reached by kinds within the accepted range that have no handler. The text is built once for
    // the reply and once through the message catalog for the log, so a change of wording belongs
    // in both.
    default: {
        string m;
        m.sprintf("%s: changes of the %s keyword are not available yet.\n", dprintf_command(), kw_modify_type_name(type));
        dprintfx(D_ALWAYS | D_CATALOG, 0, 62, 2, "%1$s: changes of the %2$s keyword are not available yet.\n",
                 dprintf_command(), kw_modify_type_name(type));
        refuse(-23, s->id(), m);
        return REFUSED;
    }
    }
}

namespace {

// The node of the step whose node_resources statement names the resource
// (compared without regard to case), with the name as the node keeps it;
// only the first node when firstOnly.
Node* node_requesting(cmStep* s, const char* resource, int firstOnly, string& asKept)
{
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.next(nc); n != nullptr; n = s->nodes.next(nc)) {
        // Only a hit sets asKept, so callers must look at the returned node first. Asking for
        // "consumablecpus" finds "ConsumableCpus", and that second spelling is what a message can
        // then show.
        for (int i = 0; i < n->resourceNames.size(); i++)
            if (strcasecmp(n->resourceNames[i].chars(), resource) == 0) {
                asKept = n->resourceNames[i];
                return n;
            }
        if (firstOnly)
            break;
    }
    return nullptr;
}

// Whether a task's resources statement names the resource: any task that
// carries the statement (a parallel step's master task carries none).
int task_requesting(cmStep* s, const char* resource)
{
    const int parallel = s->mode == Step::PARALLEL;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.next(nc); n != nullptr; n = s->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t != nullptr; t = n->tasks.next(tc)) {
            // The skip is limited to parallel steps: in the other modes a master task's names are
            // compared like those of the rest.
            if (parallel && t->isMaster())
                continue;
            for (int i = 0; i < t->resourceNames.size(); i++)
                if (strcasecmp(t->resourceNames[i].chars(), resource) == 0)
                    return 1;
        }
    }
    return 0;
}

// A resource the cluster holds (FLOATING_RESOURCES), not a machine.
int is_floating(const char* resource)
{
    // Without a cluster record no resource counts as floating, so the test in modify_resources
    // lets the name through instead of refusing it.
    KwCluster* c = KwConfig::this_cluster;
    if (c == nullptr)
        return 0;
    for (int i = 0; i < c->floatingNames.size(); i++)
        if (strcasecmp(c->floatingNames[i].chars(), resource) == 0)
            return 1;
    return 0;
}

}  // namespace

void ModifyJobInboundTransaction::refuse_statement(cmStep* s, const string& message)
{
    dprintfx(D_ALWAYS, 0, "%s", message.chars());
    // The message goes back without its line end, as every refusal's text.
    string sent = message;
    // Just one line end is taken off, so the text "abc\n" is sent as "abc". The length test comes
    // first because an empty message has no last character to look at.
    if (sent.length() > 0 && sent.chars()[sent.length() - 1] == '\n')
        sent = string(sent.chars(), sent.length() - 1);
    refuse(-28, s->id(), sent);
}

void ModifyJobInboundTransaction::refuse_both_statements(cmStep* s, const char* resource)
{
    string m;
    dprintfToBuf(m, 0x82, 2, 213,
                 "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both the \"resources\" and "
                 "\"node_resources\" statements.\n",
                 dprintf_command(), resource);
    refuse_statement(s, m);
}

// A result of 1 means that the refusal is already recorded; the caller returns REFUSED and adds
// nothing, or the requester would get two entries for one mistake. All nodes are searched, not
// just the first.
int ModifyJobInboundTransaction::refuse_node_statement_conflict(cmStep* s, const char* resource)
{
    string kept;
    if (node_requesting(s, resource, 0, kept) == nullptr)
        return 0;
    refuse_both_statements(s, kept.chars());
    return 1;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_consumable(cmStep* s, int type,
                                                                                    const string& value)
{
    long long amount = 0;
    // The amount is read in 64 bits for both kinds, although value_converts has held a CPU count
    // to what an int conversion accepts.
    kw_modify_value_int64(value, &amount);
    const char* name = type == CONSUMABLE_CPUS ? "ConsumableCpus" : "ConsumableMemory";
    dprintfx(D_FULLDEBUG, 0, type == CONSUMABLE_CPUS ? "Modify ConsumableCpus to be %lld\n" : "Modify ConsumableMemory to be %lld\n",
             amount);
    // Every node is checked before any task changes: a resource the
    // node_resources statement names is not also asked per task.
    if (refuse_node_statement_conflict(s, name))
        return REFUSED;
    kw_modify_set_task_requirement(s, name, amount);
    s->recreate_step_vector = 1;
    return FORWARD;
}

namespace {

// One of the two wall-clock limits with its queue, end time and the
// texts of its log lines.
struct LimitSide {
    const char* name;   // "Hard", "Soft"
    const char* notSpecified;
    const char* unlimited;
    const char* notQueued;
    const char* removed;
    const char* current;
    const char* original;
    const char* added;
    // These members let extend_limit serve both limits with one body. value picks the field inside
    // a KwLimit and is used on the current and on the initial limit alike; queue is a function
    // because the queues belong to a cm object that is only known at run time.
    long long KwLimit::*value;
    TimeDelayQueue& (*queue)(cm&);
    int cmStep::*endTime;
    void (cmStep::*adjust)(int);
};

// The entries follow the member order of LimitSide. The texts are format strings used through
// pointers, so their arguments must match the calls in extend_limit: current and original take two
// %lld, added takes the step's name and an int, and the others the name alone.
const LimitSide kHard = {
    "Hard",
    "Hard Wall Clock Limit is not specified for step %s.\n",
    "Hard Wall Clock Limit is unlimited for step %s.\n",
    "Step %s is not in Hard Wall Clock Limit queue.\n",
    "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: removed Step %s from wallclockhardqueue\n",
    "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
    "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
    "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: added Step %s with end_time of %d to wallclockhardqueue\n",
    &KwLimit::hard,
    [](cm& d) -> TimeDelayQueue& { return d.wallClockHardQueue; },
    &cmStep::expected_end_time,
    &cmStep::adj_expected_end_time};
const LimitSide kSoft = {
    "Soft",
    "Soft Wall Clock Limit is not specified for step %s.\n",
    "Soft Wall Clock Limit is unlimited for step %s.\n",
    "Step %s is not in Soft Wall Clock Limit queue.\n",
    "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: removed Step %s from wallclocksoftqueue\n",
    "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
    "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
    "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: added Step %s with end_time of %d to wallclocksoftqueue\n",
    &KwLimit::soft,
    [](cm& d) -> TimeDelayQueue& { return d.wallClockSoftQueue; },
    &cmStep::soft_limit_end_time,
    &cmStep::adj_soft_limit_end_time};

// Returns 1 only when the limit was really lengthened; modify_wall_clock turns that into the bit
// it sends on. The tests that can end in 0 stand before the first change, so a 0 means that
// neither the limits nor the queue were touched.
int extend_limit(const LimitSide& side, cmStep* s, long long seconds, int notQueued)
{
    StepVars* v = s->stepVars();
    const char* id = s->id().chars();
    // -1 marks a limit that was never set, and an extension does not create one.
    if (v == nullptr || v->wallClockLimit.get().*side.value == -1) {
        dprintfx(D_FULLDEBUG, 0, side.notSpecified, id);
        return 0;
    }
    // It is enough that one of the two values is unlimited, the current or the initial one: both
    // are raised together below.
    if (v->wallClockLimit.get().*side.value >= kUnlimited || v->initialWallClockLimit.get().*side.value >= kUnlimited) {
        dprintfx(D_FULLDEBUG, 0, side.unlimited, id);
        return 0;
    }
    // A shortening is no extension: it would wrap into a limit beyond any
    // the administrator meant.
    if (seconds <= 0) {
        dprintfx(D_ALWAYS, 0, "An extension of %lld seconds leaves the %s Wall Clock Limit of step %s unchanged.\n",
                 seconds, side.name, id);
        return 0;
    }
    cm* d = cm::thecm;
    // q stays null when notQueued is set. The limits and the end time are then still changed, but
    // the queue is neither left nor entered.
    TimeDelayQueue* q = d != nullptr && !notQueued ? &side.queue(*d) : nullptr;
    int requeue = 0;
    if (q != nullptr) {
        // The step leaves the queue before its end time moves, since it is filed there by that
        // time. requeue remembers whether it was in the queue at all, so that a step that was not
        // does not get an entry through its extension.
        requeue = q->dequeue(s);
        if (requeue)
            dprintfx(D_FULLDEBUG, 0, side.removed, id);
        else
            dprintfx(D_FULLDEBUG, 0, side.notQueued, id);
    }
    const long long oldCurrent = v->wallClockLimit.get().*side.value;
    const long long oldOriginal = v->initialWallClockLimit.get().*side.value;
    v->wallClockLimit.make().*side.value = add_capped(oldCurrent, seconds);
    // An initial limit that was never set stays at -1. Without the test an extension by 3600 would
    // make it 3599, which looks like a real limit.
    if (oldOriginal >= 0)
        v->initialWallClockLimit.make().*side.value = add_capped(oldOriginal, seconds);
    dprintfx(D_FULLDEBUG, 0, side.current, oldCurrent, v->wallClockLimit.get().*side.value);
    dprintfx(D_FULLDEBUG, 0, side.original, oldOriginal, v->initialWallClockLimit.get().*side.value);
    (s->*side.adjust)(static_cast<int>(seconds > kUnlimited ? kUnlimited : seconds));
    // Comes after the adjustment, so that the step is filed under its new end time. An extension
    // by 10 minutes passes 600 to adjust and turns a current limit of 3600 into 4200.
    if (requeue) {
        q->enqueue(s);
        dprintfx(D_FULLDEBUG, 0, side.added, id, s->*side.endTime);
    }
    return 1;
}

}  // namespace

int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* s, long long seconds, int notQueued)
{
    return extend_limit(kHard, s, seconds, notQueued);
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* s, long long seconds, int notQueued)
{
    // A soft limit that has already been reached is not reopened. The hard limit can still be
    // extended by the same request, which is then forwarded with the hard bit alone.
    if (s->soft_limit_reached) {
        dprintfx(D_FULLDEBUG, 0, "Soft Wall Clock Limit is already expired for step %s.\n", s->id().chars());
        return 0;
    }
    return extend_limit(kSoft, s, seconds, notQueued);
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_wall_clock(cmStep* s, KwModifyParms* p,
                                                                                    const string& value)
{
    int minutes = 0;
    kw_modify_value_int(value, &minutes);
    dprintfx(D_FULLDEBUG, 0, "Increase Wall Clock Limits by %lld minutes\n", static_cast<long long>(minutes));
    // Minutes are widened before the multiplication: 40000000 minutes are 2400000000 seconds, more
    // than an int holds. Calls that take an int are given at most 2147483647.
    const long long seconds = static_cast<long long>(minutes) * 60;
    // Asked before either limit changes, so a refusal leaves the step as it was. Zero or negative
    // values skip the question because extend_limit leaves the limits alone for them.
    if (seconds > 0 && s->overlapWithReservation(static_cast<int>(seconds > kUnlimited ? kUnlimited : seconds))) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a reservation "
                 "if its wall clock limit is extended.\n",
                 s->id().chars());
        refuse(-19, s->id());
        return REFUSED;
    }
    cm* d = cm::thecm;
    // With apiScheduler set the two wall clock queues are not used for the step, and the job queue
    // daemon is told so by a bit in the kind.
    const int notQueued = d != nullptr && d->apiScheduler;
    if (notQueued)
        p->kinds[0] |= API_NOT_QUEUED;
    int changed = 0;
    // The two extensions are called one after the other and not joined by a logical or, which
    // would skip the soft limit once the hard one had succeeded. Each success leaves its own bit
    // in the request, so the receiver learns which limit to change.
    if (extend_hard_wall_clock_limit(s, seconds, notQueued)) {
        p->kinds[0] |= HARD_EXTENDED;
        changed = 1;
    }
    if (extend_soft_wall_clock_limit(s, seconds, notQueued)) {
        p->kinds[0] |= SOFT_EXTENDED;
        changed = 1;
    }
    if (!changed)
        dprintfx(D_ALWAYS, 0, "Wall Clock Limits of step %s unchanged: nothing is sent to the job queue daemon.\n",
                 s->id().chars());
    // A request that changes neither limit is no refusal: the requester is answered 0 and the
    // reason stands in the log.
    return changed ? FORWARD : APPLIED;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_class(cmStep* s, const string& value)
{
    static const char* const fn = "ModifyJobInboundTransaction::modify_class";
    cm* d = cm::thecm;
    StepVars* v = s->stepVars();
    dprintfx(D_FULLDEBUG, 0, "Modify JOB_CLASS to be %s\n", value.chars());
    const char* current = v != nullptr ? v->jobClass.chars() : "";
    // The data_stage class is closed in both directions: a step can neither leave it nor be moved
    // into it.
    if (strcmpx(current, "data_stage") == 0 || strcmpx(value.chars(), "data_stage") == 0) {
        dprintfx(D_ALWAYS, 0, "Class \"%s\" cannot be changed to \"%s\"\n", current, value.chars());
        refuse(-33, s->id());
        return REFUSED;
    }
    Job* j = s->job();
    const char* user = j != nullptr && j->credential() != nullptr ? j->credential()->uname.chars() : "";
    const char* group = v != nullptr ? v->group.chars() : "";
    // Both tests run, so the log names both faults, but the reply has room for one. When group and
    // user both fail, the later user test overwrites the first result and the answer is -17. The
    // name sent with the code is the group's or the user's, not the step's.
    int code = 0;
    string id;
    if (!parse_group_in_class(group, value.chars(), nullptr)) {
        dprintfx(D_ALWAYS, 0, "Class \"%s\" is not valid for group \"%s\".\n", value.chars(), group);
        code = -18;
        id = group;
    }
    if (!parse_user_in_class(user, value.chars(), nullptr)) {
        dprintfx(D_ALWAYS, 0, "Class \"%s\" is not valid for user \"%s\".\n", value.chars(), user);
        code = -17;
        id = user;
    }
    if (code != 0) {
        refuse(code, id);
        return REFUSED;
    }
    trace_step_queues("", "queues before changing class name:\n", s);
    // From here on the order matters: the step leaves by its old records, then gets the class
    // name, the records found by it, the context and the priority, and is filed last. Filing it
    // any earlier would put it under values that are about to change.
    const int queued = take_out(d, s);
    v->jobClass = value;
    // The records of the new class; the user's and the group's stay. Every
    // configured class has its record; one first named here is made.
    ClassRec* c = nullptr;
    {
        // The block limits the hold on the class path to the search, so it is over before
        // do_get_class is called for a class without a record.
        TracedHold classes(d->classpathLock, 1, fn, "classpath");
        auto it = d->classpath.find(s->className());
        if (it != d->classpath.end())
            c = it->second;
    }
    s->class_rec = c != nullptr ? c : d->do_get_class(s->className());
    // The user's and the group's records for a class hang below the class record, so they are
    // fetched again once class_rec is the new one. Left alone, they would keep the step filed
    // under its old class.
    if (s->user_rec != nullptr)
        s->uclass_rec = s->user_rec->get_uclass(s->class_rec);
    if (s->group_rec != nullptr)
        s->gclass_rec = s->group_rec->get_gclass(s->class_rec);
    // A check only: nothing is read from the stanza, and its reference goes back at once. A class
    // without a stanza of its own is covered by "default"; with neither, the daemon stops through
    // KWEXCEPT.
    ConfigStanza* st = KwConfig::find_stanza(s->className(), 2);
    if (st == nullptr)
        st = KwConfig::get_stanza("default", 2);
    if (st == nullptr)
        KWEXCEPT("%s: Unable to find class stanza.\n", fn);
    else
        st->rel_ref(fn);
    s->build_step_context();
    // Calculated after the class records and the context are renewed, as the priority is meant to
    // be that of the new class.
    const int prio = s->calculate_sysprio();
    // The previous value is kept only on a real change. Going from 100 to 150 leaves
    // prev_q_sysprio at 100; a result of 100 again leaves it untouched. q_sysprio is set in both
    // cases, before the step is filed.
    if (prio != s->sysprio) {
        s->prev_q_sysprio = s->sysprio;
        s->sysprio = prio;
    }
    s->q_sysprio = prio;
    file_again(d, s, queued);
    trace_step_queues("", "queues after changing class name:\n", s);
    d->negotiationRequested = 1;
    s->recreate_step_vector = 1;
    dprintfx(D_FULLDEBUG, 0, "%s: step %s is of class %s now\n", fn, s->id().chars(), value.chars());
    return FORWARD;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_machine_line(cmStep* s, int type,
                                                                                      const string& value)
{
    static const char* const fn = "virtual void ModifyJobInboundTransaction::do_command()";
    StepVars* v = s->stepVars();
    if (v == nullptr)
        return REFUSED;
    const char* id = s->id().chars();
    int number = 0;
    // number has a meaning only for the kinds whose value do_command has checked as a number; the
    // text kinds below do not read it.
    kw_modify_value_int(value, &number);
    // An empty requirement or user list has no refusal code: the reply
    // names the step alone.
    auto refused = [&](int code, const string& text) {
        if (code == 0) {
            step_ids.insert(s->id());
            return REFUSED;
        }
        dprintfx(D_ALWAYS, 0, "%s", text.chars());
        refuse(code, s->id(), text);
        return REFUSED;
    };
    // The store is the job queue daemon's own, so that both keep the same
    // request.
    auto store = [&]() { kw_modify_apply_machine_line(v, type, value); };
    string m;
    switch (type) {
    case QX_SIZE:
        // Each case stores only after its value has passed, so a refused request leaves the old
        // setting in place. Here 0 and negative sizes are answered -24.
        if (number <= 0) {
            m.sprintf("%s: %d is not a valid value for QX_SIZE.  QX_SIZE value must be be greater than zero.  Step %s "
                      "QX_SIZE will not be changed. \n",
                      fn, number, id);
            return refused(-24, m);
        }
        store();
        dprintfx(D_NEGOTIATE, 0, "Modify QX_SIZE to be %d\n", number);
        return FORWARD;
    case QX_SHAPE: {
        dprintfx(D_FULLDEBUG, 0, "Modify QX_SHAPE to be %s\n", value.chars());
        int dims[3] = {0, 0, 0};
        // Just the count of dimensions is used: dims serves the test and is not read afterwards,
        // since store works from the text itself.
        if (parseDimension(value.chars(), dims) != 3) {
            m.sprintf("%s: %s is not valid for QX_SHAPE.  SHAPE must be specified as XxYxZ where X, Y and Z are integers "
                      "greater than zero.  Step will not be changed. \n",
                      fn, value.chars());
            return refused(-22, m);
        }
        store();
        return FORWARD;
    }
    case QX_CONNECTION:
        // The codes are compared one by one because they form no range: by the message 0, 1 and 3
        // are accepted, so 2 is answered -25.
        if (number != QX_MESH && number != QX_TORUS && number != QX_PREFER_TORUS) {
            m.sprintf("%s: %d is not a valid value for QX_CONNECTION.  Valid values are %d (TORUS), %d (MESH) and %d "
                      "(PREFER_TORUS).  Step %s QX_CONNECTION will not be changed. \n",
                      fn, number, 1, 0, 3, id);
            return refused(-25, m);
        }
        store();
        dprintfx(D_FULLDEBUG, 0, "Modify QX_CONNECTION to be %d\n", number);
        return FORWARD;
    case QX_PARTITION:
        // An empty name is refused, so this kind of change cannot be used to clear a partition
        // name. While a name is set, check_request turns down changes of the connection, the
        // rotation and the requirements with -27.
        if (value.empty()) {
            m.sprintf("%s: Requested HexaspanOne partition name cannot be set to an empty string.  Step %s QX_PARTITION "
                      "will not be changed. \n",
                      fn, id);
            return refused(-26, m);
        }
        store();
        dprintfx(D_FULLDEBUG, 0, "Modify QX_PARTITION to be %s\n", value.chars());
        return FORWARD;
    case QX_ROTATE:
        // There is no refusal here: any number that converts is accepted, and anything but 0 is
        // logged as True.
        store();
        dprintfx(D_FULLDEBUG, 0, "Modify QX_ROTATE to be %s\n", number != 0 ? "True" : "False");
        return FORWARD;
    case QX_REQUIREMENTS:
        if (value.empty())
            return refused(0, m);
        store();
        dprintfx(D_FULLDEBUG, 0, "Modify QX_REQUIREMENTS to be %s\n", value.chars());
        return FORWARD;
    case QX_PARTITION_TYPE:
        // Needs the types to be numbered without a gap; by the message they run from 0 to 4, so -1
        // and 5 are refused. The code -25 is shared with the connection, and the message text
        // tells the two apart.
        if (number < QX_HPC || number > QX_HTC_LINUX_SMP) {
            m.sprintf("%s: %d is not a valid value for QX_PARTITION_TYPE.  Valid values are %d (HPC), %d (HTC_SMP) ,%d "
                      "(HTC_DUAL), %d (HTC_VN) and %d (HTC_LINUX_SMP).  Step %s QX_PARTITION_TYPE will not be changed. \n",
                      fn, number, 0, 1, 2, 3, 4, id);
            return refused(-25, m);
        }
        store();
        dprintfx(D_FULLDEBUG, 0, "Modify QX_PARTITION_TYPE to be %d\n", number);
        return FORWARD;
    case QX_USER_LIST: {
        // The test is for a word and not for length: a value of blanks and tabs alone is not an
        // empty string, yet it names no user and is refused.
        if (jcf::split_words(value.chars(), " \t").empty())
            return refused(0, m);
        store();
        dprintfx(D_FULLDEBUG, 0, "Modify QX_USER_LIST to be %s\n", value.chars());
        return FORWARD;
    }
    default: return REFUSED;
    }
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_account(cmStep* s, const string& value)
{
    dprintfx(D_FULLDEBUG, 0, "Modify ACCOUNT_NO to be %s\n", value.chars());
    // An empty text is accepted and clears the account. The step is not taken off its queues for
    // this, unlike for a change of class.
    if (StepVars* v = s->stepVars())
        v->account = value;
    return FORWARD;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_preemptable(cmStep* s, const string& value)
{
    int want = 0;
    kw_modify_value_int(value, &want);
    // 1 makes the step preemptable and 0 takes that back. A 0 for a step that is not preemptable
    // changes nothing here, but the request is still forwarded.
    if (want == 1) {
        if (is_data_stage(s)) {
            dprintfx(D_ALWAYS, 0, "Step %s cannot be made preemptable because it is data stage step\n", s->id().chars());
            refuse(-34, s->id());
            return REFUSED;
        }
        s->preemptable = 1;
    } else if (want == 0 && s->preemptable) {
        // An extension of 0 asks about the step as it stands. A preemptable step may overlap a
        // reservation because it can be moved out of the way; once that is no longer possible, the
        // overlap has to be refused.
        if (s->overlapWithReservation(0)) {
            dprintfx(D_ALWAYS, 0, "Step %s can not be made non preemptable because overlaps with an existing reservation\n",
                     s->id().chars());
            refuse(-21, s->id());
            return REFUSED;
        }
        s->preemptable = 0;
    }
    return FORWARD;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_sysprio(cmStep* s, const string& value)
{
    cm* d = cm::thecm;
    int prio = 0;
    kw_modify_value_int(value, &prio);
    dprintfx(D_FULLDEBUG, 0, "Modify SYSPRIO to be a fixed value %d\n", prio);
    // The step leaves its queues and its records' trees, which are kept in
    // priority order, and comes back to them; it keeps its place in the
    // queued and idle counts, so the change lets no held-back step in and
    // moves no other step.
    d->dequeue_step(s);
    // Each removal reports whether the step was there, and the three answers decide where it is
    // put back. take_out is not used because it would make an idle step leave its class lists and
    // be admitted anew.
    const int queued = s->uclass_rec != nullptr && s->uclass_rec->removeQueued(s);
    const int userHeld = s->uclass_rec != nullptr && s->uclass_rec->removeNotQueued(s);
    const int groupHeld = s->gclass_rec != nullptr && s->gclass_rec->removeNotQueued(s);
    if (userHeld || groupHeld)
        s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    if (prio != s->sysprio) {
        s->prev_q_sysprio = s->sysprio;
        s->sysprio = prio;
    }
    s->q_sysprio = prio;
    // Set even when the new value equals the old one: the request fixes the priority, whether or
    // not the number moves.
    s->stepFlags |= Step::SYSPRIO_FIXED;
    // Both lists are entered again only now, after q_sysprio has its new value. Added earlier, the
    // step would sit in a place that belongs to the old priority.
    if (userHeld)
        s->uclass_rec->addNotQueued(s);
    if (groupHeld)
        s->gclass_rec->addNotQueued(s);
    file_again(d, s, queued);
    d->negotiationRequested = 1;
    s->recreate_step_vector = 1;
    return FORWARD;
}

namespace {

// A resource list of the job command file's syntax as name and amount
// pairs; 0 with the refusal's message when it is not acceptable.
int parse_statement(const string& text, const char* keyword, std::vector<std::pair<std::string, long long>>& out,
                    string& message)
{
    const char* me = dprintf_command();
    // No text is a valid statement that asks for nothing: out stays empty and the result is 1, so
    // modify_resources accepts an empty value.
    if (text.empty())
        return 1;
    char** names = nullptr;
    long long* amounts = nullptr;
    int* nameFlags = nullptr;
    int* amountFlags = nullptr;
    int count = 0;
    int result = 0;
    // Fills four arrays that run in parallel: names[i], amounts[i] and the two flag words describe
    // the same entry, and count holds for all of them.
    ParseConsumableResourceNameCount(text.chars(), 1, &names, &amounts, &nameFlags, &amountFlags, &count, &result, 0);
    int ok = 1;
    if (result == RES_PARSE_NOMEM) {
        dprintfToBuf(message, 0x82, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", me);
        ok = 0;
    } else if (result != RES_PARSE_OK) {
        dprintfToBuf(message, 0x82, 2, 214,
                     "%1$s: 2512-355 The string \"%2$s\" associated with the \"%3$s\" keyword does not contain valid "
                     "consumable resources information.\n",
                     me, text.chars(), keyword);
        ok = 0;
    }
    // The loop ends at the first entry that is not acceptable, and out may then hold the entries
    // before it; callers must not use it after a 0. A repeated name is only logged: a list that
    // gives one resource 2 and later 5 yields a single pair with 2.
    for (int i = 0; ok && i < count; i++) {
        if (nameFlags[i] & RES_FLAG_INVALID) {
            dprintfToBuf(message, 0x82, 2, 145,
                         "%1$s: The string \"%2$s\" is not a valid consumable resource name. Ignoring this resource.\n", me,
                         names[i]);
            ok = 0;
        } else if (amountFlags[i] & RES_FLAG_INVALID) {
            dprintfToBuf(message, 0x82, 2, 175, "%1$s: The value associated with consumable resource \"%2$s\" is not valid.\n",
                         me, names[i]);
            ok = 0;
        } else if (nameFlags[i] & RES_FLAG_REPEATED) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 2, 146,
                     "%1$s: The consumable resource \"%2$s\" is specified more than once. Accepting only the first "
                     "specification.\n",
                     me, names[i]);
        } else {
            // An amount that was too large is kept at its cut value and reported in the log, not
            // refused here; the class's limit can still stop it afterwards.
            if (amountFlags[i] & RES_FLAG_CLAMPED)
                dprintfx(D_ALWAYS | D_CATALOG, 0, 2, 147,
                         "%1$s: The value associated with consumable resource \"%2$s\" is greater than INT64_MAX. It is "
                         "set to: %3$lld.\n",
                         me, names[i], amounts[i]);
            out.emplace_back(names[i], amounts[i]);
        }
    }
    // Released on success and on failure alike, after the last message that quotes a name. out is
    // unaffected, as it holds the names as strings of its own.
    free_resource_name_count(names, amounts, nameFlags, amountFlags, count);
    return ok;
}

// The class's limit of the resource in its max_resources (or
// max_node_resources) list, -1 when it sets none.
long long class_limit(const char* className, const char* listKeyword, const std::string& resource)
{
    ConfigStanza* st = KwConfig::get_stanza(className, 2);
    if (st == nullptr)
        return -1;
    long long limit = -1;
    std::vector<std::pair<std::string, long long>> limits;
    string ignored;
    const char* text = st->value(listKeyword);
    // A limit list that is absent or cannot be parsed sets no limit, and its message is dropped,
    // since the fault is not in the requester's statement. The first entry of the name counts.
    if (text != nullptr && parse_statement(string(text), listKeyword, limits, ignored))
        for (const auto& l : limits)
            if (strcasecmp(l.first.c_str(), resource.c_str()) == 0) {
                limit = l.second;
                break;
            }
    st->rel_ref("class_limit");
    return limit;
}

}  // namespace

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_resources(cmStep* s, int type,
                                                                                   const string& value)
{
    cm* d = cm::thecm;
    // Of the three kinds only NODE_RESOURCES works on nodes. RESOURCES and DSTG_RESOURCES share
    // the task path, including the class's max_resources list, and differ here only in the keyword
    // shown in messages.
    const int perNode = type == NODE_RESOURCES;
    const char* keyword = perNode ? "node_resources" : type == RESOURCES ? "resources" : "dstg_resources";
    dprintfx(D_FULLDEBUG, 0, "Modify %s to be \"%s\".\n", kw_modify_type_name(type), value.chars());
    std::vector<std::pair<std::string, long long>> wanted;
    string message;
    if (!parse_statement(value, keyword, wanted, message)) {
        refuse_statement(s, message);
        return REFUSED;
    }
    // Every entry is checked before any list changes: a resource asked
    // per node is a machine's, never the cluster's; one statement does not
    // name what the other names; the class's limits hold.
    for (const auto& w : wanted) {
        const char* name = w.first.c_str();
        string kept;
        if (perNode && is_floating(name)) {
            dprintfToBuf(message, 0x82, 2, 212,
                         "%1$s: 2512-589 Syntax error: The floating resource \"%2$s\" cannot be specified using the "
                         "\"%3$s\" keyword.\n",
                         dprintf_command(), name, "node_resources");
            refuse_statement(s, message);
            return REFUSED;
        }
        // Looks at the statement that is not being replaced: a new node_resources is compared with
        // what the tasks name, a new task statement with what the first node names.
        if (perNode ? task_requesting(s, name) : node_requesting(s, name, 1, kept) != nullptr) {
            refuse_both_statements(s, name);
            return REFUSED;
        }
        const long long limit = class_limit(s->className(), perNode ? "max_node_resources" : "max_resources", w.first);
        // 0 is a real limit and -1 means none. With a limit of 8, an amount of 8 passes and 9 is
        // refused; with a limit of 0, any positive amount is refused.
        if (limit >= 0 && w.second > limit) {
            dprintfToBuf(message, 0x82, 2, 220,
                         "%1$s: 2512-596 The amount of the \"%2$s\" resource requested exceeds the maximum allowed for "
                         "the \"%3$s\" class.\n",
                         dprintf_command(), name, s->className());
            refuse_statement(s, message);
            return REFUSED;
        }
    }
    if (perNode)
        kw_modify_replace_node_requirements(s, wanted);
    else
        kw_modify_replace_task_requirements(s, wanted);
    s->recreate_step_vector = 1;
    // A step held for its modification is released by it.
    if (s->flags() & Step::FLAG_MODIFY_HOLD) {
        d->dequeue_step(s);
        s->stepFlags &= ~Step::FLAG_MODIFY_HOLD;
        d->enqueue_step(s);
        if (cmMachine* schedd = d->scheddMachine(s)) {
            schedd->enqueueToSchedd(new JobFlagsCommand(s));
            schedd->rel_ref("ModifyJobInboundTransaction::modify_resources");
        }
        d->negotiationRequested = 1;
    }
    return FORWARD;
}

namespace {

// The keyword of the first job feature, after the class and the Hexaspan
// test, that keeps a step from scale-across scheduling under 2512-092, in
// the order the refusals are tried; the adapter rule (2512-094) sits
// between the host file and the checkpoint, so it is given as "".
struct FeatureRule {
    const char* keyword;   // null: the network rule
    // The step variables are not null here, as modify_cluster_option returns early without them,
    // but the job may be null, so a rule that reads it has to test it first.
    int (*applies)(cmStep* s, StepVars* v, Job* j);
};

// One matching adapter request is enough to rule the step out; a step without any passes.
int network_not_for_scale_across(cmStep* s)
{
    UiList<AdapterReq>::cursor_t c = nullptr;
    for (AdapterReq* a = s->adapterReqs.next(c); a != nullptr; a = s->adapterReqs.next(c))
        if (a->isUS() || strcasecmp(a->name.chars(), "sn_all") == 0 || strcasecmp(a->name.chars(), "sn_single") == 0)
            return 1;
    return 0;
}

// The order of the rows is the order in which reasons are given, and the first that applies ends
// the search: a step with both a task geometry and a host file is told of the geometry alone.
const FeatureRule kFeatureRules[] = {
    {"task_geometry", [](cmStep* s, StepVars*, Job*) { return (int)(s->taskGeometryCount > 0); }},
    {"restart_on_same_nodes=yes",
     [](cmStep*, StepVars* v, Job*) { return (int)((v->flags & StepVars::RESTART_ON_SAME_NODES) != 0); }},
    {"hostfile", [](cmStep* s, StepVars*, Job*) { return (int)(s->hostList.size() > 0); }},
    {nullptr, [](cmStep* s, StepVars*, Job*) { return network_not_for_scale_across(s); }},
    {"checkpoint=yes", [](cmStep*, StepVars* v, Job*) { return (int)(v->checkpoint == 3); }},
    {"restart_from_ckpt=yes",
     [](cmStep*, StepVars* v, Job*) { return (int)((v->flags & StepVars::RESTART_FROM_CKPT) != 0); }},
    {"cluster_input_file", [](cmStep*, StepVars*, Job* j) { return (int)(j != nullptr && j->clusterInputLocal.size() > 0); }},
    {"cluster_output_file",
     [](cmStep*, StepVars*, Job* j) { return (int)(j != nullptr && j->clusterOutputLocal.size() > 0); }},
};

// Whether the first step of the job is a copy the main cluster distributed.
int first_step_is_distributed_copy(Job* j)
{
    if (j == nullptr)
        return 0;
    UiList<JobStep>::cursor_t c = nullptr;
    JobStep* first = j->stepList.steps.next(c);
    StepVars* v = first != nullptr ? first->stepVars() : nullptr;
    return v != nullptr && (v->flags & StepVars::SCALE_ACROSS_COPY) != 0;
}

}  // namespace

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::refuse_cluster_option(cmStep* s, const string& text)
{
    dprintfx(D_ALWAYS, 0, "Cannot change %s of step %s \n", kw_modify_type_name(CLUSTER_OPTION), s->id().chars());
    // The catalog texts end in a newline. It is cut before logging, where the format adds one, and
    // the reply carries the text without it.
    string m = text;
    if (m.length() > 0 && m.chars()[m.length() - 1] == '\n')
        m = string(m.chars(), m.length() - 1);
    dprintfx(D_ALWAYS, 0, "%s\n", m.chars());
    refuse(-30, s->id(), m);
    return REFUSED;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_cluster_option(cmStep* s,
                                                                                        const string& value)
{
    static const char* const fn = "virtual void ModifyJobInboundTransaction::do_command()";
    StepVars* v = s->stepVars();
    if (v == nullptr)
        return REFUSED;
    dprintfx(D_FULLDEBUG, 0, "Modify CLUSTER_OPTION to be %s\n", value.chars());
    // Compared without regard to case and ahead of the other tests, so repeating the present
    // setting is answered 0 even where the configuration would no longer allow it to be chosen.
    if (strcasecmp(value.chars(), v->cluster_option.chars()) == 0) {
        dprintfx(D_FULLDEBUG, 0, "Do nothing, because the specified cluster option is the same with current setting.\n");
        return APPLIED;
    }
    KwCluster* k = KwConfig::this_cluster;
    KwMCluster* self = k != nullptr ? k->getMCluster() : nullptr;
    const int configured = k != nullptr && k->scale_across_enabled;
    const int onMain = self != nullptr && self->flagIsSet(KwMCluster::SCALE_ACROSS_MAIN);
    // The name and the main-cluster flag are copied because the reference to the cluster record is
    // given back right below, while both are still needed at the end of the method.
    const string selfName = self != nullptr ? self->name : string("");
    if (self != nullptr)
        self->rel_ref(fn);
    Job* j = s->job();
    string m;
    // The tests go from the configuration through the class to the step and its job, and the first
    // failure supplies the single message. They stand before the first assignment, so a refused
    // step keeps its old option and flag.
    if (strcasecmp(value.chars(), "scale_across") == 0) {
        if (!configured) {
            dprintfToBuf(m, 0x82, 2, 227,
                         "%1$s: 2512-098 The current configuration does not support scale-across scheduling.\n",
                         dprintf_command());
            return refuse_cluster_option(s, m);
        }
        if (!parse_get_class_allow_scale_across(s->className(), &ConfigStore::instance())) {
            dprintfToBuf(m, 0x82, 2, 226, "%1$s: 2512-097 Class %2$s does not allow jobs that require scale-across scheduling.\n",
                         dprintf_command(), s->className());
            return refuse_cluster_option(s, m);
        }
        if (s->mode == Step::HEXASPAN) {
            dprintfToBuf(m, 0x82, 2, 222,
                         "%1$s: 2512-091 Scale-across scheduling is not supported on jobs that require Hexaspan resources.\n",
                         dprintf_command());
            return refuse_cluster_option(s, m);
        }
        for (const FeatureRule& r : kFeatureRules) {
            if (!r.applies(s, v, j))
                continue;
            // The rule without a keyword is the network one and has its own message; the others
            // share a text that differs in the quoted keyword.
            if (r.keyword == nullptr)
                dprintfToBuf(m, 0x82, 2, 225,
                             "%1$s: 2512-094 Scale-across scheduling is not supported on the mode or type specified in the "
                             "network statement.\n",
                             dprintf_command());
            else
                dprintfToBuf(m, 0x82, 2, 223,
                             "%1$s: 2512-092 Scale-across scheduling is not supported on jobs when \"%2$s\" is specified.\n",
                             dprintf_command(), r.keyword);
            return refuse_cluster_option(s, m);
        }
        if (is_data_stage(s)) {
            dprintfToBuf(m, 0x82, 2, 228, "%1$s: 2512-106 Data staging keywords cannot be used in scale-across jobs.\n",
                         dprintf_command());
            return refuse_cluster_option(s, m);
        }
        if (j != nullptr && j->stepCount() > 1) {
            dprintfToBuf(m, 0x82, 2, 224, "%1$s: 2512-093 Scale-across scheduling is not supported on multistep jobs.\n",
                         dprintf_command());
            return refuse_cluster_option(s, m);
        }
    } else if (strcasecmp(value.chars(), "none") == 0) {
        // Applies only to a step that is scale-across now. Being on the main cluster is enough to
        // refuse, and so is a job whose first step is a copy distributed from there.
        if (is_scale_across(s) && (onMain || first_step_is_distributed_copy(j))) {
            dprintfToBuf(m, 0x82, 38, 41,
                         "%1$s: 2512-988 The cluster_option cannot be modified for a scale-across job step when the "
                         "scheduling cluster for the job step is the main cluster.\n",
                         dprintf_command());
            return refuse_cluster_option(s, m);
        }
    } else {
        dprintfToBuf(m, 0x82, 2, 200, "%1$s: 2512-577 %2$s is not a valid value for the keyword %3$s.\n",
                     dprintf_command(), value.chars(), "CLUSTER_OPTION");
        return refuse_cluster_option(s, m);
    }
    v->cluster_option = value;
    // The option text and the flag have to agree, so both are set before
    // initializeScaleAcrossStepData runs.
    if (strcasecmp(value.chars(), "scale_across") == 0)
        v->flags |= StepVars::SCALE_ACROSS;
    else
        v->flags &= ~(unsigned int)StepVars::SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    // Needed only when the change has just made the job a scale-across one on the main cluster and
    // it has no cluster information yet; existing information is left alone. onMain can be true
    // only if the cluster record was found, so selfName is the real name here.
    if (j != nullptr && j->clusterInfo() == nullptr && (v->flags & StepVars::SCALE_ACROSS) && configured && onMain) {
        dprintfx(D_ALWAYS, 0,
                 "SA: Job %s does not have cluster info, it is modified to be a scale-across job on the main cluster, "
                 "create a ClusterInfo object for it.\n",
                 j->id().chars());
        j->clusterInfoOfModifiedScaleAcross(selfName);
    }
    return FORWARD;
}
