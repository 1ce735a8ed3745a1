// Log output. A Printer decides what is written (its debug mask, its
// enabled switch), builds the line (time header, prefix, catalogued text)
// and hands the finished text to its output object, a PrinterObj: a file
// printer on a log file or on stdout/stderr.
//
// Line form: "YYYY-MM-DD HH:MM:SS.mmm <prefix><text>" in local time; calls
// with D_NOHEADER get neither the time header nor the prefix. One call is
// written with one locked write, so the text of two calls never mixes.
#ifndef VORAX_FOUNDATION_LOG_KW_PRINTER_H
#define VORAX_FOUNDATION_LOG_KW_PRINTER_H

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"

template <class T>
class UiList;

// The output side of a printer.
class PrinterObj {
public:
    PrinterObj() = default;
    PrinterObj(const PrinterObj&) = delete;
    PrinterObj& operator=(const PrinterObj&) = delete;
    virtual ~PrinterObj();
    // Opens the named output; 0 on success, -1 on failure.
    virtual int open(char* name) = 0;
    // Writes the text and deletes it; the result of the write (characters
    // written, negative on failure).
    virtual int dprintfx(string* text) = 0;
    // Copies the output to the named file; -1 when not supported.
    virtual int dcopy(char* name) = 0;
    virtual const char* getName() = 0;
    virtual FILE* get_fp() { return nullptr; }
    virtual void disablePrint() {}
    virtual void flushPrint() {}
    // Hooks for outputs that queue messages of their own; the printers
    // here queue nothing, so both do nothing.
    virtual void dequeueMsgList(UiList<string>& list) { (void)list; }
    virtual void printQueues(UiList<string>& list) { (void)list; }
};

// Mode of a daemon's log file, set on the open file whatever the umask.
const int KW_LOG_FILE_MODE = 0644;
// Opens a log file to append to (truncate 1: emptied first): never through a
// symbolic link, only a regular file, mode KW_LOG_FILE_MODE. Null on failure
// (errno set).
FILE* kw_open_log_file(const char* path, int truncate);

// A printer on a stdio stream: a log file it opened itself, or a stream it
// was given. A log file with a maximum size is saved as "<name>.old" (an
// older save is replaced) and started afresh when a write would take it
// past the maximum.
class PrinterToFile : public PrinterObj {
public:
    // On a stream that the caller keeps (stdout, stderr, a test's file).
    PrinterToFile(FILE* fp, const char* name);
    // On a file to open; mode "a" appends, "w" truncates. maxSize 0: no
    // maximum. Check get_fp() for success.
    PrinterToFile(const char* path, const char* mode, long maxSize = 0);
    ~PrinterToFile() override;

    int open(char* name) override;
    int dprintfx(string* text) override;
    int dcopy(char*) override { return -1; }
    const char* getName() override { return name.chars(); }
    FILE* get_fp() override { return fp; }
    void disablePrint() override;

    void setMaxSize(long maxSize);
    long maxSize() const { return max; }
    // Bytes in the current file (from its opening or its last save).
    long size() const { return written; }
    int isDisabled() const { return disabled; }

protected:
    // Saves the file as "<name>.old" and reopens it empty; under lock.
    void rollover();

    std::mutex lock;
    FILE* fp = nullptr;
    int ownsFile = 0;
    int disabled = 0;
    long max = 0;
    long written = 0;
    string name;       // the stream's name or the log file's path
    string mode;
};

// The file printer on standard output, named "stdout"; open does nothing.
class PrinterToStdout : public PrinterToFile {
public:
    PrinterToStdout();
    int open(char*) override { return 0; }
};

// The file printer on standard error, named "stderr"; open does nothing.
class PrinterToStderr : public PrinterToFile {
public:
    PrinterToStderr();
    int open(char*) override { return 0; }
};

// Settings of a daemon's log file, as the configuration gives them.
struct DaemonLog {
    const char* file = nullptr;        // log file name
    const char* debugFlags = nullptr;  // debug flag names ("D_LOCKING ...")
    long maxSize = 0;                  // bytes; 0 or less: no maximum
    int truncateOnOpen = 0;
    long bufferSize = 0;               // bytes of the in-memory log buffer; 0: none
};

typedef void* vorax_catd;   // the catopen handle

class Printer {
public:
    // Built around an output object that it then owns (may be null: the
    // printer writes nothing until it gets one) and a debug mask whose low
    // word is flags (high word 0). The reference count starts at 0.
    explicit Printer(PrinterObj* out = nullptr, unsigned int flags = D_ALWAYS,
                     unsigned int flagsHigh = 0);
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    virtual ~Printer();

