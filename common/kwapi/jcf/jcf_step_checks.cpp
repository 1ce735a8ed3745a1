// The checks that refuse, at submission, a step that could never run: a
// class the configuration does not define, more machines or tasks than
// the cluster or its limits could ever give the step, a script whose
// interpreter line the kernel cannot read, and a command line or
// environment beyond what the system lets one program start with.
#include "kwapi/jcf/jcf_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/kw_error.h"
#include "foundation/wire/kw_protocol.h"
#include "kwapi/config/config_checks.h"
#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_store.h"

namespace jcf {

namespace {

// The most processes one Linux machine can ever run (the kernel's
// PID_MAX_LIMIT): no machine holds more tasks of a step than this.
const long long kMaxTasksPerMachine = 4LL * 1024 * 1024;
// The most machines and tasks one step may have: a start order carries the
// step's machines and task instances as routed lists, whose length the
// wire bounds.
const long long kMaxPerStep = KW_MAX_WIRE_COUNT;
// What the starter adds to a task's environment beyond the job's own
// entries and the paths counted one by one (its identity and system
// variables, the login variables).
const long long kStarterEnvironment = 16 * 1024;
// How much of a script is read for its interpreter line.
const size_t kInterpreterLine = 4096;

// The longest single argument or environment string exec accepts,
// terminating NUL included (the kernel's MAX_ARG_STRLEN, 32 pages).
long long max_exec_string()
{
    long page = sysconf(_SC_PAGESIZE);
    return 32LL * (page > 0 ? page : 4096);
}

// The most bytes of arguments and environment (strings and their
// pointers) exec accepts for a program whose stack soft limit is stack
// (-1 unlimited): a quarter of the stack, at most three quarters of the
// kernel's 8 MiB default stack, at least 32 pages: the kernel's own rule.
long long max_exec_total(long long stack)
{
    const long long floor = max_exec_string();
    const long long ceiling = 8LL * 1024 * 1024 / 4 * 3;
    long long limit = stack < 0 ? ceiling : std::min(ceiling, stack / 4);
    return std::max(limit, floor);
}

// The stack soft limit a task starts with when the step sets none, taken
// to be this process's own: the machine's default, which the daemons and
// their starters run with as well.
long long inherited_stack()
{
    struct rlimit r;
    if (getrlimit(RLIMIT_STACK, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<long long>(r.rlim_cur);
}

}  // namespace

void JcfParser::stepMsg(int number, const std::string& label, std::initializer_list<std::string> more)
{
    KwError* e = new KwError(0, 1, 0, JCF_MSG_SET, number, jcf_msg_text(number));
    e->arg(opt.program.c_str());
    e->arg(label.c_str());
    for (const std::string& a : more) e->arg(a.c_str());
    errorCount++;
    if (errors) errors->append(e);
    else errors = e;
}

// A class is defined when it has a class stanza or when CLASS offers it
// ("No_Class" while CLASS is unset): no machine of the configuration runs
// a step of any other class.
void JcfParser::checkClass(const std::string& cls, const std::string& label)
{
    if (!opt.config) return;
    if (ConfigStanza* cs = opt.config->find_stanza(cls.c_str(), STANZA_CLASS)) {
        cs->rel_ref("jcf_parse");
        return;
    }
    std::vector<std::pair<std::string, int>> offered;
    std::string why;
    if (config_parse_run_classes(opt.config->get_string("CLASS"), 1, offered, why))
        for (const auto& o : offered)
            if (o.first == cls) return;
    stepMsg(JCFMSG_NO_CLASS, label, {cls});
}

// The machines and tasks of the step against what the system and the
// configuration could ever give it: the machines MACHINE_LIST names, the
// max_total_tasks of the owner's user and group, of the class and (under
// the backfill scheduler) of the owner in the class. minNodes machines
// of perNode tasks each are the least the step runs on. A step spread
// over other clusters is not bounded by this cluster's machines.
void JcfParser::checkSize(const std::string& label, long long minNodes, long long perNode, long long total,
                          const std::string& cls, const std::string& grp, bool otherClusters)
{
    if (perNode > kMaxTasksPerMachine) {
        stepMsg(JCFMSG_TOO_MANY_TASKS, label,
                {std::to_string(perNode), "tasks on one machine", std::to_string(kMaxTasksPerMachine)});
        return;
    }
    if (minNodes > kMaxPerStep) {
        stepMsg(JCFMSG_TOO_MANY_TASKS, label, {std::to_string(minNodes), "machines", std::to_string(kMaxPerStep)});
        return;
    }
    if (total > kMaxPerStep) {
        stepMsg(JCFMSG_TOO_MANY_TASKS, label, {std::to_string(total), "tasks", std::to_string(kMaxPerStep)});
        return;
    }
    if (!opt.config) return;
    std::vector<std::string> machines = opt.config->get_list("MACHINE_LIST");
    if (!otherClusters && !machines.empty() && minNodes > static_cast<long long>(machines.size())) {
        stepMsg(JCFMSG_TOO_MANY_NODES, label, {std::to_string(minNodes), std::to_string(machines.size())});
        return;
    }
    long long minTasks = minNodes * perNode;
    struct Limit {
        const char* what;
        std::string name;
        ConfigStanza* stanza;
    };
    ConfigStanza* cs = opt.config->get_stanza(cls.c_str(), STANZA_CLASS);
    Limit limits[] = {
        {"user", owner, owner.empty() ? nullptr : opt.config->get_stanza(owner.c_str(), STANZA_USER)},
        {"group", grp, opt.config->get_stanza(grp.c_str(), STANZA_GROUP)},
        {"class", cls, cs},
        {"user in the class", owner + " (" + cls + ")",
         cs && !owner.empty() && opt.config->scheduler_type() == 1 ? cs->get_substanza(owner.c_str(), STANZA_CLASS_USER)
                                                                   : nullptr},
    };
    if (cs) cs->get_ref("jcf_parse");   // held by the table as well
    int refused = 0;
    for (Limit& l : limits) {
        if (!l.stanza) continue;
        int max = l.stanza->int_value("max_total_tasks", -1);
        if (!refused && max >= 0 && minTasks > max) {
            stepMsg(JCFMSG_TASK_LIMIT, label, {std::to_string(minTasks), l.what, l.name, std::to_string(max)});
            refused = 1;
        }
        l.stanza->rel_ref("jcf_parse");
    }
    if (cs) cs->rel_ref("jcf_parse");
}

// The kernel takes the interpreter of a script from its first line up to
// the line end; a carriage return before it becomes part of the program's
// name, which then does not exist.
void JcfParser::checkInterpreter(const std::string& exe)
{
    if (exe.empty() || exe.find("$(") != std::string::npos) return;
    int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat sb;
    std::string head(kInterpreterLine, '\0');
    ssize_t n = 0;
    if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
        do n = ::pread(fd, &head[0], head.size(), 0);
        while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n < 3) return;
    head.resize(static_cast<size_t>(n));
    if (head.compare(0, 2, "#!") != 0) return;
    size_t end = head.find('\n');
    std::string line = head.substr(0, end);
    if (line.empty() || line.back() != '\r') return;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    KwError* e = new KwError(0, 1, 0, JCF_MSG_SET, JCFMSG_CR_INTERPRETER, jcf_msg_text(JCFMSG_CR_INTERPRETER));
    e->arg(opt.program.c_str()).arg(exe.c_str()).arg(1LL).arg(line.c_str());
    errorCount++;
    if (errors) errors->append(e);
    else errors = e;
}

// The starter runs the step's program as `shell -c "exec program
// arguments"` with the job's environment and its own variables, among
// them the arguments (VORAX_STEP_ARGS), the program and the step's paths:
// each of those strings, and all of them together, must fit what exec
// accepts, or the step would be dispatched only to fail with E2BIG. stack
// is the step's stack soft limit (-1 unlimited, -2 none given).
void JcfParser::checkExecSize(const std::string& label, const std::string& shell, const std::string& exe,
                              const std::string& args, const std::vector<std::string>* env,
                              const std::vector<std::pair<const char*, std::string>>& vars, long long stack)
{
    const long long one = max_exec_string();
    const long long all = max_exec_total(stack == -2 ? inherited_stack() : stack);
    const long long pointer = static_cast<long long>(sizeof(char*));
    long long total = kStarterEnvironment;
    int tooLong = 0;
    auto add = [&](const std::string& what, long long length) {
        total += length + 1 + pointer;
        if (!tooLong && length + 1 > one) {
            stepMsg(JCFMSG_EXEC_STRING, label, {what, std::to_string(length), std::to_string(one - 1)});
            tooLong = 1;
        }
    };
    add("shell", static_cast<long long>(shell.size()));
    add("command line", static_cast<long long>(5 + exe.size() + 1 + args.size()));
    add("environment entry VORAX_STEP_ARGS", static_cast<long long>(16 + args.size()));
    add("environment entry VORAX_STEP_COMMAND", static_cast<long long>(19 + exe.size()));
    for (const auto& v : vars)
        add(std::string("environment entry ") + v.first, static_cast<long long>(std::strlen(v.first) + 1 + v.second.size()));
    if (env)
        for (const std::string& e : *env)
            add("environment entry " + e.substr(0, e.find('=')), static_cast<long long>(e.size()));
    if (!tooLong && total > all) stepMsg(JCFMSG_EXEC_TOTAL, label, {std::to_string(total), std::to_string(all)});
}

}  // namespace jcf
