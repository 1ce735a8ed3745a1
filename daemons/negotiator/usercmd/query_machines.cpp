/*
 * Answers queries about machines, clusters, active schedds and the Hexaspan line. The first three
 * read the request, turn the stream to encoding and hand the daemon a static callback with the
 * command itself as its argument; the callback routes one element per call and records the outcome
 * in status, and an ending integer closes the answer. QueryHexaspanOne works differently: it loads
 * a model under a write lock, sends an integer saying whether the model follows, and keeps the
 * lock until the model is routed. Requests with parameters go through read_parms, whose record the
 * caller must release.
 */
#include "usercmd/query_machines.h"

#include "cm/cm.h"

#include <strings.h>

#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_manager.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "model/cm_machine.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_glue.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_cluster.h"

namespace {

// Reads the query record off the request; null when it does not decode.
QueryParms* read_parms(KwStream& s, const char* fn)
{
    QueryParms* p = new QueryParms(0);
    // On success this reference passes to the caller, who drops it with rel_ref; on a decoding
    // failure it is dropped here and the caller gets null.
    p->get_ref(fn);
    s.decode();
    Element* const e = p;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive the query parameters.\n", fn);
        p->rel_ref(fn);
        return nullptr;
    }
    s.skiprecord();
    return p;
}

}  // namespace

void QueryMachines::set_thread_control() { kw_thread_lose_control(); }

void QueryMachines::do_command()
{
    static const char* const fn = "virtual void QueryMachines::do_command()";
    dprintfx(D_FULLDEBUG, 0, "Got Query machines command\n");
    dprintfx(0, D_PERF_HI, "@@@ QueryMachines\n");
    QueryParms* p = read_parms(*stream, fn);
    if (p != nullptr) {
        Vector<string>& hosts = host_list;
        SimpleVector<string>& from = p->list(QueryParms::HOSTS);
        for (int i = 0; i < from.size(); i++)
            hosts.insert(from[i]);
        command_type = static_cast<unsigned int>(p->queryFlags);
    }
    // Reached with a null record too, so a request that could not be decoded still gets the ending
    // integer, with no machines before it.
    stream->encode();
    stream->setRouteFlag(0x38000020);
    if (p == nullptr || !(command_type & (QueryParms::QUERY_ALL | QueryParms::QUERY_HOST)))
        dprintfx(D_ALWAYS, 0, "Unknown query machines command type\n");
    else if (cm::thecm != nullptr)
        cm::thecm->send_status(&QueryMachines::send_status_all, this);
    send_ending_integer();
    // Reset only after the ending integer, so that the flag does not carry over to later use of
    // the stream.
    stream->setRouteFlag(0);
    if (p != nullptr)
        p->rel_ref(fn);
}

int QueryMachines::send_status_all(cmMachine* m, void* self)
{
    QueryMachines* q = static_cast<QueryMachines*>(self);
    // The host list applies whenever QUERY_HOST is set, even together with QUERY_ALL: flags 0x41
    // send only the named machines. With the flag set and an empty list no machine is sent.
    if (q->command_type & QueryParms::QUERY_HOST) {
        Vector<string>& hosts = q->host_list;
        int named = 0;
        for (int i = 0; i < hosts.size() && !named; i++)
            named = strcmpx(hosts[i].chars(), m->name.chars()) == 0;
        // An unlisted machine is no failure, so it returns 1 like one that was sent.
        if (!named)
            return 1;
    }
    Element* e = m;
    q->status = q->stream->route(e);
    if (!q->status) {
        dprintfx(D_ALWAYS, 0, "Cannot send machine %s\n", m->name.chars());
        return 0;
    }
    return 1;
}

