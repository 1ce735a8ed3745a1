// The negotiator's base for records that are never routed.
#include <gtest/gtest.h>

#include "model/cm_context.h"
#include "foundation/wire/kw_stream.h"

#include <cstdlib>

TEST(CmContext, NeverRoutedStoresNothing) {
    datum d{nullptr, 0};
    KwStream s(&d, XDR_ENCODE);
    cmContext cm;
    EXPECT_EQ(cm.encode(s), 0);
    EXPECT_EQ(cm.fetch("x"), nullptr);
    EXPECT_EQ(cm.fetch(KWS_STEP_STATE), nullptr);
    EXPECT_EQ(cm.insert(KWS_STEP_STATE, Element::allocate_int(1)), 0);   // value still consumed
    EXPECT_EQ(d.dsize, 0);
    std::free(d.dptr);
}
