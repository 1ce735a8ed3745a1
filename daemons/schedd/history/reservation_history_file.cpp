// The reservation history file: one record per ended reservation or
// occurrence, holding its history text.
#include "history/reservation_history_file.h"

#include <cerrno>

#include "daemon/kv_daemon.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/history/history_record.h"
#include "records/job/recurring_schedule.h"
#include "records/job/reservation.h"

namespace {

const char* const kAppend = "void ReservationHistoryFile::append(Context*)";

// Whose history an entry is: the live occurrence of a recurring
// reservation when the entry is that occurrence's number, else the
// reservation itself.
Reservation* history_source(Reservation* r, int n)
{
    Reservation* o = r->firstOccurrence;
    if (!r->isRecurring() || o == nullptr) return r;
    int current = -1;
    cut_occurrence_id(o->id, current);
    return current == n ? o : r;
}

}  // namespace

ReservationHistoryFile::ReservationHistoryFile(const char* p) : HistoryFile(p, "History File Lock")
{
    traced_write_lock(fileLock, "ReservationHistoryFile::ReservationHistoryFile(String&)", "Reservation History File Lock");
    open();
    traced_release(fileLock, "ReservationHistoryFile::ReservationHistoryFile(String&)", "Reservation History File Lock");
}

ReservationHistoryFile::~ReservationHistoryFile()
{
    traced_write_lock(fileLock, "ReservationHistoryFile::~ReservationHistoryFile()", "Reservation History File Lock");
    close();
    traced_release(fileLock, "ReservationHistoryFile::~ReservationHistoryFile()", "Reservation History File Lock");
}

int ReservationHistoryFile::acctEnabled()
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    return d && (d->accountingFlags.load() & 8);
}

void ReservationHistoryFile::append(Context* item)
{
    Reservation* r = dynamic_cast<Reservation*>(item);
    if (r == nullptr) return;
    KvDaemon* d = KvDaemon::theKvDaemon;
    int errors = 0, err = 0;
    lock(kAppend);
    open();
    if (file == nullptr) {
        err = ENOENT;
        errors = 1;
    } else {
        HistoryRecordWriter w;
        w.attach(fd());
        for (int n : r->historyPendingOccurrences) {
            string text;
            history_source(r, n)->getHistory(text, n);
            // Each text is one whole record, synced; a failed one leaves
            // nothing of itself and the next is still tried.
            if (w.append(HISTORY_RESERVATION_MARK, text.chars(), static_cast<size_t>(text.length())) != 0) {
                err = errno ? errno : EIO;
                errors++;
            }
        }
    }
    if (errors && d) d->accountingFlags &= ~8;
    unlock(kAppend);
    if (errors == 0) return;
    dprintfx(D_ALWAYS, 0, "RES: Writing %s to reservation history file FAILED, errno = %d.\n", r->id.chars(), err);
    if (d == nullptr) return;
    std::vector<std::string> lines;
    string line;
    dprintfToBuf(line, D_CATALOG, 20, 60,
                 "%s: Error appending reservation %s to the reservation history file, errno = %d.\n",
                 dprintf_command(), r->id.chars(), err);
    lines.push_back(line.chars());
    line = "";
    dprintfToBuf(line, D_CATALOG, 20, 61, "%s: Accounting for reservations has been disabled on machine: %s.\n",
                 dprintf_command(), d->hostName());
    lines.push_back(line.chars());
    mailFailure(lines);
}
