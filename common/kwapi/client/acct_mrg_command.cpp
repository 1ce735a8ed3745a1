// The command object of kwacctmrg.
#include "kwapi/client/acct_mrg_command.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/api_process.h"
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"
#include "kwapi/file/net_file.h"
#include "kwapi/history/history_record.h"
#include "kwapi/process/kw_user.h"

namespace {

// GetHistory from the requester's side. The file goes to a temporary file
// beside the merged file; its whole records are appended to the merged
// file, which is synced, before the 1 that lets the daemon empty its own.
class GetHistoryOutbound : public OutboundTransAction {
public:
    explicit GetHistoryOutbound(AcctMrgCommand& c) : OutboundTransAction(CMD_GetHistory, KW_SOCK_STREAM), cmd(c) {}
    _reinit_rc reInit(int) override { return sent ? REINIT_GIVE_UP : REINIT_RESEND; }
    void do_command() override
    {
        KwStream& s = *stream;
        int kind = cmd.reservations ? 1 : 0;
        s.encode();
        if (!status || !(status = s.route(kind) && s.endofrecord(TRUE))) return;
        sent = 1;
        s.decode();
        int code = 0;
        if (!(status = s.route(code))) return;
        answered = 1;
        switch (code) {
        case 1: break;
        case -1: cmd.result = -3; s.skiprecord(); return;
        case -2: cmd.result = -4; s.skiprecord(); return;
        default: cmd.result = -1; s.skiprecord(); return;
        }
        int ack = store(s);
        s.encode();
        status = s.route(ack) && s.endofrecord(TRUE);
        if (!status && ack) {
            // The records are in the merged file; the daemon keeps its own
            // until an acknowledgement reaches it, and the next merge
            // collects them again.
            dprintfx(D_ALWAYS, 0, "%s: the acknowledgement did not reach %s: its history is kept there.\n",
                     cmd.name.c_str(), host.c_str());
        }
    }

    // Receives and appends the file: 1 when the merged file holds its
    // records, else 0 with the result set.
    int store(KwStream& s)
    {
        std::string temp = cmd.fileName + ".XXXXXX";
        int tfd = mkstemp(&temp[0]);
        if (tfd < 0) {
            int e = errno;
            // The file must still be read off the stream.
            FileDesc sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            NetFile nf("history", &sink, &s);
            nf.setMaxSize(~0ULL >> 1);
            nf.receiveFile();
            s.skiprecord();
            cmd.result = e == ENOSPC ? -2 : -5;
            return 0;
        }
        int ok = 0;
        int err = 0;
        {
            FileDesc f(tfd);
            NetFile nf("history", &f, &s);
            nf.setMaxSize(~0ULL >> 1);
            int rc = nf.receiveFile();
            err = errno;
            s.skiprecord();
            if (rc == 0) {
                cmd.bytes = nf.bytesMoved();
                if (fsync(f.fd()) != 0) {
                    rc = -1;
                    err = errno;
                }
            }
            if (rc == 0) ok = append(temp, err);
            else dprintfx(D_ALWAYS, 0, "%s: %s\n", cmd.name.c_str(), nf.failure().chars());
        }
        unlink(temp.c_str());
        if (!ok) cmd.result = err == ENOSPC || err == EDQUOT ? -2 : -5;
        else cmd.result = 1;
        return ok;
    }

    int append(const std::string& from, int& err)
    {
        int mode = ConfigStore::instance().get_string("HISTORY_PERMISSION").empty()
                       ? 0660
                       : config_history_permission(ConfigStore::instance().get_string("HISTORY_PERMISSION").c_str());
        int fd = ::open(cmd.fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            err = errno;
            return 0;
        }
        struct stat st;
        off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
        long long appended = 0;
        int n = before >= 0 ? kw_history_merge(from.c_str(), fd, &appended) : -1;
        err = errno;
        int ok = n >= 0 && fsync(fd) == 0;
        if (n >= 0 && !ok) err = errno;
        // The daemon keeps its records when this fails, and the next merge
        // collects them again: what was appended of them goes, so that no
        // record ends up in the global history twice.
        if (!ok && before >= 0 && (ftruncate(fd, before) != 0 || fsync(fd) != 0))
            dprintfx(D_ALWAYS, 0, "%s: cannot cut %s back to %lld bytes: errno %d\n", cmd.name.c_str(),
                     cmd.fileName.c_str(), (long long)before, errno);
        close(fd);
        return ok;
    }

    AcctMrgCommand& cmd;
    std::string host;
    int sent = 0;
    int answered = 0;
};

}  // namespace

AcctMrgCommand::AcctMrgCommand(const string& n, bool r) : KwCommand(n, CMD_GetHistory), reservations(r)
{
    outputDir = ConfigStore::instance().get_string("GLOBAL_HISTORY");
}

int AcctMrgCommand::verifyConfig()
{
    if (process->startupStatus() < 0) return -1;
    if (ConfigStore::instance().get_list("VORAX_ADMIN").empty()) return -2;
    if (!user_is_kw_administrator(name.c_str())) return -3;
    return 0;
}

int AcctMrgCommand::getClusterMachineNames(std::vector<std::string>& hosts, std::vector<std::string>& second,
                                           std::vector<std::string>& third, int)
{
    hosts = ConfigStore::instance().get_list("MACHINE_LIST");
    second.clear();
    third.clear();
    return hosts.empty() ? -1 : 0;
}

void AcctMrgCommand::formFullHostname(std::string& host) { host = ::formFullHostname(host.c_str()); }

void AcctMrgCommand::buildFileName()
{
    fileName = kw_global_history_name(outputDir.c_str(), time(nullptr), reservations).chars();
}

int AcctMrgCommand::sendTransaction(int daemon, const char* host)
{
    result = 0;
    bytes = 0;
    int port = daemon == KW_SCHEDD ? process->scheddPort() : 0;
    if (!host || !*host || port <= 0) return result;
    GetHistoryOutbound* t = new GetHistoryOutbound(*this);
    t->host = host;
    t->get_ref("command");
    // A large history takes long: the wait is bounded by the timeout on
    // every read and write, not by the whole transfer.
    kw_run_transaction(t, host, port, timeoutMs, -1);
    if (!t->answered) result = t->sent ? -1 : 0;
    t->rel_ref("command");
    return result;
}
