// The console's cases on the one-machine cluster: the display first (so
// that the cluster, its munged and its run folder live in the display's
// namespaces: its loopback, its private /tmp), then the cluster case of
// tests/integration/cluster, then consoles of its users.
#ifndef VORAX_TESTS_INTEGRATION_XVORAX_CONSOLE_CLUSTER_CASE_H
#define VORAX_TESTS_INTEGRATION_XVORAX_CONSOLE_CLUSTER_CASE_H

#include <memory>

#include "../cluster/cluster_case.h"
#include "console_run.h"

class ConsoleClusterCase : public ClusterCase {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "the cluster cases run as root (the daemons run as root)";
        std::string missing = console_missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        x.reset(new XDisplay());
        if (!x->unavailable().empty()) GTEST_SKIP() << x->unavailable();
        ASSERT_TRUE(x->start()) << read_file(x->dir + "/xvfb.out");
        ClusterCase::SetUp();
    }
    void TearDown() override
    {
        consoles.clear();
        ClusterCase::TearDown();
        x.reset();
    }
    static ConsoleUser as(const TestUser& u) { return ConsoleUser{u.uid(), u.gid(), u.name(), u.home()}; }
    // A console of the user on the cluster, in the user's job folder.
    ConsoleRun& console(const TestUser& u, const std::vector<std::string>& args, const std::string& program = "xvorax")
    {
        consoles.emplace_back(new ConsoleRun(*x, c->jobDir(u)));
        ConsoleRun& r = *consoles.back();
        EXPECT_TRUE(r.start(as(u), c->environment(), args, program)) << r.errors();
        return r;
    }
    // A job of the user that runs until its go file appears (bounded).
    CaseJob job(TestUser& u, const std::string& name)
    {
        CaseJob j;
        j.name = name;
        j.dir = c->jobDir(u);
        std::string script = "echo $$ > " + name + ".pid\n" + "n=0; while [ ! -e " + name +
                             ".go ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done";
        j.job = submit(u, jobFile(u, name, script));
        j.step = j.job + ".0";
        return j;
    }
    // The line of a pane that begins with the word, empty when none.
    static std::string line_of(ConsoleRun& r, const std::string& list, const std::string& first)
    {
        for (const std::string& l : r.lines(list))
            if (l.compare(0, first.size(), first) == 0) return l;
        return "";
    }
    // The words of the job pane's line of the step.
    static std::vector<std::string> job_words(ConsoleRun& r, const std::string& step)
    {
        std::string shown = step.size() > 24 ? step.substr(0, 10) : step;
        return words(line_of(r, "jobs", shown));
    }
    // Waits until the cell of the step's line holds the value; with
    // refresh, the pane is refreshed (its Refresh item) every second
    // meanwhile (the console refreshes by itself only after a command and
    // at its automatic interval).
    bool awaitJobCell(ConsoleRun& r, const std::string& step, size_t index, const std::string& value,
                      int ms = kShowMs, bool refresh = false)
    {
        int polls = 0;
        return wait_for([&] {
            if (refresh && polls++ % 5 == 4) r.hook("activate xvorax*job_status*Refresh_Jobs");
            std::vector<std::string> w = job_words(r, step);
            return w.size() > index && w[index] == value;
        }, ms, 200);
    }
    // The same for the machine pane's line of the machine, by a test of
    // the cell.
    template <class Test>
    bool awaitMachineCell(ConsoleRun& r, const std::string& machine, size_t index, Test test, int ms = kShowMs,
                          bool refresh = false)
    {
        int polls = 0;
        return wait_for([&] {
            if (refresh && polls++ % 5 == 4) r.hook("activate xvorax*machine_status*Refresh_Machines");
            std::vector<std::string> w = words(line_of(r, "machines", machine));
            return w.size() > index && test(w[index]);
        }, ms, 200);
    }

    std::unique_ptr<XDisplay> x;
    std::vector<std::unique_ptr<ConsoleRun>> consoles;
};

#endif
