/*
 * Turns logging calls into lines of text and hands them to an output or, while nothing can be
 * printed, to a bounded buffer in memory. A call that passes the mask test is formatted into a
 * heap string, whose ownership then moves to the output or the buffer. One process-wide default
 * printer is guarded by its own mutex, and its mask is mirrored in two atomics for a quick first
 * test. Printers live by reference count, and their mutex is recursive because methods call one
 * another while holding it. File outputs roll over to a saved name when a size limit would be
 * passed.
 */
#include "foundation/log/kw_printer.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/kw_catalog.h"
#include "foundation/containers/ui_list.h"

// Messages of the runtime itself (set 99 of the catalogue).
enum { RT_SET = 99, RT_UNKNOWN_FLAG = 1, RT_LOG_OPEN = 2 };

// ---------------------------------------------------------------- outputs

PrinterObj::~PrinterObj() = default;

// Opens a log file for writing: a symbolic link in its place is refused
// (the daemon must not append to a file it was pointed at), only a regular
// file is taken, and the mode is set on the open file whatever the umask.
FILE* kw_open_log_file(const char* path, int truncate)
{
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (truncate) flags |= O_TRUNC;
    int fd = ::open(path, flags, KW_LOG_FILE_MODE);
    if (fd < 0) return nullptr;
    struct stat st;
    // The checks use the descriptor, not the path, so they apply to the very file that was opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, KW_LOG_FILE_MODE) != 0) {
        ::close(fd);
        // Set after close, which may itself change errno; KwPrinter::initialize reads it for its
        // message.
        errno = EINVAL;
        return nullptr;
    }
    // O_NONBLOCK only kept the open from waiting on a planted FIFO.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "a");
    // The stream takes over the descriptor only on success, so after a failed fdopen it must be
    // closed here.
    if (f == nullptr) ::close(fd);
    return f;
}

// The stream is borrowed: with ownsFile 0 it is flushed but not closed, and it does not roll over.
PrinterToFile::PrinterToFile(FILE* f, const char* n) : fp(f), ownsFile(0), name(n ? n : "") {}

PrinterToFile::PrinterToFile(const char* path, const char* m, long maxSize)
    : ownsFile(1), max(maxSize > 0 ? maxSize : 0), name(path ? path : ""), mode(m ? m : "a")
{
    // The result of open is dropped here; the creator finds out about a failure by testing
    // get_fp(), as KwPrinter::initialize does.
    open(const_cast<char*>(name.chars()));
}

PrinterToFile::~PrinterToFile()
{
    std::lock_guard<std::mutex> g(lock);
    if (fp) {
        if (ownsFile) std::fclose(fp);
        else std::fflush(fp);
    }
    fp = nullptr;
}

int PrinterToFile::open(char* path)
{
    std::lock_guard<std::mutex> g(lock);
    if (!path || !*path) return -1;
    // The new file is opened before the old one is closed, so a failure leaves the current output
    // in use.
    FILE* f = kw_open_log_file(path, !mode.empty() && mode.chars()[0] == 'w');
    if (!f) return -1;
    if (fp && ownsFile) std::fclose(fp);
    fp = f;
    ownsFile = 1;
    // The constructor passes the characters of name itself, and this test avoids assigning the
    // string from its own buffer.
    if (name != path) name = path;
    struct stat st;
    // What the file already holds counts towards the maximum: with 900 bytes present and a maximum
    // of 1000, a first line of 150 bytes causes a rollover.
    written = fstat(fileno(f), &st) == 0 ? (long)st.st_size : 0;
    // a truncating mode applies to the first opening only; later reopenings
    // after a save append
    mode = "a";
    return 0;
}

void PrinterToFile::setMaxSize(long maxSize)
{
    std::lock_guard<std::mutex> g(lock);
    max = maxSize > 0 ? maxSize : 0;
}

void PrinterToFile::disablePrint()
{
    std::lock_guard<std::mutex> g(lock);
    disabled = 1;
    if (fp) std::fflush(fp);
}

// Called from dprintfx with the lock held and fp open. One saved file is kept, since rename
// replaces an earlier ".old".
void PrinterToFile::rollover()
{
    string old(name);
    old += ".old";
    std::fflush(fp);
    if (std::rename(name.chars(), old.chars()) != 0) {
        // keep writing to the full file rather than lose lines; try again
        // after another maximum's worth
        written = 0;
        return;
    }
    FILE* f = kw_open_log_file(name.chars(), 0);
    if (!f) {
        // the saved file is still open under its new name: keep using it
        written = 0;
        return;
    }
    // Closed only once the replacement is open, so fp is valid on each way out of this method.
    std::fclose(fp);
    fp = f;
    written = 0;
}

