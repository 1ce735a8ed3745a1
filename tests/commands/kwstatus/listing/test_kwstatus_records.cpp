// The records and formatters of kwstatus's listings over canned machines:
// the -f categories and widths, the long record's class lists and a
// machine without configuration, the decorated names of -R, -M and -F.
#include <gtest/gtest.h>

#include <string>

#include "common/cmd_lists.h"
#include "listing/cluster_listing.h"
#include "listing/kwstatus_options.h"
#include "listing/mach_status_long.h"
#include "listing/mach_status_short.h"
#include "listing/resource_listing.h"
#include "listing/user_format.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_runclass.h"

namespace {

// The return code tells the outcomes apart: 0 accepts a word, -2 refuses one whose code was given
// already, -1 refuses an unknown word. A repeated word still yields its code, so "n" with code 1
// accepted gives -2 and 1, while "N", the empty word and "cpus" give -1 in both places.
TEST(KwstatusUserFormat, CategoryWordsAreCaseSensitiveAndRefusedTwice)
{
    struct Case {
        const char* word;
        int given;   // a code accepted already (0: none)
        int rc, code;
    } cases[] = {
        {"n", 0, 0, 1},       {"d", 0, 0, 32768},  {"m", 0, 0, 16384}, {"X", 0, 0, 524288},
        {"n", 1, -2, 1},      {"N", 0, -1, -1},    {"", 0, -1, -1},    {"cpus", 0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // The count passed with the array is 0 when nothing was given, so the 0 standing in its
        // only element does not count as an accepted code.
        int codes[1] = {c.given};
        // No case expects 0 here, so a call that leaves the code unset fails the comparison below.
        int code = 0;
        EXPECT_EQ(CheckUserFormat(c.word, codes, c.given ? 1 : 0, &code), c.rc);
        EXPECT_EQ(code, c.code);
    }
}

TEST(KwstatusUserFormat, OneLargeValueWidensItsColumnForTheWholeTable)
{
    MACH_STATUS_SHORT recs[2];
    recs[0].freeVMem = 1024;
    recs[1].freeVMem = 3LL << 30;   // 3 GB
    F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 = F_FORMAT_exe_disk_64 = F_FORMAT_load_avg_large = 0;
    // A null array with a count of 2 and a real array with a count of 0 both have to leave the
    // flags alone; the large value in recs[1] must not be noticed until the count covers it.
    Set_F_FORMAT_Flags(nullptr, 2);
    Set_F_FORMAT_Flags(recs, 0);
    EXPECT_EQ(F_FORMAT_virt_mem_64, 0);
    Set_F_FORMAT_Flags(recs, 2);
    // The widths are worked out from the flags, so this has to follow Set_F_FORMAT_Flags. 3 << 30
    // is 3221225472, and that one value takes column 8192 to 20 while columns 16384 and 256 keep
    // 12 and 7.
    init_user_format_columns();
    EXPECT_EQ(user_format_column(8192)->width, 20);
    EXPECT_EQ(user_format_column(16384)->width, 12);
    EXPECT_EQ(user_format_column(256)->width, 7);
    recs[0].load = 1234.5;
    Set_F_FORMAT_Flags(recs, 2);
    init_user_format_columns();
    EXPECT_EQ(user_format_column(256)->width, 11);
    // 7 is not the code of one category, and the lookup answers null for it instead of some
    // column.
    EXPECT_EQ(user_format_column(7), nullptr);
    // The flags are global and outlive the test, so the ones these records raise are put back to
    // 0.
    F_FORMAT_virt_mem_64 = F_FORMAT_load_avg_large = 0;
}

// A machine of the central manager's answer with one run class.
KwMachine* machine(const char* name, const char* state, int running, KwRunpolicy* policy)
{
    KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(name));
    m->startd_state = state;
    m->startd_running = running;
    m->startd_runs_here = 1;
    // The policy is stored as a bare pointer with no reference taken here. A caller that passes
    // one clears the field again before it releases the policy.
    m->currentRunpolicy = policy;
    return m;
}

// Builds a policy with the single class "batch" and one reference, which the caller gives back
// with rel_ref. The starter limit belongs to the policy and the slot limit to the class, so the
// two can disagree.
KwRunpolicy* policy(int starters, int slots, int used, int flags)
{
    KwRunpolicy* p = new KwRunpolicy();
    p->get_ref(nullptr);
    p->max_starters = starters;
    KwRunclass* c = new KwRunclass();
    c->name = "batch";
    c->maxStarters = slots;
    c->startersUsed = used;
    c->flags = flags;
    // One step id is entered whatever the number in use, and none when it is 0, which is what the
    // running steps text is compared with.
    if (used) c->stepIds.insert(string("node1.5.0"));
    p->append_runclass(c);
    return p;
}

// With 2 starters and 4 slots the smaller limit counts, so the class is configured as batch(2),
// and with 1 in use batch(1) is still available. A draining class moves to the draining list while
// a task runs and to the drained list once none does; on a machine that is down it is in neither.
TEST(KwstatusLongRecord, ClassListsFollowSlotsStartersAndState)
{
    struct Case {
        const char* state;
        int starters, slots, used, flags, running;
        const char* configured;
        const char* available;
        const char* draining;
        const char* drained;
        const char* shownState;
    } cases[] = {
        {"Idle", 2, 4, 1, 0, 1, "batch(2) ", "batch(1) ", "", "", "Idle"},
        // A drained machine with running tasks: draining, nothing offered.
        {"Drain", 2, 4, 1, KwRunclass::DRAINING, 1, "batch(2) ", "", "batch ", "", "Draining"},
        {"Drain", 2, 4, 0, KwRunclass::DRAINING, 0, "batch(2) ", "", "", "batch ", "Drained"},
        {"Down", 2, 4, 0, KwRunclass::DRAINING, 0, "batch(2) ", "", "", "", "Down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.used));
        KwRunpolicy* p = policy(c.starters, c.slots, c.used, c.flags);
        KwMachine* m = machine("long1.example.org", c.state, c.running, p);
        MACH_STATUS_LONG r;
        CreateMachStatusLong(*m, r, string(""), nullptr);
        EXPECT_EQ(r.configuredClasses, c.configured);
        EXPECT_EQ(r.availableClasses, c.available);
        EXPECT_EQ(r.drainingClasses, c.draining);
        EXPECT_EQ(r.drainedClasses, c.drained);
        EXPECT_EQ(r.state, c.shownState);
        EXPECT_EQ(r.maxStarters, c.starters);
        EXPECT_EQ(r.runningSteps, c.used ? "node1.5.0" : "");
        // The machine must not keep a pointer to a policy that is about to lose its reference, so
        // the field is cleared first.
        m->currentRunpolicy = nullptr;
        p->rel_ref(nullptr);
        m->rel_ref(nullptr);
    }
}

// A machine that came without its configuration shows empty texts and 0
// for what the configuration holds, and -1 as its maximum tasks.
TEST(KwstatusLongRecord, AMachineWithoutConfigurationShowsEmptyTextsAndZero)
{
    KwMachine* m = machine("bare1.example.org", "Idle", 0, nullptr);
    MACH_STATUS_LONG r;
    CreateMachStatusLong(*m, r, string(""), nullptr);
    EXPECT_EQ(r.start, "");
    EXPECT_EQ(r.kill, "");
    EXPECT_EQ(r.machineMode, "");
    EXPECT_EQ(r.configuredClasses, "");
    EXPECT_EQ(r.availableClasses, "");
    EXPECT_EQ(r.maxStarters, 0);
    EXPECT_EQ(r.prestartedStarters, 0);
    MACH_STATUS_SHORT s;
    CreateMachStatusShort(*m, s, string(""));
    EXPECT_EQ(s.maxTasks, -1);
    m->rel_ref(nullptr);
}

// The resource-set support type is named as the machine's value says.
TEST(KwstatusLongRecord, TheSupportTypeIsNamedByItsValue)
{
    // Values 0 to 3 each have a name; 7 stands for a value outside them and has to come out as
    // RSET_UNKNOWN.
    const struct { int type; const char* name; } cases[] = {
        {0, "RSET_MCM_AFFINITY"}, {1, "RSET_CONSUMABLE_CPUS"}, {2, "RSET_USER_DEFINED"}, {3, "RSET_NONE"},
        {7, "RSET_UNKNOWN"}};
    for (const auto& c : cases) {
        KwMachine* m = machine("rset1.example.org", "Idle", 0, nullptr);
        m->rset_support_type = c.type;
        MACH_STATUS_LONG r;
        CreateMachStatusLong(*m, r, string(""), nullptr);
        EXPECT_EQ(r.rsetSupportType, c.name) << c.type;
        m->rel_ref(nullptr);
    }
}

TEST(KwstatusNames, DecorationCutsLongNamesAndMarksWhatIsMissing)
{
    const std::string n35(35, 'f');
    // The list and W_option are globals that the name functions read, so the test sets them before
    // each group of checks and puts them back at the end.
    schedule_by_resources_list = {"licenses"};
    int marked = 0;
    W_option = 0;
    // Names are fitted to 30 characters, marks included: 28 of the 35 letters, "-" for the cut and
    // "*" for a name outside the list. The marked variable turns 1 when a star is given.
    EXPECT_EQ(decorated_floating_name(n35, &marked), std::string(28, 'f') + "-*");
    EXPECT_EQ(marked, 1);
    marked = 0;
    // The list holds "licenses", so the lookup ignores case, and marked stays 0 for a name that is
    // found.
    EXPECT_EQ(decorated_floating_name("LICENSES", &marked), "LICENSES");
    EXPECT_EQ(marked, 0);
    // The bounds: a name outside the list is starred whole below 30
    // characters; one in the list is whole up to 30.
    EXPECT_EQ(decorated_floating_name(std::string(29, 'g'), &marked), std::string(29, 'g') + "*");
    EXPECT_EQ(decorated_floating_name(std::string(30, 'g'), &marked), std::string(28, 'g') + "-*");
    schedule_by_resources_list = {std::string(30, 'h'), std::string(31, 'h')};
    EXPECT_EQ(decorated_floating_name(std::string(30, 'h'), &marked), std::string(30, 'h'));
    EXPECT_EQ(decorated_floating_name(std::string(31, 'h'), &marked), std::string(29, 'h') + "-");
    schedule_by_resources_list = {"licenses"};
    W_option = 1;
    EXPECT_EQ(decorated_floating_name(n35, &marked), n35 + "*");
    W_option = 0;
    schedule_by_resources_list.clear();

    MACH_STATUS_SHORT up, down;
    up.name = down.name = n35;
    up.startdAvail = 1;
    // A machine that is up needs no mark, so 29 letters and "-" fill the 30 characters; one that
    // is down gives up one more letter for "#".
    EXPECT_EQ(decorated_machine_name(up), std::string(35 - 6, 'f') + "-");
    EXPECT_EQ(decorated_machine_name(down), std::string(28, 'f') + "-#");
    down.name = "node1";
    EXPECT_EQ(decorated_machine_name(down), "node1#");
    // Under -W whole, but the -R table takes 128 characters, 127 before "#".
    W_option = 1;
    const std::string n200(200, 'k');
    up.name = down.name = n200;
    EXPECT_EQ(decorated_machine_name(up), n200);
    EXPECT_EQ(decorated_machine_name(down), n200 + "#");
    EXPECT_EQ(decorated_machine_name(up, true), std::string(128, 'k'));
    EXPECT_EQ(decorated_machine_name(down, true), std::string(127, 'k') + "#");
    W_option = 0;
}

TEST(KwstatusNumbers, ClampsAndJoins)
{
    // Negative values become -1 and values above the second argument are cut down to it; what lies
    // between passes unchanged.
    EXPECT_EQ(z_imax64(-5, 10), -1);
    EXPECT_EQ(z_imax64(50, 10), 10);
    EXPECT_EQ(z_imax64(7, 10), 7);
    Vector<string> v;
    v.insert(string("a"));
    v.insert(string("b"));
    EXPECT_EQ(VectorStringToChar3(v, 1), "a b");
    EXPECT_EQ(VectorStringToChar3(v, 0), "ab");
    EXPECT_EQ(VectorStringToChar4(v, ", ", 0), "a, b");
    // The last argument limits the length of the joined text, so "a b" is cut to 2 characters and
    // the separator stays at its end; the 0 above means no limit.
    EXPECT_EQ(VectorStringToChar4(v, " ", 2), "a ");
    EXPECT_STREQ(ShortenState("draining"), "Drning");
    EXPECT_STREQ(ShortenState("Vacating"), "(\?\?\?)");
}

}  // namespace
