// The checkpoint control file: its place beside the checkpoint files, the
// task geometry grouped by machine, and a name it never writes through.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "file_text.h"
#include "kwapi/ckpt/ckpt_cntl_file.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"

namespace {

// A step of one node whose tasks' instances are on the machines given,
// with task ids 0, 1, ... in that order (-1 for an empty machine name:
// an instance without a task id).
Step* makeStep(const std::vector<std::vector<std::string>>& tasks)
{
    Step* s = Step::createNew();
    s->setId(string("node1.example.com.3.0"));
    Node* n = new Node();
    int id = 0;
    for (const auto& machines : tasks) {
        Task* t = new Task();
        for (const std::string& m : machines) {
            TaskInstance* ti = new TaskInstance();
            ti->machineName = m.c_str();
            ti->taskId = m.empty() ? -1 : id++;
            t->addTaskInstance(ti);
        }
        n->addTask(t);
    }
    s->addNode(n);
    return s;
}

TEST(CkptCntlFile, PlaceAndTaskGeometry)
{
    EXPECT_EQ(CkptCntlFile("/home/u", "run").path(), "/home/u/run.cntl");
    EXPECT_EQ(CkptCntlFile("/home/u", "/abs/run").path(), "/abs/run.cntl");
    struct Case {
        std::vector<std::vector<std::string>> tasks;
        const char* geometry;
        int count;
    } cases[] = {
        {{{"A", "B", "A"}}, "{(0,2) (1)}", 3},
        {{{"A"}, {"B", "B"}, {"A"}}, "{(0,3) (1,2)}", 4},
        {{{""}, {"A", "A"}}, "{(0,1)}", 2},
        {{}, "{}", 0},
    };
    for (const Case& c : cases) {
        Step* s = makeStep(c.tasks);
        s->get_ref(nullptr);
        int count = -1;
        EXPECT_EQ(CkptCntlFile::taskGeometry(s, count), c.geometry);
        EXPECT_EQ(count, c.count);
        s->rel_ref(nullptr);
    }
}

TEST(CkptCntlFile, WrittenWholeNeverThroughALink)
{
    std::string dir = make_temp_dir("cntl");
    Step* s = makeStep({{"A", "B"}});
    s->get_ref(nullptr);
    std::string msg;
    {
        CkptCntlFile f(dir, "run");
        std::ofstream(f.path()) << "an older, longer file that must go entirely\n";
        ASSERT_EQ(f.create("prog", msg), CkptCntlFile::CREATED) << msg;
        EXPECT_EQ(f.writeTaskGeometry(s), 0);
        EXPECT_EQ(f.close(), 0);
        EXPECT_EQ(read_file(f.path()),
                  "CKPT_CNTL 1\nprogram prog\nstep node1.example.com.3.0\ntasks 2\ntask_geometry {(0) (1)}\n");
    }
    // A link planted at the name is not followed; its target stays.
    std::string target = dir + "/target";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), (dir + "/linked.cntl").c_str()), 0);
    CkptCntlFile linked(dir, "linked");
    EXPECT_EQ(linked.create("prog", msg), CkptCntlFile::FAILED);
    EXPECT_NE(msg.find("2512-016 Unable to write file " + dir + "/linked.cntl"), std::string::npos) << msg;
    EXPECT_EQ(linked.writeTaskGeometry(s), -1);
    EXPECT_EQ(read_file(target), "keep");
    // No checkpoint file named: nothing to write.
    EXPECT_EQ(CkptCntlFile(dir, "").create("prog", msg), CkptCntlFile::NO_FILE);
    s->rel_ref(nullptr);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
