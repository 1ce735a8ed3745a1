// The checkpoint helpers' shared routines.
#include "glue.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/log/kw_error.h"
#include "foundation/log/kw_printer.h"
#include "foundation/objects/attributed_list.h"
#include "kwapi/ckpt/kw_job_info.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"

const char* cmdName = "kw_tavr";
Printer* errorPrinter = nullptr;
const char* tavrLibraryPath = "/usr/lib/libtavr.so";
void* tavrHandle = nullptr;
tavr_func_t tavr_func = {nullptr, nullptr, nullptr};

namespace {

std::string vformat(const char* fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(&out[0], static_cast<size_t>(n) + 1, fmt, ap);
    return out;
}

}  // namespace

void setupPrinters()
{
    const char* s = getenv("KW_TAVR_SLEEP");
    if (s && atoi(s) > 0)
        sleep(static_cast<unsigned>(atoi(s)));
    std::string prefix = std::string(cmdName) + ":";
    dprintf_set_command(cmdName);
    if (!errorPrinter) {
        errorPrinter = new Printer(new PrinterToStderr(), TAVR_FAILURE);
        errorPrinter->get_ref("errorPrinter");
    }
    errorPrinter->catalog("vorax.cat", cmdName, 0);
    errorPrinter->setPrefix(prefix.c_str());
    Printer::setDefPrinter(errorPrinter);
    const char* log = getenv("KW_TAVR_LOG");
    if (log && *log) {
        PrinterToFile* file = new PrinterToFile(log, "a");
        if (file->get_fp()) {
            KwPrinter* p = new KwPrinter(file, TAVR_FAILURE | TAVR_PROGRESS);
            p->catalog("vorax.cat", cmdName, 0);
            p->setPrefix(prefix.c_str());
            Printer::setDefPrinter(p);
        } else {
            delete file;
        }
    }
}

void progress(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string t = vformat(fmt, ap);
    va_end(ap);
    dprintfx(TAVR_PROGRESS, 0, "%s", t.c_str());
}

void failure(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string t = vformat(fmt, ap);
    va_end(ap);
    if (errorPrinter)
        Printer::setDefPrinter(errorPrinter);
    dprintfx(TAVR_FAILURE | D_NOHEADER, 0, "%s: %s", cmdName, t.c_str());
}

KwError* tavrError(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string t = vformat(fmt, ap);
    va_end(ap);
    KwError* e = new KwError(0x80000001, 1, 0, 0, 0, "%1$s: %2$s");
    e->arg(cmdName).arg(t.c_str());
    return e;
}

void explainError(KwError* e)
{
    if (errorPrinter)
        Printer::setDefPrinter(errorPrinter);
    if (e) {
        e->explain(TAVR_FAILURE | D_NOHEADER);
        delete e;
    }
}

Job* getJobInfo()
{
    const char* path = getenv("VORAX_JOBINFO_FILE");
    if (!path || !*path)
        throw tavrError("No jobinfo file has been provided.\n");
    Job* job = nullptr;
    KwError* err = nullptr;
    int rc = kw_get_job_info(KW_JOB_INFO_VERSION, 0, path, &job, &err);
    if (rc == 0 && job)
        return job;
    if (err)
        throw err;
    throw tavrError("Unable to read jobinfo file. rc=%d\n", rc);
}

void loadTavrLibrary()
{
    dlerror();
    void* h = dlopen(tavrLibraryPath, RTLD_LAZY);
    if (!h) {
        const char* why = dlerror();
        KwError* e = new KwError(0x80000082, 1, 0, 1, 19,
                                 "%1$s: 2512-027 Dynamic load of %2$s from %3$s failed. errno=%4$d [%5$s]\n");
        e->arg(cmdName).arg(tavrLibraryPath).arg("").arg(0LL).arg(why ? why : "");
        throw e;
    }
    void* found[3] = {nullptr, nullptr, nullptr};
    const char* names[3] = {"tavr_execute", "tavr_restart", "tavr_checkpoint"};
    for (int i = 0; i < 3; ++i) {
        dlerror();
        found[i] = dlsym(h, names[i]);
        if (!found[i]) {
            const char* why = dlerror();
            KwError* e = new KwError(0x80000082, 1, 0, 1, 152,
                                     "%1$s: 2512-713 Dynamic symbol %2$s not found in library %3$s. error was "
                                     "\"%4$s\"\n");
            e->arg(cmdName).arg(names[i]).arg(tavrLibraryPath).arg(why ? why : "");
            dlclose(h);
            throw e;
        }
    }
    tavrHandle = h;
    tavr_func.tavr_execute = reinterpret_cast<tavr_execute_t>(found[0]);
    tavr_func.tavr_restart = reinterpret_cast<tavr_restart_t>(found[1]);
    tavr_func.tavr_checkpoint = reinterpret_cast<tavr_checkpoint_t>(found[2]);
}

