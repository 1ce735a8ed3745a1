// kwextRPD against our stand-in cluster technology libraries: the stanzas
// it prints for a described peer domain, its options, the independent
// workstation, missing libraries and symbols, and every failing call with
// its message and exit code.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "file_text.h"
#include "run_program.h"

namespace {

const std::string kProgram = std::string(VORAX_BIN_DIR) + "/kwextRPD";
const std::string kLibDir = std::string(VORAX_BIN_DIR) + "/../lib/mavrid";

// The name the resolver gives an IPv4 address; empty when it has none.
std::string name_of(const char* address)
{
    in_addr_t a = inet_addr(address);
    struct hostent* h = gethostbyaddr(&a, 4, AF_INET);
    return h != nullptr && h->h_name != nullptr ? h->h_name : "";
}

std::string replace_all(std::string text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Two nodes: n1 with one adapter of each kind the stanzas tell apart, n2
// without interfaces. 127.0.0.1 resolves (to "{lo}" in the expected
// texts); the 192.0.2.0/24 documentation addresses do not.
const char* const kDomain = R"(# two nodes
cluster vorax_pd 0xC0FFEE
node n1
interface Name=en0 IPAddress=192.0.2.1 SubnetMask=255.255.255.0 DeviceName=ent0 DeviceSubType=1 NetworkID=5
interface Name=en1 IPAddress=127.0.0.1 SubnetMask=255.0.0.0 DeviceName=ent1
interface Name=ml0 IPAddress=192.0.2.3 SubnetMask=255.255.255.0
interface Name=sn0 IPAddress=192.0.2.4 SubnetMask=255.255.255.0 DeviceSubType=7 DeviceName=sni0 LogicalID=12 NetworkID=0 NetworkID64=0
interface Name=kx0 IPAddress=192.0.2.5 SubnetMask=255.255.255.0 DeviceSubType=9314 DeviceName=no DevicePathName=/dev/kx0 LogicalID=0x50003 PortID=2 NetworkID64=77
interface Name=css0 IPAddress=192.0.2.6 SubnetMask=255.255.255.0 DeviceName=css0
node n2
)";

const char* const kAdapters = R"(
192.0.2.1: type = adapter
	adapter_name = en0
	network_type = ethernet
	interface_address = 192.0.2.1
	interface_netmask = 255.255.255.0
	interface_name = 192.0.2.1
	device_driver_name = ent0
	network_id = 5

{lo}: type = adapter
	adapter_name = en1
	network_type = ethernet
	interface_address = 127.0.0.1
	interface_netmask = 255.0.0.0
	interface_name = {lo}
	device_driver_name = ent1

192.0.2.3: type = adapter
	adapter_name = ml0
	network_type = multilink
	interface_address = 192.0.2.3
	interface_netmask = 255.255.255.0
	interface_name = 192.0.2.3
	multilink_list = sn0,css0

192.0.2.4: type = adapter
	adapter_name = sn0
	network_type = switch
	interface_address = 192.0.2.4
	interface_netmask = 255.255.255.0
	interface_name = 192.0.2.4
	multilink_address = 192.0.2.3
	logical_id = 12
	device_driver_name = sni0

192.0.2.5: type = adapter
	adapter_name = kx0
	network_type = KMUX
	interface_address = 192.0.2.5
	interface_netmask = 255.255.255.0
	interface_name = 192.0.2.5
	logical_id = 3
	adapter_type = KMUX
	device_driver_name = /dev/kx0
	network_id = 77
	port_number = 2

192.0.2.6: type = adapter
	adapter_name = css0
	network_type = switch
	interface_address = 192.0.2.6
	interface_netmask = 255.255.255.0
	interface_name = 192.0.2.6
	css_type = unknown_css_type
	device_driver_name = css0
)";

