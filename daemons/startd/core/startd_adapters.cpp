// The execution daemon's switch adapters in error: the list of bad
// adapters, the reaction to the first switch-table error (mail, the
// administrator's action, the drain), the resume when the last bad adapter
// works again, the review after a rereading, the restoring of windows on
// every pass, and the dynamic adapter reconfiguration.
#include "core/startd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "kwapi/process/process.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/switch_adapter_back_end.h"

namespace {

ConfigStore& settings() { return ConfigStore::instance(); }
SwitchAdapterBackEnd& backEnd() { return SwitchAdapterBackEnd::get(); }

// ACTION_ON_SWITCH_TABLE_ERROR run by the shell with the administrator's
// text. The reporting thread only starts it (it may hold a step's or the
// starter table's lock); a thread of its own reaps it and its exit status
// is logged when it ends. Two holders: the reaping side (terminated) and
// the starting side; the last to let go deletes it.
class SwitchTableErrorAction : public Process {
public:
    explicit SwitchTableErrorAction(const std::string& text) : command(text), holders(2) {}

    void release()
    {
        if (holders.fetch_sub(1) == 1)
            delete this;
    }
    static void waiter(void* self)
    {
        SwitchTableErrorAction* a = static_cast<SwitchTableErrorAction*>(self);
        a->wait_for_child(-1);
        a->release();
    }

    std::string command;

protected:
    void terminated() override
    {
        int st = waitStatus();
        if (WIFEXITED(st))
            dprintfx(D_ALWAYS, 0, "action_on_switch_table_error \"%s\" ended with exit status %d.\n",
                     command.c_str(), WEXITSTATUS(st));
        else if (WIFSIGNALED(st))
            dprintfx(D_ALWAYS, 0, "action_on_switch_table_error \"%s\" ended by signal %d.\n", command.c_str(),
                     WTERMSIG(st));
        release();
    }

private:
    std::atomic<int> holders;
};

void run_switch_table_error_action(const std::string& text)
{
    SwitchTableErrorAction* a = new SwitchTableErrorAction(text);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int fds[3] = {devnull, -1, -1};
    int rc = a->spawnl(nullptr, fds, "/bin/sh", "sh", "-c", text.c_str(), static_cast<const char*>(nullptr));
    int err = errno;
    if (devnull >= 0)
        ::close(devnull);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "Cannot run action_on_switch_table_error \"%s\", errno = %d.\n", text.c_str(), err);
        // A child that ran and failed its exec has been reaped (and its
        // status logged) already; without a child nobody else holds it.
        if (a->getpid() <= 0)
            delete a;
        else
            a->release();
        return;
    }
    int trc = Thread::start(Thread::default_attrs, &SwitchTableErrorAction::waiter, a, 0,
                            "Startd::switchTableErrorAction");
    if (trc < 0) {
        // The child is reaped with the next child of the daemon that is
        // waited for; its status is logged then.
        dprintfx(D_ALWAYS, 0, "Can't start new thread to wait for action_on_switch_table_error. rc = %d\n", trc);
        a->release();
    }
}

}  // namespace

void Startd::adapterFailure(KwSwitchAdapter* a)
{
    if (a == nullptr)
        return;
    KW_WRITE_LOCK(bad_adapters_lock, "bad adapters lock");
    UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
    KwSwitchAdapter* found = nullptr;
    for (KwSwitchAdapter* b = bad_adapters.next(cur); b != nullptr && found == nullptr; b = bad_adapters.next(cur))
        if (b == a)
            found = b;
    if (found == nullptr) {
        bad_adapters.insert_last(a);
        a->get_ref(nullptr);
    }
    KW_RELEASE_LOCK(bad_adapters_lock, "bad adapters lock");
    handleSWTBLerror(a);
}

void Startd::handleSWTBLerror(KwSwitchAdapter* a)
{
    if (switch_table_drained.exchange(1) != 0)
        return;
    if (a != nullptr)
        swtblErrorMail(a);
    std::string action = switchTableErrorAction();
    if (!action.empty()) {
        dprintfx(D_ALWAYS, 0, "Executing action_on_switch_table_error: \"%s\"\n", action.c_str());
        run_switch_table_error_action(action);
    }
    if (settings().get_bool("DRAIN_ON_SWITCH_TABLE_ERROR", 0) == 1) {
        int rc = Thread::start(Thread::default_attrs, [](void*) { Startd::drainStartdOnSWTBLerror(); }, nullptr, 0,
                               "Startd::drainStartdOnSWTBLerror");
        if (rc < 0) {
            // The daemon goes on with its steps: the drain is done here.
            dprintfx(D_ALWAYS, 0, "Can't start new thread to drain startd. rc = %d\n", rc);
            drainStartdOnSWTBLerror();
        }
    }
}