int closeTavrLibrary()
{
    if (!tavrHandle)
        return 0;
    int rc = dlclose(tavrHandle);
    tavrHandle = nullptr;
    tavr_func = {nullptr, nullptr, nullptr};
    return rc;
}

void setupTavrConfig(_tavr_cfg_t* cfg)
{
    memset(cfg, 0, sizeof *cfg);
    cfg->log_file = getenv("TAVR_LOG_FILE");
    cfg->log_priority = getenv("TAVR_LOG_PRIORITY");
    cfg->tavrs_log = getenv("TAVR_TAVRS_LOG");
    cfg->vek_log = getenv("TAVR_VEK_LOG");
    cfg->vek_log_priority = getenv("VEK_LOG_PRIORITY");
    cfg->reserved = nullptr;
    cfg->restore_stdio0 = getenv("TAVR_FD_RESTORESTDIO0");
}

extern "C" int tavr_init_callback(tavr_mode_t mode, int count, const char** nodes, const char* vip_mask,
                                  const char** vips, int argc, char** argv, void* data)
{
    progress("In tavr_init_callback.\n");
    progress("   a_mode=%d\n", mode);
    progress("   a_tavrs_count=%d\n", count);
    if (count > 0) {
        for (int i = 0; nodes && i < count; ++i)
            progress("   a_nodes[%d]=%s\n", i, nodes[i] ? nodes[i] : "");
        progress("   a_vip_mask=%s\n", vip_mask ? vip_mask : "");
        for (int i = 0; vips && i < count; ++i)
            progress("   a_vips[%d]=%s\n", i, vips[i] ? vips[i] : "");
    } else {
        progress("   a_vip_mask=%s\n", vip_mask ? vip_mask : "");
    }
    progress("   a_tavrs_argc=%d\n", argc);
    for (int i = 0; argv && i < argc; ++i)
        progress("   a_tavrs_argv[%d]=%s\n", i, argv[i] ? argv[i] : "");
    progress("   a_init_data=%p\n", data);
    if (argc == 0) {
        failure("tavr_init_callback received 0 arguments for tavrs.\n");
        return 1;
    }
    if (mode > 1) {
        failure("tavr_init_callback invoked with mode %d.\n", mode);
        return 1;
    }
    std::string line;
    for (int i = 0; argv && i < argc; ++i) {
        line += argv[i] ? argv[i] : "";
        line += ' ';
    }
    line += '\n';
    progress("About to write string over stdout: \n\t%s", line.c_str());
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = errno;
            failure("Unable to write tavrs arguments.  rc=%d, errno=%d (%s).\n", static_cast<int>(n), err,
                    strerror(err));
            return 1;
        }
        done += static_cast<size_t>(n);
        progress("Wrote %d bytes over stdout.\n", static_cast<int>(n));
    }
    close(STDOUT_FILENO);
    return 0;
}

void buildNodeList(Job* job, int* count, char*** nodes, char*** vnodes)
{
    UiLink<JobStep>* cur = nullptr;
    Step* step = job ? job->getFirstJobStep(cur) : nullptr;
    if (!step)
        throw tavrError("Unable to get Step object.\n");
    // The step's own pair: the partition manager's host and the master
    // task's virtual address.
    std::vector<std::string> n{step->pmdHostName.chars()}, v{step->masterVirtualIp.chars()};
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* node = step->nodes.next(nc); node; node = step->nodes.next(nc)) {
        auto& machines = node->machineList();
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        for (auto* a = machines.associations.next(mc); a; a = machines.associations.next(mc)) {
            if (!a->attribute)
                throw tavrError("NodeMachineUsage object for machine %s does not exist.\n", a->object->name.chars());
            n.push_back(a->object->name.chars());
            v.push_back(a->attribute->virtualNodeName.chars());
        }
    }
    int c = static_cast<int>(n.size());
    char** na = static_cast<char**>(calloc(static_cast<size_t>(c), sizeof(char*)));
    char** va = static_cast<char**>(calloc(static_cast<size_t>(c), sizeof(char*)));
    for (int i = 0; na && va && i < c; ++i) {
        na[i] = strdup(n[static_cast<size_t>(i)].c_str());
        va[i] = strdup(v[static_cast<size_t>(i)].c_str());
    }
    *count = c;
    *nodes = na;
    *vnodes = va;
}

void freeNodeList(int count, char** nodes, char** vnodes)
{
    for (int i = 0; i < count; ++i) {
        if (nodes)
            free(nodes[i]);
        if (vnodes)
            free(vnodes[i]);
    }
    free(nodes);
    free(vnodes);
}

HelperRun::~HelperRun()
{
    freeNodeList(count, nodes, vnodes);
    if (job)
        job->rel_ref(nullptr);
    closeTavrLibrary();
}

void HelperRun::load()
{
    job = getJobInfo();
    buildNodeList(job, &count, &nodes, &vnodes);
}

int libraryStatus(const char* line, tavr_error_t* e)
{
    if (!e)
        return 0;
    failure(line, e->name ? e->name : "", e->message ? e->message : "");
    return 1;
}
