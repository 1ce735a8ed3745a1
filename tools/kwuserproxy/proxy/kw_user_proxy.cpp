#include "proxy/kw_user_proxy.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/log/kw_printer.h"
#include "foundation/objects/element.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_protocol.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/file/piped_net_file.h"
#include "kwapi/jcf/jcf_parse.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/process/kw_setpenv.h"
#include "records/job/credential.h"
#include "records/job/job.h"

KwUserProxy* KwUserProxy::theKwUserProxy = nullptr;

namespace {

// The multicluster progress lines go under bit 35 (D_MUSTER); failures
// are always written.

std::string dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A temporary file of the user's, made exclusively (mode 0600) from the
// template, its name in name: the descriptor, or -1.
int make_temp(const std::string& templ, std::string& name)
{
    std::vector<char> t(templ.begin(), templ.end());
    t.push_back('\0');
    int fd = mkstemp(t.data());
    if (fd >= 0) {
        fchmod(fd, 0600);
        name = t.data();
    }
    return fd;
}

int route_int(KwStream& s, int v)
{
    s.encode();
    return xdr_int(s.xdr(), &v) && s.endofrecord(TRUE);
}

}  // namespace

KwUserProxy::KwUserProxy() { theKwUserProxy = this; }

KwUserProxy::~KwUserProxy()
{
    removeTmpFile();
    delete in;
    delete out;
    if (theKwUserProxy == this) theKwUserProxy = nullptr;
}

void KwUserProxy::usage()
{
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", programName.c_str());
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "This binary should only ever be invoked by the Vorax_schedd daemon.\n");
}

int KwUserProxy::parseOptions(int argc, char** argv)
{
    programPath = argc > 0 && argv[0] ? argv[0] : "kwuserproxy";
    size_t slash = programPath.rfind('/');
    programName = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
    if (argc < 2) return EXIT_USAGE;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        dprintfx(0, D_MUSTER_HI, "%s: argv[%d] = %s.\n", programName.c_str(), i, a);
        if (a[0] != '-') continue;
        switch (a[1]) {
        case 'd':
            if (modeFlags & (MODE_WRITE | MODE_READ)) return EXIT_USAGE;
            modeFlags |= MODE_DELETE;
            modeWord = "-d";
            break;
        case 'f':
            if (modeFlags & MODE_FIRST) return EXIT_USAGE;
            modeFlags |= MODE_SECOND;
            break;
        case 'i':
            if (modeFlags & MODE_SECOND) return EXIT_USAGE;
            modeFlags |= MODE_FIRST;
            break;
        case 'p': {
            if (modeFlags & (MODE_DELETE | MODE_READ)) return EXIT_USAGE;
            modeFlags |= MODE_PARSE;
            // The fields, one argument each, bounded; then an optional
            // file mode word.
            if (i + 6 >= argc) return EXIT_USAGE;
            std::string f[6];
            for (int k = 0; k < 6; k++) {
                f[k] = argv[i + 1 + k];
                if (f[k].size() > FIELD_MAX) return EXIT_USAGE;
            }
            char* end = nullptr;
            auto number = [&](const std::string& t, int& v) {
                errno = 0;
                long n = std::strtol(t.c_str(), &end, 10);
                if (errno || end == t.c_str() || *end) return false;
                v = static_cast<int>(n);
                return true;
            };
            submitDir = f[0];
            scheddHost = f[2];
            executableName = f[4];
            if (!number(f[1], jobNumber) || !number(f[3], stepCount) || !number(f[5], routeCommand))
                return EXIT_USAGE;
            i += 6;
            // The file mode word, when there is one: "-w" or "-rw" set
            // their modes, any other word sets nothing.
            std::string w = i + 1 < argc ? argv[++i] : "";
            dprintfx(0, D_MUSTER_HI, "Received %s %s %d %s %d %s %d %s\n", "-p", submitDir.c_str(), jobNumber,
                     scheddHost.c_str(), stepCount, executableName.c_str(), routeCommand, w.c_str());
            if (!w.empty()) {
                if (w == "-w") {
                    if (modeFlags & (MODE_DELETE | MODE_READ)) return EXIT_USAGE;
                    modeFlags |= MODE_WRITE;
                    modeWord = "-w";
                    dprintfx(0, D_MUSTER_HI, "setting copy_file_write\n");
                } else if (w == "-rw") {
                    if (modeFlags & MODE_DELETE) return EXIT_USAGE;
                    modeFlags |= MODE_READ | MODE_WRITE;
                    modeWord = "-rw";
                    dprintfx(0, D_MUSTER_HI, "setting copy_file_read and copy_file_write\n");
                }
            }
            break;
        }
        case 'r':
            if (modeFlags & MODE_DELETE) return EXIT_USAGE;
            if (std::strcmp(a, "-rw") == 0) {
                modeFlags |= MODE_READ | MODE_WRITE;
                modeWord = "-rw";
            } else {
                if (modeFlags & MODE_WRITE) return EXIT_USAGE;
                modeFlags |= MODE_READ;
                modeWord = "-r";
            }
            break;
        case 'v':
            kw_print_version(programName.c_str());
            return -1;
        case 'w':
            if (modeFlags & (MODE_DELETE | MODE_READ)) return EXIT_USAGE;
            modeFlags |= MODE_WRITE;
            modeWord = "-w";
            dprintfx(0, D_MUSTER_HI, "setting copy_file_write\n");
            break;
        default: return EXIT_USAGE;
        }
    }
    return 0;
}

