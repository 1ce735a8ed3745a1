// Our simulated control system of the Hexaspan machine line, loaded as the
// negotiator loads it: its files, the occupancy it derives from the
// partitions that are not free, forced results, the partition database's
// changes, its locking and its message lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "kwapi/config/config_store.h"
#include "kwapi/qx/qx_manager.h"
#include "qx_bridge/qx_description.h"
#include "qx_description_builder.h"

namespace {

using qxsim::Forced;
using qxsim::Partition;

// Each test works on its own state directory. SetUp loads the bridge through a QxManager that is
// gone when SetUp ends, and the tests then call the bridge through the names ending in _p. The
// description is written last, and the calls read it from the files.
class QxBridge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(files.loadConfiguration());
        QxManager manager;
        ASSERT_EQ(manager.initializeQx(nullptr), 0);
        d.write(files.state);
    }
    // A text field comes back as a string the caller must free. A failed call and a null text give
    // different words, so a failed comparison shows which of the two happened.
    static std::string text(rm_element_t* h, int field) {
        char* t = nullptr;
        if (rm_get_data_p(h, field, &t) != 0) return "<failed>";
        std::string s = t != nullptr ? t : "<null>";
        free(t);
        return s;
    }
    static int number(rm_element_t* h, int field) {
        // -99 marks a call that failed. The forced results test relies on it to see a failure
        // through this helper.
        int v = -99;
        return rm_get_data_p(h, field, &v) == 0 ? v : -99;
    }
    template <class H>
    static H* sub(rm_element_t* h, int field) {
        // The element belongs to the handle it was read from, so the tests free only that outer
        // handle. A null result can mean a failed call as well as the end of a list.
        H* e = nullptr;
        return rm_get_data_p(h, field, &e) == 0 ? e : nullptr;
    }
    // The element of a list with that id.
    static rm_element_t* find(rm_element_t* list, int first, int next, int idField, const std::string& id) {
        // The list handle keeps the position that "next" moves on from. Each search begins with
        // "first", so the same list can be searched again and again.
        for (rm_element_t* e = sub<rm_element_t>(list, first); e != nullptr; e = sub<rm_element_t>(list, next))
            if (text(e, idField) == id) return e;
        return nullptr;
    }
    QxBridgeFiles files;
    // A machine of 2 by 1 by 1 has two base partitions, R000 and R100. The tests build on these
    // names and on the switches X_R000 and X_R100.
    QxDescriptionBuilder d{2, 1, 1};
};

