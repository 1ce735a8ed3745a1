// The menu rules over the tables: which items exist per scheduler type and
// configuration, which are sensitive for a remote cluster, the Java check
// and the user-defined commands, and what the reduced build leaves out.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "console_fixture.h"
#include "menus.h"

namespace {

// Computes which menu items would exist and be sensitive without creating a widget. walk() goes
// through a menubar table, asks menu_item_created() and menu_item_sensitive() about its items, and
// collects the answers by widget name; the tests look names up in that map. The answers depend on
// the globals config_info and app_data, the chosen tables and the package check, so a test changes
// those first and then calls widgets() again. The variables here are the replies of the fake
// package check and its call counter.
int java_answer = 1, task_guide_answer = 0, java_checks = 0;
// Stands in for package_check. Java queries are counted so that a test can tell the rule was
// really consulted, and any other name gets the task guide's answer.
int fake_check(const char* which)
{
    if (std::string(which) == "java") {
        java_checks++;
        return java_answer;
    }
    return task_guide_answer;
}

// The item pointer leads into the menu table itself and is not a copy.
struct Made {
    const MenuItem* item;
    int sensitive;
};

// The widgets a menubar table would make, by widget name, as the builders
// name and judge them.
void walk(const char* cascade, MenuItem* items, int help, std::map<std::string, Made>& out)
{
    // The table ends at an entry without a name, and a null table counts as empty.
    for (MenuItem* i = items; i && i->name; i++) {
        // An item that is not made is skipped together with its submenu, so none of its children
        // appear in the map either.
        if (!menu_item_created(*i, cascade, help)) continue;
        // Names grow with the depth: the cascade Admin and the item Preempt give Admin_Preempt,
        // and below it Vacate gives Admin_Preempt_Vacate.
        std::string name = std::string(cascade) + "_" + i->name;
        // If two entries of the same name were both made, the later one would replace the earlier
        // in the map.
        out[name] = {i, menu_item_sensitive(*i, cascade, name.c_str())};
        // Submenus are walked with help 0, so a rule tied to a certain help number applies just to
        // the top level of a cascade.
        if (i->submenu) walk(name.c_str(), i->submenu, 0, out);
    }
}

std::map<std::string, Made> widgets(MenubarEntry* bar, int help)
{
    std::map<std::string, Made> out;
    for (MenubarEntry* e = bar; e->name; e++) walk(e->name, e->items, help, out);
    return out;
}

std::vector<std::string> cascades(MenubarEntry* bar)
{
    std::vector<std::string> v;
    for (MenubarEntry* e = bar; e->name; e++) v.push_back(e->name);
    return v;
}

// The table stores small integer codes in the client data pointer, and the cast turns them back
// into numbers.
long code_of(const Made& m) { return reinterpret_cast<long>(m.item->client_data); }

class Menus : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        package_check = fake_check;
        java_answer = 1;
        task_guide_answer = 0;
        java_checks = 0;
        select_menu_tables(0);
        config_info = ConfigInfo();
        // Must follow the reset above, which would otherwise overwrite the pointer to the
        // scheduler name.
        scheduler("BACKFILL");
        // Assigned anew for each test, so a remote cluster or user option set in one does not
        // reach the next.
        app_data = data;
    }
    void TearDown() override
    {
        // Freed before the reset, which overwrites the pointer.
        std::free(config_info.scheduler_type);
        config_info = ConfigInfo();
        select_menu_tables(0);
        ConsoleTest::TearDown();
    }
    // Stores a private copy and frees the previous name, so the field must be null or heap memory
    // whenever this is called.
    void scheduler(const char* type)
    {
        std::free(config_info.scheduler_type);
        config_info.scheduler_type = strdup(type);
    }
};