class ExtRpd : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("kwextRPD");
        ASSERT_FALSE(dir.empty());
        lo = name_of("127.0.0.1");
        if (lo.empty()) GTEST_SKIP() << "127.0.0.1 has no host name on this machine";
        for (const char* a : {"192.0.2.1", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6"}) {
            if (!name_of(a).empty()) GTEST_SKIP() << a << " has a host name on this machine";
        }
        char h[258] = "";
        gethostname(h, 257);
        host = h;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    ProgramResult run(const std::string& description, const std::vector<std::string>& options,
                      const std::string& libDir = kLibDir)
    {
        std::ofstream(dir + "/domain") << description;
        std::vector<std::string> argv{"kwextRPD"};
        argv.insert(argv.end(), options.begin(), options.end());
        const char* cat = getenv("VORAX_CATALOG_PATH");
        return run_program(kProgram, argv,
                           {"PATH=/usr/bin:/bin", std::string("VORAX_CATALOG_PATH=") + (cat ? cat : ""),
                            "VORAX_MAVRID_LIB_DIR=" + libDir, "ZQ_PEER_DOMAIN_FILE=" + dir + "/domain"});
    }
    // Standard output after its header, which must name the cluster.
    std::string body(const ProgramResult& r, const std::string& name, const std::string& id)
    {
        std::smatch m;
        std::regex header("^\n#kwextRPD: Cluster = \"" + name + "\" ID = \"" + id +
                          "\" on [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n");
        if (!std::regex_search(r.out, m, header)) return "no header in: " + r.out;
        return r.out.substr(m.length(0));
    }
    std::string expand(const std::string& text) { return replace_all(replace_all(text, "{lo}", lo), "{host}", host); }

    std::string dir, lo, host;
};

TEST_F(ExtRpd, PrintsThePeerDomainAsStanzasForEachOptionSet)
{
    const std::string n1Adapters = "\tadapter_stanzas = 192.0.2.1 {lo} 192.0.2.3 192.0.2.4 192.0.2.5 192.0.2.6\n";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string out;                  // after the header
        std::vector<std::string> errs;    // lines standard error holds
        int code;
    };
    const std::vector<Case> cases = {
        {"no option: every stanza",
         {},
         "\nn1: type = machine\n" + n1Adapters + "\talias = 192.0.2.1 {lo} 192.0.2.3 192.0.2.5 192.0.2.6\n" + kAdapters +
             "\nn2: type = machine\n",
         {"kwextRPD: 2512-685 Unable to convert interface address \"192.0.2.1\" to name in OSI \"n1\". Using "
          "unconverted interface address as the name.",
          "kwextRPD: 2512-687 Unable to process adapters of type \"CSS\". The adapter stanza for adapter \"css0\" in "
          "OSI \"n1\" will be generated with css_type=unknown_css_type."},
         0},
        {"-m: machine stanzas with their alias only",
         {"-m"},
         "\nn1: type = machine\n\talias = 192.0.2.1 {lo} 192.0.2.3 192.0.2.5 192.0.2.6\n\nn2: type = machine\n",
         {},
         0},
        {"-a en1 names n1 after en1's host name, which leaves alias",
         {"-a", "en1"},
         "\n{lo}: type = machine\n" + n1Adapters + "\talias = 192.0.2.1 192.0.2.3 192.0.2.5 192.0.2.6\n" + kAdapters +
             "\nn2: type = machine\n",
         {"kwextRPD: 2512-688 The \"-a\" parameter was specified but no adapters of type \"en1\" could be found for "
          "the OSI (machine) \"n2\". The Qorvix.PeerNode name is used for this machine stanza name."},
         0},
        {"-h keeps the nodes whose whole name matches", {"-m", "-h", "n2,x"}, "\nn2: type = machine\n", {}, 0},
        {"-h matching no node prints only the header", {"-h", "n"}, "", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramResult r = run(kDomain, c.options);
        EXPECT_EQ(r.exitCode(), c.code) << r.err;
        EXPECT_EQ(body(r, "vorax_pd", "0xC0FFEE"), expand(c.out));
        for (const std::string& e : c.errs) EXPECT_EQ(occurrences(r.err, e + "\n"), 1) << r.err;
    }
}

