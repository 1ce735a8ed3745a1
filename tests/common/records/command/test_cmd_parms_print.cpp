// The reservation requests' field dumps: one "RES: <label>: <field> =
// <value>" line per field under the reservation trace flag, in the
// request's field order, lists joined by blanks; the default label is the
// function's own signature.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "records/command/cmd_parms.h"

namespace {

// An empty braced list gives an empty vector, which the dump tests use for a field with no
// entries.
SimpleVector<string> words(std::initializer_list<const char*> w) {
    SimpleVector<string> v(0, 5);
    for (const char* x : w) v.insert(string(x));
    return v;
}

// Turns the reservation flag on through a capture that lives only for this call, so each dump is
// compared on its own. The lines are returned by value because the capture is gone once the
// function returns.
std::vector<std::string> printed(const std::function<void()>& print) {
    LogCapture cap(0, D_RESERVATION_HI);
    print();
    return cap.lines();
}

// Builds the full lines, newline included: label "L" and field "mode = 5" give "RES: L: mode =
// 5\n". Comparing whole vectors makes a missing, extra or reordered field fail.
std::vector<std::string> expected(const char* label, std::initializer_list<const char*> fields) {
    std::vector<std::string> out;
    for (const char* f : fields) out.push_back(std::string("RES: ") + label + ": " + f + "\n");
    return out;
}

TEST(CmdParmsPrint, MakeReservationListsEveryField) {
    // The record is held by reference count: the get_ref here pairs with the rel_ref at the end of
    // the test, there is no delete, and p must not be used after that release.
    KwMakeReservationParms* p = new KwMakeReservationParms;
    p->get_ref("test");
    // This field is set but absent from the expected list, so the comparison fails if the dump
    // ever starts to print it.
    p->userName = "not printed";
    p->start_time = 100;
    p->duration = 60;
    // The dump shows the enumerator as its number, so the expected line reads "data_type = 6";
    // renumbering the enum breaks this test.
    p->data_type = KwMakeReservationParms::RESERVATION_BY_HOSTLIST;
    p->number_of_qx_cnodes = 0;
    p->number_of_nodes = 2;
    p->node_list = words({"n1", "n2"});
    p->job_step = "h.1.0";
    p->mode = 5;
    p->users = words({"ann"});
    // An empty list still gets its line, "groups = ", with the blank after the equals sign kept.
    p->groups = words({});
    p->kw_group = "grp";
    p->submit_host = "sub.example";
    p->expiration = -1;
    p->schedule = "0 * * * *";
    p->reservation_number = 3;
    p->schedd_host = "jq.example";
    p->is_admin = 1;
    p->owner = "bob";
    EXPECT_EQ(printed([&] { p->printData("L"); }),
              expected("L", {"start_time = 100", "duration = 60", "data_type = 6", "number_of_qx_cnodes = 0",
                             "number_of_nodes = 2", "node_list = n1 n2", "job_step = h.1.0", "mode = 5",
                             "users = ann", "groups = ", "kw_group = grp", "submit_host = sub.example",
                             "expiration = -1", "schedule = 0 * * * *", "reservation_number = 3",
                             "schedd_host = jq.example", "is_admin = 1", "owner = bob"}));
    // A null label selects the default one. The size is asserted first because indexing an empty
    // result would be undefined; 18 is the same field count as in the labelled dump above.
    std::vector<std::string> byDefault = printed([&] { p->printData(nullptr); });
    ASSERT_EQ(byDefault.size(), 18u);
    EXPECT_EQ(byDefault[0], "RES: void KwMakeReservationParms::printData(const char*): start_time = 100\n");
    p->rel_ref("test");
}

TEST(CmdParmsPrint, ChangeReservationPrintsTheScheduleOnlyWhenSet) {
    KwChangeReservationParms* p = new KwChangeReservationParms;
    p->get_ref("test");
    p->reservation_id = "h.3.r";
    p->start_time_change = 1;
    p->start_time_input = 30;
    p->node_list_input = words({"a", "b", "c"});
    p->job_step = "h.2.0";
    p->user_list = words({"u1"});
    p->new_group = "g2";
    p->new_owner = "o2";
    p->binding_method = 4;
    // Fields not assigned above show their constructor values: -1 for duration_change and
    // node_change, but 0 for group_change and owner_change. new_group and new_owner are printed
    // although their change fields stay 0, so the dump does not filter on them.
    std::vector<std::string> want =
        expected("C", {"reservation_id = h.3.r", "start_time_change = 1", "start_time_input = 30",
                       "duration_change = -1", "duration_input = 0", "node_change = -1", "node_number_input = 0",
                       "number_of_qx_cnodes = 0", "node_list_input = a b c", "job_step = h.2.0",
                       "shared_mode = -1", "remove_on_idle_mode = -1", "user_list_change = -1", "user_list = u1",
                       "group_list_change = -1", "group_list = ", "group_change = 0", "new_group = g2",
                       "owner_change = 0", "new_owner = o2", "expiration = 0", "binding_method = 4",
                       "single_occurrence = 0"});
    EXPECT_EQ(printed([&] { p->printData("C"); }), want);
    // The first dump has 23 lines and no schedule line at all, not an empty one. Setting the
    // schedule on the same object adds exactly one line, at the end, so the earlier expectation is
    // extended and reused.
    p->recurringSchedule(string("30 2 * * 1"));
    want.push_back("RES: C: recurring_schedule = 30 2 * * 1\n");
    EXPECT_EQ(printed([&] { p->printData("C"); }), want);
    p->rel_ref("test");
}

TEST(CmdParmsPrint, RemoveAndBindNameTheirFieldsAsTheCommandsDo) {
    KwRemoveReservationParms* r = new KwRemoveReservationParms;
    r->get_ref("test");
    r->hostList = words({"h1"});
    // Printed as bg_bp_list, so the label cannot be derived from the member's name.
    r->basePartitionList = words({"R00", "R01"});
    r->userList = words({"u"});
    r->groupList = words({"g"});
    r->reservationList = words({"all"});
    r->beginTime = 5;
    r->endTime = 9;
    EXPECT_EQ(printed([&] { r->printData("R"); }),
              expected("R", {"host_list = h1", "bg_bp_list = R00 R01", "user_list = u", "group_list = g",
                             "reservation_list = all", "begin_time = 5", "end_time = 9"}));
    r->rel_ref("test");

    KwBindParms* b = new KwBindParms;
    b->get_ref("test");
    b->jobList = words({"h.1"});
    b->stepList = words({"h.1.0", "h.1.1"});
    b->reservationId = "h.4.r";
    b->unbind = 1;
    b->bindingMethod = 8;
    EXPECT_EQ(printed([&] { b->printData("B"); }),
              expected("B", {"job_list = h.1", "step_list = h.1.0 h.1.1", "reservation_id = h.4.r", "unbind = 1",
                             "binding_method = 8"}));
    std::vector<std::string> byDefault = printed([&] { b->printData(nullptr); });
    // Guards the index below: five fields, so element 4 is the last one, binding_method.
    ASSERT_EQ(byDefault.size(), 5u);
    EXPECT_EQ(byDefault[4], "RES: void KwBindParms::printData(const char*): binding_method = 8\n");
    b->rel_ref("test");
}

TEST(CmdParmsPrint, NothingWithoutTheReservationFlag) {
    KwBindParms* b = new KwBindParms;
    b->get_ref("test");
    // The capture is made directly because printed() would switch the reservation flag on. It has
    // to exist before printData runs, and with no flags set even a given label must yield no
    // lines.
    LogCapture cap(0, 0);
    b->printData("B");
    EXPECT_EQ(cap.lines().size(), 0u);
    b->rel_ref("test");
}

}  // namespace
