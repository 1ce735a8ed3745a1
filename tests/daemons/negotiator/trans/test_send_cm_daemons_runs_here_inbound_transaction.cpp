// SendDaemonsRunsHere (169) from a master: the two integers land in the
// sending machine's record, a value that cannot be read as -1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "cm/cm.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_machine.h"
#include "records/machine/machine.h"
#include "trans/send_cm_daemons_runs_here_inbound_transaction.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The transaction run on a record holding values, from peer.
void receive(Machine* peer, const std::vector<int>& values)
{
    datum in = {nullptr, 0};
    {
        KwStream out(&in, XDR_ENCODE);
        for (int v : values) ASSERT_TRUE(out.route(v));
        ASSERT_TRUE(out.endofrecord(TRUE));
    }
    {
        KwStream s(&in, XDR_DECODE);
        SendCMDaemonsRunsHereInboundTransaction* t = new SendCMDaemonsRunsHereInboundTransaction(s, peer);
        t->get_ref("test");
        t->do_command();
        t->rel_ref("test");
    }
    std::free(in.dptr);
}

TEST(SendCMDaemonsRunsHere, TheMastersValuesAreStoredAndAMissingOneIsMinusOne)
{
    daemon_object();
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine("runs.here.host"));
    ASSERT_NE(m, nullptr);
    struct Row {
        std::vector<int> sent;
        int startd, schedd;
    } rows[] = {{{1, 0}, 1, 0}, {{0, 1}, 0, 1}, {{1}, 1, -1}, {{}, -1, -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sent.size());
        m->startd_runs_here = 7;
        m->schedd_runs_here = 7;
        receive(m, r.sent);
        EXPECT_EQ(m->startd_runs_here, r.startd);
        EXPECT_EQ(m->schedd_runs_here, r.schedd);
    }
    // Without a known sender nothing is stored anywhere.
    receive(nullptr, {0, 0});
    EXPECT_EQ(m->startd_runs_here, -1);
    m->rel_ref("test");
}

}  // namespace