TEST_F(Menus, PreemptionItemsPerSchedulerType)
{
    const char* preemption[] = {"Admin_Preempt", "Admin_Unpreempt", "Admin_NoPreempt", "Admin_AllowPreempt"};
    scheduler("KW_DEFAULT");
    auto w = widgets(job_menu_items, 52);
    for (const char* p : preemption) EXPECT_EQ(w.count(p), 0u) << p;

    // Written in lower case on purpose: the scheduler name is compared without regard to case.
    scheduler("backfill");
    w = widgets(job_menu_items, 52);
    // Must stop the test on failure, because operator[] on a missing name would insert an entry
    // with a null item and the next line would follow that pointer.
    ASSERT_EQ(w.count("Admin_Preempt"), 1u);
    EXPECT_NE(w["Admin_Preempt"].item->submenu, nullptr) << "a cascade under BACKFILL";
    for (const char* p : {"Admin_Preempt_Suspend", "Admin_Preempt_Vacate", "Admin_Preempt_Remove",
                          "Admin_Preempt_SysHold", "Admin_Preempt_UserHold"})
        EXPECT_EQ(w.count(p), 1u) << p;
    EXPECT_EQ(code_of(w["Admin_NoPreempt"]), 5);
    EXPECT_EQ(code_of(w["Admin_AllowPreempt"]), 6);
    EXPECT_EQ(code_of(w["Admin_Preempt_Vacate"]), 11);

    scheduler("GANG");
    w = widgets(job_menu_items, 52);
    // Under GANG the same widget name is a plain item with code 1 and no submenu, and the two
    // items after it carry 3 and 4 in place of 5 and 6.
    EXPECT_EQ(w["Admin_Preempt"].item->submenu, nullptr);
    EXPECT_EQ(code_of(w["Admin_Preempt"]), 1);
    EXPECT_EQ(code_of(w["Admin_NoPreempt"]), 3);
    EXPECT_EQ(code_of(w["Admin_AllowPreempt"]), 4);
    EXPECT_EQ(code_of(w["Admin_Unpreempt"]), 2);

    scheduler("API");
    w = widgets(job_menu_items, 52);
    EXPECT_EQ(code_of(w["Admin_Preempt"]), 1);
    // API mixes the two sets: Preempt has code 1 as under GANG, NoPreempt has 5 as under BACKFILL.
    EXPECT_EQ(code_of(w["Admin_NoPreempt"]), 5);
    // Every scheduler group admits as the table of groups says.
    EXPECT_TRUE(scheduler_admits(0x2c00, "something"));
    EXPECT_FALSE(scheduler_admits(0x2c00, "kw_default"));
    EXPECT_TRUE(scheduler_admits(0xc00, "Gang"));
    EXPECT_FALSE(scheduler_admits(0x2400, "BACKFILL"));
}

TEST_F(Menus, MulticlusterItemsNeedALocalCluster)
{
    const char* multi[] = {"Admin_MoveJob", "Actions_Cluster_Status", "Actions_Cluster_Config", "Tools_Set_Cluster"};
    std::map<std::string, Made> w;
    for (MenubarEntry* bar : {job_menu_items, machine_menu_items, builder_menu_items})
        for (auto& kv : widgets(bar, 0)) w.insert(kv);
    // The items are spread over three menubars, so their maps are merged before the names are
    // looked up. Just presence counts here, so it does not matter that insert() keeps the first of
    // two equal names.
    for (const char* m : multi) EXPECT_EQ(w.count(m), 0u) << m;
    config_info.local_cluster = strdup("east");
    w.clear();
    for (MenubarEntry* bar : {job_menu_items, machine_menu_items, builder_menu_items})
        for (auto& kv : widgets(bar, 0)) w.insert(kv);
    for (const char* m : multi) EXPECT_EQ(w.count(m), 1u) << m;
    // TearDown frees just the scheduler name, so this copy is released here. TearDown then resets
    // config_info and drops the old pointer.
    std::free(config_info.local_cluster);
}