// Takes over text and deletes it whether or not it was written. Returns the length written, 0 when
// there is no open file or printing is disabled, and -1 after a short write.
int PrinterToFile::dprintfx(string* text)
{
    if (!text) return 0;
    int r = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        if (fp && !disabled) {
            long len = text->length();
            // With a maximum of 100 and 90 bytes written, a line of 20 would make 110 and rolls
            // the file over first. The test for written > 0 lets a line longer than the maximum go
            // into an empty file instead of saving that empty file.
            if (ownsFile && max > 0 && written > 0 && written + len > max) rollover();
            // One write of the whole line, flushed at once: an
            // administrator watching the log sees every line as it is made.
            const size_t n = static_cast<size_t>(len);
            r = std::fwrite(text->chars(), 1, n, fp) == n ? static_cast<int>(len) : -1;
            std::fflush(fp);
            if (r > 0) written += r;
        }
    }
    delete text;
    return r;
}

PrinterToStdout::PrinterToStdout() : PrinterToFile(stdout, "stdout") {}
PrinterToStderr::PrinterToStderr() : PrinterToFile(stderr, "stderr") {}

// ---------------------------------------------------------------- catalogue

namespace {

// The shared catalogue is opened on first need and stays open. A failed opening is not tried
// again; the null handle then gives the default texts.
std::once_flag g_catOnce;
void* g_processCat = nullptr;

void* processCatalogue()
{
    std::call_once(g_catOnce, [] { g_processCat = vorax_catopen("vorax.cat"); });
    return g_processCat;
}

std::mutex g_defMtx;
Printer* g_def = nullptr;
// Needed besides g_def because setDefPrinter(nullptr) is a choice too: after it, no printer is
// made on demand.
bool g_defChosen = false;   // set once a default was made or chosen
// The default printer's debug mask, published for the callers' quick test
// (all on until a default is chosen, so the first call makes it). Written
// under g_defMtx.
std::atomic<unsigned int> g_defLow{~0u};
std::atomic<unsigned int> g_defHigh{~0u};

// Without a printer both words become 0, so defMayWrite turns every call away.
void publish_def_masks(Printer* p)
{
    // Relaxed order is enough, as no other data is reached through these values and selected()
    // tests the printer's own mask again under its lock.
    g_defLow.store(p ? p->debugLow() : 0u, std::memory_order_relaxed);
    g_defHigh.store(p ? p->debugHigh() : 0u, std::memory_order_relaxed);
}

void headerText(string& h)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The date and time to the second change once a second: each thread
    // keeps the last one it made.
    thread_local time_t madeFor = -1;
    thread_local char stamp[40];
    thread_local size_t stampLength = 0;
    if (ts.tv_sec != madeFor) {
        struct tm tmv;
        localtime_r(&ts.tv_sec, &tmv);
        stampLength = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
        madeFor = ts.tv_sec;
    }
    // The stamp has at most 39 characters; point, three digits, blank and terminator add six, so
    // 48 bytes are enough.
    char b[48];
    std::memcpy(b, stamp, stampLength);
    // For 42 ms the three digits below come out as 0, 4 and 2, giving ".042 ".
    const long ms = ts.tv_nsec / 1000000L;
    char* p = b + stampLength;
    *p++ = '.';
    *p++ = static_cast<char>('0' + ms / 100);
    *p++ = static_cast<char>('0' + ms / 10 % 10);
    *p++ = static_cast<char>('0' + ms % 10);
    *p++ = ' ';
    *p = '\0';
    h = b;
}

}  // namespace

// Formats a message. With D_CATALOG in low, set and number choose the
// catalogued text (fmt is its default); ap stands at the first message
// argument, which positional conversions count as %1$.
static void formatWith(void* catd, string& text, unsigned int low, int set, int number,
                       const char* fmt, va_list ap)
{
    if (!fmt) fmt = "";
    const char* f = fmt;
    if (low & D_CATALOG) f = vorax_catgets(catd, set, number, fmt);
    text.vsprintf(f, ap);
}

// ---------------------------------------------------------------- Printer

Printer::Printer(PrinterObj* o, unsigned int flags, unsigned int flagsHigh)
    : out(o), maskLow(flags), maskHigh(flagsHigh)
{
    program = dprintf_command();
}

// The printer owns its output, its buffered lines and a catalogue opened through catalog(). The
// shared process catalogue is not closed here.
Printer::~Printer()
{
    emptyBuffer();
    delete buffer;
    delete out;
    if (catd) vorax_catclose(catd);
}

