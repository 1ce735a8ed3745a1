// The builder's checks: the task geometry's faults in their order (each
// its message), and the resources statement's items, their bounds, units
// and refusals, the amounts reaching their controls.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "builder_checks.h"
#include "console_fixture.h"

namespace {

// Runs each text through geometry_fault and compares the fault number, 0 meaning accepted. Task
// IDs may come in any order and grouping as long as none is missing or repeated: {(3) (1,0,2)}
// passes, {(0) (2)} gives 256 and {(0,0)} gives 257. An empty text passes, but one of blanks alone
// is fault 246. An ID too large for an int counts as an invalid one, 255.
TEST(Geometry, EachFaultAndItsMessage)
{
    struct Case {
        const char* text;
        int fault;
    } cases[] = {
        {"", 0},
        {"{(0,1) (2,3)}", 0},
        {"  {  ( 0 , 1 )   ( 2 , 3 )  }  ", 0},
        {"{(0,2) (1,3)}", 0},
        {"{(3) (1,0,2)}", 0},
        {"   ", 246},
        {"(0,1)", 247},
        {"{(0,1)", 248},
        {"{(0,1)} x", 249},
        {"{((0,1))}", 250},
        {"{0,1}", 251},
        {"{(0,1}", 252},
        {"{}", 253},
        {"{x (0)}", 253},
        {"{(0,,1)}", 254},
        {"{()}", 254},
        {"{(1a)}", 255},
        {"{(0) (2)}", 256},
        {"{(0,0)}", 257},
        {"{(0) x}", 258},
        {"{(9999999999)}", 255},
    };
    for (const Case& c : cases) {
        int largest = -1;
        EXPECT_EQ(geometry_fault(c.text, &largest), c.fault) << c.text;
    }
    int largest = 0;
    // Task 1 is missing, and the largest ID found, 2, comes back through the pointer to become the
    // upper end of the range in the message.
    ASSERT_EQ(geometry_fault("{(0) (2)}", &largest), 256);
    EXPECT_EQ(largest, 2);
    EXPECT_EQ(geometry_message(256, largest), "2539-176 For Task Geometry, the range of task IDs (0 - 2) is not complete.");
    EXPECT_EQ(geometry_message(249, 0), "2539-169 For Task Geometry, extra character(s) are found after \"}\".");
    EXPECT_EQ(build_check_geometry(nullptr, "{(0,1) (2,3)}", 1), 0);
    // The whole check returns -1 for a fault, not its number; geometry_fault alone would give 249
    // for this kind of text.
    EXPECT_EQ(build_check_geometry(nullptr, "{(0,1) (2,3)} x", 1), -1);
}

// Configures three resources and replaces the control setter with one that records each amount
// under the index of its resource, so a test can compare what reached the controls without any
// widgets.
class Resources : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        // Static because builder_info keeps the pointer after SetUp returns. The closing nullptr
        // is not part of the count of 3.
        static char* names[] = {const_cast<char*>("ConsumableCpus"), const_cast<char*>("ConsumableMemory"),
                                const_cast<char*>("Scratch"), nullptr};
        builder_info.resource_names = names;
        builder_info.resource_count = 3;
        config_info.consumable_cpus_check = 0;
        shown.clear();
        resource_control_set = [](int i, const char* amount) { shown[i] = amount; };
    }
    void TearDown() override
    {
        builder_info.resource_names = nullptr;
        builder_info.resource_count = 0;
        resource_control_set = nullptr;
        ConsoleTest::TearDown();
    }
    // Static so that the setter, a lambda without captures, can reach it; SetUp empties it for
    // each test.
    static std::map<int, std::string> shown;
};
std::map<int, std::string> Resources::shown;

TEST_F(Resources, ItemsReachTheirControls)
{
    EXPECT_EQ(build_restore_resources(""), 0);
    EXPECT_TRUE(shown.empty());
    // Names match in any case, a memory amount keeps its unit, and the opening parenthesis may be
    // left out, as in the last item.
    EXPECT_EQ(build_restore_resources("ConsumableCpus(2) consumablememory(512 mb) Scratch 7)"), 0) << output();
    EXPECT_EQ(shown, (std::map<int, std::string>{{0, "2"}, {1, "512 mb"}, {2, "7"}}));
    // A resource that is not configured is skipped; the next one is read.
    shown.clear();
    // An unknown name is not a failure: the result stays 0, and Scratch, at index 2, still gets
    // its 3.
    EXPECT_EQ(build_restore_resources("Licenses(1) Scratch(3)"), 0);
    EXPECT_EQ(output(), "2539-188 The consumable resource Licenses is not defined.  It is ignored.\n");
    EXPECT_EQ(shown, (std::map<int, std::string>{{2, "3"}}));
}

TEST_F(Resources, RefusalsAndBounds)
{
    struct Case {
        const char* text;
        // At 0 a request for zero CPUs is accepted, at 1 and 2 it is refused; zero memory is
        // refused even at 0.
        int cpus_check;
        const char* message;
    } cases[] = {
        {"ConsumableCpus(0)", 0, ""},
        {"ConsumableCpus(0)", 1, "2539-186 The resource requirement ConsumableCpus must have a value greater than zero.\n"},
        {"ConsumableCpus(0)", 2, "2539-186 The resource requirement ConsumableCpus must have a value greater than zero.\n"},
        {"ConsumableMemory(0 mb)", 0,
         "2539-186 The resource requirement ConsumableMemory must have a value greater than zero.\n"},
        {"1cpu(2)", 0, "2539-191 Syntax error in resource requirement: 1cpu(2).\n"},
        {"Cpu-s(2)", 0, "2539-200 The string \"Cpu-s\" is not a valid consumable resource name.\n"},
        {"Scratch x", 0, "2539-184 The resource requirement Scratch does not have a value.\n"},
        {"Scratch(x)", 0, "2539-185 The resource requirement Scratch does not have a valid value: ().\n"},
        {"Scratch(", 0, "2539-185 The resource requirement Scratch does not have a valid value: ().\n"},
        {"Scratch(3", 0, "2539-187 The value of the resource requirement Scratch is not followed by a \")\".\n"},
        {"Scratch(3 mb)", 0, "2539-187 The value of the resource requirement Scratch is not followed by a \")\".\n"},
    };
    for (const Case& c : cases) {
        config_info.consumable_cpus_check = c.cpus_check;
        // An empty message marks a text that is accepted, so the expected result follows from it:
        // 0 without a message, -1 with one.
        EXPECT_EQ(build_restore_resources(c.text), c.message[0] ? -1 : 0) << c.text;
        // Reading the output also clears it, so each case is compared with its own message alone.
        EXPECT_EQ(output(), c.message) << c.text;
    }
    // The controls set before a fault keep their text.
    shown.clear();
    // The second item lacks its closing parenthesis, so index 0 is never set, while Scratch before
    // it was.
    EXPECT_EQ(build_restore_resources("Scratch(1) ConsumableCpus(2"), -1);
    EXPECT_EQ(shown, (std::map<int, std::string>{{0 + 2, "1"}}));
}

// A name starts with a letter and goes on with letters, digits or underscores; the empty name is
// refused.
TEST(ResourceNames, OurRule)
{
    for (const char* good : {"a", "ConsumableCpus", "x_1", "Z9"}) EXPECT_TRUE(IsAValidConsumableResourceName(good)) << good;
    for (const char* bad : {"", "1a", "_a", "a-b", "a b", "a(1)"}) EXPECT_FALSE(IsAValidConsumableResourceName(bad)) << bad;
}

}  // namespace