TEST_F(ExtRpd, AdapterStanzaFollowsSubtypeAndName)
{
    // One interface on one node each; 192.0.2.9 stands as its own name.
    struct Case {
        std::string interface;
        const char* networkType;
        std::string lines;   // the adapter stanza after interface_name
    };
    const std::vector<Case> cases = {
        {"Name=ib0 DeviceSubType=32 LogicalID=0x10007 PortID=1 DeviceName=ib", "InfiniBand",
         "\tlogical_id = 7\n\tadapter_type = InfiniBand\n\tdevice_driver_name = ib\n\tport_number = 1\n"},
        {"Name=fd0 DeviceSubType=774 LogicalID=0x10007", "fddi", "\tlogical_id = 65543\n"},
        {"Name=tr0 DeviceSubType=800 LogicalID=-5", "token_ring", "\tlogical_id = -5\n"},
        {"Name=hp0 DeviceSubType=9315 DevicePathName=/dev/hp0 DeviceName=x NetworkID=9", "HPCEthernet",
         "\tadapter_type = HPCEthernet\n\tdevice_driver_name = /dev/hp0\n\tnetwork_id = 9\n\tport_number = 0\n"},
        {"Name=va0 DeviceSubType=9697 NetworkID=9 NetworkID64=10", "Switch_Network_Interface_For_Varn",
         "\tadapter_type = Switch_Network_Interface_For_Varn\n\tnetwork_id = 10\n"},
        {"Name=zz0 DeviceSubType=5", "unknown", ""},
        // A multilink adapter without switch adapters: no multilink_list.
        {"Name=ml0", "multilink", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interface);
        ProgramResult r = run("cluster c 1\nnode n1\ninterface IPAddress=192.0.2.9 " + c.interface + "\n", {});
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        EXPECT_EQ(body(r, "c", "1"), "\nn1: type = machine\n\tadapter_stanzas = 192.0.2.9\n\talias = 192.0.2.9\n"
                                     "\n192.0.2.9: type = adapter\n\tadapter_name = " +
                                         c.interface.substr(5, 3) + "\n\tnetwork_type = " + c.networkType +
                                         "\n\tinterface_address = 192.0.2.9\n\tinterface_name = 192.0.2.9\n" +
                                         c.lines);
    }
}

TEST_F(ExtRpd, IndependentWorkstationGivesTheLocalMachineOnly)
{
    // The stand-in refuses a peer-domain session on an independent
    // workstation: the run shows the command asks for a local one.
    ProgramResult r = run("cluster IW local0\nnode " + host +
                              "\ninterface Name=en0 IPAddress=127.0.0.1 SubnetMask=255.0.0.0 DeviceSubType=1\n"
                              "node other\ninterface Name=en0 IPAddress=192.0.2.1\n",
                          {});
    EXPECT_EQ(r.exitCode(), 10);
    EXPECT_EQ(occurrences(r.err, "kwextRPD: 2512-678 Unable to obtain machine and adapter information for the "
                                 "current MAVRID Peer Domain.\ncu_get_cluster_info utility returned a cluster name "
                                 "of IW indicating that this is an Independent Workstation and that no cluster has "
                                 "been started.\nExtracted data will contain information only for the local machine "
                                 "\"" + host + "\".\n"),
              1)
        << r.err;
    EXPECT_EQ(body(r, "IW", "local0"),
              expand("\n{host}: type = machine\n\tadapter_stanzas = {lo}\n\talias = {lo}\n\n{lo}: type = adapter\n"
                     "\tadapter_name = en0\n\tnetwork_type = ethernet\n\tinterface_address = 127.0.0.1\n"
                     "\tinterface_netmask = 255.0.0.0\n\tinterface_name = {lo}\n"));
}