// Hands out the pointer without a reference for the caller, so it stays valid only as long as
// something else holds one. acquireDefPrinter is the form to use when the default may be replaced
// meanwhile.
Printer* Printer::defPrinter()
{
    std::lock_guard<std::mutex> g(g_defMtx);
    if (!g_def && !g_defChosen) {
        g_defChosen = true;
        g_def = new Printer(new PrinterToStderr, D_ALWAYS);
        g_def->get_ref();
        publish_def_masks(g_def);
    }
    return g_def;
}

Printer* Printer::acquireDefPrinter()
{
    std::lock_guard<std::mutex> g(g_defMtx);
    if (!g_def && !g_defChosen) {
        g_defChosen = true;
        g_def = new Printer(new PrinterToStderr, D_ALWAYS);
        // This reference belongs to g_def itself and is given up by setDefPrinter.
        g_def->get_ref();
        publish_def_masks(g_def);
    }
    // Counted while g_defMtx is still held, so that setDefPrinter cannot drop the last reference
    // between reading g_def and counting. The caller must call rel_ref.
    if (g_def) g_def->get_ref();
    return g_def;
}

void Printer::setDefPrinter(Printer* p)
{
    Printer* old;
    {
        std::lock_guard<std::mutex> g(g_defMtx);
        // The new printer is counted before the old one is released, so choosing the current
        // default again cannot bring its count to zero.
        if (p) p->get_ref();
        old = g_def;
        g_def = p;
        g_defChosen = true;
        publish_def_masks(p);
    }
    // Released outside g_defMtx, because this may run the old printer's destructor, closing its
    // log.
    if (old) old->rel_ref();
}

int Printer::get_ref(const char*)
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    return ++refs;
}

int Printer::rel_ref(const char*)
{
    int n;
    {
        std::lock_guard<std::recursive_mutex> g(mtx);
        n = --refs;
    }
    // The guard's block has ended by now: the mutex is a member, and deleting the object with it
    // held would destroy a locked mutex.
    if (n == 0) delete this;
    return n;
}

int Printer::refCount()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    return refs;
}

int Printer::catalog(const char* name, const char* prog, int)
{
    void* d = vorax_catopen(name);
    std::lock_guard<std::recursive_mutex> g(mtx);
    if (catd) vorax_catclose(catd);
    catd = d;
    // The name is kept even when the opening failed. The printer then uses the null handle, and so
    // the default texts, rather than the process catalogue.
    catName = name ? name : "";
    if (prog && *prog) program = prog;
    return d != nullptr;
}

void Printer::setProgramName(const char* prog)
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    if (prog && *prog) program = prog;
}

vorax_catd Printer::catalogHandle()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    return catName.empty() ? processCatalogue() : catd;
}

const char* Printer::programName()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    return program.chars();
}

int Printer::flagIsSet(unsigned int low, unsigned int high)
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    return ((low & maskLow) | (high & maskHigh)) != 0;
}

void Printer::format(string& text, unsigned int low, int set, int number, const char* fmt,
                     va_list ap, int header)
{
    // A message without a header gets no prefix either; with one, the order is time, prefix, body.
    if (!header) {
        formatBody(text, low, set, number, fmt, ap);
        return;
    }
    headerText(text);
    string body;
    std::lock_guard<std::recursive_mutex> g(mtx);
    formatBody(body, low, set, number, fmt, ap);
    text += prefix;
    text += body;
}

void Printer::formatBody(string& text, unsigned int low, int set, int number, const char* fmt,
                         va_list ap)
{
    // under the lock: a text from the catalogue lives in the catalogue's
    // mapping, which catalog() may close
    std::lock_guard<std::recursive_mutex> g(mtx);
    formatWith(catName.empty() ? processCatalogue() : catd, text, low, set, number, fmt, ap);
}

// Takes over text. The lock is held throughout the output call, which is what lets setPrinterObj
// delete a replaced output.
void Printer::write(string* text)
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    if (out && enabled) out->dprintfx(text);
    else if (bufferMax > 0) keep(text);
    else delete text;
}

// Called with the lock held; takes over text and drops the oldest lines until it fits. With a
// maximum of 100, 90 bytes used and a line of 30, dropping a first line of 40 leaves 50, and the
// new total is 80. A line longer than the maximum empties the buffer and is kept alone.
void Printer::keep(string* text)
{
    if (!buffer) buffer = new UiList<string>;
    long len = text->length();
    while (buffer->count > 0 && bufferUsed + len > bufferMax) {
        string* old = buffer->delete_first();
        bufferUsed -= old->length();
        delete old;
    }
    buffer->insert_last(text);
    bufferUsed += len;
}

