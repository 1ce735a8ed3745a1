// kwqres as a program against a fake central manager that answers the
// reservation query with canned reservations: the refusals of the command
// line, the selection each option sends, and the table, long and raw
// listings of a one-time and a recurring reservation.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../reservation_request_fixture.h"
#include "kwapi/client/limit_format.h"
#include "records/command/query_parms.h"
#include "records/job/reservation.h"
#include "records/machine/qx_partition.h"

namespace {

using cmdtest::words_of;
using cmdtest::local_time;

// Usage text as the program prints it. The same constant serves the refusals and the help check,
// so a change to the option syntax is made here once.
const char* const kUsage =
    "Usage: kwqres { -? | -H | -v | -W | [ -l | -r ] [ -s ] [ [ -u userlist ] [ -g grouplist ] [ -h all | -h "
    "hostlist ] [ -B all | -B base_partition_list ] [ -b begin_time ] [ -e end_time ] | -R reservationlist ] }\n";
const char* const kBadTime =
    "kwqres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n";
const char* const kBadIds =
    "kwqres: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n";
// Compared with the program's whole output in the tests below, so the final newline and the
// absence of any table header are part of what is checked.
const char* const kNoStatus = "kwqres: There is currently no reservation status to report.\n";

// No fake central manager is started here, so these cases have to be decided from the command line
// alone.
TEST(ReservationQueryProgram, UsageErrorsAreRefusedBeforeAnythingIsSent)
{
    CommandEnv env;
    const std::string notBh = "kwqres: 2512-039 The -B option is not compatible with any of the following options: -h.\n";
    // The order of the options matters to some messages: -l followed by -r names -r first, and the
    // reverse order swaps the names, while -h with -B gives one text in both orders. An empty
    // string marks a case for which the table gives no message of its own.
    cmdtest::check_usage_cases(env, "kwqres", kUsage, {
        {{"-?"}, 0, "", true},
        {{"-x"}, 1, "", true},
        {{"-l", "-r"}, 1, "kwqres: 2512-038 The -r option and the -l option are not compatible.\n", true},
        {{"-r", "-l"}, 1, "kwqres: 2512-038 The -l option and the -r option are not compatible.\n", true},
        {{"-h", "m1", "-B", "bp1"}, 1, notBh, true},
        {{"-B", "bp1", "-h", "m1"}, 1, notBh, true},
        // One time in one or two words; a third word is a usage error.
        {{"-b", "12/24/2030", "10:00", "x"}, 1, "", true},
        {{"-b"}, 1, kBadTime, true},
        {{"-e", "noon"}, 1, kBadTime, true},
        // -R: -b needs -e after it; no occurrence with a window; no filter.
        {{"-R", "h1.1.r", "-b", "12/24/2030", "10:00"}, 1, kBadTime, true},
        {{"-R", "h1.1.r", "-b", "12/24/2030", "10:00", "-e", "12/24/2030", "10:00"}, 1, kBadTime, true},
        {{"-R", "h1.1.r.2", "-e", "12/24/2030", "10:00"}, 1, kBadIds, false},
        {{"-R", "h1.1.r", "-u", "u1"}, 1,
         "kwqres: 2512-039 The -R option is not compatible with any of the following options: -u, -g, -h, -B, -b, "
         "-e.\n",
         true},
        {{"-R"}, 1,
         "kwqres: 2512-848 No reservationlist was specified. A reservationlist is required with the -R option.\n", true},
        {{"-g"}, 1, "kwqres: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n", true},
        {{"-u"}, 1, "kwqres: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", true},
        {{"-h"}, 1, "kwqres: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", true},
        {{"-B"}, 1,
         "kwqres: 2512-877 A base_partition_list was not specified. A base_partition_list is required with the -B "
         "option.\n",
         true},
                                                  });
    // Fragments rather than the full help text. The leading pair of newlines in each one ties it
    // to the start of a paragraph, so an option name mentioned inside running text does not
    // satisfy the check.
    cmdtest::check_help(env, "kwqres", kUsage,
                        {"\n\n -W  Specifies that the width", "\n\n -l  Specifies that a long listing",
                         "\n\n -h all\n -h hostlist\n\n     Specifies a blank-delimited list of machines",
                         "\n\n -B all\n -B base_partition_list\n\n     Specifies all",
                         "\n\n -R reservationlist\n\n     Specifies a blank-delimited list of reservation IDs"},
                        "Optional.\n\n");
}


// Formats a time for the expected listings, so that they hold no literal date text. The cast to
// int is enough for the 2030 and 2031 dates used here, which lie below the 32-bit limit in 2038.
// Returning std::string copies the text before buf goes out of scope.
std::string nls(time_t t)
{
    char buf[64];
    return NLS_Time_r(static_cast<int>(t), buf, sizeof buf);
}

// The fake central manager: records the query and answers the count, the
// reservations and the two record ends.
class ReservationQueryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, but TearDown still runs. It finds
        // answer empty then and has nothing to release.
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        // The handler reads answer when a request arrives, not when it is created. Tests can
        // therefore fill the vector after SetUp and change it between two runs of the command. It
        // never looks at the query to choose what to send: whatever is in answer goes out.
        cm = std::make_unique<FakeDaemon>([this](int, KwStream& s, int*) {
            Element* e = cm->takeRequest(s);
            int n = static_cast<int>(answer.size());
            // The count travels in a record of its own and must equal the number of reservations
            // routed after it. With an empty answer this sends 0, followed by a record without
            // reservations.
            xdr_int(s.xdr(), &n);
            s.endofrecord(TRUE);
            s.setRouteFlag(0x3800007f);
            // The upcast yields a temporary Element pointer; the outer cast binds a reference to
            // it, which stays valid until the route call is done.
            for (Reservation* r : answer) s.route(static_cast<Element* const&>(static_cast<Element*>(r)));
            s.endofrecord(TRUE);
            return e;
        });
        ASSERT_TRUE(cm->start());
        // The port is read only after start has succeeded, and it has to be in the environment
        // before the first run of kwqres.
        env.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
    }
    void TearDown() override
    {
        // Drops the reference that make took. A test that removes a reservation from answer must
        // either put it back or release it itself, because this loop sees only what is still in
        // the vector.
        for (Reservation* r : answer) r->rel_ref(nullptr);
    }
    // Gives null both when no request has arrived and when the last one was not a QueryParms, so
    // callers must check before using the result.
    QueryParms* lastQuery()
    {
        std::vector<FakeDaemon::Request> seen = cm->requests();
        return seen.empty() ? nullptr : dynamic_cast<QueryParms*>(seen.back().record);
    }
    // Builds a reservation whose other times hang on start: created one hour before, modified half
    // an hour before. The expected listings repeat these offsets. Duration is stored in seconds,
    // so 60 minutes become 3600, and is listed in minutes again. The single user u2 differs from
    // the owner, which keeps the two apart in the output.
    Reservation* make(const char* id, time_t start, int minutes, const char* owner)
    {
        Reservation* r = new Reservation();
        // The reference held on behalf of answer, given back in TearDown.
        r->get_ref(nullptr);
        r->id = id;
        r->start = static_cast<int>(start);
        r->duration = minutes * 60;
        r->owner = owner;
        r->group = "staff";
        r->created = static_cast<int>(start - 3600);
        r->modifiedBy = owner;
        r->modifiedTime = static_cast<int>(start - 1800);
        r->reserved_nodes.insert("node1.example.org");
        r->reserved_nodes.insert("node2.example.org");
        r->users.insert("u2");
        return r;
    }
    // A daily reservation at 10:00 from 2030-12-24 to 2030-12-27 10:30 (four
    // occurrences), its current occurrence 0, occurrence 2 cancelled.
    Reservation* recurring()
    {
        time_t first = local_time(2030, 12, 24, 10, 0);
        Reservation* r = make("h1.2.r", first, 30, "u1");
        // Daily at 10:00 counted from first, so occurrence n starts n days after 12/24: 0 on
        // 12/24, 1 on 12/25, 2 on 12/26 and 3 on 12/27.
        r->recurringSchedule.set("0 10 * * *", first);
        r->reservationType = Reservation::RECURRING;
        // Exactly the end of occurrence 3, which starts at 10:00 and lasts 30 minutes. Occurrence
        // 4 would start on 12/28 and is past it.
        r->expiration = static_cast<int>(local_time(2030, 12, 27, 10, 30));
        r->canceledOccurrences.insert(2);
        r->mode = Reservation::FIRM_BINDING;
        // Bound to occurrence 1, not to the current one, so that the listings show whether steps
        // are counted per occurrence or for the whole reservation.
        insert_bound_step(r->bound_steps, "h1.example.org.5.0", 1);
        // The copy is made after the other fields are filled, since the listing of h1.2.r.0 needs
        // the same owner, users, nodes and mode. A field set on r below this point would be
        // missing from the occurrence; only the identifier and the occurrence number differ.
        Reservation* occ = new Reservation(*r);
        occ->id = "h1.2.r.0";
        occ->isOccurrence = 1;
        r->setFirstOccurrence(occ);
        return r;
    }
    CommandEnv env;
    std::unique_ptr<FakeDaemon> cm;
    // What the fake sends, in this order, which is also the order of the rows and blocks expected.
    // Entries come from make or recurring and carry one reference.
    std::vector<Reservation*> answer;
};