std::vector<std::string> KwUserProxy::secondRunArguments() const
{
    std::vector<std::string> a;
    a.push_back("-f");
    if (modeFlags & MODE_PARSE) {
        a.push_back("-p");
        a.push_back(submitDir);
        a.push_back(std::to_string(jobNumber));
        a.push_back(scheddHost);
        a.push_back(std::to_string(stepCount));
        a.push_back(executableName);
        a.push_back(std::to_string(routeCommand));
        if (!modeWord.empty()) a.push_back(modeWord);
    } else if (!modeWord.empty()) {
        a.push_back(modeWord);
    }
    return a;
}

int KwUserProxy::initialize(int argc, char** argv)
{
    setsid();
    umask(0);
    int rc = parseOptions(argc, argv);
    if (rc == -1) {
        exit(EXIT_DONE);
        return 1;
    }
    if (rc != 0) {
        usage();
        exit(EXIT_USAGE);
        return 1;
    }
    return 0;
}

int KwUserProxy::config()
{
    ConfigStore& c = ConfigStore::instance();
    if (c.generation() == 0) c.load(nullptr, 0);
    Printer* p = Printer::defPrinter();
    if (p) p->setPrefix((modeFlags & MODE_FIRST) ? " kwuserproxy(-i) " : " kwuserproxy(-f) ");
    initStdIO(0, 1);
    return 0;
}

void KwUserProxy::initStdIO(int inFd, int outFd)
{
    delete in;
    delete out;
    in = new KwStream(new FileDesc(inFd), XDR_DECODE);
    out = new KwStream(new FileDesc(outFd), XDR_ENCODE);
    in->setPeerVersion(KW_PROTOCOL_VERSION);
    out->setPeerVersion(KW_PROTOCOL_VERSION);
}

void KwUserProxy::sigtermSignalHandler(int)
{
    // The daemon ends the child this way once its work is done: a line of
    // the debug log, not a text its standard error carries to the user.
    dprintfx(0, D_MUSTER_HI, "Received SIGTERM, exiting...\n");
    if (theKwUserProxy) theKwUserProxy->exit(EXIT_SIGTERM);
    std::_Exit(EXIT_SIGTERM);
}

void KwUserProxy::set_sigs()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigtermSignalHandler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTRAP);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void KwUserProxy::removeTmpFile()
{
    if (!receivingTmp.empty()) ::unlink(receivingTmp.c_str());
    receivingTmp.clear();
    if (!jcfTmp.empty()) ::unlink(jcfTmp.c_str());
    jcfTmp.clear();
}

void KwUserProxy::atExit()
{
    if (theKwUserProxy) theKwUserProxy->removeTmpFile();
}

void KwUserProxy::exit(int code)
{
    if (exiting) return;
    exiting = 1;
    dprintfx(0, D_MUSTER_HI, "Calling exit\n");
    removeTmpFile();
    std::exit(code);
}