void QueryClusters::do_command()
{
    static const char* const fn = "virtual void QueryClusters::do_command()";
    dprintfx(D_FULLDEBUG, 0, "Got Query clusters command\n");
    dprintfx(0, D_PERF_HI, "@@@ QueryClusters\n");
    QueryParms* p = read_parms(*stream, fn);
    if (p != nullptr)
        command_type = static_cast<unsigned int>(p->queryFlags);
    stream->encode();
    stream->setRouteFlag(0x38000012);
    if (p == nullptr || !(command_type & QueryParms::QUERY_ALL))
        dprintfx(D_ALWAYS, 0, "Unknown query machines command type\n");
    else if (cm::thecm != nullptr)
        cm::thecm->send_cluster_status(&QueryClusters::send_status_all, this);
    send_ending_integer();
    stream->setRouteFlag(0);
    if (p != nullptr)
        p->rel_ref(fn);
}

int QueryClusters::send_status_all(cmMachine*, void* self)
{
    QueryClusters* q = static_cast<QueryClusters*>(self);
    Element* e = KwConfig::this_cluster;
    // A missing cluster record counts as a failed send and gives 0. The machine argument is not
    // used; the record comes from the configuration.
    q->status = e != nullptr && q->stream->route(e);
    if (!q->status) {
        dprintfx(D_ALWAYS, 0, "Cannot send cluster\n");
        return 0;
    }
    return 1;
}

void GetActiveScheddsInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ GetActiveScheddsCmd\n");
    stream->decode();
    // Nothing in the request is read; its record is skipped before the stream turns to the answer.
    stream->skiprecord();
    stream->encode();
    if (cm::thecm != nullptr)
        cm::thecm->send_status(&GetActiveScheddsInboundTransaction::send_schedd_list, this);
    send_ending_integer();
}

int GetActiveScheddsInboundTransaction::send_schedd_list(cmMachine* m, void* self)
{
    GetActiveScheddsInboundTransaction* t = static_cast<GetActiveScheddsInboundTransaction*>(self);
    // A nonzero state means the machine's name is left out, which is not an error.
    if (m->state != 0)
        return 1;
    Element* e = Element::allocate_string(m->name.chars());
    t->status = t->stream->route(e);
    // The string element exists only for this send and is freed before the status test, so the
    // failure path does not leak it.
    e->deallocate();
    if (!t->status) {
        dprintfx(D_ALWAYS, 0, "Cannot send schedd name %s\n", m->name.chars());
        return 0;
    }
    return 1;
}