void Startd::swtblErrorMail(KwSwitchAdapter* a)
{
    int drain = settings().get_bool("DRAIN_ON_SWITCH_TABLE_ERROR", 0) == 1;
    dprintfx(0x100000, 0, "Reporting Switch Table failure to administrators.\n");
    LocalMailer m;
    m.initialize(adminRecipients(), string(""), string("Vorlane Problem\n"));
    m.append_line("Error unloading the switch table on \"%s\"\n\n", hostName());
    if (drain)
        m.append_line("The %s daemon on \"%s\" is being drained.\n\n", myName(), hostName());
    if (a->isType(KWT_SWITCH_ADAPTER_32BIT_MEMORY) || backEnd().isKind(*a, KWT_SWITCH_ADAPTER_32BIT_MEMORY))
        m.append_line("See the switch network documentation on adapters with 32-bit window memory for how to "
                      "debug switch table problems.\n");
    else
        m.append_line("See the switch network documentation for how to debug switch table problems.\n");
    if (drain)
        m.append_line("Once the switch table problem has been corrected the startd \ncan be resumed using the "
                      "command \"kwctl -h <host> resume startd\".\n");
    m.send();
}

void Startd::adapterRecovery(KwSwitchAdapter* a)
{
    if (a != nullptr) {
        KW_WRITE_LOCK(bad_adapters_lock, "bad adapters lock");
        UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
        if (bad_adapters.delete_elem(a, cur) != nullptr)
            a->rel_ref(nullptr);
        int left = bad_adapters.count;
        KW_RELEASE_LOCK(bad_adapters_lock, "bad adapters lock");
        if (left > 0)
            return;
    }
    starter_table.resumeStartdOnAdapterRecovery();
}

int Startd::takeBadAdapters(UiList<KwSwitchAdapter>& out, int working, const char* caller)
{
    if (working)
        traced_write_lock(bad_adapters_lock, caller, "bad adapters lock");
    else
        traced_read_lock(bad_adapters_lock, caller, "bad adapters lock");
    UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
    for (KwSwitchAdapter* a = bad_adapters.next(cur); a != nullptr; a = bad_adapters.next(cur)) {
        if (!working) {
            a->get_ref(nullptr);
            out.insert_last(a);
        } else if (backEnd().errorTest(*a) == 0) {
            bad_adapters.delete_next(cur);
            out.insert_last(a);
        }
    }
    int left = bad_adapters.count;
    traced_release(bad_adapters_lock, caller, "bad adapters lock");
    return left;
}

void Startd::reviewWindows()
{
    UiList<KwSwitchAdapter> working;
    int left = takeBadAdapters(working, 1, "void Startd::reviewWindows()");
    while (KwSwitchAdapter* a = working.delete_first()) {
        backEnd().resetBadWindows(*a);
        a->rel_ref(nullptr);
    }
    if (left > 0)
        handleSWTBLerror(nullptr);
    else
        starter_table.resumeStartdOnAdapterRecovery();
}

void Startd::restoreWindows()
{
    // The lock is not held while the adapters work: each is kept by a
    // reference of its own.
    UiList<KwSwitchAdapter> copy;
    takeBadAdapters(copy, 0, "void Startd::restoreWindows()");
    while (KwSwitchAdapter* a = copy.delete_first()) {
        backEnd().restoreWindows(*a);
        a->rel_ref(nullptr);
    }
}

int Startd::get_bad_adapters_size()
{
    KW_READ_LOCK(bad_adapters_lock, "bad_adapters_lock");
    int n = bad_adapters.count;
    KW_RELEASE_LOCK(bad_adapters_lock, "bad_adapters_lock");
    return n;
}

void Startd::drainStartdOnSWTBLerror()
{
    if (theStartd != nullptr)
        theStartd->starter_table.drain(StarterTable::DRAIN_SWITCH_TABLE);
}

// ---------------------------------------------------------------- dynamic adapter reconfiguration

void Startd::checkReconfigAdapters()
{
    if (get_reconfig_adapters() && get_dynamic_adapters())
        reconfigAdapters();
}

void Startd::reconfigAdapters()
{
    static const char* const fn = "void Startd::reconfigAdapters()";
    dprintfx(0x2000000, 0, "%s: Preparing to dynamic reconfig for adapter changes for %s.\n", fn, hostName());
    configWriteLock(fn);
    // The category word is the configuration's: set under its lock.
    markConfigCategories();
    clear_reconfig_adapters();
    adapter_reconfig = 1;
    theStartd->reconfig();
    adapter_reconfig = 0;
    dprintfx(0x2000000, 0, "%s: dynamic reconfig for adapter changes for %s has completed.\n", fn, hostName());
    configUnlock(fn);
}

// The marks are the daemon's, whichever process object they are asked of.
void Startd::set_reconfig_adapters() { theStartd->reconfig_adapters = 1; }
int Startd::get_reconfig_adapters() { return theStartd->reconfig_adapters.load(); }
void Startd::clear_reconfig_adapters() { theStartd->reconfig_adapters = 0; }
void Startd::set_dynamic_adapters() { theStartd->dynamic_adapters = 1; }
int Startd::get_dynamic_adapters() { return theStartd->dynamic_adapters.load(); }
void Startd::clear_dynamic_adapters() { theStartd->dynamic_adapters = 0; }
