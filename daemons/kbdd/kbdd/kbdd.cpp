/*
 * Runs the daemon that reports console input. config() creates the X checker, reads the settings,
 * arms the timer and creates the queue to the startd. From then on a timer expiry polls the
 * checker, which calls update_startd() through theKbdd when there was input. SIGHUP repeats the
 * settings part under the configuration write lock, while the other three signal handlers leave
 * through exitOn().
 */
#include "kbdd/kbdd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "kbdd/kbdd_linux.h"
#include "kbdd/x_event_command.h"
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"
#include "kwapi/config/daemon_names.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/starter_protocol.h"
#include "records/machine/machine.h"

Kbdd* Kbdd::theKbdd = nullptr;

namespace {
const ConfigStore& cfg() { return ConfigStore::instance(); }

// The text of a setting as written; empty when unset.
std::string rawSetting(const char* key)
{
    // The text param() returns is freed here, so it is copied out first. An unset key gives null,
    // which free() accepts.
    char* v = cfg().param(key);
    std::string out = v != nullptr ? v : "";
    free(v);
    return out;
}
}  // namespace

Kbdd::Kbdd()
    : checker(nullptr), startdQueue(nullptr), pollingFrequency(DEFAULT_POLLING_FREQUENCY),
      pollingInterval(DEFAULT_POLLING_FREQUENCY * 1000)
{
    setLogKeywords("KBDD");
    theKbdd = this;
}

Kbdd::~Kbdd()
{
    if (startdQueue != nullptr) {
        dprintfx(D_LOCKING, 0, "%s: Machine Queue %s reference count decremented to %d\n", "Kbdd::~Kbdd",
                 ("path " + StarterProtocol::startdDgramPath(commDirectory()->chars())).c_str(), 0);
        delete startdQueue;
    }
    // An interval of 0 disarms the timer and the wait lets a poll in progress finish.
    // IntervalAction() uses checker and theKbdd, so both must outlast it.
    timer.update_interval(0);
    timer.wait_till_inactive();
    delete checker;
    if (theKbdd == this) theKbdd = nullptr;
}

const char* Kbdd::myName() { return kbddName; }
const char* Kbdd::myDCEName() { return kbddName_DCE; }

int Kbdd::initialize(int argc, char** argv) { return KwNetProcess::initialize(argc, argv); }


int Kbdd::pollingFrequencyFor(const std::string& text)
{
    if (text.empty()) return DEFAULT_POLLING_FREQUENCY;
    char* end = nullptr;
    // strtol sets errno on overflow but doesn't clear it, so an old ERANGE would reject a good
    // value. "5" gives 5, "5s" stops at the s and gives the default, and 2147483 is the largest
    // value accepted, as 2147484 * 1000 passes INT_MAX.
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    // Below 1 the timer would be disarmed; past INT_MAX / 1000 the interval
    // in milliseconds would wrap.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < 1 || v > INT_MAX / 1000) {
        dprintfx(D_ALWAYS, 0, "Invalid \"%s\": %s. Using default.\n", "POLLING_FEQUENCY", text.c_str());
        return DEFAULT_POLLING_FREQUENCY;
    }
    return static_cast<int>(v);
}

void Kbdd::init_platform()
{
    delete checker;
    checker = allocKbddLinux();
}

void Kbdd::init_wakeup_timers()
{
    pollingFrequency = pollingFrequencyFor(rawSetting("POLLING_FREQUENCY"));
    dprintfx(D_ALWAYS, 0, "Set %s to %d\n", "POLLING_FREQENCY", pollingFrequency.load());
    pollingInterval = pollingFrequency.load() * 1000;
    timer.update_interval(pollingInterval.load());
}

int Kbdd::init_params()
{
    KwNetProcess::init_params();
    setCommSetting(cfg().get_string("COMM").c_str());
    // A fresh copy each time: putenv keeps the string itself.
    xauthority = "XAUTHORITY=" + cfg().get_string("XAUTHORITY_FILE");
    char* copy = strdup(xauthority.c_str());
    if (copy != nullptr) putenv(copy);
    if (checker != nullptr) checker->init_x_kbdd();
    init_wakeup_timers();
    return 0;
}

int Kbdd::config()
{
    if (!kw_config_startup(nullptr)) return -1;
    // The checker must exist before init_params(), which has it read its own setting.
    init_platform();
    init_params();
    delete startdQueue;
    std::string path = StarterProtocol::startdDgramPath(commDirectory()->chars());
    startdQueue = new MachineQueue(path.c_str(), KW_SOCK_DGRAM);
    const char* stars = "**************************************************";
    dprintfx(D_ALWAYS, 0, "%s\n", stars);
    dprintfx(D_ALWAYS, 0, "***          VORAX_KBDD STARTING UP          ***\n");
    dprintfx(D_ALWAYS, 0, "%s\n", stars);
    dprintfx(D_ALWAYS, 0, "\n");
    return 0;
}

void Kbdd::update_startd()
{
    // init_params() arms the timer before config() creates the queue, so an early poll can find
    // none; its event is dropped.
    if (startdQueue == nullptr) return;
    Machine* m = Machine::get_machine(hostName());
    startdQueue->enQueue(new XEventCommand(), m);
    // Gives back the reference that came with get_machine(), once the queue has been handed the
    // machine.
    if (m != nullptr) m->rel_ref("Kbdd::update_startd");
}

void Kbdd::set_sigs()
{
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    if (Thread::origin_thread != nullptr) Thread::origin_thread->signal_setup(SIGPIPE);
}

void Kbdd::handleSighup()
{
    static const char* const fn = "virtual void Kbdd::handleSighup()";
    dprintfx(D_ALWAYS, 0, "SIGHUP received: rereading config files.\n");
    // The lock spans both the reread and init_params(), so those who take it never see new
    // settings only half applied.
    configWriteLock(fn);
    ConfigStore::instance().reread();
    init_params();
    configUnlock(fn);
}

void Kbdd::exitOn(const char* line)
{
    dprintfx(D_ALWAYS, 0, "%s", line);
    if (Printer* p = Printer::defPrinter()) p->disablePrint();
    // _exit() flushes no stdio buffers and runs no destructors, so output still buffered has to be
    // written here.
    fflush(nullptr);
    ::_exit(0);
}

void Kbdd::handleSigquit() { exitOn("Received SIGQUIT. Exiting Keybdd.\n"); }
void Kbdd::handleSigint() { exitOn("Received SIGINT. Exiting Keybdd.\n"); }
void Kbdd::handleSigterm() { exitOn("Received SIGTERM. Exiting Keybdd.\n"); }
