// The parallel job manager's network side at one machine: the checks of
// interface names and addresses, the interface tool as the starter runs it
// (stand-in tools written by the test), a step rejected when the tool
// names no interface, and names that are never handed to ifconfig.
#include "../starter_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "jobmgr/parallel_mgr.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "records/job/status.h"

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(NetworkChecks, InterfaceNamesAndAddresses)
{
    struct Case {
        const char* text;
        int name;
        int ipv4;
    };
    const std::vector<Case> cases = {
        {"vip0", 1, 0},
        {"eth0:1", 1, 0},
        {"br-lan_2.10", 1, 0},
        {"abcdefghijklmno", 1, 0},    // 15 characters
        {"abcdefghijklmnop", 0, 0},   // 16
        {"", 0, 0},
        {"-a", 0, 0},                 // would be read as an option
        {"vip0;reboot", 0, 0},
        {"vip0 down", 0, 0},
        {"$(reboot)", 0, 0},
        {"`id`", 0, 0},
        {"vip0|x", 0, 0},
        {"../x", 0, 0},
        {"10.0.0.1", 1, 1},
        {"255.255.255.0", 1, 1},
        {"10.0.0", 1, 0},
        {"10.0.0.256", 1, 0},
        {"010.0.0.1", 1, 0},
        {"10.0.0.1 ", 0, 0},
        {"10.0.0.1;x", 0, 0},
        {"::1", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParallelMgr::validInterfaceName(string(c.text)), c.name);
        EXPECT_EQ(ParallelMgr::validIPv4(string(c.text)), c.ipv4);
    }
}

// The interface tool is a script of the test, named by TAVR_IFCFG; it
// writes the arguments it got, one per line, beside itself.
class InterfaceTool : public StarterFixture {
protected:
    void SetUp() override
    {
        StarterFixture::SetUp();
        tool = dir + "/tavr-ifcfg";
        args = dir + "/args";
        useTool(tool);
    }
    void useTool(const std::string& path)
    {
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "TAVR_IFCFG = " << path << "\n";
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
    }
    void writeTool(const std::string& body)
    {
        std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << args << "\n"
                            << body << "\n";
        chmod(tool.c_str(), 0755);
    }
    // The interface the tool names, or the error's text (its chain too).
    std::string create(ParallelMgr& pm, const char* physnet, const char* address, const char* mask)
    {
        try {
            return "name:" + std::string(
                                 pm.createVirtualInterface(string(physnet), string(address), string(mask)).chars());
        } catch (KwError* e) {
            std::string t;
            for (KwError* k = e; k; k = k->next)
                t += k->text().chars();
            delete e;
            return "error:" + t;
        }
    }
    std::string tool, args;
};

TEST_F(InterfaceTool, TheToolGetsItsArgumentsAsTheyStandAndNamesTheInterface)
{
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    makeJob(1);
    ParallelMgr m(job);
    struct Case {
        const char* what;
        const char* body;          // after the arguments are written
        const char* address;
        const char* mask;
        const char* expect;        // prefix of the answer
        int toolRuns;
    };
    const std::string pwned = dir + "/pwned";
    const std::vector<Case> cases = {
        {"a name on the first line", "printf 'vip7\\nmore\\n'", "10.0.0.5", "255.255.255.0", "name:vip7", 1},
        {"nothing printed", "echo 'no link for you' >&2", "10.0.0.5", "255.255.255.0",
         "error:Vorax_starter: 2512-946 Unable to create interface for virtual address 10.0.0.5 on ", 1},
        {"a name with shell characters", "echo 'vip0; rm -rf /'", "10.0.0.5", "255.255.255.0",
         "error:Vorax_starter: 2512-946 Unable to create interface", 1},
        {"an address that is not dotted IPv4", "echo vip0", "10.0.0.5;touch x", "255.255.255.0",
         "error:Vorax_starter: 2512-946 Unable to create interface", 0},
        {"a netmask that is not dotted IPv4", "echo vip0", "10.0.0.5", "255.255.255", "error:", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(args.c_str());
        writeTool(c.body);
        std::string got = create(m, ("net0;touch " + pwned).c_str(), c.address, c.mask);
        EXPECT_EQ(got.compare(0, strlen(c.expect), c.expect), 0) << got;
        EXPECT_EQ(exists(args), c.toolRuns != 0);
        if (c.toolRuns) {
            EXPECT_EQ(read_file(args),
                      "net0;touch " + pwned + "\n" + c.address + "\n" + c.mask + "\n/var/lock/vek_ivp\n");
        }
    }
    EXPECT_FALSE(exists(pwned));
    // The tool's complaint is in the log when it named nothing; a refused
    // name is said so.
    EXPECT_EQ(log.count("tavr-ifcfg: no link for you"), 1);
    EXPECT_EQ(log.count("CKPT: Read \"vip0; rm -rf /\" from tavr-ifcfg."), 1);

    // A tool that is not there cannot be started.
    useTool(dir + "/missing");
    std::string got = create(m, "net0", "10.0.0.5", "255.255.255.0");
    EXPECT_NE(got.find("2512-905 Cannot fork process for tavr-ifcfg. errno=2 ["), std::string::npos) << got;
}

TEST_F(InterfaceTool, ToolNamingNoInterfaceRejectsTheReplikonStepBeforeItsTasks)
{
    writeTool("exit 0");
    makeJob(1);
    step->stepVars()->flags |= StepVars::REPLIKON;
    step->masterVirtualIp = "10.0.0.9";
    step->virtualNetmask = "255.255.255.0";
    step->physicalNetwork = "net0";
    ParallelMgr m(job);
    StatusMgr* sm = m.statusMgr();
    sm->statusRec()->stateValue = Status::STARTING;
    // The set-up runs first before the tasks start: the rejection ends it.
    EXPECT_EQ(m.prologsComplete(), 1);
    EXPECT_EQ(sm->stepState(), Status::REJECTED);
    Status* st = sm->statusRec();
    ASSERT_GE(st->messages.size(), 1);
    EXPECT_NE(std::string(st->messages[0].chars()).find("2512-946 Unable to create interface for virtual address "
                                                         "10.0.0.9"),
              std::string::npos)
        << st->messages[0].chars();
    EXPECT_EQ(sm->vipFlag, 0);
    EXPECT_EQ(sm->vipNames.size(), 0);
}

TEST_F(InterfaceTool, NameThatIsNoInterfaceNameIsNeverTakenDown)
{
    LogCapture log(D_ALWAYS);
    makeJob(1);
    ParallelMgr m(job);
    const std::string pwned = dir + "/pwned";
    for (const std::string& name : {"vip0;touch " + pwned, "$(touch " + pwned + ")", std::string("-a"),
                                    std::string("vip0 up")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(m.removeVirtualInterface(string(name.c_str())), 1);
        EXPECT_EQ(log.count("CKPT: removeVirtualInterface refused \"" + name + "\""), 1);
        EXPECT_EQ(log.count("CKPT: removeVirtualInterface failed to unmounted " + name + "."), 1);
    }
    EXPECT_FALSE(exists(pwned));
}

}  // namespace