void KwUserProxy::becomeUser(string& msg)
{
    const char* prog = programName.c_str();
    dprintfx(0, D_MUSTER_HI, "Reading user credential from stdin.\n");
    in->decode();
    Element* e = nullptr;
    Credential* c = nullptr;
    if (Element::route_decode(*in, e) && e != nullptr) c = dynamic_cast<Credential*>(e);
    if (c == nullptr) {
        if (e) e->deallocate();
        dprintfToBuf(msg, 0x83, 56, 45, "%s2539-870 Cannot read the user credentials from the Schedd.\n",
                     (std::string(prog) + ": ").c_str());
        return;
    }
    c->get_ref("KwUserProxy::becomeUser");
    string text;
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    std::string prefix = std::string(prog) + ": ";
    int rc = Credential::CRED_OK;
    // The proxy never becomes root: a daemon's credential of uid 0 is a
    // fault of its sender.
    if (c->uid == 0 || c->uname == "root") {
        text = "The user root is refused.";
        dprintfToBuf(msg, 0x83, 56, 46, "%s2539-871 Cannot set the uid for the specified user on %s. %s\n",
                     prefix.c_str(), host, text.chars());
        c->rel_ref("KwUserProxy::becomeUser");
        return;
    }
    if ((rc = c->setUserEuid()) != Credential::CRED_OK) {
        c->errorMsg(rc, prog, text);
        dprintfToBuf(msg, 0x83, 56, 46, "%s2539-871 Cannot set the uid for the specified user on %s. %s\n",
                     prefix.c_str(), host, text.chars());
    } else if ((rc = c->setCredentials()) != Credential::CRED_OK) {
        c->errorMsg(rc, prog, text);
        dprintfToBuf(msg, 0x83, 56, 47, "%s2539-872 Cannot set the user credentials. %s\n", prefix.c_str(),
                     text.chars());
    } else {
        string mail;
        c->mailMsg(prog, mail);
        if (!mail.empty()) dprintfx(0, D_MUSTER_HI, "%s", mail.chars());
        setpgid(0, getpid());
        if ((rc = c->setGroups()) != Credential::CRED_OK) {
            c->errorMsg(rc, prog, text);
            dprintfToBuf(msg, 0x83, 56, 48, "%s2539-873 Cannot set the groups for the specified user on %s. %s\n",
                         prefix.c_str(), host, text.chars());
        } else if ((rc = c->setProcessCredentials(256)) != Credential::CRED_OK) {
            c->errorMsg(rc, prog, text);
            dprintfToBuf(msg, 0x83, 56, 49,
                         "%s2539-874 Cannot set the process credentials for the specified user on %s. %s\n",
                         prefix.c_str(), host, text.chars());
        }
    }
    if (rc != Credential::CRED_OK) {
        c->rel_ref("KwUserProxy::becomeUser");
        return;
    }
    // The environment of the second run: the marker, the command debug
    // flags, and where our configuration and catalogue are.
    std::vector<std::string> env = {"USRENVIRON:"};
    for (const char* name : {"KW_COMMAND_DEBUG", "VORAX_CONFIG", "VORAX_CATALOG_PATH"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::string bin = ConfigStore::instance().get_string("BIN");
    std::string path = !bin.empty() ? bin + "/kwuserproxy" : programPath;
    std::vector<std::string> args = secondRunArguments();
    args.insert(args.begin(), path);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& v : env) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    dprintfx(0, D_MUSTER_HI, "%s: Arguments to setpenv, argv[0] = %s, argv[1] = %s, argv[2] = %s.\n", prog,
             argv[0], argv[1], argv[2] ? argv[2] : "");
    kwsetpenv(c->uname.chars(), 9, envp.data(), argv.data());
    int err = errno;
    dprintfToBuf(msg, 0x83, 56, 50, "%s2539-875 The exec of %s failed, errno = %ld (%s).\n", prefix.c_str(),
                 path.c_str(), static_cast<long>(err), std::strerror(err));
    dprintfx(D_ALWAYS, 0, "%s: %s\n", prog, msg.chars());
    c->rel_ref("KwUserProxy::becomeUser");
}

int KwUserProxy::parseUsersJCF()
{
    const char* prog = programName.c_str();
    int jobFlag = 1;
    int result = 0;
    std::string templ = "/tmp/kw_proxy_UJCF." + std::to_string(getpid()) + ".XXXXXX";
    int fd = make_temp(templ, jcfTmp);
    int received = 0;
    if (fd >= 0) {
        dprintfx(0, D_MUSTER_HI, "%s: Creating/opening temp file %s.\n", prog, jcfTmp.c_str());
        dprintfx(0, D_MUSTER_HI, "%s: Writing ready to receive flag %d to Schedd.\n", prog, 1);
        if (!route_int(*out, 1)) {
            dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", prog,
                     jcfTmp.c_str());
        } else {
            dprintfx(0, D_MUSTER_HI, "%s: Calling receiveFile.\n", prog);
            FileDesc file(fd);
            fd = -1;
            try {
                PipedNetFile p(jcfTmp.c_str(), &file, nullptr, in, out);
                p.receiveFile();
                received = 1;
            } catch (KwError* e) {
                dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "%s: Error receiving file %s. errno = %d\n", prog, jcfTmp.c_str(), errno);
                delete e;
            }
            // The rest of the file's record.
            in->skiprecord();
        }
        if (fd >= 0) ::close(fd);
    }
    if (!received) {
        dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "(MUSTER) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
        jobFlag = 2;
        result = -2;
    }
    Job* job = nullptr;
    if (received) {
        dprintfx(0, D_MUSTER_HI,
                 "(MUSTER) parseUsersJCF: Calling kwparseM with submit_cwd %s, jobid %d, schedd_host %s, "
                 "executable_name %s, remote_submission %d\n",
                 submitDir.c_str(), jobNumber, scheddHost.c_str(), executableName.c_str(), 1);
        KwError* err = nullptr;
        ConfigStore& cfg = ConfigStore::instance();
        int rc = kwparseM(jcfTmp.c_str(), &job, nullptr, nullptr, 210, nullptr, jobNumber, scheddHost.c_str(),
                          cfg.generation() > 0 ? &cfg : nullptr, &err, 0, submitDir.c_str(),
                          executableName.c_str(), 1);
        if (rc != 0) {
            dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "(MUSTER) parseUsersJCF: Error occurred during the parsing of the job.\n");
            jobFlag = 2;
            result = rc;
        } else if (kwparseV(job, cfg.generation() > 0 ? &cfg : nullptr, &err, 0) != 0) {
            dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "(MUSTER) parseUsersJCF: Error occurred during the parse verificaion of the job.\n");
            jobFlag = 2;
            result = -1;
        } else if (job->stepCount() != stepCount) {
            dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI,
                     "(MUSTER) parseUsersJCF: The step count %d of the new job object does not match the original "
                     "step count %d\n",
                     job->stepCount(), stepCount);
            jobFlag = 3;
            result = -1;
        }
        // The parser's messages go to standard error, where the daemon
        // collects them.
        for (KwError* e = err; e; e = e->next) std::fprintf(stderr, "%s", e->text().chars());
        std::fflush(stderr);
        delete err;
    }
    if (!jcfTmp.empty()) {
        dprintfx(0, D_MUSTER_HI, "%s: Removing temporary JCF file %s\n", prog, jcfTmp.c_str());
        if (::unlink(jcfTmp.c_str()) != 0)
            dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "%s: Unlink of temporary JCF file %s failed.  Error is %d (%s)\n", prog,
                     jcfTmp.c_str(), errno, std::strerror(errno));
        jcfTmp.clear();
    }
    dprintfx(0, D_MUSTER_HI, "%s: Writing ready to send job flag %d to Schedd.\n", prog, jobFlag);
    if (!route_int(*out, jobFlag)) {
        dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "%s: Unable to send ready to receive flag to Schedd for job object.\n", prog);
        result = -3;
    } else if (jobFlag == 1) {
        out->setRouteFlag(0x82000000u | (static_cast<unsigned int>(routeCommand) & 0xFFFFFFu));
        dprintfx(0, D_MUSTER_HI, "(MUSTER) Routing job object for job %s back to schedd\n", job->id().chars());
        Element* e = job;
        out->encode();
        if (!out->route(static_cast<Element* const&>(e)) || !out->endofrecord(TRUE)) result = -3;
        dprintfx(0, D_MUSTER_HI, "(MUSTER) Done routing job object for job %s back to schedd\n", job->id().chars());
    }
    if (job) job->rel_ref("jcf_parse");
    return result;
}

