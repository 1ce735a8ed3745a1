// The daemon object of the reservation tests and the notices it queues to
// the job queue daemons: each transaction is recorded (its code, and the
// machine's name with the reservation's id) instead of being sent.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_NOTICE_CAPTURE_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_NOTICE_CAPTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file_text.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "negotiator_objects.h"
#include "reservation_cleanup.h"
#include "reservation_mail.h"

#include "cm/cm.h"
#include "kwapi/trans/trans_action.h"
#include "model/cm_machine.h"
#include "reservations/reservation_notices.h"

inline cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

inline std::vector<std::pair<int, std::string>>& notices()
{
    static std::vector<std::pair<int, std::string>> v;
    return v;
}

// The order sink of cmMachine (install with cmMachine::orderSink).
inline int capture(cmMachine& m, OutboundTransAction* t)
{
    std::string what = m.name.chars();
    if (auto* n = dynamic_cast<ReservationNoticeTransaction*>(t))
        what += std::string(" ") + n->reservation->id.chars();
    notices().emplace_back(t->getCommandCode(), what);
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

// A test of the reservation registry's neighbours: the timed queues held,
// mail to a mailbox, notices captured and the reservation trace logged
// from SetUp (startNotices) to TearDown (endNotices, which gives the
// machines back).
class NoticeTest : public ::testing::Test {
protected:
    void startNotices(const char* logPrefix)
    {
        hold_reservation_queues(daemon_object());
        mailbox.reset(new ReservationMailbox("radmin"));
        cmMachine::orderSink = &capture;
        notices().clear();
        log.reset(new TempLogFile(logPrefix, D_ALWAYS | D_QUEUE, D_RESERVATION_HI));
        now = Timer::now();
    }
    void endNotices()
    {
        negotiator_objects::release_machines(daemon_object(), machines, true);
        cmMachine::orderSink = nullptr;
        log.reset();
        mailbox.reset();
    }
    std::string logText() { return log->text(); }

    long now = 0;
    std::vector<cmMachine*> machines;
    std::unique_ptr<TempLogFile> log;
    std::unique_ptr<ReservationMailbox> mailbox;
};

#endif
