// The small windows' rules: the sort toggles preset from the resources,
// the classes offered once each, Apply's duplicate rule, and the launch
// line (the cluster and each of the console's arguments one word, the
// place 100 right and 25 down per console).
#include <gtest/gtest.h>

#include <string>

#include "console_fixture.h"
#include "option_windows.h"
#include "senders.h"

namespace {

class OptionWindows : public ConsoleTest {};

std::string words_of(const std::string& line)
{
    // The launch line without its "&", its arguments printed one a line.
    std::string args = line.substr(std::string("xvorax").size());
    args = args.substr(0, args.rfind('&'));
    char** out = nullptr;
    collect_output("printf '[%s]\\n'" + args, &out);
    std::string w;
    for (char** p = out; p && *p; p++) w += *p;
    free_strings(out);
    return w;
}

TEST_F(OptionWindows, SortTogglesPresetFromTheResources)
{
    EXPECT_EQ(sort_toggle_index(job_sort_codes, 10, 5), 4) << "Sort by Priority";
    EXPECT_EQ(sort_toggle_index(job_sort_codes, 10, 16), 9) << "No Sort";
    EXPECT_EQ(sort_toggle_index(job_sort_codes, 10, 2), -1) << "no toggle set";
    EXPECT_EQ(sort_toggle_index(host_sort_codes, 11, 15), 1) << "Sort by Schedd";
    EXPECT_EQ(sort_toggle_index(host_sort_codes, 11, 16), 10);
}

TEST_F(OptionWindows, ClassesOnceEachAndApplysRule)
{
    char a[] = "a", b[] = "b", a2[] = "a";
    char* names[] = {a, b, a2, nullptr};
    EXPECT_EQ(distinct_classes(names, 3), (std::vector<std::string>{"a", "b"}));
    std::string field;
    EXPECT_TRUE(class_append(field, "a"));
    EXPECT_EQ(field, "a ");
    EXPECT_FALSE(class_append(field, "a")) << "already in the list";
    EXPECT_EQ(field, "a ");
    EXPECT_TRUE(class_append(field, "ab")) << "a word, not a part of one";
    EXPECT_EQ(field, "a ab ");
    std::string empty;
    EXPECT_FALSE(class_append(empty, ""));
    EXPECT_EQ(empty, "");
}

TEST_F(OptionWindows, TheLaunchLineKeepsEachArgumentWhole)
{
    char p[] = "xvorax", x1[] = "-xrm", x2[] = "*prompt: False", d[] = "-debug";
    char* argv[] = {p, x1, x2, d, nullptr};
    set_launch_arguments(4, argv);
    std::string line = launch_command("east;touch x", 740, 800, 110, 45);
    EXPECT_EQ(line, "xvorax -X 'east;touch x' '-xrm' '*prompt: False' '-debug' -geometry 740x800+110+21 &");
    EXPECT_EQ(words_of(line), "[-X]\n[east;touch x]\n[-xrm]\n[*prompt: False]\n[-debug]\n[-geometry]\n[740x800+110+21]\n");
    // Arguments longer than any fixed room stay whole.
    std::string longer(400, 'v');
    char* argv2[] = {p, &longer[0], nullptr};
    set_launch_arguments(2, argv2);
    EXPECT_NE(launch_command("c", 1, 1, 0, 0).find("'" + longer + "'"), std::string::npos);
    set_launch_arguments(1, argv);
    EXPECT_EQ(launch_command("c", 10, 20, 210, 70), "xvorax -X 'c'  -geometry 10x20+210+46 &");
}

}  // namespace