TEST_F(QxBridge, TheFilesReadBackAsWrittenAndRefuseWhatTheyCannotHold) {
    qxsim::Machine back;
    ASSERT_EQ(qxsim::parse_machine(qxsim::format_machine(d.machine), back), "");
    // Comparing the two formatted texts covers every field the format writes, without a comparison
    // operator for the machine.
    EXPECT_EQ(qxsim::format_machine(back), qxsim::format_machine(d.machine));
    Partition p = QxDescriptionBuilder::partition("P1", 2, {"R000"});
    // The description holds blanks, a percent sign and a number sign, which a file made of lines
    // and words must keep apart from its own separators.
    p.description = "Vorlane Partition 100% #1";
    p.nodeCards.push_back(qxsim::PartitionNodeCard{"N00", {"J01"}});
    // A connection gives the port it goes to first and the port it comes from second, so the
    // second one here runs from port 3 to port 1.
    p.switches.push_back(qxsim::PartitionSwitch{"X_R000", {qxsim::Connection{2, 0}, qxsim::Connection{1, 3}}});
    p.users = {"alice", "bob"};
    std::vector<Partition> ps;
    ASSERT_EQ(qxsim::parse_partitions(qxsim::format_partitions({p}), ps), "");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].description, p.description);
    EXPECT_EQ(ps[0].switches[0].connections[1].fromPort, 3);
    EXPECT_EQ(ps[0].nodeCards[0].ionodes[0], "J01");
    EXPECT_EQ(ps[0].users, p.users);
    // Blanks, slashes and colons are refused in names, and so is a name of 129 characters.
    for (const std::string& bad : std::vector<std::string>{"", "a b", "a/b", "x:y", std::string(129, 'a')})
        EXPECT_FALSE(qxsim::valid_name(bad)) << bad;
    // Read back, a card held whole lists its two I/O nodes, a card held in
    // part the one named.
    Partition cards = QxDescriptionBuilder::partition("P2", 0, {"R000"});
    cards.small = 1;
    // N04 names no I/O node and so counts as held whole, with J00 and J01. N05 names J01 and is
    // held in that part only.
    cards.nodeCards = {qxsim::PartitionNodeCard{"N04", {}}, qxsim::PartitionNodeCard{"N05", {"J01"}}};
    QxDescriptionBuilder::writePartitions(files.state, {cards});
    rm_partition_t* rec = nullptr;
    ASSERT_EQ(rm_get_partition_p("P2", &rec), 0);
    rm_element_t* whole = sub<rm_element_t>(rec, QXB_PARTITION_FIRST_NODE_CARD);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(number(whole, QXB_NODE_CARD_IONODES), 2);
    EXPECT_EQ(number(whole, QXB_NODE_CARD_IONODE_COUNT), 2);
    EXPECT_EQ(text(sub<rm_element_t>(whole, QXB_FIRST_IONODE), QXB_IONODE_ID), "J00");
    EXPECT_EQ(text(sub<rm_element_t>(whole, QXB_NEXT_IONODE), QXB_IONODE_ID), "J01");
    rm_element_t* part = sub<rm_element_t>(rec, QXB_PARTITION_NEXT_NODE_CARD);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(number(part, QXB_NODE_CARD_IONODE_COUNT), 1);
    // The elements whole and part were reached through this record, so it is freed only after the
    // last look at them.
    rm_free_partition_p(rec);
    // Set back to null so that the check below can show that the two failing calls leave the
    // pointer alone.
    rec = nullptr;
    // A name that breaks the naming rules is refused as bad input; a well-formed name that is not
    // in the files is reported as not found.
    EXPECT_EQ(rm_get_partition_p("two words", &rec), QXB_INVALID_INPUT);
    EXPECT_EQ(rm_get_partition_p("P9", &rec), QXB_NOT_FOUND);
    EXPECT_EQ(rec, nullptr);
    EXPECT_NE(qxsim::parse_machine("size 1 1 1\nbpsize 8 8 8\nbp R000 0 0 zero\n", back), "");
    EXPECT_EQ(rm_get_data_p(nullptr, QXB_BP_ID, &rec), QXB_INVALID_INPUT);
}

