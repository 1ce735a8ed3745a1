#include "usercmd/query_machines.h"

#include "cm/cm.h"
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
    dprintfx(D_FULLDEBUG, 0, "@@@ QueryMachines\n");
    QueryParms* p = read_parms(*stream, fn);
    if (p != nullptr) {
        Vector<string>& hosts = host_list;
        SimpleVector<string>& from = p->list(QueryParms::HOSTS);
        for (int i = 0; i < from.size(); i++)
            hosts.insert(from[i]);
        command_type = static_cast<unsigned int>(p->queryFlags);
    }
    stream->encode();
    stream->setRouteFlag(0x38000020);
    if (p == nullptr || !(command_type & (QueryParms::QUERY_ALL | QueryParms::QUERY_HOST)))
        dprintfx(D_ALWAYS, 0, "Unknown query machines command type\n");
    else if (cm::thecm != nullptr)
        cm::thecm->send_status(&QueryMachines::send_status_all, this);
    send_ending_integer();
    stream->setRouteFlag(0);
    if (p != nullptr)
        p->rel_ref(fn);
}

int QueryMachines::send_status_all(cmMachine* m, void* self)
{
    QueryMachines* q = static_cast<QueryMachines*>(self);
    if (q->command_type & QueryParms::QUERY_HOST) {
        Vector<string>& hosts = q->host_list;
        int named = 0;
        for (int i = 0; i < hosts.size() && !named; i++)
            named = strcmpx(hosts[i].chars(), m->name.chars()) == 0;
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
    dprintfx(D_FULLDEBUG, 0, "@@@ QueryClusters\n");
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
    q->status = e != nullptr && q->stream->route(e);
    if (!q->status) {
        dprintfx(D_ALWAYS, 0, "Cannot send cluster\n");
        return 0;
    }
    return 1;
}

void GetActiveScheddsInboundTransaction::do_command()
{
    dprintfx(D_FULLDEBUG, 0, "@@@ GetActiveScheddsCmd\n");
    stream->decode();
    stream->skiprecord();
    stream->encode();
    if (cm::thecm != nullptr)
        cm::thecm->send_status(&GetActiveScheddsInboundTransaction::send_schedd_list, this);
    send_ending_integer();
}

int GetActiveScheddsInboundTransaction::send_schedd_list(cmMachine* m, void* self)
{
    GetActiveScheddsInboundTransaction* t = static_cast<GetActiveScheddsInboundTransaction*>(self);
    if (m->state != 0)
        return 1;
    Element* e = Element::allocate_string(m->name.chars());
    t->status = t->stream->route(e);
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
    dprintfx(D_ALWAYS, 0, "%s: Hexaspan is not enabled or is not active\n", fn);
    stream->encode();
    int none = 0;
    status = stream->route(none) && stream->endofrecord(TRUE);
    if (!stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "%s: Failed to send endofrecord\n", fn);
    if (p != nullptr)
        p->rel_ref(fn);
}
