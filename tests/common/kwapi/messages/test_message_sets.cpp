// The shipped catalogue carries the daemons' shared texts exactly,
// escapes included, so a catalogued text never differs from the default
// a program passes.
#include <string>

#include <gtest/gtest.h>

#include "foundation/log/kw_catalog.h"

namespace {

TEST(MessageSets, SharedDaemonTextsAreCatalogued)
{
    void* cat = vorax_catopen("vorax.cat");
    ASSERT_NE(cat, nullptr) << "the build's catalogue";
    struct Case {
        int set, number;
        const char* text;
    } cases[] = {
        {20, 1, "\nVorlane Job Step: %s\n"},
        {20, 2, "Your job step, \"%s\" has started.\n"},
        {20, 12, "\nThe reason for the rejection is:\n\t%s"},
        {20, 33, "\"%s\" on \"%s\" died due to signal %d\n\n"},
        {20, 47, "The job step was canceled by %s at: %s\n"},
        {20, 59, "%1$s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
                 "disabled.\n"},
        {54, 5, "  Creates a public and private key, a security certificate,\n     and a directory for authorized keys."},
        {54, 8, "Vorlane is unable to initialize the SSL security environment on machine %s.\nMulticluster processing "
                "will be disabled on the machine.\n\n"},
        {1, 33, "%1$s: 2512-041 Failed to connect to Vorlane.\n"},
        {1, 71, " [savedfile]"},
        {1, 75,
         "%1$s: The scheduler in use does not support this function. This function is only available under the "
         "\"%2$s\" scheduler.\n"},
        {1, 148, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n"},
        {1, 150, "%1$s: Check the %2$s log for more information.\n"},
        {28, 1, "%1$s: Filter prevented transaction from executing.\n"},
        {28, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n"},
        {28, 62, "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to central manager.\n"},
        {28, 118, "%1$s: 2539-493 Unable to set_user_ruid(%2$d)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.set) + "/" + std::to_string(c.number));
        // A default of the same conversions that differs in its text: only
        // a catalogued text can give back the exact text.
        std::string def = std::string("(not catalogued) ") + c.text;
        EXPECT_STREQ(vorax_catgets(cat, c.set, c.number, def.c_str()), c.text);
    }
    vorax_catclose(cat);
}

}  // namespace