int KwUserProxy::readLists()
{
    // The lists travel in one record, the read list before the write list.
    in->decode();
    int ok = 1;
    if (modeFlags & MODE_READ) {
        dprintfx(0, D_MUSTER_HI, "Reading names of files to read.\n");
        ok = readList.route(*in);
    }
    if (ok && (modeFlags & MODE_WRITE)) {
        dprintfx(0, D_MUSTER_HI, "%s: Reading names of files to write.\n", programName.c_str());
        ok = writeList.route(*in);
    }
    if (ok && (modeFlags & MODE_DELETE)) {
        dprintfx(0, D_MUSTER_HI, "Reading names of files to delete.\n");
        ok = deleteList.route(*in);
    }
    if (ok) ok = in->skiprecord();
    if (!ok)
        dprintfToBuf(message, 0x83, 56, 38, "%s2539-863 Cannot read vector of filenames from the Schedd.\n",
                     (programName + ": ").c_str());
    return ok;
}

int KwUserProxy::sendAck(int value)
{
    dprintfx(0, D_MUSTER_HI, "Sending acknowledgement(%d).\n", value);
    out->encode();
    int ok = xdr_int(out->xdr(), &value);
    if (ok && value == 0) {
        dprintfx(0, D_MUSTER_HI, "Sending acknowledgement message (%s).\n", message.chars());
        string m = message;
        ok = out->route(m);
    } else if (value == -1) {
        dprintfx(D_ALWAYS, 0, "%s", message.chars());
    }
    ok = ok && out->endofrecord(TRUE);
    if (!ok) dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "%s: Unable to send acknowledgement to Schedd.\n", programName.c_str());
    return ok;
}

