#include "kwapi/net/kw_builtin_commands.h"

#include <atomic>

#include "kwapi/trans/command_driver.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/log/kw_printer.h"
#include "kwapi/net/net_process.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"

namespace {

std::atomic<int> g_save_logs{0};
std::atomic<long> g_log_buffer_size{0};

class LogOrderBase : public InboundTransAction {
public:
    LogOrderBase(KwStream& s, Machine* m) : InboundTransAction(s, m) {}

protected:
    // Reads the order's switch (when it has one: an integer element, as the
    // master's switches and the job queue daemon's accounting switches
    // carry it) and the end of its record.
    int readOrder(int withSwitch, int& value)
    {
        stream->decode();
        if (withSwitch) {
            Element* e = nullptr;
            status = Element::route_decode(*stream, e) && e != nullptr && e->type() == KWT_INTEGER &&
                     e->to_int(value);
            if (e != nullptr) e->deallocate();
        }
        if (status) status = stream->skiprecord() ? 1 : 0;
        return status;
    }
    void answer(int result)
    {
        stream->encode();
        status = xdr_int(stream->xdr(), &result) ? 1 : 0;
        if (status) status = stream->endofrecord(TRUE) ? 1 : 0;
    }
};

// 111 and 112: one integer element, 1 on and 0 off; the answer is the
// previous value. (The master's sending class is BinaryControlCommand.)
class LogSwitchCommandIn : public LogOrderBase {
public:
    LogSwitchCommandIn(KwStream& s, Machine* m) : LogOrderBase(s, m) {}
    void do_command() override
    {
        int value = 0;
        if (!readOrder(1, value)) return;
        int previous;
        if (transactionCode() == CMD_BinaryControlLog) {
            Printer* p = Printer::defPrinter();
            previous = p ? p->printing() : 0;
            if (p) p->enablePrint(value ? 1 : 0);
        } else {
            // The switch follows the order; the buffer is kept while it is
            // on, at the configured size.
            previous = g_save_logs.exchange(value ? 1 : 0);
            long size = g_log_buffer_size.load();
            Printer* p = Printer::defPrinter();
            if (p) p->setLogBuffer(value ? size : 0);
            if (value && size <= 0)
                dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 13,
                         "%1$s: Saving of logs asked, but no log buffer size is configured; logs are not saved.\n",
                         dprintf_command());
            else
                dprintfx(D_FULLDEBUG, 0, "%s: saving of logs switched %s (log buffer of %ld bytes).\n",
                         dprintf_command(), value ? "on" : "off", value ? size : 0L);
        }
        answer(previous);
    }
};

// 170: dumps the log buffer; the answer is the dump's result.
class DumplogsCommand : public LogOrderBase {
public:
    DumplogsCommand(KwStream& s, Machine* m) : LogOrderBase(s, m) {}
    void do_command() override
    {
        int unused = 0;
        if (!readOrder(0, unused)) return;
        Printer* p = Printer::defPrinter();
        int rc = p ? p->dumpLogsToFile() : -3;
        answer(rc);
    }
};

}  // namespace

int kw_save_logs_switch() { return g_save_logs.load(); }

void kw_set_log_buffer_size(long maxBytes)
{
    g_log_buffer_size.store(maxBytes > 0 ? maxBytes : 0);
    g_save_logs.store(maxBytes > 0 ? 1 : 0);
}

long kw_log_buffer_size() { return g_log_buffer_size.load(); }

void kw_register_builtin_commands(CommandTable* table)
{
    if (table == nullptr) return;
    // Log orders come from this machine's master (root) or a process of the
    // daemon's own user or the administrative account.
    const CommandPrivilege& who = CommandPrivilege::DAEMON_ONLY_LOCAL;
    table->registerCommand(CMD_BinaryControlLog, "BinaryControlLog", &CommandDriver<LogSwitchCommandIn>::run, who);
    table->registerCommand(CMD_BinaryControlSavelog, "BinaryControlSavelog",
                           &CommandDriver<LogSwitchCommandIn>::run, who);
    table->registerCommand(CMD_DumpLogs, "DumpLogs", &CommandDriver<DumplogsCommand>::run, who);
}