TEST_F(ReservationQueryTest, EachOptionSendsItsSelection)
{
    struct Case {
        std::vector<std::string> args;
        int flags;
        // Index of the list to compare, or -1 when the case checks the flags alone.
        int list;
        std::vector<std::string> names;
    };
    // Flags are compared for equality, so an extra selection bit fails a case too. Of the lists
    // only the named one is compared: for -u with -h the flags show both selections, but just the
    // hosts are looked at.
    const std::vector<Case> cases = {
        {{}, QueryParms::QUERY_ALL, -1, {}},
        {{"-u", "u1", "u2"}, QueryParms::QUERY_USER, QueryParms::USERS, {"u1", "u2"}},
        {{"-g", "g1"}, QueryParms::QUERY_GROUP, QueryParms::GROUPS, {"g1"}},
        {{"-h", "all"}, QueryParms::QUERY_HOST, QueryParms::HOSTS, {"all"}},
        {{"-u", "u1", "-h", "m1"}, QueryParms::QUERY_USER | QueryParms::QUERY_HOST, QueryParms::HOSTS, {"m1"}},
        // -B wins over -u.
        {{"-u", "u1", "-B", "bp1"}, QueryParms::QUERY_QX_BASE_PARTITION, QueryParms::BASE_PARTITIONS, {"bp1"}},
        // Identifiers completed; an occurrence asks for its reservation.
        {{"-R", "h1.1", "h1.2.r.3"}, QueryParms::QUERY_RESERVATION_ID, QueryParms::RESERVATIONS, {"h1.1.r", "h1.2.r"}},
        // Without -R an end before the begin is sent and simply matches nothing.
        {{"-b", "12/24/2030", "10:00", "-e", "12/23/2030", "10:00"}, QueryParms::QUERY_ALL, -1, {}},
    };
    for (const Case& c : cases) {
        CommandResult r = env.run("kwqres", c.args);
        EXPECT_EQ(r.status, 0) << words_of(c.args) << r.out << r.err;
        // answer stays empty in this test, and an empty reply is a normal result: status 0 and the
        // no-status line instead of an error.
        EXPECT_EQ(r.out, kNoStatus) << words_of(c.args);
        QueryParms* q = lastQuery();
        ASSERT_NE(q, nullptr) << words_of(c.args);
        EXPECT_EQ(q->queryFlags, c.flags) << words_of(c.args);
        if (c.list < 0) continue;
        SimpleVector<string>& got = q->list(c.list);
        // The size is asserted before the loop so that the indexing below cannot run past the end
        // of a shorter list.
        ASSERT_EQ(got.size(), static_cast<int>(c.names.size())) << words_of(c.args);
        for (size_t i = 0; i < c.names.size(); i++) EXPECT_STREQ(got[static_cast<int>(i)].chars(), c.names[i].c_str());
        // The flags already show that the user selection is gone; this checks that the name u1 was
        // not sent along either.
        if (c.flags == QueryParms::QUERY_QX_BASE_PARTITION) {
            EXPECT_EQ(q->list(QueryParms::USERS).size(), 0);
        }
    }
    EXPECT_EQ(cm->requests().back().code, 127);
}

