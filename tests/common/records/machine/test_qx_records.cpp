// The machine-line records' values of the control system: the conversions
// of its raw values, the setters that store them, and what the machine
// record carries to the machine-line query.
#include <gtest/gtest.h>

#include <ctime>

#include "foundation/wire/kw_stream.h"
#include "records/machine/qx_machine.h"

namespace {

TEST(QxRecords, RawValuesOfTheControlSystemConvertBothWays) {
    // Raw 3 and values outside the known range, such as -1, become QX_PARTITION_NAV.
    struct Row {
        int raw;
        qx_partition_state_t state;
    } states[] = {{0, QX_PARTITION_FREE},  {1, QX_PARTITION_CONFIGURING}, {2, QX_PARTITION_READY},
                  {3, QX_PARTITION_NAV},   {4, QX_PARTITION_BUSY},        {5, QX_PARTITION_ERROR},
                  {6, QX_PARTITION_DEALLOCATING}, {7, QX_PARTITION_NAV},   {-1, QX_PARTITION_NAV}};
    for (const Row& r : states) {
        EXPECT_EQ(rm_to_QxPartitionState_t(r.raw), r.state) << r.raw;
        // NAV converts back to 7 alone, so raw 3 would return as 7 and -1 has no way back either;
        // the other rows give their own raw value again.
        if (r.raw != 3 && r.raw >= 0) {
            EXPECT_EQ(QxPartitionState_t_to_rm(r.state), r.raw) << r.raw;
        }
    }
    EXPECT_EQ(rm_to_QxConnection_t(0), QX_MESH);
    EXPECT_EQ(rm_to_QxConnection_t(1), QX_TORUS);
    EXPECT_EQ(rm_to_QxConnection_t(9), QX_NAV_CONNECTION);
    // The preference goes out as 1, the same value as a plain torus, so reading it back gives
    // QX_TORUS.
    EXPECT_EQ(QxConnection_t_to_rm(QX_PREFER_TORUS), 1);
    EXPECT_EQ(QxConnection_t_to_rm(QX_NAV_CONNECTION), 2);
    EXPECT_EQ(rm_to_QxPort_t(5), QX_PORT_5);
    EXPECT_EQ(rm_to_QxPort_t(6), QX_PORT_NAV);
    EXPECT_EQ(QxPort_t_to_rm(QX_PORT_3), 3);
    EXPECT_EQ(rm_to_QxJobState_t(3), QX_JOB_TERMINATED);
    EXPECT_EQ(rm_to_QxJobState_t(11), QX_JOB_NAV);
    // Raw quarters count from 0 while the names count from 1: 3 is Q4, and 4 is already out of
    // range.
    EXPECT_EQ(rm_to_QxQuarter_t(3), QX_Q4);
    EXPECT_EQ(rm_to_QxQuarter_t(4), QX_QNAV);
    EXPECT_EQ(rm_to_QxBPState_t(3), QX_BP_ERROR);
    EXPECT_EQ(rm_to_QxBPState_t(12), QX_BP_NAV);
    EXPECT_EQ(rm_to_QxSwitchDimension_t(2), QX_DIM_Z);
    // A dimension out of range becomes QX_DIM_NONE, where the other types use a NAV value.
    EXPECT_EQ(rm_to_QxSwitchDimension_t(-1), QX_DIM_NONE);
    EXPECT_STREQ(enum_to_string(QX_Q1), "Q1");
    EXPECT_STREQ(enum_to_string(QX_PORT_NAV), "NAV");
    EXPECT_STREQ(enum_to_string(QX_NODE_CARD_DOWN), "DOWN");
    EXPECT_STREQ(enum_to_string(QX_DIM_Y), "Y");

    // The setters take raw values and store the converted ones: state 2 becomes MISSING and
    // partition state 4 BUSY, while the memory is kept as given.
    QxBP bp;
    bp.basePartitionState(2);
    bp.basePartitionCnodeMemory(2048);
    bp.currentPartitionState(4);
    EXPECT_EQ(bp.state, QX_BP_MISSING);
    EXPECT_EQ(bp.get_real_memory(), 2048);
    EXPECT_EQ(bp.partitionState, QX_PARTITION_BUSY);
    QxNodeCard nc;
    nc.qxNodeCardQuarter(9);
    EXPECT_EQ(nc.quarter, QX_QNAV);
    QxPortConnection pc;
    pc.fromSwitchPort(4);
    // Ports end at 5, so 8 is stored as QX_PORT_NAV and not refused.
    pc.toSwitchPort(8);
    EXPECT_EQ(pc.fromPort, QX_PORT_4);
    EXPECT_EQ(pc.toPort, QX_PORT_NAV);
}

TEST(QxRecords, TheMachineRecordCarriesItsCountsAndTheBasePartitionsItsRouteNames) {
    QxMachine* m = new QxMachine;
    m->get_ref("test");
    for (const char* id : {"R000", "R100", "R200"}) {
        QxBP* bp = new QxBP;
        bp->id = id;
        bp->basePartitionCnodeMemory(512);
        ContextList<QxBP>::cursor_t c = nullptr;
        m->bpList.insert_last(bp, c);
    }
    m->qxJobCount = 2;
    m->qxRunningJobCount = 1;
    const time_t before = time(nullptr);
    m->setLastUpdate();
    EXPECT_GE(m->lastUpdate, before);
    Vector<string> names;
    names.insert(string("R100"));
    names.insert(string("R200"));
    // Marks just the named base partitions for sending, so R000 stays out and two of the three
    // arrive.
    m->enableBPRoute(&names);
    datum d = {nullptr, 0};
    {
        // The encode allocates the buffer in d; it is freed after the decode, before back is
        // inspected.
        KwStream enc(&d, XDR_ENCODE);
        ASSERT_EQ(m->routeFastPath(enc), 1);
    }
    QxMachine* back = new QxMachine;
    back->get_ref("test");
    {
        KwStream dec(&d, XDR_DECODE);
        ASSERT_EQ(back->routeFastPath(dec), 1);
    }
    free(d.dptr);
    // Asserted because the next lines dereference two entries without a null check.
    ASSERT_EQ(back->bpList.list.count, 2);
    UiList<QxBP>::cursor_t c = nullptr;
    EXPECT_STREQ(back->bpList.list.next(c)->id.chars(), "R100");
    // The second call moves on to R200, so its memory is checked along with the order.
    EXPECT_EQ(back->bpList.list.next(c)->get_real_memory(), 512);
    EXPECT_EQ(back->qxJobCount, 2);
    EXPECT_EQ(back->qxRunningJobCount, 1);
    EXPECT_EQ(back->lastUpdate, m->lastUpdate);
    // Without a list the call enables every base partition again, R000 included.
    m->enableBPRoute();
    c = nullptr;
    while (QxBP* bp = m->bpList.list.next(c)) EXPECT_EQ(bp->routeEnabled, 1);
    back->rel_ref("test");
    m->rel_ref("test");
}

}  // namespace
