// The network settings of a builder step: the statement parser, the
// setters' refusals, the Adapter requirement's conversion, and the
// writer's line of what the parser stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "builder_step.h"
#include "builder_window.h"
#include "cmd_file_writer.h"
#include "console_fixture.h"
#include "network_dialog.h"

namespace {

class Network : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        builder_new_job();
        found_errors = 0;
        found_adapter = conv_adapter = conv_varn_user = 0;
        saved_count = builder_info.network_count;
        saved_names = builder_info.networks;
        builder_info.network_count = 2;
        builder_info.networks = names;
    }
    void TearDown() override
    {
        builder_info.network_count = saved_count;
        builder_info.networks = saved_names;
        ConsoleTest::TearDown();
    }
    static std::string v(const char* t) { return t ? t : "(unset)"; }
    BuilderStep* s() { return BuilderProcs; }
    // The step's MPI fields in the order type, usage, mode, level,
    // instances, rCxt blocks.
    std::string mpi()
    {
        return v(s()->net_mpi_type) + "|" + v(s()->net_mpi_usage) + "|" + v(s()->net_mpi_mode) + "|" +
               v(s()->net_mpi_comm_level) + "|" + v(s()->net_mpi_instances) + "|" + v(s()->net_mpi_rcxtblocks);
    }
    char css0[5] = "css0", en0[4] = "en0";
    char* names[2] = {css0, en0};
    int saved_count = 0;
    char** saved_names = nullptr;
};

TEST_F(Network, StatementParser)
{
    struct Case {
        const char* value;
        const char* fields;   // as mpi() shows them
        const char* logged;   // a piece of the log, or "" for none
    } cases[] = {
        // The options are taken in order: the mode is US when the rCxt
        // blocks are met.
        {"CSS0,US,low,instances=max,rcxtblocks=4", "css0|(unset)|US|Low|max|4", ""},
        // The mode is not yet US: the rCxt blocks are refused.
        {"css0,rcxtblocks=4,us", "css0|(unset)|US|(unset)|(unset)|(unset)", "2539-111"},
        // The fifth option is beyond the four examined.
        {"css0,shared,us,high,instances=2,rcxtblocks=8", "css0|Shared|US|High|2|(unset)", ""},
        {"css0,instances=0", "css0|(unset)|(unset)|(unset)|(unset)|(unset)", "2539-108 Instances, 0,"},
        {"css0,instances", "css0|(unset)|(unset)|(unset)|(unset)|(unset)", ""},
        {"css0,not_shared,ip", "css0|Not_Shared|IP|(unset)|(unset)|(unset)", ""},
        {"css0,,  average", "css0|(unset)|(unset)|Average|(unset)|(unset)", ""},
        {"css0,fast", "css0|(unset)|(unset)|(unset)|(unset)|(unset)", "2539-142  fast is not a valid"},
        // The level is stored with IP too, and the refusal said.
        {"css0,ip,high", "css0|(unset)|IP|High|(unset)|(unset)", "2539-195"},
    };
    for (const Case& c : cases) {
        builder_new_job();
        output();
        build_set_network(nullptr, 0, c.value, "file", 0);
        EXPECT_EQ(mpi(), c.fields) << c.value;
        EXPECT_EQ(v(s()->net_mpi), "MPI") << c.value;
        const std::string log = output();
        if (*c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.value << ": " << log;
        } else {
            EXPECT_EQ(log, "") << c.value;
        }
    }
    // ZOMA is its own protocol; show without the dialog's widgets is refused.
    builder_new_job();
    build_set_network(nullptr, 1, "en0,us,instances=3", "file", 0);
    EXPECT_EQ(v(s()->net_zoma), "ZOMA");
    EXPECT_EQ(v(s()->net_zoma_type) + v(s()->net_zoma_mode) + v(s()->net_zoma_instances), "en0US3");
    EXPECT_EQ(s()->net_mpi, nullptr);
    output();
    builder_new_job();
    build_set_network(nullptr, 0, "css0", "/tmp/job.cmd", 1);
    EXPECT_NE(output().find("2539-140  Problem setting network.MPI from /tmp/job.cmd"), std::string::npos);
    EXPECT_EQ(s()->net_mpi, nullptr);
}

