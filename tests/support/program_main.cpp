// The main of every test program: its tests, then the end of the
// library's own threads (interval timers, the timer thread, the queues'
// senders, ...), before the program's static objects go. A daemon object
// a test leaves behind keeps its timers, which would otherwise still be
// running while those objects are destroyed.
#include <gtest/gtest.h>

#include "foundation/concurrency/thread.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    Thread::end_threads();
    return rc;
}