TEST_F(QxBridge, ASnapshotShowsWhatThePartitionsThatAreNotFreeOccupy) {
    // P1 in state 2 holds R000 whole, P2 in state 4 holds one I/O node of R100, and P3 in state 0
    // lists both base partitions but must leave no trace in the snapshot.
    Partition whole = QxDescriptionBuilder::partition("P1", 2, {"R000"});
    whole.switches.push_back(qxsim::PartitionSwitch{"X_R000", {qxsim::Connection{2, 0}}});
    Partition part = QxDescriptionBuilder::partition("P2", 4, {"R100"});
    part.small = 1;
    part.nodeCards.push_back(qxsim::PartitionNodeCard{"N03", {"J01"}});
    Partition idle = QxDescriptionBuilder::partition("P3", 0, {"R000", "R100"});
    QxDescriptionBuilder::writePartitions(files.state, {whole, part, idle});
    rm_QX_t* snap = nullptr;
    ASSERT_EQ(rm_get_QX_p(&snap), 0);
    EXPECT_EQ(number(snap, QXB_BP_COUNT), 2);
    rm_BP_t* r000 = find(snap, QXB_FIRST_BP, QXB_NEXT_BP, QXB_BP_ID, "R000");
    rm_BP_t* r100 = find(snap, QXB_FIRST_BP, QXB_NEXT_BP, QXB_BP_ID, "R100");
    ASSERT_TRUE(r000 != nullptr && r100 != nullptr);
    EXPECT_EQ(text(r000, QXB_BP_PARTITION_ID), "P1");
    EXPECT_EQ(number(r000, QXB_BP_PARTITION_STATE), 2);
    // R100 is held only in part, so it names no partition of its own; its SDB field turns to 1
    // instead.
    EXPECT_EQ(text(r100, QXB_BP_PARTITION_ID), "");
    // The call writes through an untyped pointer, so the variable must have exactly the field's
    // type: a char here, an int in number(), a char pointer in text().
    char sdb = 0;
    ASSERT_EQ(rm_get_data_p(r100, QXB_BP_SDB, &sdb), 0);
    EXPECT_EQ(sdb, 1);
    rm_switch_t* sw = find(snap, QXB_FIRST_SWITCH, QXB_NEXT_SWITCH, QXB_SWITCH_ID, "X_R000");
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(number(sw, QXB_SWITCH_CONNECTION_COUNT), 1);
    qxb_connection c = {0, 0, nullptr, 0};
    ASSERT_EQ(rm_get_data_p(sw, QXB_FIRST_CONNECTION, &c), 0);
    EXPECT_STREQ(c.partitionId, "P1");
    EXPECT_EQ(c.toPort, 2);
    rm_wire_t* cable = find(snap, QXB_FIRST_WIRE, QXB_NEXT_WIRE, QXB_WIRE_ID, "X_R000.X_R100");
    ASSERT_NE(cable, nullptr);
    EXPECT_EQ(text(cable, QXB_WIRE_PARTITION_ID), "P1") << "the connection leaves by the cable's port";
    // The cable in the other direction stays free: P1's connection uses a port of X_R000 and none
    // of X_R100.
    EXPECT_EQ(text(find(snap, QXB_FIRST_WIRE, QXB_NEXT_WIRE, QXB_WIRE_ID, "X_R100.X_R000"), QXB_WIRE_PARTITION_ID), "");
    ASSERT_EQ(rm_free_QX_p(snap), 0);
    EXPECT_EQ(rm_free_QX_p(snap), QXB_INVALID_INPUT) << "a freed handle is refused";
    rm_nodecard_list_t* cards = nullptr;
    ASSERT_EQ(rm_get_nodecards_p("R100", &cards), 0);
    rm_nodecard_t* n03 = find(cards, QXB_FIRST_NODE_CARD, QXB_NEXT_NODE_CARD, QXB_NODE_CARD_ID, "N03");
    ASSERT_NE(n03, nullptr);
    // The same rule holds one level down: P2 has only J01 of this card, so the card names no
    // partition and shows 1 in its SDB field, while J01 itself carries P2 and its state.
    EXPECT_EQ(text(n03, QXB_NODE_CARD_PARTITION_ID), "");
    ASSERT_EQ(rm_get_data_p(n03, QXB_NODE_CARD_SDB, &sdb), 0);
    EXPECT_EQ(sdb, 1);
    rm_ionode_t* j01 = find(n03, QXB_FIRST_IONODE, QXB_NEXT_IONODE, QXB_IONODE_ID, "J01");
    ASSERT_NE(j01, nullptr);
    EXPECT_EQ(text(j01, QXB_IONODE_PARTITION_ID), "P2");
    EXPECT_EQ(number(j01, QXB_IONODE_PARTITION_STATE), 4);
    EXPECT_EQ(rm_free_nodecard_list_p(cards), 0);
    EXPECT_EQ(rm_get_nodecards_p("R999", &cards), QXB_NOT_FOUND);
    // The partition lists by state: not free (0x76) leaves P3 out.
    rm_partition_list_t* list = nullptr;
    ASSERT_EQ(rm_get_partitions_p(QXB_PARTITIONS_NOT_FREE, &list), 0);
    EXPECT_EQ(number(list, QXB_PARTITION_COUNT), 2);
    rm_free_partition_list_p(list);
    ASSERT_EQ(rm_get_partitions_p(QXB_PARTITIONS_ALL, &list), 0);
    EXPECT_EQ(number(list, QXB_PARTITION_COUNT), 3);
    rm_free_partition_list_p(list);
}

