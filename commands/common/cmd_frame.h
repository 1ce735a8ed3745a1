// The frame every command program shares: its printers (standard output,
// standard error, a null printer), the version line and the first scan for
// "-?", "-H" and "-v".
#ifndef VORAX_COMMANDS_COMMON_CMD_FRAME_H
#define VORAX_COMMANDS_COMMON_CMD_FRAME_H

class ApiProcess;
class Printer;

// One catalogued text: its set and number and the text printed when the
// catalogue has none.
struct CmdText {
    int set, number;
    const char* text;
};

// The texts a request command reports its outcome with.
struct CmdReport {
    int sentSet, sentNumber;
    const char* sent;
    int notSentSet, notSentNumber;
    const char* notSent;
};

class CmdFrame {
public:
    // Builds the printers under the command's name (MyName becomes it) and
    // makes the standard-output printer the default.
    explicit CmdFrame(const char* name);
    // The same for a command whose usage and help are one text each, both
    // printed with its name (usage and help below).
    CmdFrame(const char* name, const CmdText& usage, const CmdText& help);
    ~CmdFrame();
    CmdFrame(const CmdFrame&) = delete;
    CmdFrame& operator=(const CmdFrame&) = delete;

    void toStdout();
    void toStderr();
    void toNull();
    // No default printer, references dropped; then exit(rc).
    [[noreturn]] void end(int rc);

    // Prints the version line (set 1, number 1) on standard output.
    void printVersion();
    // The API process, made with the null printer as default (what its
    // configuration reading logs is not the command's); without
    // configuration data 2512-023 and exit rc.
    ApiProcess* apiProcess(int rc);
    // 2512-297 and exit rc when an argument is not ASCII text.
    void checkArguments(int argc, char** argv, int rc = 1);
    // The first steps of a request command: the argument check, the usage
    // (status 1) for an empty command line when needArgs is set, and
    // "-?", "-H" and "-v" wherever they stand (status 0).
    void startRequest(int argc, char** argv, int needArgs, void (*usage)(int), void (*help)());
    // The same with the frame's own usage and help.
    void startRequest(int argc, char** argv, int needArgs);
    // Prints the usage text and ends with rc; help prints the help text and
    // ends with 0.
    [[noreturn]] void usage(int rc);
    [[noreturn]] void help();
    // The usage of the frame built last (the program's), for the scans that
    // take a plain function.
    [[noreturn]] static void programUsage(int rc);
    // Reports a request's outcome and ends: 1 the sent text (unless quiet),
    // status 0; -1 the refusal (when given); any other result the not-sent
    // text (unless quiet), status 1.
    [[noreturn]] void report(int rc, int quiet, const CmdReport& texts, void (*refused)());

    Printer* out;
    Printer* err;
    Printer* null;

private:
    static CmdFrame* program;
    CmdText usageText = {0, 0, nullptr};
    CmdText helpText = {0, 0, nullptr};
};

// The first of "-?", "-H" and "-v" among the arguments ('?', 'H', 'v'), or 0.
int cmd_first_scan(int argc, char** argv);

#endif