TEST_F(ExtRpd, FailuresGiveTheirMessageAndExitCode)
{
    struct Case {
        const char* what;
        std::string description;
        int code;
        std::string err;   // standard error holds it once
        std::string out;   // after the header; "-" for no output at all
    };
    const std::string n1n2 = "node n1\nnode n2\ninterface Name=en0 IPAddress=192.0.2.1\n";
    const std::string n2Out = "\nn2: type = machine\n\tadapter_stanzas = 192.0.2.1\n\talias = 192.0.2.1\n\n"
                              "192.0.2.1: type = adapter\n\tadapter_name = en0\n\tnetwork_type = ethernet\n"
                              "\tinterface_address = 192.0.2.1\n\tinterface_name = 192.0.2.1\n";
    const std::string ifq = "kwextRPD: 2512-682 Unable to query OSI \"n1\" for Qorvix.NetworkInterface data. "
                            "mc_query_p_select_bp returned error code = 13 and error message:\nno monitor\n";
    const std::vector<Case> cases = {
        {"cluster information", "fail cluster_info 7 down\n", 16,
         "kwextRPD: 2512-677 Unable to obtain machine and adapter information for the current MAVRID Peer "
         "Domain.\ncu_get_cluster_info utility returned an error code of 7 when trying to determine the active "
         "cluster.\n",
         "-"},
        {"a malformed description", "cluster c 1\nnode n1\ninterface Name=en0 LogicalID=x\n", 16,
         "returned an error code of 22 ", "-"},
        {"session start", "cluster c 1\nfail start_session 9 no subsystem\n", 17,
         "kwextRPD: 2512-679 Unable to start zentik session. mc_start_session returned error code = 9 and error "
         "message:\nno subsystem\n",
         "-"},
        {"peer-node query", "cluster c 1\nfail query_nodes 11 nodes unknown\n" + n1n2, 18,
         "kwextRPD: 2512-680 Unable to query the active cluster for Qorvix.PeerNode data. mc_query_p_select_bp "
         "returned error code = 11 and error message:\nnodes unknown\n",
         "-"},
        {"peer-node entry", "cluster c 1\nfail nodes_entry 12 stale data\n" + n1n2, 19,
         "kwextRPD: 2512-681 Unable to query the active cluster for Qorvix.PeerNode data. mc_query_p_select_bp "
         "returned successfully but retrieved data contains error code = 12 and error message:\nstale data\n",
         "-"},
        {"interface query of one node: the next node goes on",
         "cluster c 1\nnode n1\nfail query_interfaces 13 no monitor\nnode n2\ninterface Name=en0 IPAddress=192.0.2.1\n",
         5, ifq, "\nn1: type = machine\n" + n2Out},
        {"interface entry", "cluster c 1\nnode n1\nfail interfaces_entry 14 busy\n", 6,
         "kwextRPD: 2512-683 Unable to query OSI \"n1\" for Qorvix.NetworkInterface data. mc_query_p_select_bp "
         "returned successfully but retrieved data contains error code = 14 and error message:\nbusy\n",
         "\nn1: type = machine\n"},
        {"older interface class: asked again with fewer attributes",
         "cluster c 1\nlegacy_interfaces\nnode n2\ninterface Name=en0 IPAddress=192.0.2.1\n", 0, "", n2Out},
        {"older interface class whose second answer carries an error",
         "cluster c 1\nlegacy_interfaces\nnode n1\nfail interfaces_entry 14 busy\n", 6, "error code = 14",
         "\nn1: type = machine\n"},
        {"a switch adapter without a driver name is printed with a warning",
         "cluster c 1\nnode n1\ninterface Name=sn1 IPAddress=192.0.2.8 DeviceSubType=7\n", 0,
         "kwextRPD: 2512-689 The DeviceName is missing from the returned Zentik data from the "
         "Qorvix.NetworkInterface for adapter \"192.0.2.8\" with address \"192.0.2.8\" for the OSI (machine) "
         "\"n1\". This may cause errors when attempting to use the adapter or load the switch table.\n",
         "\nn1: type = machine\n\tadapter_stanzas = 192.0.2.8\n\n192.0.2.8: type = adapter\n"
         "\tadapter_name = sn1\n\tnetwork_type = switch\n\tinterface_address = 192.0.2.8\n"
         "\tinterface_name = 192.0.2.8\n"},
        {"session end", "cluster c 1\nfail end_session 15 hung\nnode n1\n", 1,
         "kwextRPD: 2512-684 Unable to end zentik session. mc_end_session returned error code = 15 and error "
         "message:\nhung\n",
         "\nn1: type = machine\n"},
        {"independent workstation, then a failed interface query",
         "cluster IW w\nnode {host}\nfail query_interfaces 13 no monitor\n", 5,
         replace_all(ifq, "\"n1\"", "\"{host}\""), "\n{host}: type = machine\n"},
        {"independent workstation keeps its code over a failed session end",
         "cluster IW w\nfail end_session 15 hung\n", 10, "2512-684", "\n{host}: type = machine\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramResult r = run(expand(c.description), {});
        EXPECT_EQ(r.exitCode(), c.code) << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(occurrences(r.err, expand(c.err)), 1) << r.err;
        }
        if (c.out == "-") {
            EXPECT_EQ(r.out, "");
        } else {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(r.out, m, std::regex("^\n#kwextRPD: Cluster = \"[^\"]*\" ID")));
            EXPECT_EQ(r.out.substr(r.out.find('\n', 1) + 1), expand(c.out));
        }
    }
}