void QueryHexaspanOne::do_command()
{
    static const char* const fn = "virtual void QueryHexaspanOne::do_command()";
    dprintfx(D_FULLDEBUG, 0, "Got Query Hexaspan command\n");
    QueryParms* p = read_parms(*stream, fn);
    cm* d = cm::thecm;
    KwCluster* cluster = KwConfig::this_cluster;
    // From here to the end, a non-null model means its write lock is held: both branches that set
    // it lock it at once, and the common ending unlocks it. A new branch must do the same. fresh
    // is set only when the model belongs to this request and has to be deleted.
    cmQxMachine* model = nullptr;
    cmQxMachine* fresh = nullptr;
    bool full = false, restricted = false;
    if (p != nullptr) {
        command_type = static_cast<unsigned int>(p->queryFlags);
        SimpleVector<string>& names = p->list(QueryParms::BASE_PARTITIONS);
        for (int i = 0; i < names.size(); i++)
            name_list.insert(names[i]);
    }
    if (p == nullptr) {
        // Nothing to answer.
    } else if (cluster == nullptr || !cluster->qxSupported() || !cluster->qxActive()) {
        dprintfx(D_ALWAYS, 0, "%s: Hexaspan is not enabled or is not active\n", fn);
    } else if (d == nullptr || d->qxManager == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Hexaspan active but QxManager not initialized\n", fn);
    } else if (command_type == QueryParms::QUERY_ALL || command_type == QueryParms::QUERY_QX_BASE_PARTITION) {
        model = d->qxQueryMachine;
        if (model != nullptr) {
            traced_write_lock(model->contextSemaphore(), fn, "qx_query_machine.lock");
            // Only the first name is tested for "all", in any case. An empty list or {"ALL",
            // "bp1"} gives the whole machine, {"bp1", "ALL"} a restricted one.
            restricted = command_type == QueryParms::QUERY_QX_BASE_PARTITION && name_list.size() > 0 &&
                         strcasecmp(name_list[0].chars(), "all") != 0;
            const int rc = d->qxManager->loadResources(model, 2);
            // The drain file is read whatever the load returned; the result of the load alone
            // decides whether the model is sent.
            d->qxManager->readBPDrainFile(model);
            if (rc == QxManager::QX_SUCCESS) {
                d->qxManager->getQxJobCounts(model->qxJobCount, model->qxRunningJobCount);
                model->setLastUpdate();
                if (restricted)
                    model->enableBPRoute(&name_list);
                full = true;
            } else {
                dprintfx(D_ALWAYS, 0, "%s: ERROR loading QxMachine for Hexaspan Query\n", fn);
            }
        }
    } else if (command_type == QueryParms::QUERY_QX_PARTITION) {
        if (d->qxPartitionManager != nullptr) {
            // A model of this request only, holding the partitions asked.
            fresh = new cmQxMachine;
            model = fresh;
            traced_write_lock(model->contextSemaphore(), fn, "qx_query_machine.lock");
            // The names resolve in the scheduling model's tables, which the
            // dispatching thread rebuilds under its write hold.
            cmQxMachine* scheduling = d->qxMachine();
            // A first look without the lock, which spares the write lock once the resources are
            // there. The flag is tested again under the lock, because another thread may have
            // loaded them in between.
            if (scheduling != nullptr && !scheduling->resourcesInitialized) {
                // Before the first cycle has read the machine no name
                // resolves: it is read here as a cycle reads it.
                traced_write_lock(scheduling->contextSemaphore(), fn, "qx_machine.lock");
                if (!scheduling->resourcesInitialized && d->qxManager->loadResources(scheduling, 1) == QxManager::QX_SUCCESS)
                    d->qxManager->readBPDrainFile(scheduling);
                traced_release(scheduling->contextSemaphore(), fn, "qx_machine.lock");
            }
            // The write hold above has ended by now, so this is a fresh read hold and not a second
            // lock on top of it. It covers the whole partition load, during which the names are
            // resolved.
            if (scheduling != nullptr)
                traced_read_lock(scheduling->contextSemaphore(), fn, "qx_machine.lock");
            const int rc = d->qxPartitionManager->loadPartitions(model, name_list);
            if (scheduling != nullptr)
                traced_release(scheduling->contextSemaphore(), fn, "qx_machine.lock");
            if (d->qxQueryMachine != nullptr)
                model->machineId = d->qxQueryMachine->machineId;
            if (rc == QxManager::QX_SUCCESS)
                full = true;
            else
                dprintfx(D_ALWAYS, 0, "%s: ERROR loading partitions for Hexaspan Query\n", fn);
        }
    }
    stream->encode();
    int answer = full ? 1 : 0;
    status = stream->route(answer) && stream->endofrecord(TRUE);
    if (full) {
        stream->setRouteFlag(0x38000096);
        // If the integer could not be sent the model is not routed, but the restriction and the
        // route flag are still cleared below.
        status = status && model->routeFastPath(*stream);
        // The daemon's query model outlives this request. The selection must be undone while the
        // lock is held, or the next query would start with this request's base partitions.
        if (restricted)
            model->enableBPRoute();
        stream->setRouteFlag(0);
    }
    if (model != nullptr)
        traced_release(model->contextSemaphore(), fn, "qx_query_machine.lock");
    if (!stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "%s: Failed to send endofrecord\n", fn);
    // Deleted after its lock is released above. For the daemon's shared model fresh is null, and
    // the delete does nothing.
    delete fresh;
    if (p != nullptr)
        p->rel_ref(fn);
}