TEST_F(Menus, RemoteClusterJavaAndTaskGuide)
{
    // Not attached to a remote cluster: Reservations and Config Tasks
    // follow the later rule even when Java is missing; Take Ckpt does not.
    java_answer = 0;
    task_guide_answer = 1;
    auto jobs = widgets(job_menu_items, 52);
    auto machines = widgets(machine_menu_items, 54);
    EXPECT_EQ(jobs["File_Reservations"].sensitive, 1);
    EXPECT_EQ(machines["Admin_ConfigTasks"].sensitive, 1);
    EXPECT_EQ(jobs["Actions_Checkpoint"].sensitive, 0);
    EXPECT_EQ(jobs["Actions_Cancel"].sensitive, 1);
    // Shows that the sensitivities above came from asking the fake check and not from a default.
    EXPECT_GT(java_checks, 0);
    // Without the task guide Config Tasks is not made at all, and only on
    // the machine pane's menubar (help 54) is the check made.
    task_guide_answer = 0;
    EXPECT_EQ(widgets(machine_menu_items, 54).count("Admin_ConfigTasks"), 0u);
    EXPECT_EQ(widgets(machine_menu_items, 0).count("Admin_ConfigTasks"), 1u);

    // Attached to another cluster: every local-only item is insensitive.
    java_answer = 1;
    // Points at a literal, which must be neither written nor freed. It is set back to null further
    // down, before the local case is tested again.
    app_data.XCluster = const_cast<char*>("west");
    jobs = widgets(job_menu_items, 52);
    machines = widgets(machine_menu_items, 54);
    for (auto* w : {&jobs, &machines})
        for (auto& kv : *w) {
            if (kv.second.item->flags & ITEM_LOCAL_ONLY) {
                EXPECT_EQ(kv.second.sensitive, 0) << kv.first;
            }
        }
    // The same item was sensitive above without Java, so the remote cluster is what turns it off.
    EXPECT_EQ(jobs["File_Reservations"].sensitive, 0);
    EXPECT_EQ(jobs["Actions_Details"].sensitive, 1);
    app_data.XCluster = nullptr;
    // The parallel machine line's items need its support.
    EXPECT_EQ(jobs["Actions_QXJob"].sensitive, 0);
    config_info.hexaspan_enabled = 1;
    EXPECT_EQ(widgets(job_menu_items, 52)["Actions_QXJob"].sensitive, 1);
}

TEST_F(Menus, UserDefinedCommands)
{
    app_data.userJobPulldown = True;
    app_data.userJob_Option1 = True;
    app_data.userJob_Option2 = True;
    app_data.userJob_Option3 = False;
    auto w = widgets(job_menu_items, 52);
    EXPECT_EQ(w["userJob_Option1"].sensitive, 1);
    EXPECT_EQ(w["userJob_Option3"].sensitive, 0);
    EXPECT_EQ(w["userJob_Option4"].sensitive, 0) << "its own resource is false";
    EXPECT_EQ(check_site_active(1, "userJob_Option2"), 1);
    // The option number is compared as a whole: Option11 must not pass as Option1, which is
    // switched on.
    EXPECT_EQ(check_site_active(1, "userJob_Option11"), 0);
    EXPECT_EQ(check_site_active(1, "userJob_Option"), 0);
    app_data.userMachine_Option10 = True;
    // The first argument picks the set of options, 1 for jobs and 0 for machines. A two-digit
    // number has to work as well.
    EXPECT_EQ(check_site_active(0, "userMachine_Option10"), 1);
    // The pulldown off: the item rule is not applied (the cascade itself
    // is made insensitive).
    app_data.userJobPulldown = False;
    EXPECT_EQ(widgets(job_menu_items, 52)["userJob_Option3"].sensitive, 1);
}

TEST_F(Menus, TheReducedBuildLeavesItemsOut)
{
    // Switches the global tables for the whole process; TearDown switches them back even if a
    // check fails.
    select_menu_tables(1);
    // Comparing the whole list also fixes the order of the cascades and shows that Admin is gone.
    EXPECT_EQ(cascades(job_menu_items),
              (std::vector<std::string>{"File", "Actions", "Refresh", "Sort", "Select", "userJob", "Help"}));
    EXPECT_EQ(cascades(machine_menu_items),
              (std::vector<std::string>{"File", "Refresh", "Sort", "Select", "userMachine", "Help"}));
    auto jobs = widgets(job_menu_items, 52);
    for (const char* gone : {"File_Reservations", "Actions_Priority", "Actions_Hold", "Actions_Release",
                             "Actions_Modify", "Actions_Checkpoint", "Actions_Bind", "Actions_Unbind", "Help_Admin"})
        EXPECT_EQ(jobs.count(gone), 0u) << gone;
    EXPECT_EQ(code_of(jobs["Help_Actions"]), 153);
    EXPECT_EQ(jobs.count("Actions_Cancel"), 1u);
    auto machines = widgets(machine_menu_items, 54);
    // The reduced machine menubar has neither an Actions nor an Admin cascade, and the help items
    // for them go too.
    EXPECT_EQ(machines.count("Help_Actions"), 0u);
    EXPECT_EQ(machines.count("Help_Admin"), 0u);
    EXPECT_EQ(widgets(message_menu_items, 55).count("File_Reservations"), 0u);
}

}  // namespace
