// The negotiator's parallel machine line: its objects made at the first
// parameter set-up that finds the line supported, and the bridge log.
#include "cm/cm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_manager.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "records/machine/kw_cluster.h"

namespace {

const char* const kInitParams = "virtual void cm::init_params()";

// errno's text, at most 128 characters.
string errnoText(int e) {
    char buf[129];
    snprintf(buf, sizeof(buf), "%s", strerror(e));
    return string(buf);
}

}  // namespace

// Can be called again: the objects are made once, with qxManager as the mark that they exist,
// while the log and its message level are looked at on each call. Without a cluster, or on one
// that lacks support for the line, it leaves all as it is.
void cm::initMachineLine()
{
    KwCluster* cluster = KwConfig::this_cluster;
    if (cluster == nullptr || !cluster->qxSupported())
        return;
    if (qxManager == nullptr) {
        qxManager = new cmQxManager;
        qxMachineModel = new cmQxMachine;
        qxQueryMachine = new cmQxMachine;
        // The order matters: the partition manager and initializeQx both take qxMachineModel, and
        // machineId is copied only after initializeQx has run on the model, so both machine
        // objects carry the same id.
        qxPartitionManager = new cmQxPartitionManager(qxMachineModel);
        qxManager->initializeQx(qxMachineModel);
        qxQueryMachine->machineId = qxMachineModel->machineId;
        partitionCleanup.update_interval(600000);
    }
    // A negative descriptor means no log is running, so a failed opening is tried again at the
    // next call that finds D_FULLDEBUG on.
    if (qxBridgeFd < 0 && dprintf_flag_is_set(D_FULLDEBUG, 0))
        qxBridgeFd = openQxBridgeLog();
    if (cluster->qxActive() && qxBridgeFd >= 0 && setSayMessageParams_p != nullptr) {
        // D_HEXASPANONE_HI wins over D_FULLDEBUG. With both off the level is 0, which a later call
        // passes on even though the log was opened earlier.
        const int level = dprintf_flag_is_set(0, D_HEXASPANONE_HI) ? 4 : dprintf_flag_is_set(D_FULLDEBUG, 0) ? 3 : 0;
        setSayMessageParams_p(qxBridgeStream, level);
    }
}

// Returns the write end's descriptor, or -1. If the thread does not start, the pipe and stream
// stay in their members and the next attempt reuses them.
int cm::openQxBridgeLog()
{
    if (openQxBridgePipe() != 0)
        return -1;
    int rc = Thread::start(Thread::default_attrs, &cm::qxBridgeLogThread, this, qxBridgePipe[0], 0,
                           "cm::qxBridgeLogThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Can not start new thread to log bridge API messages. rc = %d\n", rc);
        return -1;
    }
    return qxBridgePipe[1]->fd();
}

int cm::openQxBridgePipe()
{
    if (qxBridgePipe[0] == nullptr) {
        if (FileDesc::pipe(qxBridgePipe) != 0) {
            dprintfx(D_ALWAYS, 0, "%s: Can not create pipe for bridge API, rc=%d\n", kInitParams, -1);
            qxBridgePipe[0] = qxBridgePipe[1] = nullptr;
            return -1;
        }
        // The bridge writes from whichever thread calls it: once the log
        // thread has ended, a full pipe must lose lines, not block the
        // caller for good.
        const int wfd = qxBridgePipe[1]->fd();
        const int flags = fcntl(wfd, F_GETFL);
        if (flags < 0 || fcntl(wfd, F_SETFL, flags | O_NONBLOCK) != 0) {
            // errno is saved first because the logging calls may change it.
            int e = errno;
            dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 70,
                     "%1$s: The bridge log pipe cannot be made non-blocking, errno=%2$d [%3$s]; the bridge log is "
                     "not started.\n",
                     dprintf_command(), e, errnoText(e).chars());
            delete qxBridgePipe[0];
            delete qxBridgePipe[1];
            qxBridgePipe[0] = qxBridgePipe[1] = nullptr;
            return -1;
        }
    }
    if (qxBridgeStream == nullptr) {
        qxBridgeStream = fdopen(qxBridgePipe[1]->fd(), "w");
        if (qxBridgeStream == nullptr) {
            int e = errno;
            dprintfx(D_ALWAYS, 0, "%s: fdopen failed for fd=%d, errno=%d [%s]\n", kInitParams, qxBridgePipe[1]->fd(), e,
                     errnoText(e).chars());
            return -1;
        }
    }
    return 0;
}

void cm::qxBridgeLogThread(void* self, void* readEnd)
{
    static_cast<cm*>(self)->startQxBridgeLog(static_cast<FileDesc*>(readEnd));
}

void cm::startQxBridgeLog(FileDesc* readEnd)
{
    static const char* const fn = "void cm::startQxBridgeLog(FileDesc*)";
    // The thread holds no configuration lock (the daemon's threads start
    // without one), so a reconfiguration never waits for it.
    enum { SIZE = 4096 };
    char buf[SIZE];
    int fill = 0;
    buf[0] = '\0';
    for (;;) {
        // One byte is kept back for the terminator. The request is never for 0 bytes, since a full
        // buffer is emptied below, so a result of 0 can only mean the end of the pipe.
        const int n = readEnd->read(buf + fill, static_cast<unsigned int>(SIZE - 1 - fill));
        if (n < 0) {
            int e = errno;
            dprintfx(D_ALWAYS, 0, "%s: read of bridge API messages failed, errno=%d [%s]\n", fn, e,
                     errnoText(e).chars());
            return;
        }
        if (n == 0) {
            // The write end is closed: nothing more can come.
            dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 71, "%1$s: The bridge API messages ended; the bridge log ends.\n",
                     fn);
            return;
        }
        fill += n;
        buf[fill] = '\0';
        while (char* nl = static_cast<char*>(memchr(buf, '\n', static_cast<size_t>(fill)))) {
            *nl = '\0';
            dprintfx(D_FULLDEBUG | D_NOHEADER, 0, "%s\n", buf);
            const int used = static_cast<int>(nl - buf) + 1;
            // Moves the rest down along with its terminator. With "ab\ncd", fill is 5 and used is
            // 3: 3 bytes move ("cd" and the terminator) and fill becomes 2, the start of the next
            // line.
            memmove(buf, nl + 1, static_cast<size_t>(fill - used + 1));
            fill -= used;
        }
        // 4095 bytes without a newline are logged as a piece, and the rest of that line follows as
        // another.
        if (fill == SIZE - 1) {
            dprintfx(D_FULLDEBUG | D_NOHEADER, 0, "%s\n", buf);
            fill = 0;
            buf[0] = '\0';
        }
    }
}

// The partition manager goes before the machine model it was built with. Clearing qxManager lets
// initMachineLine build the set anew.
void cm::releaseMachineLine()
{
    delete qxPartitionManager;
    qxPartitionManager = nullptr;
    delete qxQueryMachine;
    qxQueryMachine = nullptr;
    delete qxMachineModel;
    qxMachineModel = nullptr;
    delete qxManager;
    qxManager = nullptr;
}
