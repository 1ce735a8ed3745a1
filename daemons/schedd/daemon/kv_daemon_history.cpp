// The job queue daemon: the retrieval of its history files by the
// accounting merge.
#include "daemon/kv_daemon.h"

#include <cerrno>

#include "daemon/int_answer.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "history/job_history_file.h"
#include "history/reservation_history_file.h"
#include "queue/spool_file_transfer.h"
#include "records/machine/machine.h"

int KvDaemon::historyRetrieval(KwStream& s, Machine* peer, int reservation, int authorized)
{
    if (!authorized) {
        // Logged before the answer: whoever reads the answer finds the line.
        dprintfx(D_ALWAYS, 0, "GET_HISTORY:  User is not authorized. \n");
        return send_int_answer(s, -3);
    }
    // The file stays the configured one for the whole retrieval: a
    // reconfiguration waits for it, as every append does.
    ControlFreeLock g(historyMutex);
    HistoryFile* h = nullptr;
    if (reservation) {
        dprintfx(D_FULLDEBUG, 0, "GET_HISTORY(RES): get reservation history file.\n");
        h = reservationHistoryFile;
    } else {
        dprintfx(D_FULLDEBUG, 0, "GET_HISTORY: get job history file.\n");
        h = jobHistoryFile;
    }
    // init takes the file's lock, also when it finds no file.
    int locked = h && !historyClosed.load();
    int code = locked ? h->init() : -2;
    if (code != 1) {
        if (code == -2) dprintfx(D_ALWAYS, 0, "GET_HISTORY:  No history file available. \n");
        else dprintfx(D_ALWAYS, 0, "GET_HISTORY: History file has a length of 0, file not sent.\n");
        dprintfx(D_FULLDEBUG, 0, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", 0, 0, -1);
        if (locked) h->complete(0);
        return send_int_answer(s, code);
    }
    s.encode();
    int one = 1;
    int truncate = 0, ack = 0, version = -1;
    unsigned long long bytes = 0;
    // The file follows the 1 in the same record, which the transfer ends.
    int sent = s.route(one) && SpoolFileTransfer::send(s, h->fd(), "history", bytes);
    if (!sent) {
        dprintfx(D_ALWAYS, 0, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
    } else {
        string sentText;
        sentText.sprintf("%llu", bytes);
        dprintfx(D_FULLDEBUG, 0, "GET_HISTORY: Sent %s bytes.\n", sentText.chars());
        version = peer ? peer->getSenderVersion() : s.peerVersion();
        if (version <= 0) version = s.peerVersion();
        if ((version >= 7 && version <= 69) || version > 70) {
            // Only a requester that stored the records has them removed
            // here: no answer, or 0, keeps them for the next retrieval.
            s.decode();
            if (s.route(ack) && s.skiprecord()) truncate = ack != 0;
        } else {
            dprintfx(D_FULLDEBUG, 0, "GET_HISTORY: Old Method \n");
            truncate = 1;
        }
    }
    dprintfx(D_FULLDEBUG, 0, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", truncate, ack, version);
    h->complete(truncate);
    return sent;
}
