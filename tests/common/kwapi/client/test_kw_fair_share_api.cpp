// kw_fair_share checks its interface version before anything is sent, as
// the library's other calls do.
#include "kwapi/client/kw_fair_share_api.h"

#include <gtest/gtest.h>

#include "foundation/log/kw_error.h"

namespace {

TEST(FairShareCall, AnUnknownInterfaceVersionIsRefusedWithoutSending)
{
    char dir[] = "/tmp";
    KwFairShareRequest save = {1, dir, nullptr};
    for (int version : {0, 339, 341, -340}) {
        KwError* err = nullptr;
        EXPECT_EQ(kw_fair_share(version, &err, &save), KW_FAIR_SHARE_BAD_REQUEST) << version;
        ASSERT_NE(err, nullptr) << version;
        EXPECT_EQ(err->set, 43) << version;
        EXPECT_EQ(err->number, 7) << version;
        EXPECT_EQ(err->severity, KwError::ERROR) << version;
        delete err;
    }
    // Without an error object the answer is the same.
    EXPECT_EQ(kw_fair_share(339, nullptr, &save), KW_FAIR_SHARE_BAD_REQUEST);
    // The version passes; a missing request is refused after it.
    KwError* err = nullptr;
    EXPECT_EQ(kw_fair_share(KW_FAIR_SHARE_INTERFACE_VERSION, &err, nullptr), -1);
    EXPECT_EQ(err, nullptr);
}

}  // namespace
