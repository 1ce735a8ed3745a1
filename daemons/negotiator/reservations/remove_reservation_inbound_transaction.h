// RemoveReservation (125): a user or an administrator cancels
// reservations, or occurrences of recurring ones, named by id (an id with
// ".<n>" names occurrence n; "all" alone names every reservation) or
// selected by owner, group, host and base partition. The requester is
// answered 0 before any reservation is looked at (-14 without the
// backfill scheduler, nothing when the request carries no authenticated
// identity); outcomes are only logged.
//
// The selection only collects what is named. Under Update Queues each
// entry's right is checked first (an administrator, else the owner; the
// connection's identity decides) and only then are the occurrences it
// names added to the reservation's canceled and pending lists, so a
// request that may not cancel a reservation leaves its lists as they
// were. A cancelled reservation or occurrence leaves the set-up, start
// and end queues and the active index, goes to CANCEL and to the remove
// queue, and its job queue daemon gets the remove order.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_REMOVE_RESERVATION_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_REMOVE_RESERVATION_INBOUND_TRANSACTION_H

#include <vector>

#include "usercmd/cm_user_command.h"

class cmReservation;
class KwRemoveReservationParms;

class RemoveReservationInboundTransaction : public cmUserCommand {
public:
    RemoveReservationInboundTransaction(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    // Taps the negotiator thread.
    ~RemoveReservationInboundTransaction() override;
    void do_command() override;

    // One reservation of the removal list, with one reference: cancelled
    // whole, for the occurrences named, or with its pending list as found
    // (a reservation selected by the filters or "all").
    struct Entry {
        enum Kind { AS_FOUND, WHOLE, OCCURRENCES };
        cmReservation* reservation;
        Kind kind;
        std::vector<int> occurrences;
    };
    std::vector<Entry> removal;

private:
    void select(KwRemoveReservationParms& p);
    void selectById(const string& id);
    // Under Update Queues; the entry's reference is given back.
    void cancel(Entry& e, int begin, int end);
    void cancelRecurring(cmReservation* r, int begin, int end);
    bool permitted(const string& owner, const string& id);
    string requestor;
    int isKWadmin = 0;
};

#endif