void Printer::emptyBuffer()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    if (!buffer) return;
    string* s;
    while ((s = buffer->delete_first()) != nullptr) delete s;
    buffer->destroy();
    bufferUsed = 0;
}

void Printer::setLogBuffer(long maxBytes)
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    if (maxBytes <= 0) {
        bufferMax = 0;
        emptyBuffer();
        return;
    }
    bufferMax = maxBytes;
    // The newest line stays even when it alone exceeds the new maximum, which matches what keep()
    // allows.
    while (buffer && buffer->count > 1 && bufferUsed > bufferMax) {
        string* old = buffer->delete_first();
        bufferUsed -= old->length();
        delete old;
    }
}

long Printer::logBufferSize()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    return bufferMax;
}

int Printer::logBufferLines()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    return buffer ? buffer->count : 0;
}

long Printer::logBufferBytes()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    return bufferUsed;
}

int Printer::selected(unsigned int low, unsigned int high)
{
    unsigned int sel = low & ~(D_CATALOG | D_NOHEADER);
    // D_CATALOG | D_NOHEADER with high 0 leaves sel 0 and so counts as D_ALWAYS.
    if ((low & D_CATALOG) && sel == 0 && high == 0) sel = D_ALWAYS;
    std::lock_guard<std::recursive_mutex> g(mtx);
    if (!out && bufferMax <= 0) return 0;
    // With printing off, a call is still formatted if there is a buffer to hold it.
    if (!enabled && bufferMax <= 0) return 0;
    return ((sel & maskLow) | (high & maskHigh)) != 0;
}

void Printer::vcatprintf(unsigned int low, unsigned int high, int set, int number,
                         const char* fmt, va_list ap)
{
    low |= D_CATALOG;
    if (!selected(low, high)) return;
    string* text = new string;
    format(*text, low, set, number, fmt, ap, !(low & D_NOHEADER));
    write(text);
}

void Printer::vdprintfx(unsigned int low, unsigned int high, const char* fmt, va_list ap)
{
    if (!selected(low, high)) return;
    int set = 0, number = 0;
    if (low & D_CATALOG) {
        // the older call form: fmt first, then set and number
        set = va_arg(ap, int);
        number = va_arg(ap, int);
    }
    string* text = new string;
    format(*text, low, set, number, fmt, ap, !(low & D_NOHEADER));
    write(text);
}

void Printer::dprintfx(unsigned int low, unsigned int high, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vdprintfx(low, high, fmt, ap);
    va_end(ap);
}

void Printer::dprintfx(unsigned int low, unsigned int high, int set, int number,
                       const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vcatprintf(low, high, set, number, fmt, ap);
    va_end(ap);
}

void Printer::setDebugFlags(unsigned int low, unsigned int high)
{
    {
        std::lock_guard<std::recursive_mutex> g(mtx);
        maskLow = low;
        maskHigh = high;
    }
    // The printer's mutex is released before g_defMtx is taken. acquireDefPrinter locks in the
    // order g_defMtx, then the printer, and holding both here the other way round could deadlock.
    std::lock_guard<std::mutex> g(g_defMtx);
    if (g_def == this) publish_def_masks(this);
}

// Makes the same choice as selected(), but on the published masks and without a lock. The two must
// stay in step, or calls that selected() would accept are lost here.
int Printer::defMayWrite(unsigned int low, unsigned int high)
{
    unsigned int sel = low & ~(D_CATALOG | D_NOHEADER);
    if ((low & D_CATALOG) && sel == 0 && high == 0) sel = D_ALWAYS;
    return ((sel & g_defLow.load(std::memory_order_relaxed)) | (high & g_defHigh.load(std::memory_order_relaxed))) != 0;
}

int Printer::setDebugFlags(const char* names)
{
    unsigned int low = 0, high = 0;
    int unknown = 0;
    // each name on its own, so that every unknown one is reported
    const char* p = names ? names : "";
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\n') ++p;
        if (!*p) break;
        const char* e = p;
        while (*e && *e != ' ' && *e != '\t' && *e != ',' && *e != '\n') ++e;
        string word(p, (int)(e - p));
        char bad[64];
        if (dprintf_parse_flags(word.chars(), &low, &high, bad, sizeof bad) > 0) {
            ++unknown;
            // Reported through this printer while its previous mask is still in force; the new one
            // is installed after the loop.
            dprintfx(D_ALWAYS | D_CATALOG, 0, RT_SET, RT_UNKNOWN_FLAG,
                     "%1$s: Unknown debug flag %2$s ignored.\n", programName(), bad);
        }
        p = e;
    }
    // D_ALWAYS is added whatever the names say, so a null or empty list leaves just that category
    // on.
    setDebugFlags(low | D_ALWAYS, high);
    return unknown;
}

