// Every code of the negotiator's command table, the layer's built-in
// entries included, says who may send it; the notices and reports of the
// daemons are never open to users.
#include <gtest/gtest.h>

#include "cm/cm.h"
#include "foundation/wire/all_commands.h"

namespace {

TEST(NegotiatorCommandClasses, EveryRegisteredCodeSaysWhoMaySendIt)
{
    // One daemon object for the program, as in the negotiator; its table
    // is built as the negotiator's start-up builds it.
    static cm* d = new cm();
    d->initCommandTable();
    d->initialize(0, nullptr);
    CommandTable* t = d->commandTable();
    ASSERT_NE(t, nullptr);
    std::vector<int> codes = t->codes();
    EXPECT_GE(codes.size(), 61u);
    for (int code : codes) {
        const CommandTableEntry* e = t->lookup(code);
        ASSERT_NE(e, nullptr) << code;
        EXPECT_NE(e->privilege, CommandPrivilege::UNCLASSIFIED) << "code " << code << " (" << e->name.chars()
                                                                 << ") has no class";
    }
    // The job queue daemons' notices and reports, the execution daemons'
    // reports and the shutdown notices of both.
    for (int code : {CMD_JobNew, CMD_JobRemoved, CMD_JobStarted, CMD_JobCompleted, CMD_JobRejected, CMD_JobVacated,
                     CMD_ScheddInfo, CMD_StartdInfo, CMD_ScheddReset, CMD_ScheddInfoCmd, CMD_ScheddShutdown,
                     CMD_StartdShutdown, CMD_SendAllAdapters, CMD_RecurringJobArrived, CMD_RemoteJobStarted,
                     CMD_RemoteJobCompleted, CMD_RemoteScheddReset, CMD_StepLimitCmd}) {
        const CommandTableEntry* e = t->lookup(code);
        ASSERT_NE(e, nullptr) << code;
        EXPECT_EQ(e->privilege.kind, CommandPrivilege::KIND_DAEMON_ONLY) << "code " << code << " ("
                                                                          << e->name.chars() << ")";
    }
    // A checkpoint's progress comes from a job queue daemon only, never
    // from an execution machine of the cluster.
    const CommandTableEntry* ckpt = t->lookup(CMD_CkptUpdate);
    ASSERT_NE(ckpt, nullptr);
    EXPECT_EQ(ckpt->privilege, CommandPrivilege::DAEMON_ONLY_FROM_SCHEDD);
}

}  // namespace