TEST_F(ReservationQueryTest, TableOfAOneTimeAndARecurringReservation)
{
    time_t start = local_time(2030, 12, 20, 9, 30);
    answer = {make("h1.1.r", start, 60, "u1"), recurring()};
    // Gives the two rows different states: A for this one, W for the recurring one, which is left
    // as constructed.
    answer[0]->reservationStatus = RESERVATION_ACTIVE;
    CommandResult r = env.run("kwqres", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Without -R the recurring reservation takes a single row under its plain identifier, with the
    // start of its first occurrence.
    EXPECT_EQ(r.out,
              "ID                       Owner      ST Start Time  Duration #Nodes\n"
              "------------------------ ---------- -- ----------- -------- ------\n"
              "h1.1.r                   u1         A  12/20 09:30       60      2\n"
              "h1.2.r                   u1         W  12/24 10:00       30      2\n");

    // -R with two occurrences of the recurring one: a row each, with its own
    // start; one past the expiration gives none.
    Reservation* oneTime = answer[0];
    // The fake does not filter, so the one-time reservation has to be taken out by hand to imitate
    // the reply to a query by ID. oneTime keeps the pointer until it is inserted again below.
    answer.erase(answer.begin());
    // Four identifiers give two rows. Occurrence 1 is named twice but listed once. Occurrence 3
    // starts on 12/27 at 10:00, half an hour before the expiration, and is kept; occurrence 9
    // would fall on 2031-01-02 and is dropped.
    r = env.run("kwqres", {"-R", "h1.2.r.1", "h1.2.r.3", "h1.2.r.9", "h1.2.r.1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "ID                       Owner      ST Start Time  Duration #Nodes\n"
              "------------------------ ---------- -- ----------- -------- ------\n"
              "h1.2.r.1                 u1         W  12/25 10:00       30      2\n"
              "h1.2.r.3                 u1         W  12/27 10:00       30      2\n");
    // Only an occurrence past the expiration: no row, no table.
    r = env.run("kwqres", {"-R", "h1.2.r.9"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kNoStatus);
    answer.insert(answer.begin(), oneTime);

    // The window: a 60-minute reservation from 09:30 is dropped by a begin
    // at its end; the recurring one passes while its expiration is later.
    r = env.run("kwqres", {"-b", "12/20/2030", "10:30"});
    // The blank after the identifier makes the search match a complete ID column, not the
    // beginning of an occurrence such as h1.2.r.1.
    EXPECT_EQ(r.out.find("h1.1.r "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("h1.2.r "), std::string::npos) << r.out;
    // This begin lies after the expiration of 12/27 10:30, so the recurring reservation is now
    // dropped as well.
    r = env.run("kwqres", {"-b", "12/28/2030", "10:00"});
    EXPECT_EQ(r.out.find("h1.2.r "), std::string::npos) << r.out;

    // Cut to the column without -W; -W widens ID and Owner to the values.
    answer[0]->owner = "averyverylongowner";
    answer[0]->id = "averyverylonghostname.example.org.1.r";
    r = env.run("kwqres", {});
    // The ID column is 24 wide: 19 characters of the host, a dash, and the ending .1.r, which
    // survives the cut so that the reservation number stays readable. The owner is simply cut
    // after 10 characters.
    EXPECT_NE(r.out.find("\naveryverylonghostna-.1.r averyveryl A  12/20 09:30"), std::string::npos) << r.out;
    r = env.run("kwqres", {"-W"});
    // Takes the first line including its newline. If the output had no newline, npos + 1 would
    // wrap to 0 and the empty string would fail the comparison. The columns are now 37 and 18
    // wide, the lengths of the ID and owner set above.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "ID                                    Owner              ST Start Time  Duration #Nodes\n")
        << r.out;
    EXPECT_NE(r.out.find("\naveryverylonghostname.example.org.1.r averyverylongowner A "), std::string::npos) << r.out;

    // A month and a day of one digit: the month padded with a blank, the
    // day left-aligned.
    answer[0]->start = static_cast<int>(local_time(2031, 3, 5, 9, 30));
    r = env.run("kwqres", {"-W"});
    EXPECT_NE(r.out.find(" averyverylongowner A   3/5  09:30       60      2\n"), std::string::npos) << r.out;
}

TEST_F(ReservationQueryTest, LongListingWithFutureOccurrences)
{
    time_t start = local_time(2030, 12, 20, 9, 30);
    answer = {make("h1.1.r", start, 60, "u1"), recurring()};
    CommandResult r = env.run("kwqres", {"-l", "-s"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    time_t first = local_time(2030, 12, 24, 10, 0);
    // make leaves the binding mode alone, hence the words by default, which are absent for the
    // recurring reservation with its explicit FIRM_BINDING. Nodes appear by short name here:
    // node1.example.org is listed as node1.
    const std::string oneTime = "=============== Reservation h1.1.r ===============\n"
                                "               ID: h1.1.r\n"
                                "    Creation Time: " + nls(start - 3600) + "\n"
                                "            Owner: u1\n"
                                "            Group: staff\n"
                                "       Start Time: " + nls(start) + "\n"
                                "         Duration: 60 minutes\n"
                                "Expected End Time: " + nls(start + 3600) + "\n"
                                "           SHARED: no\n"
                                "   REMOVE_ON_IDLE: no\n"
                                "   Binding Method: firm (by default)\n"
                                "           Status: WAITING\n"
                                "      Modified By: u1\n"
                                "Modification Time: " + nls(start - 1800) + "\n"
                                "            Users: 1\n"
                                "                   u2\n"
                                "           Groups: 0\n"
                                "            Nodes: 2\n"
                                "                   node1\n"
                                "                   node2\n"
                                "        Job Steps: 0\n";
    // The upper part describes the current occurrence, so its heading carries h1.2.r.0, and the
    // part below the dashes describes the series. The series lists starts 0, 1 and 3, names 2 as
    // canceled, and counts the step that occurrence 0 does not have.
    const std::string recurringBlock =
        "=============== Reservation h1.2.r.0 ===============\n"
        "               ID: h1.2.r.0\n"
        "    Creation Time: " + nls(first - 3600) + "\n"
        "            Owner: u1\n"
        "            Group: staff\n"
        "       Start Time: " + nls(first) + "\n"
        "         Duration: 30 minutes\n"
        "Expected End Time: " + nls(first + 1800) + "\n"
        "           SHARED: no\n"
        "   REMOVE_ON_IDLE: no\n"
        "   Binding Method: firm\n"
        "           Status: WAITING\n"
        "      Modified By: u1\n"
        "Modification Time: " + nls(first - 1800) + "\n"
        "            Users: 1\n"
        "                   u2\n"
        "           Groups: 0\n"
        "            Nodes: 2\n"
        "                   node1\n"
        "                   node2\n"
        // The step is bound to occurrence 1: not yet part of occurrence 0.
        "        Job Steps: 0\n"
        "--------------------------- Future Occurrences ---------------------------\n"
        "       Expiration: " + nls(local_time(2030, 12, 27, 10, 30)) + "\n"
        "       Recurrence: 0 10 * * *\n"
        "                   at 10:00 of\n"
        "                   every day\n"
        "       Start Time: (0) (" + nls(first) + ")\n"
        "                   (1) (" + nls(local_time(2030, 12, 25, 10, 0)) + ")\n"
        "                   (3) (" + nls(local_time(2030, 12, 27, 10, 0)) + ")\n"
        "    Canceled OIDs: 2 \n"
        "         Duration: 30 minutes\n"
        "           SHARED: no\n"
        "   REMOVE_ON_IDLE: no\n"
        "            Users: 1\n"
        "                   u2\n"
        "           Groups: 0\n"
        "        Job Steps: 1\n"
        "                   h1.5.0\n";
    // Equality over the entire output: the two blocks follow each other without a separator, in
    // the order of answer.
    EXPECT_EQ(r.out, oneTime + recurringBlock);

    // -R with -e gives the long listing; a window after the first
    // occurrences starts the future list at occurrence 3.
    answer.front()->rel_ref(nullptr);
    // The reference was released just before, because TearDown no longer sees an erased entry.
    answer.erase(answer.begin());
    // The window opens on 12/26 at 12:00, after occurrence 2 would have ended at 10:30, so the
    // next start is occurrence 3 on 12/27 at 10:00.
    r = env.run("kwqres", {"-R", "h1.2.r", "-b", "12/26/2030", "12:00", "-e", "12/28/2030", "10:00"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("               ID: h1.2.r.3\n"), std::string::npos) << r.out;
    // The match runs from the Start Time label straight into Canceled OIDs, which proves that
    // occurrence 3 is both the first and the only start listed.
    EXPECT_NE(r.out.find("       Start Time: (3) (" + nls(local_time(2030, 12, 27, 10, 0)) + ")\n    Canceled OIDs"),
              std::string::npos)
        << r.out;
}

// A cluster with the machine line: the QX column and lines, filled from the
// reserved partition that came with the reservation.
TEST_F(ReservationQueryTest, MachineLineColumnAndLines)
{
    time_t start = local_time(2030, 12, 20, 9, 30);
    answer = {make("h1.1.r", start, 60, "u1")};
    QxPartition* p = new QxPartition();
    p->id = "KW30122009300001";
    p->size = 128;
    p->connection = QX_MESH;
    p->shape = Size3D(1, 1, 1);
    p->bpIds.insert(string("R000"));
    // The reservation carries the partition's identifier as well as the partition object; the
    // size, connection, shape and base partitions expected below are the values set on the object.
    answer[0]->partitionId = p->id;
    answer[0]->setReservationQxPartition(p);
    // The other tests do not set this, and the table header they expect ends with #Nodes.
    env.set("MACHINE_LINE_SUPPORT", "true");
    CommandResult r = env.run("kwqres", {"-l", "-s"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("        Job Steps: 0\n"
                         "       QX C-nodes: 128\n"
                         "    QX Connection: MESH\n"
                         "         QX Shape: 1x1x1\n"
                         "           QX BPs: 1\n"
                         "                   R000\n"
                         "     QX Partition: KW30122009300001\n"),
              std::string::npos)
        << r.out;
    r = env.run("kwqres", {});
    EXPECT_NE(r.out.find("#Nodes #QX C-nodes\n"), std::string::npos) << r.out;
    // Right-aligned under its heading: #QX C-nodes is 11 characters wide, so 128 is preceded by 8
    // blanks.
    EXPECT_NE(r.out.find("        128\n"), std::string::npos) << r.out;
}

TEST_F(ReservationQueryTest, RawLines)
{
    time_t start = local_time(2030, 12, 20, 9, 30);
    answer = {make("h1.1.r", start, 60, "u1"), recurring()};
    // Turns the second of the two yes/no fields in the raw line to yes. In the long listing the
    // SHARED line is the first of the pair, so the positions do not carry over.
    answer[0]->mode = Reservation::SHARED;
    CommandResult r = env.run("kwqres", {"-r"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    time_t first = local_time(2030, 12, 24, 10, 0);
    // A list is written as its count and then its comma-joined values, and an empty list still
    // keeps its field: no groups gives !0!! and no steps leaves the line ending in !0!. Node and
    // step names stay in full. The recurring reservation gives one line, under h1.2.r.0, and here
    // the step bound to occurrence 1 is counted, unlike in the upper part of the long listing.
    EXPECT_EQ(r.out, "h1.1.r!" + nls(start - 3600) + "!u1!staff!" + nls(start) + "!60!" + nls(start + 3600) +
                         "!no!yes!WAITING!u1!" + nls(start - 1800) +
                         "!1!u2!0!!2!node1.example.org,node2.example.org!0!\n"
                         "h1.2.r.0!" + nls(first - 3600) + "!u1!staff!" + nls(first) + "!30!" + nls(first + 1800) +
                         "!no!no!WAITING!u1!" + nls(first - 1800) +
                         "!1!u2!0!!2!node1.example.org,node2.example.org!1!h1.example.org.5.0\n");
}

TEST_F(ReservationQueryTest, UnreachableCentralManager)
{
    // Replaces the port that SetUp stored, so the command does not reach the fake although it is
    // running.
    env.set("NEGOTIATOR_STREAM_PORT", "1");
    CommandResult r = env.run("kwqres", {});
    // A failed connection must be distinguishable from an empty reply, which ends with status 0.
    EXPECT_EQ(r.status, 1);
    // The message is looked for in the standard output, and only its beginning is compared.
    EXPECT_NE(r.out.find("kwqres: 2512-301 An error occurred while receiving data from the Vorax_negotiator daemon"),
              std::string::npos)
        << r.out;
}

}  // namespace