TEST_F(ExtRpd, MissingLibraryOrSymbolEndsAtOnce)
{
    // A folder per case, holding copies: a library named as the other one
    // lacks every symbol the command looks for.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;   // built library -> name in the folder
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"no libraries", {}, 20, "kwextRPD: 2512-690 Unable to open the file {d}/libzq_mc.so for processing: "},
        {"no libzq_cu.so", {{"libzq_ct.so", "libzq_ct.so"}, {"libzq_mc.so", "libzq_mc.so"}}, 20,
         "kwextRPD: 2512-690 Unable to open the file {d}/libzq_cu.so for processing: "},
        {"libzq_mc.so without its symbols", {{"libzq_ct.so", "libzq_mc.so"}}, 21,
         "kwextRPD: 2512-691 Unable to obtain address of \"mc_start_session_2\" symbol in MAVRID library "
         "{d}/libzq_mc.so: "},
        {"libzq_cu.so without its symbols",
         {{"libzq_ct.so", "libzq_ct.so"}, {"libzq_mc.so", "libzq_mc.so"}, {"libzq_mc.so", "libzq_cu.so"}}, 21,
         "kwextRPD: 2512-691 Unable to obtain address of \"cu_get_cluster_info_1\" symbol in MAVRID library "
         "{d}/libzq_cu.so: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = dir + "/libs" + std::to_string(n++);
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        for (const auto& f : c.files) {
            std::ifstream in(kLibDir + "/" + f.first, std::ios::binary);
            std::ofstream(d + "/" + f.second, std::ios::binary) << in.rdbuf();
        }
        ProgramResult r = run(kDomain, {}, d);
        EXPECT_EQ(r.exitCode(), c.code) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(replace_all(c.err, "{d}", d), 0), 0u) << r.err;
        EXPECT_EQ(occurrences(r.err, "\n"), 1) << r.err;
    }
}

TEST_F(ExtRpd, UsageHelpVersionAndBadOptions)
{
    const std::string usage =
        "kwextRPD: Usage: kwextRPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n";
    struct Case {
        std::vector<std::string> options;
        int code;
        std::string out, err;   // standard output and error start with these
    };
    // The library folder is empty: none of these may reach it.
    const std::vector<Case> cases = {
        {{"-m", "-?x"}, 0, usage, ""},
        {{"-H"}, 0, usage + "\t -H : display long help information.\n", ""},
        {{"-v"}, 0, "kwextRPD ", ""},
        {{"-z"}, 1, "", usage},
        {{"-a"}, 1, "", usage},
        {{"-m", "stray"}, 1, "", usage},
        {{"-h", "n1,node["}, 22, "",
         "kwextRPD: 2512-693 An error 22 occurred while processing the host list. Error is \"Invalid argument.\"  "
         "Unable to continue.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
        ProgramResult r = run(kDomain, c.options, dir);
        EXPECT_EQ(r.exitCode(), c.code);
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(ExtRpd, TextsFromTheClusterAreOnlyEverPrinted)
{
    // Names with conversions and shell syntax come out as they are and run
    // nothing.
    const std::string mark = dir + "/ran";
    ProgramResult r = run("cluster %s%n $(touch${IFS}" + mark + ")\nnode %n%s`touch${IFS}" + mark +
                              "`\ninterface Name=%x%n DeviceName=;touch${IFS}" + mark + " IPAddress=%s\n",
                          {"-a", "%n%s"});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(body(r, "%s%n", "\\$\\(touch\\$\\{IFS\\}" + mark + "\\)"),
              "\n%n%s`touch${IFS}" + mark + "`: type = machine\n\tadapter_stanzas = %s\n\talias = %s\n\n"
              "%s: type = adapter\n\tadapter_name = %x%n\n\tnetwork_type = unknown\n\tinterface_address = %s\n"
              "\tinterface_name = %s\n\tdevice_driver_name = ;touch${IFS}" + mark + "\n");
    EXPECT_EQ(occurrences(r.err, "no adapters of type \"%n%s\" could be found"), 1) << r.err;
    struct stat st;
    EXPECT_NE(stat(mark.c_str(), &st), 0);
}

}  // namespace