    // The process-wide default printer. Until one is set, a printer on
    // standard error with mask D_ALWAYS is made on first use;
    // setDefPrinter(null) leaves none. The default holds a reference.
    static Printer* defPrinter();
    static Printer* getDefPrinter() { return defPrinter(); }
    static void setDefPrinter(Printer* p);
    // The default printer with a reference taken (caller releases), or null.
    static Printer* acquireDefPrinter();

    int get_ref(const char* label = nullptr);
    int rel_ref(const char* label = nullptr);   // deletes at 0
    int refCount();

    // Binds the message catalogue (e.g. "vorax.cat") under the program
    // name; 1 when the catalogue opened, 0 when its default texts are used.
    int catalog(const char* name, const char* program, int flags);
    // Names the program alone: the messages use the process's catalogue,
    // one handle for every such printer, opened at the first message
    // that needs it.
    void setProgramName(const char* program);
    vorax_catd catalogHandle();
    const char* programName();

    // Writes when a category bit of (low, high) is on in this mask; the
    // two call forms are those of ::dprintfx (kwdebug.h).
    void dprintfx(unsigned int low, unsigned int high, const char* fmt, ...);
    void dprintfx(unsigned int low, unsigned int high, int set, int number, const char* fmt, ...);
    void vdprintfx(unsigned int low, unsigned int high, const char* fmt, va_list ap);
    void vcatprintf(unsigned int low, unsigned int high, int set, int number, const char* fmt,
                    va_list ap);
    int flagIsSet(unsigned int low, unsigned int high);
    // Formats the message text alone (no header) with this printer's
    // catalogue; set and number count only with D_CATALOG in low.
    void formatBody(string& text, unsigned int low, int set, int number, const char* fmt, va_list ap);
    // Whether a call with (low, high) would be written now.
    int selected(unsigned int low, unsigned int high);
    // A quick test without a lock or a reference: 0 when the default
    // printer's mask leaves the call out (the usual case of a trace that
    // is off), 1 when it may write it (selected() then decides).
    static int defMayWrite(unsigned int low, unsigned int high);

    void setDebugFlags(unsigned int low, unsigned int high);
    // From configured names; D_ALWAYS is always added. Unknown names are
    // reported (catalogued) and skipped. Returns the count of unknown names.
    int setDebugFlags(const char* names);
    unsigned int debugLow();
    unsigned int debugHigh();

    void setPrefix(const char* prefix);
    void disablePrint();
    void enablePrint(int on);
    int printing();

    // Replaces the output object (the old one is deleted).
    void setPrinterObj(PrinterObj* out);
    PrinterObj* printerObj() { return out; }

    // The in-memory log buffer. While printing is switched off
    // (enablePrint(0), disablePrint) the lines that the debug mask selects
    // are kept here instead of being lost: at most maxBytes of text, the
    // oldest lines dropped first (a single longer line is kept alone).
    // maxBytes 0 or less disables the buffer and empties it.
    void setLogBuffer(long maxBytes);
    long logBufferSize();
    // Lines and bytes held now.
    int logBufferLines();
    long logBufferBytes();

    // Writes the buffered lines to the output, between a start and an end
    // line, and empties the buffer. 0 on success; -3 when the buffer is
    // disabled; -4 when it is empty; -1 when there is no output or a write
    // failed (the buffer is emptied all the same).
    int dumpLogsToFile();

protected:
    // Formats the text (catalogue lookup, header).
    void format(string& text, unsigned int low, int set, int number, const char* fmt,
                va_list ap, int header);
    void write(string* text);
    // Keeps text in the log buffer (takes it over); under mtx.
    void keep(string* text);
    void emptyBuffer();

    std::recursive_mutex mtx;   // mask, prefix, catalogue, output object
    PrinterObj* out;
    unsigned int maskLow, maskHigh;
    int enabled = 1;
    int refs = 0;
    string prefix;
    string program;
    string catName;
    vorax_catd catd = nullptr;
    UiList<string>* buffer = nullptr;   // the log buffer's lines, oldest first
    long bufferMax = 0;
    long bufferUsed = 0;
};

// A daemon's printer, set up from its log settings.
class KwPrinter : public Printer {
public:
    explicit KwPrinter(PrinterObj* out = nullptr, unsigned int flags = D_ALWAYS)
        : Printer(out, flags) {}
    // Opens (or reopens) the log file and takes the debug flags. mode is
    // kept for callers (1). Returns 1 on success, 0 when the file cannot
    // be opened (the printer then writes to standard error).
    int initialize(int mode, const DaemonLog& log);
};

// Formats a message as dprintfx would (catalogue of the default printer,
// no header) into text; set and number count only with D_CATALOG in low.
void vorax_format_message(string& text, unsigned int low, int set, int number,
                          const char* fmt, va_list ap);

#endif
