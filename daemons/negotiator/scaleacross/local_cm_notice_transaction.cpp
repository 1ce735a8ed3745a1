/*
 * Carries a local cluster's join and leave notices to the main cluster's central manager, with the
 * sending and the receiving side together. A sender looks up its own cluster name and writes it as
 * one record. A receiver reads the name, works out which cluster the connection comes from, and
 * starts the reset or down thread only if both lead to the same cluster. The shutdown sender also
 * shares a completion object with its creator, who can wait on it for a limited time. Cluster
 * lookups hand out references, which are released here after use.
 */
#include "scaleacross/local_cm_notice_transaction.h"

#include <chrono>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "scaleacross/cluster_set.h"

namespace {

const char* const kResetSendFn = "virtual void LocalCMResetOutboundTransaction::do_command()";
const char* const kShutdownSendFn = "virtual void LocalCMShutdownOutboundTransaction::do_command()";
const char* const kResetRecvFn = "virtual void LocalCMResetInboundTransaction::do_command()";
const char* const kShutdownRecvFn = "virtual void LocalCMShutdownInboundTransaction::do_command()";
const char* const kSenderTag = "KwMCluster* KwCluster::getRemoteCluster(KwMachine*)";

// This cluster's own name, empty (and logged) without its record.
string ownName(const char* fn, const char* notice, const char* target)
{
    KwCluster* k = KwConfig::this_cluster;
    KwMCluster* self = k != nullptr ? k->getMCluster() : nullptr;
    if (self == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Unable to find local cluster information to send with transaction %s to main CM at %s.\n",
                 fn, notice, target);
        return string();
    }
    // The name is copied before the reference is released, since the record may not outlive it.
    string name = self->name;
    self->rel_ref(fn);
    return name;
}

// Sends the name as the notice's one record.
int sendName(KwStream& s, string& name, const char* fn, const char* notice, const char* target)
{
    int ok = s.route(name);
    // The record is closed only if the name went in; a failure of either step gives 0 and one log
    // line.
    if (ok)
        ok = s.endofrecord(TRUE) ? 1 : 0;
    if (!ok)
        dprintfx(D_ALWAYS, 0, "%s: Failed to send %s transaction to %s.\n", fn, notice, target);
    return ok;
}

// Reads the notice's one string and logs the entry line; 0 when it could
// not be read.
int receiveName(InboundTransAction& t, string& name, const char* fn, const char* entry)
{
    KwStream& s = *t.stream;
    s.decode();
    // The result is stored in the transaction's status as well as tested, so a failed read also
    // marks the transaction as failed.
    if (!(t.status = s.route(name))) {
        dprintfx(D_ALWAYS, 0, "%s: Failed to receive cluster name from %s.\n", fn, t.peerName());
        return 0;
    }
    dprintfx(0, D_PERF_HI, entry, t.peerName());
    return 1;
}

// The named cluster when the sender runs its central manager (referenced),
// else null; found tells whether the name is configured at all.
KwMCluster* namedBySender(const string& name, KwMCluster* sender, bool& found, const char* fn)
{
    // The two clusters are compared by address, not by name, and a null sender matches nothing. A
    // null result with found true means that the name is configured but someone else sent it. On a
    // mismatch the lookup's reference is released here; on a match it passes to the caller.
    KwCluster* k = KwConfig::this_cluster;
    KwMCluster* c = k != nullptr ? k->getRemoteCluster(name) : nullptr;
    found = c != nullptr;
    if (c != nullptr && c != sender) {
        c->rel_ref(fn);
        c = nullptr;
    }
    return c;
}

}  // namespace

LocalCMResetOutboundTransaction::LocalCMResetOutboundTransaction()
    : OutboundTransAction(CMD_LocalCMResetCmd, KW_SOCK_STREAM)
{
}

void LocalCMResetOutboundTransaction::do_command()
{
    string name = ownName(kResetSendFn, "LocalCMResetCmd", peerName());
    status = sendName(*stream, name, kResetSendFn, "LocalCMResetCmd", peerName());
}