int KwUserProxy::writeFilesToPipe()
{
    const char* prog = programName.c_str();
    int result = 1;
    for (int i = 0; i < readList.size() && result == 1; i++) {
        const char* name = readList[i].chars();
        int ready = 1;
        int fd = ::open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            string m;
            dprintfToBuf(m, 0x83, 56, 43, "%s2539-868 Cannot open the input file %s, errno = %ld (%s).\n",
                         (programName + ": ").c_str(), name, static_cast<long>(e), std::strerror(e));
            message += m;
            ready = 0;
            result = 0;
        }
        dprintfx(0, D_MUSTER_HI, "Step 1: Writing ready to send flag to Schedd for file %s.\n", name);
        if (!route_int(*out, ready)) {
            dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "%s: Unable to send ready to send flag to Schedd for file %s.\n", prog, name);
            result = 0;
        } else if (ready) {
            dprintfx(0, D_MUSTER_HI, "%s: Step 3: Writing file %s.\n", prog, name);
            FileDesc file(fd);
            fd = -1;
            try {
                PipedNetFile p(name, &file, nullptr, in, out);
                p.sendFile();
            } catch (KwError* e) {
                result = e->cause == PipedNetFile::CAUSE_STREAM ? -1 : 0;
                message += e->text();
                delete e;
            }
        }
        if (fd >= 0) ::close(fd);
    }
    return result;
}

