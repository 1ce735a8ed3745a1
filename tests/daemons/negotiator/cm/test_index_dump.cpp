// The step index dump of the negotiator: written only when the
// configuration asks for it, into the log directory, orphan lines first.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cm/cm.h"
#include "model/cm_step.h"
#include "kwapi/config/config_store.h"
#include "file_text.h"

namespace {

// Runs print_cmStep on one cm that lives for the whole process and compares the file it leaves
// with the expected text. Each case writes a config through load, whose LOG line points the dump
// at a temporary directory, then calls print_cmStep and reads the result back. Because both cases
// share the cm, steps queued by a case must be dequeued before it ends.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

class CmIndexDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-cm-dump");
        dump = dir + "/CM.KwStep";
    }
    void TearDown() override
    {
        unlink(dump.c_str());
        // rmdir removes only an empty directory, so a case that creates another file there has to
        // unlink it itself.
        rmdir(dir.c_str());
    }
    // The one config file is truncated on every call, so it holds just LOG and the given lines,
    // and it is closed before the store reads it.
    bool load(const std::string& lines)
    {
        if (config.empty())
            config = make_temp_file("vorax-cm-dump-config");
        { std::ofstream(config) << "LOG = " << dir << "\n" << lines; }
        return ConfigStore::instance().load(config.c_str(), 0) != 0;
    }
    bool exists() const
    {
        struct stat st;
        // lstat looks at the name itself, so even a dangling link would count as existing.
        return lstat(dump.c_str(), &st) == 0;
    }
    std::string dir, dump, config;
};

TEST_F(CmIndexDump, WrittenOnlyWhenAskedFor)
{
    cm& d = daemon_object();
    // Either switch alone is enough, key and value match in any letter case, and only the word
    // true turns it on: "yes" and "1" write nothing.
    struct Case {
        const char* lines;
        bool written;
    } cases[] = {
        {"", false},
        {"PRINT_BTREE_INFO = yes\nPRINT_BTREE_INFO_CM = 1\n", false},
        {"print_btree_info = TRUE\n", true},
        {"PRINT_BTREE_INFO_CM = True\n", true},
    };
    for (const Case& c : cases) {
        // Without this, the dump of an earlier row would make exists() true for a row that writes
        // none.
        unlink(dump.c_str());
        ASSERT_TRUE(load(c.lines)) << c.lines;
        d.print_cmStep("CM.KwStep");
        EXPECT_EQ(exists(), c.written) << c.lines;
        // With both switches empty the index is empty: two empty lines.
        if (c.written) {
            EXPECT_EQ(read_file(dump), "\n\n") << c.lines;
        }
    }
    // Not asked for: a file already there is left as it is.
    { std::ofstream(dump) << "earlier\n"; }
    ASSERT_TRUE(load(""));
    d.print_cmStep("CM.KwStep");
    EXPECT_EQ(read_file(dump), "earlier\n");
}

TEST_F(CmIndexDump, OrphansThenEveryStepInIndexOrder)
{
    cm& d = daemon_object();
    // Created and queued out of order, so that 1.3.1, 1.4.0, 2.1.0 in the dump can come only from
    // the index. b is no orphan and must appear just once.
    cmStep* a = new cmStep("node1.4.0");
    cmStep* b = new cmStep("node1.3.1");
    cmStep* c = new cmStep("node2.1.0");
    for (cmStep* s : {a, b, c}) d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
    d.orphanpath.enqueue(c, c);
    d.orphanpath.enqueue(a, a);

    // A link planted where the dump goes is replaced, never followed.
    std::string target = dir + "/target";
    { std::ofstream(target) << "keep\n"; }
    ASSERT_EQ(symlink(target.c_str(), dump.c_str()), 0);
    ASSERT_TRUE(load("PRINT_BTREE_INFO = true\n"));
    d.print_cmStep("CM.KwStep");
    EXPECT_EQ(read_file(target), "keep\n");
    struct stat st;
    // lstat again: had the link survived, the mode would be that of a link and S_ISREG would fail.
    ASSERT_EQ(lstat(dump.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string orphans;
    BTreeManager<cmStep, cmStep>::Path p(0, 5);
    // The orphans are keyed by step, not by id, so their expected order is read from the queue
    // itself; the two find checks below keep an empty walk from passing.
    for (void* e = d.orphanpath.path.locate_first(p); e; e = d.orphanpath.path.locate_next(p))
        orphans += std::string("orphanpath: ") + static_cast<cmStep*>(e)->id().chars() + "\n";
    std::string idle = Step::stateName(a->state());
    EXPECT_EQ(read_file(dump), orphans + "\n\n" + "node1.3.1 " + idle + "\nnode1.4.0 " + idle + "\nnode2.1.0 " +
                                   idle + "\n");
    EXPECT_NE(orphans.find("orphanpath: node1.4.0\n"), std::string::npos);
    EXPECT_NE(orphans.find("orphanpath: node2.1.0\n"), std::string::npos);
    unlink(target.c_str());

    // The ids are still needed as keys here, and entries left behind would show up in any later
    // dump from the same cm.
    for (cmStep* s : {a, c}) d.orphanpath.dequeue(s);
    for (cmStep* s : {a, b, c}) d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
}

}  // namespace
