#include "scaleacross/meta_transaction.h"

#include "cm/cm.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"

namespace {
const char* const kSendFn = "virtual void MetaOutboundTransaction::do_command()";
}

MetaTransaction::MetaTransaction()
{
    _list.ownsElements = 0;
    _list.locateElements = 0;
    _list.countsReferences = true;
}

void MetaTransaction::add(MetaData* m)
{
    ContextList<MetaData>::cursor_t cur = nullptr;
    _list.insert_last(m, cur);
}

MetaOutboundTransaction::MetaOutboundTransaction()
    : OutboundTransAction(CMD_MetaCmd, KW_SOCK_STREAM), _transaction_lock(1, 0), _retry_count(0), _max_retries(3),
      _check_acceptance(0), _acknowledgement(0)
{
}

MetaOutboundTransaction::~MetaOutboundTransaction() { _list.clearList(); }

void MetaOutboundTransaction::do_command()
{
    traced_read_lock(_transaction_lock, kSendFn, "MetaOutboundTransaction");
    KwStream& s = *stream;
    s.encode();
    status = _list.routeFastPath(s);
    if (!status)
        dprintfx(D_FULLDEBUG, 0, "%s: unable to send the MetaData ContextList\n", kSendFn);
    if (status) {
        status = s.endofrecord(TRUE) ? 1 : 0;
        if (!status)
            dprintfx(D_FULLDEBUG, 0, "%s: unable to send endofrecord\n", kSendFn);
    }
    _acknowledgement = 0;
    if (status) {
        s.decode();
        status = s.route(_acknowledgement);
        if (status)
            status = s.skiprecord() ? 1 : 0;
        if (!status)
            dprintfx(D_FULLDEBUG, 0, "%s: unable to receive ack for MetaData ContextList\n", kSendFn);
    }
    if (remoteVersion() <= 180 && status) {
        status = s.skiprecord() ? 1 : 0;
        if (!status)
            dprintfx(D_FULLDEBUG, 0, "%s: unable to send skiprecord\n", kSendFn);
    }
    // A refusal is a failed send, whoever sends: the queue tries again
    // and in the end the cluster is given up.
    if (status && _acknowledgement == -1) {
        dprintfx(D_ALWAYS, 0, "SA: Receiving cluster was unable to accept the transaction.\n");
        status = 0;
        setRefused(1);
    }
    if (!status) {
        dprintfx(D_ALWAYS, 0, "SA: Could not send the MetaOutboundTransaction\n");
    } else if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
        ContextList<MetaData>::cursor_t cur = nullptr;
        while (MetaData* m = _list.list.next(cur))
            dprintfx(D_FULLDEBUG, 0, "SA: MetaOutboundTransaction: sent %s for %s%s\n", type_to_string(m->sub_type()),
                     m->_step_id.empty() ? "[dispatch cycle]" : "step ", m->_step_id.chars());
    }
    traced_release(_transaction_lock, kSendFn, "MetaOutboundTransaction");
}

OutboundTransAction::_reinit_rc MetaOutboundTransaction::reInit(int)
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc MetaOutboundTransaction::reInit(int)";
    if (++_retry_count <= _max_retries)
        return REINIT_RESEND;
    Machine* m = queue != nullptr ? queue->machine() : nullptr;
    dprintfx(D_ALWAYS, 0, "%s: Could not send MetaOutboundTransaction to CM on %s.\n", fn,
             m != nullptr ? m->name.chars() : (queue != nullptr ? queue->hostName() : ""));
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    KwCluster* k = KwConfig::this_cluster;
    if (km != nullptr && k != nullptr) {
        if (KwMCluster* c = k->getRemoteCluster(km)) {
            if (cm::thecm != nullptr)
                cm::thecm->startClusterDownThread(c);
            c->rel_ref(fn);
        }
    }
    return REINIT_GIVE_UP;
}

void MetaOutboundTransaction::queueMainCM()
{
    static const char* const fn = "void MetaOutboundTransaction::queueMainCM()";
    KwCluster* k = KwConfig::this_cluster;
    KwMCluster* self = k != nullptr ? k->getMCluster() : nullptr;
    KwMCluster* main = nullptr;
    if (self != nullptr) {
        typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
        UiList<Assoc>::cursor_t cur = nullptr;
        while (Assoc* a = self->memberClusters.associations.next(cur))
            if (a->object->rawFlags() & KwMCluster::SCALE_ACROSS_MAIN) {
                main = a->object;
                main->get_ref(fn);
                break;
            }
        self->rel_ref(fn);
    }
    if (main == nullptr) {
        // Nobody takes it: the creator's transaction goes.
        get_ref(fn);
        rel_ref(fn);
        return;
    }
    main->queueCM(this);
    main->rel_ref(fn);
}