TEST_F(QxBridge, ForcedResultsCountDownAndANewFileStartsAgain) {
    // An entry names a call, how many times it is to fail and the result to give. With a number
    // after the colon it applies to that one field: 2001 is met below by the read of the base
    // partition's state.
    QxDescriptionBuilder::writeForced(files.state, {Forced{"rm_get_QX", 2, QXB_CONNECTION_ERROR},
                                                    Forced{"rm_get_data:2001", 1, QXB_INTERNAL_ERROR}});
    rm_QX_t* snap = nullptr;
    EXPECT_EQ(rm_get_QX_p(&snap), QXB_CONNECTION_ERROR);
    EXPECT_EQ(snap, nullptr);
    EXPECT_EQ(rm_get_QX_p(&snap), QXB_CONNECTION_ERROR);
    ASSERT_EQ(rm_get_QX_p(&snap), 0);
    // This also goes through rm_get_data, but for another field, so it succeeds and does not use
    // up the one failure kept for the state.
    rm_BP_t* bp = sub<rm_element_t>(snap, QXB_FIRST_BP);
    EXPECT_EQ(number(bp, QXB_BP_STATE), -99);
    EXPECT_EQ(number(bp, QXB_BP_STATE), 0);
    rm_free_QX_p(snap);
    // The first file's failures for this call are used up, but a newly written file counts from
    // its own number: one failure, then success.
    QxDescriptionBuilder::writeForced(files.state, {Forced{"rm_get_QX", 1, QXB_CONNECTION_ERROR}});
    EXPECT_EQ(rm_get_QX_p(&snap), QXB_CONNECTION_ERROR);
    EXPECT_EQ(rm_get_QX_p(&snap), 0);
    rm_free_QX_p(snap);
}

