// The frame every command program shares.
#include "common/cmd_frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cmd_lists.h"
#include "kwapi/client/api_process.h"
#include "kwapi/net/kw_version.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"

// Sets up a command's three printers, switches the default among them and ends the process with a
// status. The frame has to be built first, since its constructor sets MyName and the default
// printer that later messages use. startRequest then checks the arguments and answers the standard
// options, apiProcess creates the API object, and report turns a result into a message and a
// status.
const char* MyName = "";

CmdFrame* CmdFrame::program = nullptr;

namespace {

Printer* wrap(PrinterObj* o, unsigned int flags, const char* name)
{
    // The three printers share the process's catalogue "vorax.cat"
    // rather than each opening a copy of their own.
    Printer* p = new Printer(o, flags);
    p->setProgramName(name);
    // This reference is the frame's own; the destructor gives it back under the same tag.
    p->get_ref("CmdFrame");
    return p;
}

// The argument check, the usage for an empty command line when needArgs is
// set, then "-?", "-H" and "-v" wherever they stand.
template <typename Usage, typename Help>
void start_request(CmdFrame& f, int argc, char** argv, int needArgs, Usage usage, Help help)
{
    // The character check comes first, so a bad argument ends the command even when "-H" stands
    // beside it.
    f.checkArguments(argc, argv);
    if (needArgs && argc < 2) usage(1);
    switch (cmd_first_scan(argc, argv)) {
    case '?': usage(0); break;
    case 'H': help(); break;
    case 'v':
        f.printVersion();
        f.end(0);
    default: break;
    }
}

}  // namespace

CmdFrame::CmdFrame(const char* name)
{
    MyName = name;
    dprintf_set_command(name);
    out = wrap(new PrinterToStdout(), D_ALWAYS, name);
    err = wrap(new PrinterToStderr(), D_ALWAYS, name);
    null = wrap(new PrinterToFile("/dev/null", "a"), D_ALWAYS, name);
    toStdout();
    // A later frame takes this place, which is why the destructor clears it only when it still
    // points to the frame being destroyed.
    program = this;
}

CmdFrame::CmdFrame(const char* name, const CmdText& usage, const CmdText& help) : CmdFrame(name)
{
    usageText = usage;
    helpText = help;
}

CmdFrame::~CmdFrame()
{
    if (program == this) program = nullptr;
    Printer::setDefPrinter(nullptr);
    for (Printer* p : {out, err, null})
        if (p) p->rel_ref("CmdFrame");
}

void CmdFrame::toStdout() { Printer::setDefPrinter(out); }
void CmdFrame::toStderr() { Printer::setDefPrinter(err); }
void CmdFrame::toNull() { Printer::setDefPrinter(null); }

void CmdFrame::end(int rc)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // std::exit does not unwind the stack, so the destructor of a frame held in a local variable
    // will not run; the default printer is therefore dropped here.
    Printer::setDefPrinter(nullptr);
    std::exit(rc);
}

void CmdFrame::printVersion()
{
    // Holds a reference to the current default while standard output replaces it, so the caller's
    // choice can be put back; it is released once restored.
    Printer* keep = Printer::acquireDefPrinter();
    toStdout();
    const KwCommandVersion& v = kw_command_version();
    dprintfx(0x83, 0, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName, v.release, v.serviceLevel,
             v.buildDate, v.system, v.buildNumber);
    Printer::setDefPrinter(keep);
    if (keep) keep->rel_ref(nullptr);
}

ApiProcess* CmdFrame::apiProcess(int rc)
{
    toNull();
    ApiProcess* api = ApiProcess::create(1);
    // Standard output must be the default again before the check, or the 2512-023 message would go
    // to the null printer.
    toStdout();
    if (!api || api->startupStatus() < 0) {
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        end(rc);
    }
    return api;
}

void CmdFrame::checkArguments(int argc, char** argv, int rc)
{
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(0x83, 0, 15, 89,
                 "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
                 "Exiting.\n",
                 MyName);
        end(rc);
    }
}

void CmdFrame::startRequest(int argc, char** argv, int needArgs, void (*usage)(int), void (*help)())
{
    start_request(*this, argc, argv, needArgs, usage, help);
}

void CmdFrame::startRequest(int argc, char** argv, int needArgs)
{
    // The lambdas bind this frame, so its member usage and help fit the same template as the plain
    // functions of the other overload.
    start_request(*this, argc, argv, needArgs, [this](int rc) { usage(rc); }, [this] { help(); });
}

void CmdFrame::usage(int rc)
{
    if (usageText.text != nullptr) dprintfx(0x83, 0, usageText.set, usageText.number, usageText.text, MyName);
    end(rc);
}

void CmdFrame::help()
{
    if (helpText.text != nullptr) dprintfx(0x83, 0, helpText.set, helpText.number, helpText.text, MyName);
    end(0);
}

void CmdFrame::programUsage(int rc)
{
    // Without a living frame there is no text to print, so only the status is passed on.
    if (program == nullptr) std::exit(rc);
    program->usage(rc);
}

void CmdFrame::report(int rc, int quiet, const CmdReport& t, void (*refused)())
{
    toStdout();
    if (rc == 1) {
        if (!quiet) dprintfx(0x83, 0, t.sentSet, t.sentNumber, t.sent, MyName);
        end(0);
    }
    // If refused returns, control goes on to the not-sent text and status 1.
    if (rc == -1 && refused) refused();
    if (!quiet) dprintfx(0x83, 0, t.notSentSet, t.notSentNumber, t.notSent, MyName);
    end(1);
}

int cmd_first_scan(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // Returns at the first match: "-x -H -v" gives 'H'. The tests run left to right, so a lone
        // "-" fails at a[1] and a[2] is not read.
        if (a && a[0] == '-' && (a[1] == '?' || a[1] == 'H' || a[1] == 'v') && a[2] == '\0') return a[1];
    }
    return 0;
}
