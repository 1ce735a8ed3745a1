// The start-up sweep of the spool directory removes exactly the job files
// no recovered job owns.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "file_text.h"
#include "queue/spool_sweep.h"

namespace {

TEST(SpoolSweep, JobFileNamesAndTheirKeys)
{
    // The key is padded with zeros to six digits and written plainly when wider, so each key has
    // one spelling: 42 is job000042, while job42 and job0000042 are refused.
    struct {
        const char* name;
        int matches;
        int key;
    } cases[] = {
        {"job000042.jcf", 1, 42},
        {"job000042.ickpt.0", 1, 42},
        {"job000042.ckpt.12", 1, 42},
        {"job1234567.jcf", 1, 1234567},          // wider than six digits
        {"job000042.ickpt.1.tmp.Ab3dEf", 1, 42},  // a file being received
        {"job000042.jcf.tmp.x1y2z3", 1, 42},
        {"job_queue.dir", 0, 0},
        {"job_queue.pag", 0, 0},
        {"job42.jcf", 0, 0},                      // not the spool's form
        {"job0000042.jcf", 0, 0},                 // a leading zero too many
        {"job000042.jcfx", 0, 0},
        {"job000042.ickpt.", 0, 0},
        {"job000042.ickpt.0.tmp", 0, 0},
        {"job000042.txt", 0, 0},
        {"reservation_queue.dir", 0, 0},
    };
    for (auto& c : cases) {
        int key = 0;
        EXPECT_EQ(SpoolSweep::jobFileKey(c.name, key), c.matches) << c.name;
        // The key is compared only for names that match; the 0 in the other rows is a filler and
        // promises nothing about key after a refusal.
        if (c.matches) {
            EXPECT_EQ(key, c.key) << c.name;
        }
    }
}

TEST(SpoolSweep, RemovesOnlyUnownedJobFiles)
{
    std::string dir = make_temp_dir("vorax-sweep");
    // Ten files, of which three belong to key 2. The name job000003.notes has an unowned key but
    // not the ending of a job file, so it must stay.
    const char* files[] = {"job000001.jcf",   "job000001.ickpt.0", "job000002.jcf",     "job000002.ickpt.0",
                           "job000002.ickpt.1.tmp.qwerty",          "job_queue.dir",    "job_queue.pag",
                           "jobs.txt",        "job000003.notes",    "other"};
    // The stream is a temporary, closed at the end of the statement, so each file is complete
    // before the sweep.
    for (const char* f : files) std::ofstream(dir + "/" + f) << "x";
    // Only key 1 is owned; the answer counts the files removed, the half-received one included.
    EXPECT_EQ(SpoolSweep::sweep(dir.c_str(), {1}), 3);
    for (const char* keep : {"job000001.jcf", "job000001.ickpt.0", "job_queue.dir", "job_queue.pag", "jobs.txt",
                             "job000003.notes", "other"})
        EXPECT_EQ(access((dir + "/" + keep).c_str(), F_OK), 0) << keep;
    for (const char* gone : {"job000002.jcf", "job000002.ickpt.0", "job000002.ickpt.1.tmp.qwerty"})
        EXPECT_NE(access((dir + "/" + gone).c_str(), F_OK), 0) << gone;
    // A directory that cannot be opened answers -1, which no count of removed files can be.
    EXPECT_EQ(SpoolSweep::sweep((dir + "/missing").c_str(), {}), -1);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

}  // namespace