TEST_F(QxBridge, ThePartitionDatabaseAddsBootsFreesAndRemovesPartitions) {
    // Builds a partition record field by field through the bridge's own calls, as a client would.
    // Nothing reaches the database until rm_add_partition, and the caller frees the returned
    // handle.
    auto build = [&](const char* id, const std::vector<const char*>& bps) {
        rm_partition_t* p = nullptr;
        EXPECT_EQ(rm_new_partition_p(&p), 0);
        int conn = 1, count = static_cast<int>(bps.size());
        EXPECT_EQ(rm_set_data_p(p, QXB_PARTITION_ID, const_cast<char*>(id)), 0);
        EXPECT_EQ(rm_set_data_p(p, QXB_PARTITION_CONNECTION, &conn), 0);
        EXPECT_EQ(rm_set_data_p(p, QXB_PARTITION_DESCRIPTION, const_cast<char*>("Vorlane Partition")), 0);
        EXPECT_EQ(rm_set_data_p(p, QXB_PARTITION_OWNER, const_cast<char*>("root")), 0);
        EXPECT_EQ(rm_set_data_p(p, QXB_PARTITION_BP_COUNT, &count), 0);
        for (size_t i = 0; i < bps.size(); i++) {
            rm_BP_t* b = nullptr;
            EXPECT_EQ(rm_new_BP_p(&b), 0);
            EXPECT_EQ(rm_set_data_p(b, QXB_BP_ID, const_cast<char*>(bps[i])), 0);
            EXPECT_EQ(rm_set_data_p(p, i == 0 ? QXB_PARTITION_FIRST_BP : QXB_PARTITION_NEXT_BP, b), 0);
            // The part is freed as soon as it has been set, so the partition must have kept a copy
            // of it. Both base partitions are still read back by name further down.
            EXPECT_EQ(rm_free_BP_p(b), 0);
        }
        rm_switch_t* s = nullptr;
        EXPECT_EQ(rm_new_switch_p(&s), 0);
        EXPECT_EQ(rm_set_data_p(s, QXB_SWITCH_ID, const_cast<char*>("X_R000")), 0);
        qxb_connection c = {2, 0, nullptr, 0};
        EXPECT_EQ(rm_set_data_p(s, QXB_FIRST_CONNECTION, &c), 0);
        EXPECT_EQ(rm_set_data_p(p, QXB_PARTITION_FIRST_SWITCH, s), 0);
        EXPECT_EQ(rm_free_switch_p(s), 0);
        return p;
    };
    rm_partition_t* p = build("KW0001", {"R000", "R100"});
    EXPECT_EQ(rm_add_partition_p(p), 0);
    // Adding a record does not use up its handle, so the same one can be offered again and is now
    // refused because its identifier is taken.
    EXPECT_EQ(rm_add_partition_p(p), QXB_PARTITION_EXISTS);
    rm_free_partition_p(p);
    rm_partition_t* bad = build("KW0002", {"R777"});
    EXPECT_EQ(rm_add_partition_p(bad), QXB_NOT_FOUND);
    rm_free_partition_p(bad);
    // Reads a new record for every look, since a record shows the partition as it was when read.
    // -1 stands for a partition that could not be read.
    auto stateOf = [&](const char* id) {
        rm_partition_t* r = nullptr;
        if (rm_get_partition_p(id, &r) != 0) return -1;
        int st = number(r, QXB_PARTITION_STATE);
        rm_free_partition_p(r);
        return st;
    };
    rm_partition_t* r = nullptr;
    ASSERT_EQ(rm_get_partition_p("KW0001", &r), 0);
    EXPECT_EQ(text(r, QXB_PARTITION_DESCRIPTION), "Vorlane Partition");
    EXPECT_EQ(number(r, QXB_PARTITION_BP_COUNT), 2);
    EXPECT_EQ(text(sub<rm_element_t>(r, QXB_PARTITION_FIRST_BP), QXB_BP_ID), "R000");
    EXPECT_EQ(text(sub<rm_element_t>(r, QXB_PARTITION_NEXT_BP), QXB_BP_ID), "R100");
    EXPECT_EQ(number(r, QXB_PARTITION_PSETS_PER_BP), 32);
    rm_free_partition_p(r);
    // Owner, node mode and users.
    EXPECT_EQ(rm_modify_partition_p("KW0001", QXB_MODIFY_NODE_MODE, "v"), 0);
    EXPECT_EQ(rm_add_part_user_p("KW0001", "alice"), 0);
    // Adding a user a second time succeeds and changes nothing, which the user count of 1 shows
    // below. Removing a user who is not on the list is an error.
    EXPECT_EQ(rm_add_part_user_p("KW0001", "alice"), 0);
    EXPECT_EQ(rm_remove_part_user_p("KW0001", "bob"), QXB_NOT_FOUND);
    ASSERT_EQ(rm_get_partition_p("KW0001", &r), 0);
    EXPECT_EQ(text(r, QXB_PARTITION_BOOT_OPTION), "v");
    EXPECT_EQ(number(r, QXB_PARTITION_USER_COUNT), 1);
    rm_free_partition_p(r);
    // Boot, then a second partition on the same base partitions cannot.
    EXPECT_EQ(pm_create_partition_p("KW0001"), 0) << QxDescriptionBuilder::partitionsText(files.state);
    EXPECT_EQ(stateOf("KW0001"), 2);
    // Only a free partition can be booted. With no delays set the first boot went straight to
    // state 2, so the second is refused.
    EXPECT_EQ(pm_create_partition_p("KW0001"), QXB_INCOMPATIBLE_STATE);
    // Writing an empty list drops the booted KW0001 without freeing it, so the same identifier can
    // be added again and starts out free.
    QxDescriptionBuilder::writePartitions(files.state, {});
    rm_partition_t* again = build("KW0001", {"R000", "R100"});
    EXPECT_EQ(rm_add_partition_p(again), 0);
    rm_free_partition_p(again);
    rm_partition_t* second = build("KW0003", {"R100"});
    EXPECT_EQ(rm_add_partition_p(second), 0);
    rm_free_partition_p(second);
    EXPECT_EQ(pm_create_partition_p("KW0003"), 0);
    // KW0001 needs R000 and R100. KW0003 holds R100, so the boot is refused although R000 is free.
    EXPECT_EQ(pm_create_partition_p("KW0001"), QXB_INCOMPATIBLE_STATE);
    // A booted partition is not removed; freed, it is.
    EXPECT_EQ(rm_remove_partition_p("KW0003"), QXB_INCOMPATIBLE_STATE);
    EXPECT_EQ(pm_destroy_partition_p("KW0003"), 0);
    EXPECT_EQ(stateOf("KW0003"), 0);
    EXPECT_EQ(rm_remove_partition_p("KW0003"), 0);
    EXPECT_EQ(rm_remove_partition_p("KW0003"), QXB_NOT_FOUND);
    // With delays the states pass through configuring and deallocating.
    ASSERT_EQ(rm_configure_p(files.state.c_str(), 1, 1), 0);
    EXPECT_EQ(pm_create_partition_p("KW0001"), 0);
    EXPECT_EQ(stateOf("KW0001"), 1);
    // 1100 ms is just past the one-second delay. The states seen are 1 while booting, 2 when
    // booted, 6 while freeing and 0 when free.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(stateOf("KW0001"), 2);
    EXPECT_EQ(pm_destroy_partition_p("KW0001"), 0);
    EXPECT_EQ(stateOf("KW0001"), 6);
    // With the delays back at 0 the freeing already under way counts as finished at the next look,
    // so no second wait is needed.
    ASSERT_EQ(rm_configure_p(files.state.c_str(), 0, 0), 0);
    EXPECT_EQ(stateOf("KW0001"), 0);
}

