// The tracker's child: an owner who is not known here gives a process that
// is not started (the owner's identity in the child is shown by the job
// queue daemon's integration tests).
#include <gtest/gtest.h>

#include <string>

#include "daemon/tracker_process.h"

namespace {

TEST(TrackerProcess, AnUnknownOwnerIsNotStartable)
{
    for (const char* who : {"", "no-such-user-of-vorax"}) {
        TrackerProcess p{string(who)};
        EXPECT_EQ(p.known(), 0) << who;
        EXPECT_EQ(p.uid, -1);
        EXPECT_EQ(p.gid, -1);
    }
}

}  // namespace
