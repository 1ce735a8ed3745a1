#include "fairshare/query_fair_share_inbound_transaction.h"

#include <strings.h>

#include <ctime>

#include "cm/cm.h"
#include "fairshare/cm_fair_share.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_cluster.h"

QueryFairShareInboundTransaction::QueryFairShareInboundTransaction(KwStream& s, KwMachine* m)
    : cmUserCommand(s, m), current_time(static_cast<int>(time(nullptr))),
      fair_share_total_shares(FairShare::fair_share_total_shares), fair_share_interval(FairShare::fair_share_interval),
      number_of_entries(0), entry_names(0, 5), entry_types(0, 5), allocated_shares(0, 5), used_shares(0, 5),
      used_qx_shares(0, 5)
{
}

void QueryFairShareInboundTransaction::do_command()
{
    static const char* const fn = "virtual void QueryFairShareInboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, D_FAIRSHARE_HI, "FAIRSHARE: Got QueryFairShareCmd from %s\n", peerName());
    dprintfx(0, D_PERF_HI, "@@@ QueryFairShare\n");
    QueryParms* p = new QueryParms(0);
    p->get_ref(fn);
    stream->decode();
    Element* const e = p;
    if (stream->route(e))
        stream->skiprecord();
    unsigned int flags = static_cast<unsigned int>(p->queryFlags);
    Vector<string> users(0, 5), groups(0, 5);
    SimpleVector<string>& u = p->list(QueryParms::USERS);
    for (int i = 0; i < u.size(); i++)
        users.insert(u[i]);
    SimpleVector<string>& g = p->list(QueryParms::GROUPS);
    for (int i = 0; i < g.size(); i++)
        groups.insert(g[i]);
    p->rel_ref(fn);

    stream->encode();
    stream->setRouteFlag(0x38000000 + 154);
    const char* user = stream->userName() ? stream->userName() : "";
    int admin = requesterIsAdministrator();
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: QueryFairShareCmd: requestor=%s, isKWadmin=%s, securityId=%s\n", user,
             admin ? "true" : "false", stream->getIdentity() ? stream->getIdentity() : "");
    KwCluster* c = KwConfig::this_cluster;
    if (!admin) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Vorlane administrator.\n",
                 user);
        number_of_entries = -41;
    } else if (!c || c->schedulerType != 1) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
        number_of_entries = -39;
    } else if (!FairShare::isOn) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
        number_of_entries = -40;
    } else {
        cmFairShareHashtable* t = cm::thecm ? cm::thecm->fairShareTable : nullptr;
        if (flags & QueryParms::QUERY_ALL) {
            dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
            number_of_entries = t ? t->getQueryData(entry_names, entry_types, allocated_shares, used_shares,
                                                    used_qx_shares)
                                  : 0;
        } else {
            number_of_entries = users.size() + groups.size();
            if (flags & QueryParms::QUERY_USER)
                dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n",
                         users.size());
            if (flags & QueryParms::QUERY_GROUP)
                dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n",
                         groups.size());
            number_of_entries = t ? t->getQueryData(users, groups, entry_names, entry_types, allocated_shares,
                                                    used_shares, used_qx_shares)
                                  : 0;
        }
    }
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n",
             number_of_entries);
    if (!stream->route(number_of_entries)) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send number_of_entries\n");
        stream->setRouteFlag(0);
        return;
    }
    if (number_of_entries < 0) {
        send_ending_integer();
        stream->setRouteFlag(0);
        return;
    }
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: QueryFairShareCmd: number_of_entries = %d\n", number_of_entries);
    bool ok = stream->route(current_time);
    if (ok)
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: QueryFairShareCmd: current_time = %d(%s)\n", current_time,
                 fair_share_date(current_time).chars());
    else
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send current_time\n");
    if (ok) {
        ok = stream->route(fair_share_total_shares);
        if (ok)
            dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: QueryFairShareCmd: fair_share_total_shares = %d\n",
                     fair_share_total_shares);
        else
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send fair_share_total_shares\n");
    }
    if (ok) {
        ok = stream->route(fair_share_interval);
        if (ok)
            dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: QueryFairShareCmd: fair_share_interval = %d\n",
                     fair_share_interval);
        else
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send fair_share_interval\n");
    }
    // The five lists in order, each with its two lines.
    struct List {
        GenericVector* list;
        const char* sent;
        const char* failed;
    } lists[] = {
        {&entry_names, "FAIRSHARE: QueryFairShareCmd: entry_names has been sent\n",
         "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send entry_names\n"},
        {&entry_types, "FAIRSHARE: QueryFairShareCmd: entry_types has been sent\n",
         "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send entry_types\n"},
        {&allocated_shares, "FAIRSHARE: QueryFairShareCmd: allocated_shares has been sent\n",
         "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send allocated_shares\n"},
        {&used_shares, "FAIRSHARE: QueryFairShareCmd: used_shares has been sent\n",
         "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send used_shares\n"},
        {&used_qx_shares, "FAIRSHARE: QueryFairShareCmd: used_qx_shares has been sent\n",
         "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send used_qx_shares\n"},
    };
    for (const List& l : lists) {
        if (!ok)
            break;
        ok = l.list->route(*stream) != 0;
        if (ok)
            dprintfx(0, D_FAIRSHARE_HI, "%s", l.sent);
        else
            dprintfx(D_ALWAYS, 0, "%s", l.failed);
    }
    if (ok)
        send_ending_integer();
    stream->setRouteFlag(0);
}