TEST_F(QxBridge, EveryCallTakesTheDirectorysLock) {
    rm_QX_t* snap = nullptr;
    // Declared outside the block on purpose: the future of std::async waits for its call when
    // destroyed, and inside the block it would do so while the lock was still held, which would
    // never end.
    std::future<int> call;
    {
        qxsim::DirectoryLock writer(files.state);
        ASSERT_TRUE(writer.held());
        call = std::async(std::launch::async, [&] { return rm_get_QX_p(&snap); });
        // Still waiting after 200 ms means the call is held up by the lock. The end of the block
        // releases it and the call can finish.
        EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    }
    // The other thread writes snap, so it is used only after get() has returned.
    EXPECT_EQ(call.get(), 0);
    rm_free_QX_p(snap);
}

TEST_F(QxBridge, EveryCallSaysOneLineOrMoreAndAPipeThatIsFullLosesThem) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // A full pipe must make a write fail at once instead of blocking. The reading end is set the
    // same way, so that drain stops when the pipe is empty instead of waiting for more.
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    FILE* stream = fdopen(ends[1], "w");
    auto drain = [&]() {
        std::string all;
        char buf[65536];
        ssize_t n;
        while ((n = read(ends[0], buf, sizeof(buf))) > 0) all.append(buf, static_cast<size_t>(n));
        return all;
    };
    auto lines = [](const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); };
    // The loop makes three calls: the snapshot, one field and the free. Verbosity 3 gives a line
    // for each, and verbosity 4 one line more in total.
    for (int verbosity : {3, 4}) {
        setSayMessageParams_p(stream, verbosity);
        // Empties the pipe, so that only the lines of the three calls below are counted.
        drain();
        rm_QX_t* snap = nullptr;
        ASSERT_EQ(rm_get_QX_p(&snap), 0);
        int n = 0;
        rm_get_data_p(snap, QXB_BP_COUNT, &n);
        rm_free_QX_p(snap);
        EXPECT_EQ(lines(drain()), verbosity == 3 ? 3 : 4) << verbosity;
    }
    // Full: the calls go on, the lines are lost, and what is in the pipe
    // is whole lines.
    setSayMessageParams_p(stream, 3);
    rm_QX_t* snap = nullptr;
    ASSERT_EQ(rm_get_QX_p(&snap), 0);
    int n = 0;
    // Nothing reads the pipe during these calls. A Linux pipe holds 65536 bytes by default, so
    // 20000 lines overflow it as soon as they average four bytes, and every call must still return
    // 0.
    for (int i = 0; i < 20000; i++) ASSERT_EQ(rm_get_data_p(snap, QXB_BP_COUNT, &n), 0);
    rm_free_QX_p(snap);
    const std::string held = drain();
    EXPECT_LT(lines(held), 20000);
    // A line is lost whole or written whole: a cut one would leave the pipe's text without a
    // newline at its end.
    EXPECT_EQ(held.back(), '\n');
    // The bridge is told to let go of the stream before it is closed, or a later call could write
    // to it. fclose also closes the writing end, so only the reading end is closed by hand.
    setSayMessageParams_p(nullptr, 0);
    fclose(stream);
    close(ends[0]);
}

}  // namespace