void LocalCMShutdownOutboundTransaction::Completion::post()
{
    // The flag is set under the lock, so a waiter cannot test it and then miss the wakeup. It
    // stays set, and a wait that begins later returns at once.
    std::lock_guard<std::mutex> g(_mtx);
    _posted = true;
    _cv.notify_all();
}

bool LocalCMShutdownOutboundTransaction::Completion::wait(int secs)
{
    std::unique_lock<std::mutex> g(_mtx);
    // The condition guards against spurious wakeups. Zero or negative seconds only test the flag.
    return _cv.wait_for(g, std::chrono::seconds(secs > 0 ? secs : 0), [this] { return _posted; });
}

LocalCMShutdownOutboundTransaction::LocalCMShutdownOutboundTransaction(std::shared_ptr<Completion> done,
                                                                       const string& name)
    : OutboundTransAction(CMD_LocalCMShutdownCmd, KW_SOCK_STREAM), _done(std::move(done)), _cluster_name(name)
{
}

LocalCMShutdownOutboundTransaction::~LocalCMShutdownOutboundTransaction()
{
    // Posting from the destructor also covers a notice whose do_command never ran. A posted
    // completion therefore says that the attempt is over, not that the name arrived.
    if (_done)
        _done->post();
}

void LocalCMShutdownOutboundTransaction::do_command()
{
    // A name given by the creator is sent as it is, without needing this cluster's own record at
    // send time.
    if (_cluster_name.empty())
        _cluster_name = ownName(kShutdownSendFn, "LocalCMShutdownCmd", peerName());
    status = sendName(*stream, _cluster_name, kShutdownSendFn, "LocalCMShutdownCmd", peerName());
}

void LocalCMResetInboundTransaction::noticed(const string& name, KwMCluster* sender)
{
    bool found = false;
    KwMCluster* c = namedBySender(name, sender, found, kResetRecvFn);
    // An unknown name and a wrong sender are both dropped here without a log line.
    if (c == nullptr)
        return;
    // Its own central manager sent it: the contact is known, so that the
    // marking tells this cluster's job queue daemons (116) and they report
    // to that cluster again.
    c->setFlagBits(KwMCluster::CM_CONTACT_KNOWN, KwMCluster::CM_CONTACT_KNOWN);
    if (cm::thecm != nullptr)
        cm::thecm->startResetClusterThread(c);
    c->rel_ref(kResetRecvFn);
}

void LocalCMResetInboundTransaction::do_command()
{
    string name;
    if (!receiveName(*this, name, kResetRecvFn, "@@@ LocalCMResetCmd machine %s\n"))
        return;
    KwMCluster* sender = ScaleAcross::senderCluster(*stream, machine);
    noticed(name, sender);
    if (sender != nullptr)
        sender->rel_ref(kSenderTag);
}

void LocalCMShutdownInboundTransaction::noticed(const string& name, KwMCluster* sender)
{
    bool found = false;
    KwMCluster* c = namedBySender(name, sender, found, kShutdownRecvFn);
    // Unlike for a reset, an unknown name is logged. A known name from the wrong sender ends
    // silently at the next test.
    if (!found) {
        dprintfx(0, D_MUSTER_HI, "%s: Cluster %s is not configured.\n", kShutdownRecvFn, name.chars());
        return;
    }
    if (c == nullptr)
        return;
    if (cm::thecm != nullptr)
        cm::thecm->startClusterDownThread(c);
    c->rel_ref(kShutdownRecvFn);
}

void LocalCMShutdownInboundTransaction::do_command()
{
    string name;
    if (!receiveName(*this, name, kShutdownRecvFn, "@@@ LocalCMShutdownCmd machine %s\n"))
        return;
    // The sender is derived from the connection and the machine, not from the name in the notice,
    // and may be null.
    KwMCluster* sender = ScaleAcross::senderCluster(*stream, machine);
    noticed(name, sender);
    if (sender != nullptr)
        sender->rel_ref(kSenderTag);
}
