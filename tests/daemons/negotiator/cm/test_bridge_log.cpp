// The bridge log: the lines the machine line's bridge writes into the pipe
// copied to the negotiator's log as they are completed, and a pipe nobody
// reads any longer losing lines instead of stopping the bridge's callers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "kwapi/config/config_store.h"
#include "kwapi/qx/qx_manager.h"
#include "log_capture.h"
#include "qx_description_builder.h"

namespace {

cm& daemon_object() {
    static cm* d = new cm();
    return *d;
}

// The lines of the log that hold none of the logger's own words.
std::vector<std::string> copied(LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& l : log.lines())
        if (l.find("bridge API messages") == std::string::npos) out.push_back(l);
    return out;
}

template <class P>
bool waitFor(P pred) {
    for (int i = 0; i < 1000 && !pred(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
}

TEST(BridgeLog, LinesAreCopiedOnceCompleteAndAFullBufferIsOneLine) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::pipe(ends), 0);
    std::thread reader([&] { daemon_object().startQxBridgeLog(ends[0]); });
    auto put = [&](const std::string& s) { ASSERT_EQ(ends[1]->write(s.data(), s.size()), static_cast<int>(s.size())); };
    // Two messages in one write: two lines, in order.
    put("first message\nsecond message\n");
    ASSERT_TRUE(waitFor([&] { return copied(log).size() == 2; }));
    EXPECT_EQ(copied(log), (std::vector<std::string>{"first message\n", "second message\n"}));
    // A message over two writes: once, complete.
    log.clear();
    put("split ");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(copied(log).empty());
    put("message\n");
    ASSERT_TRUE(waitFor([&] { return copied(log).size() == 1; }));
    EXPECT_EQ(copied(log)[0], "split message\n");
    // 5000 bytes without a newline: a line of 4095, the rest kept until its
    // newline comes.
    log.clear();
    put(std::string(5000, 'x'));
    ASSERT_TRUE(waitFor([&] { return copied(log).size() == 1; }));
    EXPECT_EQ(copied(log)[0], std::string(4095, 'x') + "\n");
    put("yz\n");
    ASSERT_TRUE(waitFor([&] { return copied(log).size() == 2; }));
    EXPECT_EQ(copied(log)[1], std::string(905, 'x') + "yz\n");
    // The write end closed: the thread ends instead of reading again.
    ends[1]->close();
    reader.join();
    EXPECT_EQ(log.count("The bridge API messages ended; the bridge log ends."), 1);
    delete ends[0];
    delete ends[1];
}

TEST(BridgeLog, APipeNobodyReadsLosesLinesAndNeverBlocksTheBridgesCallers) {
    QxBridgeFiles files;
    QxDescriptionBuilder(1, 1, 1).write(files.state);
    ASSERT_TRUE(files.loadConfiguration());
    QxManager manager;
    ASSERT_EQ(manager.initializeQx(nullptr), 0);
    cm& d = daemon_object();
    ASSERT_EQ(d.openQxBridgePipe(), 0);
    EXPECT_NE(fcntl(d.qxBridgePipe[1]->fd(), F_GETFL) & O_NONBLOCK, 0);
    setSayMessageParams_p(d.qxBridgeStream, 3);
    // No thread reads the pipe: far more lines than it holds.
    auto calls = std::async(std::launch::async, [] {
        rm_QX_t* snapshot = nullptr;
        if (rm_get_QX_p(&snapshot) != 0) return -1;
        int size = 0;
        for (int i = 0; i < 20000; i++) rm_get_data_p(snapshot, QXB_BP_COUNT, &size);
        rm_free_QX_p(snapshot);
        return size;
    });
    ASSERT_EQ(calls.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(calls.get(), 1);
    // The pipe holds whole lines only.
    setSayMessageParams_p(nullptr, 0);
    char buf[65536];
    int fl = fcntl(d.qxBridgePipe[0]->fd(), F_GETFL);
    fcntl(d.qxBridgePipe[0]->fd(), F_SETFL, fl | O_NONBLOCK);
    std::string held;
    ssize_t n;
    while ((n = read(d.qxBridgePipe[0]->fd(), buf, sizeof(buf))) > 0) held.append(buf, static_cast<size_t>(n));
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back(), '\n');
    EXPECT_EQ(held.find("qx_bridge: "), 0u);
}

}  // namespace