TEST_F(Network, SettersRefuseAndKeepTheField)
{
    cmdSetMpiInstances("4");
    cmdSetMpiInstances("0");
    EXPECT_EQ(v(s()->net_mpi_instances), "4");
    EXPECT_EQ(found_errors, 1);
    cmdSetMpiInstances("MAX");
    EXPECT_EQ(v(s()->net_mpi_instances), "MAX");
    cmdSetMpiInstances("");
    EXPECT_EQ(s()->net_mpi_instances, nullptr);

    found_errors = 0;
    cmdSetMpiRcxtBlocks("4");   // no mode yet
    EXPECT_EQ(s()->net_mpi_rcxtblocks, nullptr);
    EXPECT_NE(output().find("2539-111"), std::string::npos);
    cmdSetNetMode1(1);
    EXPECT_EQ(v(s()->net_mpi_mode), "US");
    cmdSetMpiRcxtBlocks("0");
    EXPECT_EQ(s()->net_mpi_rcxtblocks, nullptr);
    EXPECT_EQ(found_errors, 1);
    EXPECT_NE(output().find("2539-110 rCxtBlocks, 0,"), std::string::npos);
    cmdSetMpiRcxtBlocks("8");
    EXPECT_EQ(v(s()->net_mpi_rcxtblocks), "8");

    // The buttons' values: 0..1 MPI, 2..3 ZOMA; the levels 0..2 and 3..5.
    cmdSetNetUsage1(1);
    cmdSetNetUsage1(2);
    cmdSetNetSClass1(2);
    cmdSetNetSClass1(3);
    cmdSetNetMode1(2);
    EXPECT_EQ(v(s()->net_mpi_usage) + v(s()->net_zoma_usage), "not_sharedshared");
    EXPECT_EQ(v(s()->net_mpi_comm_level) + v(s()->net_zoma_comm_level), "highlow");
    EXPECT_EQ(v(s()->net_zoma_mode), "IP");
    // A name form of another protocol changes nothing.
    cmdSetNetUsage("*FOO_Shared");
    EXPECT_EQ(v(s()->net_mpi_usage), "not_shared");

    cmdSetNet("MPI");
    cmdSetNet("ZOMA");
    cmdSetNet("OTHER");
    EXPECT_EQ(v(s()->net_mpi) + v(s()->net_zoma), "MPIZOMA");
    cmdClearNet("ZOMA");
    EXPECT_EQ(s()->net_zoma, nullptr);
    cmdSetNet("MPI");
    cmdSetNet("");
    EXPECT_EQ(s()->net_mpi, nullptr);

    // A type holding a line break is refused like the other refused values.
    found_errors = 0;
    cmdSetMPINetType("css0");
    cmdSetMPINetType("css0\n# @ executable = /bin/sh");
    EXPECT_EQ(v(s()->net_mpi_type), "css0");
    EXPECT_EQ(found_errors, 1);
}

TEST_F(Network, AdapterConversion)
{
    struct Case {
        const char* adapter;
        const char* type;      // stored MPI type, or null
        int conv, adapter_flag, varn;
        const char* logged;
    } cases[] = {
        {"varn_ip", "css0", 1, 0, 0, "generated from the Adapter varn_ip"},
        {"Ethernet", "en0", 1, 0, 0, "generated from the Adapter Ethernet"},
        {"fddi", nullptr, 0, 0, 0, "2539-152  The Adapter fddi"},
        {"token", nullptr, 0, 0, 0, "2539-151  The Adapter token"},
        {"varn_user", nullptr, 0, 1, 1, ""},
    };
    for (const Case& c : cases) {
        builder_new_job();
        found_adapter = 1;
        conv_adapter = conv_varn_user = 0;
        output();
        build_adapter_to_network(c.adapter);
        EXPECT_EQ(v(s()->net_mpi_type), v(c.type)) << c.adapter;
        if (c.type) {
            EXPECT_EQ(v(s()->net_mpi_mode), "IP") << c.adapter;
        }
        EXPECT_EQ(conv_adapter, c.conv) << c.adapter;
        EXPECT_EQ(found_adapter, c.adapter_flag) << c.adapter;
        EXPECT_EQ(conv_varn_user, c.varn) << c.adapter;
        const std::string log = output();
        if (*c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.adapter << ": " << log;
        } else {
            EXPECT_EQ(log, "") << c.adapter;
        }
    }
    // An MPI statement already there wins.
    builder_new_job();
    cmdSetNet("MPI");
    cmdSetMPINetType("en0");
    build_adapter_to_network("varn_ip");
    EXPECT_EQ(v(s()->net_mpi_type), "en0");
    EXPECT_NE(output().find("2539-150  The Adapter varn_ip"), std::string::npos);
}

TEST_F(Network, ParsedStatementIsWrittenBack)
{
    builder_new_job();
    store_job_type(s(), 1);
    build_set_network(nullptr, 0, "css0,not_shared,us,high,instances=2", "file", 0);
    const std::string text = step_block_text(s(), {true, true}, nullptr);
    EXPECT_NE(text.find("# @ network.MPI = css0,Not_Shared,US,High,instances=2\n"), std::string::npos) << text;
    cmdSetNetMPI_ZOMA(1);
    build_set_network(nullptr, 1, "en0,ip", "file", 0);
    const std::string shared = step_block_text(s(), {true, true}, nullptr);
    EXPECT_NE(shared.find("# @ network.MPI_ZOMA = css0,"), std::string::npos) << shared;
    EXPECT_EQ(shared.find("network.ZOMA"), std::string::npos) << shared;
}

}  // namespace
