// The object model's view of the configuration in a process that has read
// none: no cluster record, no machine defaults, no stanza made. A program
// of its own, since every other test of the configuration reads into the
// process's one store.
#include <gtest/gtest.h>

#include "foundation/objects/context.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"

namespace {

TEST(GlueDir, BeforeAnyReading)
{
    ASSERT_EQ(ConfigStore::instance().generation(), 0) << "runs first, on a process that read nothing";
    // The library installed the machine records' stanza hook when it was loaded.
    EXPECT_NE(KwMachine::add_stanza_fcn, nullptr);
    EXPECT_EQ(KwConfig::this_cluster, nullptr);
    EXPECT_EQ(KwMachine::default_values, nullptr);
    EXPECT_EQ(KwConfig::find_stanza("default", STANZA_MACHINE), nullptr);
    EXPECT_EQ(KwConfig::add_stanza("gpu", STANZA_FEATURE), nullptr);
    EXPECT_EQ(KwConfig::select_tree(STANZA_MACHINE).size(), 0);
    // A machine may report features before the configuration is read: the
    // feature is kept, no stanza can be made yet.
    KwMachine* m = new KwMachine;
    m->get_ref("test");
    EXPECT_EQ(m->append_feature(string("early")), 0);
    EXPECT_EQ(m->featureList.size(), 1);
    m->rel_ref("test");
    KwCluster c;
    EXPECT_EQ(c.configure(), 0);
}

}  // namespace
