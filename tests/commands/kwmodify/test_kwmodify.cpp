// kwmodify against a fake central manager: the change each option and
// keyword gives (kind and value text in the request), the values refused
// before anything is sent, the usage errors, and the reports of an
// accepted and of a refused change (the central manager's reasons through
// kw_error after the sent text).
#include <gtest/gtest.h>

#include <fstream>

#include "../central_manager_fixture.h"
#include "foundation/log/kw_error.h"
#include "foundation/objects/context.h"
#include "foundation/objects/element.h"
#include "foundation/wire/vector.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/kw_modify_api.h"
#include "records/command/cmd_parms.h"
#include "records/job/step_vars.h"
#include "scan/modify_scan.h"

namespace {

const char* const kSent = "kwmodify: request has been sent to Vorlane.\n";
const char* const kNotSent = "kwmodify: request has not been sent to Vorlane.\n";
const char* const kUsage =
    "Usage: kwmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -c consumable_cpus | -m consumable_real_memory | "
    "-W wclimit_add_min | -C job_class | -a account_no | -s q_sysprio | -p {preempt|nopreempt} | -k keyword=value } "
    "jobstep }\n";

class ModifyProgram : public cmdtest::CentralManagerTest {
protected:
    KwModifyParms* last()
    {
        std::vector<FakeDaemon::Request> seen = cm->requests();
        if (seen.empty()) return nullptr;
        EXPECT_EQ(seen.back().code, 35);
        return dynamic_cast<KwModifyParms*>(seen.back().record);
    }
};

TEST_F(ModifyProgram, OptionsAndKeywordsGiveTheirChange)
{
    struct Case {
        std::vector<std::string> args;
        int kind;
        std::string value;
    };
    const Case cases[] = {
        {{"-c", "0"}, 1, "0"},
        {{"-m", "8589934592"}, 2, "8589934592"},
        {{"-W", "30"}, 3, "30"},
        {{"-C", "small"}, 4, "small"},
        {{"-a", "77"}, 5, "77"},
        {{"-p", "NoPreempt"}, 6, "0"},
        {{"-p", "preempt"}, 6, "1"},
        {{"-s", "-20"}, 7, "-20"},
        {{"-k", "consumableCpus=2"}, 1, "2"},
        {{"-k", "CONSUMABLEMEMORY=100"}, 2, "100"},
        {{"-k", "wclimit_add=5"}, 3, "5"},
        {{"-k", "CLASS=big"}, 4, "big"},
        {{"-k", "preemptable=YES"}, 6, "1"},
        {{"-k", "sysprio= +15"}, 7, "15"},
        {{"-k", "qx_shape=1x2x4"}, 9, "1x2x4"},
        {{"-k", "qx_connection=prefer_torus"}, 10, "3"},
        {{"-k", "qx_partition_type=htc_vn"}, 18, "3"},
        {{"-k", "qx_rotate=False"}, 12, "0"},
        {{"-k", "qx_requirements=(Memory >= 1024)"}, 13, "(Memory >= 1024)"},
        {{"-k", "resources=ConsumableCpus(2)"}, 14, "ConsumableCpus(2)"},
        {{"-k", "node_resources=ConsumableMemory(1gb)"}, 15, "ConsumableMemory(1gb)"},
        {{"-k", "dstg_resources=ConsumableCpus(1)"}, 17, "ConsumableCpus(1)"},
        // -q keeps the sent text back.
        {{"-q", "-a", "12"}, 5, "12"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("node1.42.0");
        std::string label = ::testing::PrintToString(args);
        size_t before = cm->requests().size();
        CommandResult r = env.run("kwmodify", args);
        EXPECT_EQ(r.status, 0) << label << r.out << r.err;
        EXPECT_EQ(r.out, c.args[0] == "-q" ? "" : kSent) << label;
        ASSERT_EQ(cm->requests().size(), before + 1) << label;
        KwModifyParms* p = last();
        ASSERT_NE(p, nullptr) << label;
        ASSERT_EQ(p->kinds.size(), 1) << label;
        EXPECT_EQ(p->kinds[0], c.kind) << label;
        EXPECT_STREQ(p->values[0].chars(), c.value.c_str()) << label;
        ASSERT_EQ(p->stepList.size(), 1) << label;
        EXPECT_STREQ(p->stepList[0].chars(), "node1.42.0") << label;
    }
}

// Values refused before anything is sent: 2512-040 naming the word and
// what it is not valid for, then the not-sent text, status 1. A -W word
// is checked as the wclimit_add keyword is: "-W -5" would otherwise go
// out as a shortening.
TEST_F(ModifyProgram, BadValuesAreNotSent)
{
    struct Case {
        std::vector<std::string> args;
        std::string word, name;
    };
    const Case cases[] = {
        {{"-c", "2x"}, "2x", "ConsumableCpus"},
        {{"-m", "-1"}, "-1", "ConsumableMemory"},
        {{"-W", "-5"}, "-5", "wclimit_add"},
        {{"-W", "ten"}, "ten", "wclimit_add"},
        {{"-s", "--3"}, "--3", "q_sysprio"},
        {{"-s", "99999999999"}, "99999999999", "q_sysprio"},
        {{"-p", "maybe"}, "maybe", "Preemptable"},
        {{"-k", "wclimit_add=abc"}, "abc", "wclimit_add"},
        {{"-k", "Preemptable=sometimes"}, "sometimes", "Preemptable"},
        {{"-k", "qx_shape=1x2"}, "1x2", "qx_shape"},
        {{"-k", "qx_requirements=(Disk > 3)"}, "(Disk > 3)", "qx_requirements"},
        {{"-k", "qx_requirements=Memory + 1"}, "Memory + 1", "qx_requirements"},
        // One expression only: a second statement is no requirement.
        {{"-k", "qx_requirements=(Memory > 1)\nX = 1"}, "(Memory > 1)\nX = 1", "qx_requirements"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("node1.42.0");
        std::string label = ::testing::PrintToString(args);
        CommandResult r = env.run("kwmodify", args);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, "kwmodify: 2512-040 Invalid input specified: \"" + c.word + "\" is not valid for \"" + c.name +
                             "\".\n" + kNotSent)
            << label;
    }
    EXPECT_TRUE(cm->requests().empty());
}

TEST_F(ModifyProgram, UsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::string notAssignment = "kwmodify: Resources=ConsumableCpus(1) is not a valid keyword assignment.\n";
    const Case cases[] = {
        {{"-c", "1", "-m", "2", "node1.42.0"}, 1,
         "kwmodify: 2512-039 The -m option is not compatible with any of the following options: -x, -c, -m, -W, -C, "
         "-a, -s, -p.\n" + std::string(kUsage)},
        {{"-c", "1"}, 1, kUsage},
        {{"-c", "1", "node1.42.0", "node1.42.1"}, 1, kUsage},
        {{"node1.42.0"}, 1, kUsage},
        {{"-z", "node1.42.0"}, 1, kUsage},
        {{"-k", "Resources=ConsumableCpus(1)", "node1.42.0"}, 1, notAssignment + kNotSent},
        {{"-k", "resources", "node1.42.0"}, 1, "kwmodify: resources is not a valid keyword assignment.\n" + std::string(kUsage)},
        {{"-X", "any", "-c", "1", "node1.42.0"}, 1,
         "kwmodify: The reserved word \"any\" is not a valid value for -X for this command.\n" + std::string(kUsage)},
        {{"-X", "east", "-c", "1", "node1.42.0"}, 1, "kwmodify: No multicluster environment found.\n"},
        {{"-c", "1", "-?x"}, 0, kUsage},
    };
    for (const Case& c : cases) {
        std::string label = ::testing::PrintToString(c.args);
        CommandResult r = env.run("kwmodify", c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
    }
    EXPECT_TRUE(cm->requests().empty());
}

// A refused change was sent: the sent text comes even with -q, then the
// central manager's reasons, the message it gave or the library's text
// for the code with the identifier it named; status 0.
TEST_F(ModifyProgram, RefusalsFollowTheSentText)
{
    cm = std::make_unique<FakeDaemon>([this](int, KwStream& s, int*) {
        Element* e = nullptr;
        s.route(e);
        s.skiprecord();
        if (Context* c = dynamic_cast<Context*>(e)) c->get_ref(nullptr);
        cm->record(e);
        s.encode();
        int v = -1;
        xdr_int(s.xdr(), &v);
        s.endofrecord(TRUE);
        Vector<int> codes;
        codes.insert(-17);
        codes.insert(-28);
        codes.insert(-30);
        Vector<string> ids;
        ids.insert(string("ann"));
        ids.insert(string("node1.42.0"));
        ids.insert(string("node1.42.0"));
        Vector<string> messages;
        messages.insert(string(""));
        messages.insert(string("Vorax_negotiator: 2512-596 too much.\n"));
        // The cluster option's refusals come without their line end.
        messages.insert(string("Vorax_negotiator: 2512-577 both is not valid."));
        for (Element* a : {Element::allocate_array(KWT_INTEGER, &codes), Element::allocate_array(KWT_STRING, &ids),
                           Element::allocate_array(KWT_STRING, &messages)}) {
            a->route(s);
            a->deallocate();
        }
        s.endofrecord(TRUE);
        return e;
    });
    ASSERT_TRUE(cm->start());
    env.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
    CommandResult r = env.run("kwmodify", {"-q", "-C", "small", "node1.42.0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kSent) + "kwmodify: The class is not valid for user ann.\n" +
                         "Vorax_negotiator: 2512-596 too much.\n" + "Vorax_negotiator: 2512-577 both is not valid.\n");
}

TEST_F(ModifyProgram, AnUnreachedCentralManagerIsNotSent)
{
    cm.reset();
    CommandResult r = env.run("kwmodify", {"-C", "small", "node1.42.0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(kNotSent), std::string::npos) << r.out;
}

// In a multicluster set (east, this one, and west, reached through no
// outbound job queue daemon): one request per cluster in the order given,
// this cluster's to its central manager; the first not sent ends the
// command, so the clusters after it get none. "all" is this cluster and
// the members entered through inbound hosts (none here).
TEST_F(ModifyProgram, EachClusterOfXGetsItsRequestInTurn)
{
    std::string admin = env.dir + "/admin";
    std::ofstream(admin) << "east: type = cluster\n    local = true\nwest: type = cluster\n";
    env.set("ADMIN_FILE", admin);
    const struct {
        std::vector<std::string> xs;
        int status;
        size_t requests;
        bool sent, notSent;
    } cases[] = {
        {{"east"}, 0, 1, true, false},
        {{"all"}, 0, 1, true, false},
        {{"east", "all", "east"}, 0, 1, true, false},
        {{"east", "west"}, 1, 1, true, true},
        {{"west", "east"}, 1, 0, false, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const std::string& x : c.xs) {
            args.push_back("-X");
            args.push_back(x);
        }
        args.insert(args.end(), {"-c", "2", "node1.42.0"});
        const std::string label = ::testing::PrintToString(args);
        size_t before = cm->requests().size();
        CommandResult r = env.run("kwmodify", args);
        EXPECT_EQ(r.status, c.status) << label << r.out;
        EXPECT_EQ(cm->requests().size() - before, c.requests) << label;
        EXPECT_EQ(r.out.find(kSent) != std::string::npos, c.sent) << label << r.out;
        EXPECT_EQ(r.out.find(kNotSent) != std::string::npos, c.notSent) << label << r.out;
    }
}

// "-X" names add up in the order given, each once; "all" stays a word for
// the program to widen; "-X" is no change option.
TEST(ModifyScanLine, ClusterNamesAddUpInOrderEachOnce)
{
    const struct {
        std::vector<std::string> args;
        ModifyScanResult result;
        std::vector<std::string> clusters;
    } cases[] = {
        {{"-X", "a", "-c", "1", "s.1.0"}, MODIFY_SCAN_OK, {"a"}},
        {{"-X", "a", "-X", "b", "-c", "1", "s.1.0"}, MODIFY_SCAN_OK, {"a", "b"}},
        {{"-X", "b", "-X", "a", "-X", "b", "-c", "1", "s.1.0"}, MODIFY_SCAN_OK, {"b", "a"}},
        {{"-X", "all", "-q", "-C", "small", "s.1.0"}, MODIFY_SCAN_OK, {"all"}},
        {{"-c", "1", "s.1.0"}, MODIFY_SCAN_OK, {}},
        {{"-X", "a", "-X", "any", "-c", "1", "s.1.0"}, MODIFY_SCAN_RESERVED, {"a"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"kwmodify"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ModifyScan scan;
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(modify_scan(static_cast<int>(words.size()), argv.data(), scan), c.result) << label;
        EXPECT_EQ(scan.clusters, c.clusters) << label;
        if (c.result == MODIFY_SCAN_OK) {
            EXPECT_EQ(scan.changes, 1) << label;
        }
    }
}

// The library call itself refuses what it cannot send.
TEST(ModifyCall, RefusesABadRequestWithoutSending)
{
    int cpus = 1;
    KW_modify_entry good = {CONSUMABLE_CPUS, &cpus};
    KW_modify_entry unknown = {20, &cpus};
    KW_modify_entry empty = {CONSUMABLE_CPUS, nullptr};
    KW_modify_entry* goodList[] = {&good, nullptr};
    KW_modify_entry* unknownList[] = {&unknown, nullptr};
    KW_modify_entry* emptyList[] = {&empty, nullptr};
    KW_modify_entry* none[] = {nullptr};
    char step[] = "node1.42.0";
    char* steps[] = {step, nullptr};
    char* noSteps[] = {nullptr};
    const struct {
        int version;
        KW_modify_entry** entries;
        char** steps;
    } cases[] = {{339, goodList, steps}, {340, none, steps},       {340, nullptr, steps},
                 {340, goodList, noSteps}, {340, unknownList, steps}, {340, emptyList, steps}};
    for (const auto& c : cases) {
        KwError* err = nullptr;
        EXPECT_EQ(kw_modify(c.version, &err, c.entries, c.steps), KW_MODIFY_BAD_REQUEST);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->number, 40);
        delete err;
    }
}

// The machine-line changes as both daemons keep them, so that the step a
// job queue daemon sends back to a restarted negotiator asks for what was
// last accepted: a size, a shape and a partition name each clear the other
// two, and leaving a named partition forgets its wiring, rotation and
// requirements; a value that does not convert or is out of range, a shape
// without three numbers and an empty text change nothing.
TEST(ModifyCall, MachineLineChangesClearWhatTheyReplace)
{
    struct Result {
        int size, x, y, z, connection;
        const char* partition;
        bool rotate;
        const char* requirements;
        int type;
        const char* users;
    };
    const Result asked{8, 2, 2, 2, 1, "p0", false, "Memory >= 512", 0, "ann"};
    const struct {
        std::vector<std::pair<int, const char*>> changes;
        Result want;
        int lastTaken;
    } cases[] = {
        {{{QX_SIZE, "32"}, {QX_SHAPE, "1x2x4"}}, {0, 1, 2, 4, 0, "", true, "", 0, "ann"}, 1},
        {{{QX_SHAPE, "1x2x4"}, {QX_SIZE, "32"}}, {32, 0, 0, 0, 0, "", true, "", 0, "ann"}, 1},
        {{{QX_PARTITION, "R01"}}, {0, 0, 0, 0, 0, "R01", true, "", 0, "ann"}, 1},
        {{{QX_PARTITION, ""}}, asked, 0},
        {{{QX_SHAPE, "1x2"}}, asked, 0},
        {{{QX_SHAPE, "1x2x4x8"}}, asked, 0},
        {{{QX_SHAPE, "axbxc"}}, asked, 0},
        {{{QX_SIZE, "big"}}, asked, 0},
        {{{QX_CONNECTION, "3"}, {QX_ROTATE, "1"}}, {8, 2, 2, 2, 3, "p0", true, "Memory >= 512", 0, "ann"}, 1},
        {{{QX_ROTATE, "1"}, {QX_ROTATE, "0"}}, asked, 1},
        {{{QX_REQUIREMENTS, "Memory >= 1024"}}, {8, 2, 2, 2, 1, "p0", false, "Memory >= 1024", 0, "ann"}, 1},
        {{{QX_REQUIREMENTS, ""}}, asked, 0},
        {{{QX_PARTITION_TYPE, "4"}}, {8, 2, 2, 2, 1, "p0", false, "Memory >= 512", 4, "ann"}, 1},
        {{{QX_PARTITION_TYPE, "5"}}, asked, 0},
        {{{QX_USER_LIST, " bob  carl\tdan"}}, {8, 2, 2, 2, 1, "p0", false, "Memory >= 512", 0, "bob,carl,dan"}, 1},
        {{{QX_USER_LIST, " "}}, asked, 0},
        {{{ACCOUNT_NO, "a1"}}, asked, 0},
    };
    for (const auto& c : cases) {
        StepVars v;
        v.qxSize = 8;
        v.qxShape.make().x = v.qxShape.make().y = v.qxShape.make().z = 2;
        v.qxConnection = 1;
        v.qxPartitionName = "p0";
        v.flags &= ~static_cast<unsigned int>(StepVars::ROTATE);
        v.qxRequirements = "Memory >= 512";
        v.qxPartitionType = 0;
        v.qxUserList.insert(string("ann"));
        int taken = -1;
        for (const auto& ch : c.changes)
            taken = kw_modify_apply_machine_line(&v, ch.first, string(ch.second));
        const std::string label = std::string(kw_modify_type_name(c.changes.back().first)) + " " + c.changes.back().second;
        std::string users;
        for (int i = 0; i < v.qxUserList.size(); i++)
            users += (i ? "," : "") + std::string(v.qxUserList[i].chars());
        EXPECT_EQ(taken, c.lastTaken) << label;
        EXPECT_EQ(v.qxSize, c.want.size) << label;
        EXPECT_EQ(v.qxShape->x, c.want.x) << label;
        EXPECT_EQ(v.qxShape->y, c.want.y) << label;
        EXPECT_EQ(v.qxShape->z, c.want.z) << label;
        EXPECT_EQ(v.qxConnection, c.want.connection) << label;
        EXPECT_STREQ(v.qxPartitionName.chars(), c.want.partition) << label;
        EXPECT_EQ((v.flags & StepVars::ROTATE) != 0, c.want.rotate) << label;
        EXPECT_STREQ(v.qxRequirements.chars(), c.want.requirements) << label;
        EXPECT_EQ(v.qxPartitionType, c.want.type) << label;
        EXPECT_EQ(users, c.want.users) << label;
    }
}

}  // namespace