int KwUserProxy::readFilesFromPipe()
{
    const char* prog = programName.c_str();
    std::atexit(atExit);
    int result = 1;
    for (int i = 0; i < writeList.size() && result == 1; i++) {
        std::string dest = writeList[i].chars();
        int perFile = 1;
        int ready = 1;
        std::string templ = dir_of(dest) + "/" + std::to_string(getpid()) + ".XXXXXX";
        int fd = make_temp(templ, receivingTmp);
        if (fd >= 0) {
            // A received file is the user's alone, with the execute bit a
            // job script needs (mode 0700); made exclusively all the same.
            fchmod(fd, 0700);
            dprintfx(0, D_MUSTER_HI, "%s: Writing temp file %s for dest file %s.\n", prog, receivingTmp.c_str(),
                     dest.c_str());
        } else {
            int e = errno;
            string m;
            dprintfToBuf(m, 0x83, 56, 41, "%s2539-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n",
                         (programName + ": ").c_str(), templ.c_str(), dest.c_str(), static_cast<long>(e),
                         std::strerror(e));
            message += m;
            ready = 0;
            result = 0;
        }
        dprintfx(0, D_MUSTER_HI, "Step2: Writing ready to receive flag to Schedd for file %s.\n", dest.c_str());
        if (!route_int(*out, ready)) {
            dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", prog,
                     dest.c_str());
            result = 0;
        } else if (ready) {
            FileDesc file(fd);
            fd = -1;
            try {
                PipedNetFile p(dest.c_str(), &file, nullptr, in, out);
                p.receiveFile();
                in->skiprecord();   // the rest of the file's record
                if (::rename(receivingTmp.c_str(), dest.c_str()) != 0) {
                    int e = errno;
                    string m;
                    m.sprintf("%1$s cannot rename %2$s to %3$s. errno = %4$d. (%5$s).\n", prog, receivingTmp.c_str(),
                              dest.c_str(), e, std::strerror(e));
                    message += m;
                    perFile = 0;
                    result = 0;
                } else {
                    receivingTmp.clear();
                }
            } catch (KwError* e) {
                result = e->cause == PipedNetFile::CAUSE_STREAM ? -1 : 0;
                message += e->text();
                delete e;
            }
        }
        if (fd >= 0) ::close(fd);
        if (!receivingTmp.empty()) ::unlink(receivingTmp.c_str());
        receivingTmp.clear();
        if (result != -1 && !sendAck(perFile)) result = 0;
    }
    return result;
}

namespace {

KwError* copy_error(int number, const char* text)
{
    KwError* e = new KwError(0, KwError::ERROR, 0, 0, number, text);
    return e;
}

// One pair; throws a KwError* naming the failure.
void directCopy(const char* prog, const std::string& src, const std::string& dst)
{
    dprintfx(0, D_MUSTER_HI, "%s: Copying source file, %s, to destination file, %s.\n", prog, src.c_str(), dst.c_str());
    std::string tmp;
    struct stat sb;
    mode_t mode = ::stat(src.c_str(), &sb) == 0 ? (sb.st_mode & 06777) : 06777;
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        int e = errno;
        KwError* k = copy_error(0, "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n");
        k->arg(prog).arg(src.c_str()).arg(static_cast<long long>(e)).arg(std::strerror(e));
        throw k;
    }
    int out = make_temp(dir_of(dst) + "/" + std::to_string(getpid()) + ".XXXXXX", tmp);
    if (out < 0) {
        int e = errno;
        ::close(in);
        KwError* k = copy_error(0, "%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n");
        k->arg(prog).arg((dir_of(dst) + "/<temporary>").c_str()).arg(dst.c_str()).arg(static_cast<long long>(e))
            .arg(std::strerror(e));
        throw k;
    }
    fchmod(out, mode);
    dprintfx(0, D_MUSTER_HI, "%s: Created temporary file, %s, for initial output.\n", prog, tmp.c_str());
    KwError* k = nullptr;
    char buf[4096];
    lseek(in, 0, SEEK_SET);
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            k = copy_error(0, "%1$s encountered an error trying to read file %2$s, rc = %3$d, errno = %4$ld (%5$s).\n");
            k->arg(prog).arg(src.c_str()).arg(static_cast<long long>(n)).arg(static_cast<long long>(e))
                .arg(std::strerror(e));
            break;
        }
        if (n == 0) break;
        ssize_t w = ::write(out, buf, static_cast<size_t>(n));
        if (w != n) {
            int e = errno;
            k = copy_error(0, "%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, errno = %5$ld (%6$s).\n");
            k->arg(prog).arg(tmp.c_str()).arg(dst.c_str()).arg(static_cast<long long>(w)).arg(static_cast<long long>(e))
                .arg(std::strerror(e));
            break;
        }
    }
    if (k == nullptr) {
        dprintfx(0, D_MUSTER_HI, "%s: Renaming temporary file, %s, to destination file, %s.\n", prog, tmp.c_str(),
                 dst.c_str());
        if (::rename(tmp.c_str(), dst.c_str()) != 0) {
            int e = errno;
            k = copy_error(0, "%1$s cannot rename %2$s to %3$s. errno = %4$d.\n");
            k->arg(prog).arg(tmp.c_str()).arg(dst.c_str()).arg(static_cast<long long>(e));
        }
    }
    ::close(in);
    ::close(out);
    if (k != nullptr) {
        ::unlink(tmp.c_str());
        throw k;
    }
}

}  // namespace