unsigned int Printer::debugLow()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    return maskLow;
}

unsigned int Printer::debugHigh()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    return maskHigh;
}

void Printer::setPrefix(const char* p)
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    prefix = p ? p : "";
}

void Printer::disablePrint()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    enabled = 0;
    if (out) out->flushPrint();
}

void Printer::enablePrint(int on)
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    enabled = on != 0;
}

int Printer::printing()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    return enabled;
}

// Takes over o, which may be null. Writers use the output under the lock, so after the exchange no
// write() call is still inside the old one and it can be deleted unlocked.
void Printer::setPrinterObj(PrinterObj* o)
{
    PrinterObj* old;
    {
        std::lock_guard<std::recursive_mutex> g(mtx);
        old = out;
        out = o;
    }
    delete old;
}

// Returns -3 when no buffer is configured, -4 when it is empty, -1 when there is no output (the
// lines are dropped) or a write failed, and 0 otherwise. Holding the lock throughout keeps other
// threads' lines out of the dumped block.
int Printer::dumpLogsToFile()
{
    std::lock_guard<std::recursive_mutex> g(mtx);
    if (bufferMax <= 0) return -3;
    if (!buffer || buffer->count == 0) return -4;
    if (!out) {
        emptyBuffer();
        return -1;
    }
    int lines = buffer->count;
    int rc = 0;
    string* start = new string;
    headerText(*start);
    *start += prefix;
    string body;
    body.sprintf("===== %d buffered log lines follow =====\n", lines);
    *start += body;
    // The lines go straight to the output, since write() would put them back into the buffer while
    // printing is off.
    if (out->dprintfx(start) < 0) rc = -1;
    string* s;
    while ((s = buffer->delete_first()) != nullptr) {
        // The length must be read before the next call, which takes over the string.
        bufferUsed -= s->length();
        if (out->dprintfx(s) < 0) rc = -1;
    }
    bufferUsed = 0;
    string* end = new string;
    headerText(*end);
    *end += prefix;
    *end += "===== end of buffered log lines =====\n";
    if (out->dprintfx(end) < 0) rc = -1;
    return rc;
}

// ---------------------------------------------------------------- KwPrinter

int KwPrinter::initialize(int, const DaemonLog& log)
{
    int ok = 1;
    if (log.file && *log.file) {
        PrinterToFile* cur = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(mtx);
            // An output of another kind, or none, gives null here, and the log file is then opened
            // afresh.
            cur = dynamic_cast<PrinterToFile*>(out);
        }
        if (cur && cur->get_fp() && std::strcmp(cur->getName(), log.file) == 0) {
            // the same log again: keep the open file, take the new maximum
            cur->setMaxSize(log.maxSize);
        } else {
            PrinterToFile* f = new PrinterToFile(log.file, log.truncateOnOpen ? "w" : "a", log.maxSize);
            if (f->get_fp()) {
                setPrinterObj(f);
            } else {
                // Saved at once, because deleting f and formatting the message can change errno.
                int err = errno;
                delete f;
                ok = 0;
                {
                    std::lock_guard<std::recursive_mutex> g(mtx);
                    // Standard error is put in place only when the printer has no output yet.
                    if (!out) out = new PrinterToStderr;
                }
                dprintfx(D_ALWAYS | D_CATALOG, 0, RT_SET, RT_LOG_OPEN,
                         "%1$s: Cannot open log file %2$s: %3$s. Logging to standard error.\n",
                         programName(), log.file, std::strerror(err));
            }
        }
    }
    // Done after the output is settled, so that reports of unknown flag names go to the new log.
    setDebugFlags(log.debugFlags ? log.debugFlags : "");
    setLogBuffer(log.bufferSize);
    return ok;
}

// ---------------------------------------------------------------- helpers

void vorax_format_message(string& text, unsigned int low, int set, int number,
                          const char* fmt, va_list ap)
{
    // Uses the default printer for its catalogue; without one, the process catalogue serves
    // directly.
    Printer* p = Printer::acquireDefPrinter();
    if (p) {
        p->formatBody(text, low, set, number, fmt, ap);
        p->rel_ref();
    } else {
        formatWith(processCatalogue(), text, low, set, number, fmt, ap);
    }
}
