#include "multicluster/distribute_fail_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"

DistributeFailOutboundTransaction::DistributeFailOutboundTransaction(const string& s, const string& c, int r)
    : OutboundTransAction(CMD_DistributeFailCmd, KW_SOCK_STREAM), stepId(s), clusterName(c), reason(r),
      retryCount(0), retryLimit(5)
{
}

void DistributeFailOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void DistributeFailOutboundTransaction::do_command()";
    dprintfx(D_ALWAYS, 0, "SA:%s:Distributing Step %s failed, report main CM.\n", fn, stepId.chars());
    if (!status) return;
    KwStream& s = *stream;
    s.encode();
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, 0, "SA:%s:can't send step id\n", fn);
        return;
    }
    if (!(status = s.route(reason))) {
        dprintfx(D_ALWAYS, 0, "SA:%s:can't send failed reason\n", fn);
        return;
    }
    if (!(status = s.route(clusterName))) {
        dprintfx(D_ALWAYS, 0, "SA:%s:can't send cluster name\n", fn);
        return;
    }
    if (!(status = s.endofrecord(TRUE))) return;
    s.decode();
    int ack = 0;
    status = s.route(ack);
    if (status) status = s.skiprecord();
    if (!status) dprintfx(D_ALWAYS, 0, "%s:can't receive ack\n", fn);
}

OutboundTransAction::_reinit_rc DistributeFailOutboundTransaction::reInit(int)
{
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "SA:(%s): Sched tried to report failue of distribution of job %s to central manager %d times. Giving up.\n",
             "virtual OutboundTransAction::_reinit_rc DistributeFailOutboundTransaction::reInit(int)", stepId.chars(),
             retryCount);
    return REINIT_GIVE_UP;
}