int KwUserProxy::localFileCopy()
{
    if (readList.size() != writeList.size()) {
        dprintfToBuf(message, 0x83, 56, 39, "%s2539-864 The number of source files %d does not match the number of destination files %d.\n",
                     "", readList.size(), writeList.size());
        dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "(MUSTER) %s: %s", programName.c_str(), message.chars());
        return 0;
    }
    if (readList.size() == 0) return 1;
    int lastFailed = -1;
    for (int i = 0; i < readList.size(); i++) {
        if (readList[i] == writeList[i]) continue;
        try {
            directCopy(programName.c_str(), readList[i].chars(), writeList[i].chars());
        } catch (KwError* e) {
            message += e->text();
            delete e;
            lastFailed = i;
        }
    }
    if (lastFailed < 0) return 1;
    for (int i = 0; i <= lastFailed; i++)
        if (!(readList[i] == writeList[i])) ::unlink(writeList[i].chars());
    return 0;
}

int KwUserProxy::deleteFiles()
{
    int result = 1;
    for (int i = 0; i < deleteList.size(); i++) {
        if (::unlink(deleteList[i].chars()) == 0) continue;
        int e = errno;
        string m;
        dprintfToBuf(m, 0x83, 56, 40, "%s2539-865 The unlink of file %s failed, errno=%d [%s].\n", "",
                     deleteList[i].chars(), e, std::strerror(e));
        message += m;
        result = 0;
    }
    return result;
}

int KwUserProxy::secondRun()
{
    const char* prog = programName.c_str();
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Writing ready flag to Schedd.\n", prog);
    if (!route_int(*out, 1)) {
        dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "%s: Unable to send ready-to-read flag to Schedd.\n", prog);
        return EXIT_READY;
    }
    int status = EXIT_DONE;
    if (modeFlags & MODE_PARSE) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Calling parseUsersJCF.\n", prog);
        int rc = parseUsersJCF();
        if (rc != 0) {
            dprintfx(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI, "(MUSTER) %s: parseUsersJCF failed, rc = %d.\n", prog, rc);
            return rc;
        }
    }
    if (!(modeFlags & (MODE_READ | MODE_WRITE | MODE_DELETE))) return status;
    if (!readLists()) {
        // The daemon hears why: a final acknowledgement of 0 with 2539-863.
        sendAck(0);
        return EXIT_LISTS;
    }
    int result;
    int failStatus;
    if ((modeFlags & MODE_READ) && (modeFlags & MODE_WRITE)) {
        result = localFileCopy();
        failStatus = EXIT_COPY;
    } else if (modeFlags & MODE_READ) {
        result = writeFilesToPipe();
        failStatus = EXIT_SEND;
    } else if (modeFlags & MODE_WRITE) {
        result = readFilesFromPipe();
        failStatus = EXIT_RECEIVE;
    } else {
        result = deleteFiles();
        failStatus = EXIT_DELETE;
    }
    if (result != -1 || streamStatus) sendAck(result);
    return result < 1 ? failStatus : EXIT_DONE;
}

void KwUserProxy::startThreads()
{
    if (modeFlags & MODE_FIRST) {
        string msg;
        becomeUser(msg);
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", programName.c_str(), msg.chars());
        out->encode();
        int zero = 0;
        string m = msg;
        if (!xdr_int(out->xdr(), &zero) || !out->route(m) || !out->endofrecord(TRUE))
            dprintfx(D_ALWAYS, 0, "%s: Unable to send not-ready-to-read flag to Schedd.\n", programName.c_str());
        exit(EXIT_IDENTITY);
        return;
    }
    exit(secondRun());
}
