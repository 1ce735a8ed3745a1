/*
 * Tells the main cluster's side that this central manager is there, and turns the result into up
 * or down handling for the target. do_command runs the exchange and passes a fully read answer to
 * acknowledged, while reInit and cancel end in transactionFailed once resending is over. The
 * target stays referenced from constructor to destructor, and the destructor does the closing work
 * on it.
 */
#include "scaleacross/first_remote_cm_contact_outbound_transaction.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/local_cm_notice_transaction.h"

FirstRemoteCMContactOutboundTransaction::FirstRemoteCMContactOutboundTransaction(KwMCluster* target,
                                                                                 const string& clusterName)
    : OutboundTransAction(CMD_RemoteCMContact, KW_SOCK_STREAM), _target(target), _cluster_name(clusterName), _zero(0), _empty(),
      _minus_one(-1), _kind(CONTACT_KIND_CM), _ack(-1), _retry_count(0), _asked(0)
{
    if (_target != nullptr)
        _target->get_ref("FirstRemoteCMContactOutboundTransaction::FirstRemoteCMContactOutboundTransaction()");
}

FirstRemoteCMContactOutboundTransaction::~FirstRemoteCMContactOutboundTransaction()
{
    static const char* const fn = "virtual RemoteOutboundTransaction::~RemoteOutboundTransaction()";
    if (_target == nullptr)
        return;
    // The steps here use the target, so its reference is released last. A transaction not made for
    // a contact request leaves the contact state alone.
    if (_asked)
        _target->endContact();
    if (_target->flagIsSet(KwMCluster::SCALE_ACROSS_MAIN) && _target->flagIsSet(KwMCluster::CM_CONTACT_KNOWN))
        _target->forceQueueCM(new LocalCMResetOutboundTransaction());
    _target->rel_ref(fn);
}

void FirstRemoteCMContactOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    status = s.route(_cluster_name) && s.route(_zero) && s.route(_empty) && s.route(_minus_one) && s.route(_kind) &&
             s.endofrecord(TRUE);
    if (!status)
        return;
    s.decode();
    status = s.route(_ack);
    if (status)
        status = s.skiprecord();
    // A half-read answer must not count as an acknowledgement, so this waits for the record to be
    // skipped to its end as well.
    if (status)
        acknowledged();
}

void FirstRemoteCMContactOutboundTransaction::acknowledged()
{
    if (_target == nullptr)
        return;
    if (_ack != 1) {
        dprintfx(D_ALWAYS, 0,
                 "SA: The main cluster %s did not take the contact of this central manager (acknowledgement %d).\n",
                 _target->name.chars(), _ack);
        return;
    }
    _target->setFlagBits(KwMCluster::CM_CONTACT_KNOWN, KwMCluster::CM_CONTACT_KNOWN);
    // A target already up needs no new thread; the flag test keeps a repeated contact from
    // starting one.
    if (!_target->flagIsSet(KwMCluster::CLUSTER_UP) && cm::thecm != nullptr)
        cm::thecm->startClusterUpThread(_target);
}

OutboundTransAction::_reinit_rc FirstRemoteCMContactOutboundTransaction::reInit(int)
{
    // Counts 1 to 3 resend; the fourth call marks the target down before giving up.
    if (++_retry_count <= MAX_RETRIES)
        return REINIT_RESEND;
    transactionFailed();
    return REINIT_GIVE_UP;
}

void FirstRemoteCMContactOutboundTransaction::transactionFailed()
{
    if (_target != nullptr && cm::thecm != nullptr)
        cm::thecm->startClusterDownThread(_target);
}
