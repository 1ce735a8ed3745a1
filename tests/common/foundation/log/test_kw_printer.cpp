// Printer, catalogued messages, debug masks, log files.
#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_catalog.h"
#include "foundation/log/kw_printer.h"
#include "file_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string readAll(FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    return s;
}

// A printer writing to a temporary file, its text read back on demand.
struct FilePrinter {
    FILE* f = std::tmpfile();
    Printer* p;
    FilePrinter(unsigned int low, unsigned int high = 0) : p(new Printer(new PrinterToFile(f, "test"), low, high)) {}
    ~FilePrinter()
    {
        delete p;
        std::fclose(f);
    }
    std::string text() { return readAll(f); }
};

// Restores VORAX_CATALOG_PATH at the end of a test.
struct CatalogPathGuard {
    std::string saved;
    bool had;
    CatalogPathGuard()
    {
        const char* v = std::getenv("VORAX_CATALOG_PATH");
        had = v != nullptr;
        if (v) saved = v;
    }
    ~CatalogPathGuard()
    {
        if (had) setenv("VORAX_CATALOG_PATH", saved.c_str(), 1);
        else unsetenv("VORAX_CATALOG_PATH");
    }
};

}  // namespace

// The shipped catalogue (the tests' VORAX_CATALOG_PATH points at it) and an
// empty directory in its place.
TEST(PrinterCatalog, CataloguedMessageWithAndWithoutCatalogue)
{
    CatalogPathGuard guard;
    ASSERT_NE(std::getenv("VORAX_CATALOG_PATH"), nullptr);

    FilePrinter with(D_ALWAYS);
    EXPECT_EQ(with.p->catalog("vorax.cat", "kwtest", 0), 1);
    with.p->dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, 99, 1, "DEFAULT %1$s %2$s\n", "kwtest", "D_BOGUS");
    // the older form: default text first, then set and number
    with.p->dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, "DEFAULT %1$s %2$s\n", 99, 1, "kwtest", "D_OTHER");
    EXPECT_EQ(with.text(),
              "kwtest: Unknown debug flag D_BOGUS ignored.\n"
              "kwtest: Unknown debug flag D_OTHER ignored.\n");

    std::string empty = make_temp_dir("vorax-log");
    setenv("VORAX_CATALOG_PATH", empty.c_str(), 1);
    FilePrinter without(D_ALWAYS);
    EXPECT_EQ(without.p->catalog("vorax.cat", "kwtest", 0), 0);
    without.p->dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, 99, 1, "DEFAULT %1$s %2$s\n", "kwtest", "D_BOGUS");
    without.p->dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, "DEFAULT %1$s %2$s\n", 99, 1, "kwtest", "D_OTHER");
    // a number the catalogue does not have falls back as well
    with.p->dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, 99, 999, "missing %1$d\n", 7);
    EXPECT_EQ(without.text(), "DEFAULT kwtest D_BOGUS\nDEFAULT kwtest D_OTHER\n");

    // unset, the build's own catalogue directory is searched
    unsetenv("VORAX_CATALOG_PATH");
    void* built = vorax_catopen("vorax.cat");
    EXPECT_NE(built, nullptr);
    vorax_catclose(built);
    EXPECT_NE(with.text().find("missing 7\n"), std::string::npos);
    rmdir(empty.c_str());
}

// A catalogue of the test's own, to reorder arguments and to carry texts
// that must not be used.
class PositionalCatalog : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-log");
        std::ofstream msg(dir + "/t.msg");
        msg << "$quote \"\n$set 5\n"
            << "1 \"%2$s comes before %1$d\\n\"\n"
            << "2 \"%1$s %n\\n\"\n"
            << "3 \"%1$d and %2$d\\n\"\n"
            << "4 \"%3$s only\\n\"\n"
            << "5 \"%2$f beyond\\n\"\n";
        msg.close();
        std::string cmd = "gencat " + dir + "/vorax.cat " + dir + "/t.msg";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        setenv("VORAX_CATALOG_PATH", dir.c_str(), 1);
    }
    void TearDown() override
    {
        std::remove((dir + "/t.msg").c_str());
        std::remove((dir + "/vorax.cat").c_str());
        rmdir(dir.c_str());
    }
    CatalogPathGuard guard;
    std::string dir;
};

TEST_F(PositionalCatalog, ReordersAndRefusesMismatchedTexts)
{
    FilePrinter fp(D_ALWAYS);
    ASSERT_EQ(fp.p->catalog("vorax.cat", "kwtest", 0), 1);
    const unsigned int f = D_ALWAYS | D_NOHEADER | D_CATALOG;
    fp.p->dprintfx(f, 0, 5, 1, "%1$d comes after %2$s\n", 42, "text");
    fp.p->dprintfx(f, 0, 5, 2, "no %%n here %1$s\n", "ok");            // %n: default used
    fp.p->dprintfx(f, 0, 5, 3, "%1$d and %2$s\n", 1, "two");           // types differ
    fp.p->dprintfx(f, 0, 5, 4, "%1$s %2$d %3$s\n", "a", 2, "c");       // skips int args: fine
    fp.p->dprintfx(f, 0, 5, 5, "%1$s %2$s\n", "a", "b");               // more/other args
    fp.p->dprintfx(f, 0, "%1$d comes after %2$s\n", 5, 1, 43, "older");
    EXPECT_EQ(fp.text(),
              "text comes before 42\n"
              "no %n here ok\n"
              "1 and two\n"
              "c only\n"
              "a b\n"
              "older comes before 43\n");

    string buf;
    dprintfToBuf(buf, 0x82, 5, 1, "%1$d comes after %2$s\n", 7, "buffer");
    // dprintfToBuf uses the default printer's catalogue, which is the
    // process's "vorax.cat" from wherever it was first found
    EXPECT_TRUE(std::string(buf.chars()) == "buffer comes before 7\n" ||
                std::string(buf.chars()) == "7 comes after buffer\n") << buf.chars();
}

// Printers that name only their program share the process's catalogue:
// one handle for all of them, the catalogued texts under their own name.
TEST(PrinterCatalog, ProgramNameAloneSharesTheProcessCatalogue)
{
    CatalogPathGuard guard;
    ASSERT_NE(std::getenv("VORAX_CATALOG_PATH"), nullptr);
    FilePrinter own(D_ALWAYS), a(D_ALWAYS), b(D_ALWAYS);
    ASSERT_EQ(own.p->catalog("vorax.cat", "kwown", 0), 1);
    a.p->setProgramName("kwtest");
    b.p->setProgramName("");   // an empty name keeps the one it had
    EXPECT_STREQ(a.p->programName(), "kwtest");
    EXPECT_STRNE(b.p->programName(), "");
    ASSERT_NE(a.p->catalogHandle(), nullptr);
    EXPECT_EQ(a.p->catalogHandle(), b.p->catalogHandle());
    EXPECT_NE(a.p->catalogHandle(), own.p->catalogHandle());
    a.p->dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, 99, 1, "DEFAULT %1$s %2$s\n", a.p->programName(), "D_BOGUS");
    EXPECT_EQ(a.text(), "kwtest: Unknown debug flag D_BOGUS ignored.\n");
}

TEST(PrinterCatalog, FormatCompatibility)
{
    struct Case { const char* cat; const char* def; int ok; } cases[] = {
        {"%2$s %1$d", "%1$d %2$s", 1},
        {"%s %d", "%1$s %2$d", 1},
        {"%1$s %2$s", "%1$s %2$d", 0},
        {"%1$ld", "%1$d", 0},
        {"%3$s", "%1$d %2$s %3$s", 1},
        {"%3$s", "%1$f %2$s %3$s", 0},   // a double cannot be stepped over
        {"%1$s %s", "%1$s %2$s", 0},     // mixed forms
        {"%n", "%n", 0},
        {"100%% done %1$-16s", "%1$s", 1},
        {"%1$*2$d", "%1$d %2$d", 1},
        {"%4$s", "%1$s", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vorax_formats_compatible(c.cat, c.def), c.ok) << c.cat << " / " << c.def;
}

TEST(PrinterMask, CategoryFilteringAcrossWords)
{
    struct Case { unsigned int maskLo, maskHi, lo, hi; bool written; } cases[] = {
        {D_ALWAYS, 0, D_ALWAYS, 0, true},
        {D_ALWAYS, 0, D_LOCKING, 0, false},
        {D_ALWAYS | D_LOCKING, 0, D_LOCKING, 0, true},
        {D_ALWAYS, D_REFCOUNT_HI, 0, D_REFCOUNT_HI, true},
        {D_ALWAYS, D_REFCOUNT_HI, 0, D_PERF_HI, false},
        {D_ALWAYS, 0, 0, D_REFCOUNT_HI, false},
        {D_ALWAYS, D_PERF_HI, D_FULLDEBUG, D_PERF_HI, true},   // any one bit suffices
        {0x80000000u, 0, D_ALWAYS, 0, false},                  // an error-only printer
        {0x80000000u, 0, 0x80000000u, 0, true},
        {D_ALWAYS, 0, D_NOHEADER, 0, false},                    // not a category
        {D_ALWAYS, 0, D_ALWAYS | D_NOHEADER, 0, true},
        {D_ALWAYS, 0, D_CATALOG, 0, true},                      // bare catalogued call
        {D_FULLDEBUG, 0, D_CATALOG | D_ALWAYS, 0, false},
    };
    for (const Case& c : cases) {
        FilePrinter fp(c.maskLo, c.maskHi);
        if (c.lo & D_CATALOG) fp.p->dprintfx(c.lo, c.hi, 1, 999, "x\n");
        else fp.p->dprintfx(c.lo, c.hi, "x\n");
        EXPECT_EQ(!fp.text().empty(), c.written)
            << std::hex << c.maskLo << "/" << c.maskHi << " call " << c.lo << "/" << c.hi;
        EXPECT_EQ(fp.p->flagIsSet(c.lo & ~(D_NOHEADER | D_CATALOG), c.hi) != 0,
                  ((c.lo & ~(D_NOHEADER | D_CATALOG) & c.maskLo) | (c.hi & c.maskHi)) != 0);
    }
}

TEST(PrinterMask, DefaultPrinterAndFlagTest)
{
    FilePrinter* fp = new FilePrinter(D_ALWAYS | D_LOCKING, D_REFCOUNT_HI);
    fp->p->get_ref();
    Printer::setDefPrinter(fp->p);
    EXPECT_TRUE(dprintf_flag_is_set(D_LOCKING, 0));
    EXPECT_TRUE(dprintf_flag_is_set(0, D_REFCOUNT_HI));
    EXPECT_FALSE(dprintf_flag_is_set(D_FULLDEBUG, D_PERF_HI));
    dprintfx(D_LOCKING, 0, "lock %d\n", 1);
    dprintfx(D_FULLDEBUG, 0, "hidden\n");
    dprintf_set_flags(D_ALWAYS | D_FULLDEBUG, 0);
    dprintfx(D_FULLDEBUG, 0, "shown\n");
    Printer::setDefPrinter(nullptr);
    EXPECT_FALSE(dprintf_flag_is_set(D_ALWAYS, 0));
    dprintfx(D_ALWAYS, 0, "nowhere\n");   // no default printer: nothing, no crash
    std::string text = fp->text();
    EXPECT_NE(text.find("lock 1\n"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("shown\n"), std::string::npos);
    EXPECT_EQ(text.find("nowhere"), std::string::npos);
    EXPECT_EQ(fp->p->refCount(), 1);   // the default's reference is gone
    EXPECT_EQ(fp->p->rel_ref(), 0);     // the last one deletes the printer
    fp->p = nullptr;
    delete fp;
}

TEST(PrinterLine, HeaderPrefixAndDisable)
{
    FilePrinter fp(D_ALWAYS);
    fp.p->setPrefix("kwtest: ");
    fp.p->dprintfx(D_ALWAYS, 0, "with %s\n", "header");
    fp.p->dprintfx(D_ALWAYS | D_NOHEADER, 0, "bare\n");
    fp.p->disablePrint();
    fp.p->dprintfx(D_ALWAYS, 0, "while disabled\n");
    fp.p->enablePrint(1);
    fp.p->dprintfx(D_ALWAYS | D_NOHEADER, 0, "again\n");
    std::string t = fp.text();
    std::regex form("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} kwtest: with header\n"
                    "bare\nagain\n$");
    EXPECT_TRUE(std::regex_match(t, form)) << t;
}

TEST(PrinterFlags, ParsingNames)
{
    struct Case { const char* text; unsigned int lo, hi; int unknown; } cases[] = {
        {"D_LOCKING D_FULLDEBUG", D_LOCKING | D_FULLDEBUG, 0, 0},
        {"  d_locking,\tD_REFCOUNT  ", D_LOCKING, D_REFCOUNT_HI, 0},
        {"D_PERF D_FAIRSHARE D_RESERVATION", 0, D_PERF_HI | D_FAIRSHARE_HI | D_RESERVATION_HI, 0},
        {"D_NEGOTIATE D_SCHEDD", D_NEGOTIATE, 0, 0},
        {"D_LOCKING D_NOSUCH D_ALSO_BAD", D_LOCKING, 0, 2},
        {"", 0, 0, 0},
        {"D_LOCK", 0, 0, 1},   // no prefix matching
    };
    for (const Case& c : cases) {
        unsigned int lo = 0, hi = 0;
        char bad[32] = "";
        EXPECT_EQ(dprintf_parse_flags(c.text, &lo, &hi, bad, sizeof bad), c.unknown) << c.text;
        EXPECT_EQ(lo, c.lo) << c.text;
        EXPECT_EQ(hi, c.hi) << c.text;
        if (c.unknown) {
            EXPECT_STRNE(bad, "");
        }
    }

    CatalogPathGuard guard;
    FilePrinter fp(D_ALWAYS);
    fp.p->catalog("vorax.cat", "kwtest", 0);
    EXPECT_EQ(fp.p->setDebugFlags("D_STREAM D_WRONG"), 1);
    EXPECT_EQ(fp.p->debugLow(), D_ALWAYS | D_STREAM);   // D_ALWAYS is always on
    EXPECT_NE(fp.text().find("kwtest: Unknown debug flag D_WRONG ignored.\n"), std::string::npos);
}

// The file printer hands back what it wrote; the printer on standard output
// stays on it whatever it is asked to open, and neither copies its output.
TEST(PrinterFile, WriteResultsAndTheStandardOutputPrinter)
{
    FILE* f = std::tmpfile();
    {
        PrinterToFile fp(f, "test");
        EXPECT_EQ(fp.dprintfx(new string("twelve bytes")), 12);
        EXPECT_EQ(fp.dprintfx(nullptr), 0);
        EXPECT_EQ(fp.dcopy(const_cast<char*>("copy")), -1);
        EXPECT_STREQ(fp.getName(), "test");
        fp.disablePrint();
        EXPECT_EQ(fp.dprintfx(new string("dropped")), 0);
    }
    EXPECT_EQ(readAll(f), "twelve bytes");
    std::fclose(f);

    PrinterToStdout out;
    std::string dir = make_temp_dir("vorax-log");
    std::string path = dir + "/StdoutLog";
    EXPECT_EQ(out.open(const_cast<char*>(path.c_str())), 0);
    EXPECT_EQ(out.open(const_cast<char*>("/nonexistent/dir/log")), 0);
    EXPECT_EQ(out.get_fp(), stdout);
    EXPECT_STREQ(out.getName(), "stdout");
    EXPECT_EQ(out.dcopy(const_cast<char*>(path.c_str())), -1);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << "open made a file";
}

TEST(PrinterFile, RolloverSavesOldLog)
{
    std::string dir = make_temp_dir("vorax-log");
    std::string path = dir + "/NegotiatorLog";
    {
        std::ofstream old(path + ".old");
        old << "an older save\n";
    }
    {
        KwPrinter p;
        DaemonLog log;
        log.file = path.c_str();
        log.debugFlags = "D_LOCKING";
        log.maxSize = 200;
        ASSERT_EQ(p.initialize(1, log), 1);
        for (int i = 0; i < 12; ++i) p.dprintfx(D_ALWAYS | D_NOHEADER, 0, "line %02d 0123456789\n", i);
        // 12 lines of 20 bytes: 10 fill the first file, the 11th saves it
    }
    std::string cur = read_file(path), old = read_file(path + ".old");
    std::string firstTen, lastTwo;
    for (int i = 0; i < 12; ++i) {
        char b[32];
        std::snprintf(b, sizeof b, "line %02d 0123456789\n", i);
        (i < 10 ? firstTen : lastTwo) += b;
    }
    EXPECT_EQ(old, firstTen);
    EXPECT_EQ(cur, lastTwo);

    // reinitialised with truncate-on-open: the log starts empty
    {
        KwPrinter p;
        DaemonLog log;
        log.file = path.c_str();
        log.truncateOnOpen = 1;
        ASSERT_EQ(p.initialize(1, log), 1);
        p.dprintfx(D_ALWAYS | D_NOHEADER, 0, "fresh\n");
        // the same file again: kept open, not truncated a second time
        ASSERT_EQ(p.initialize(1, log), 1);
        p.dprintfx(D_ALWAYS | D_NOHEADER, 0, "kept\n");
    }
    EXPECT_EQ(read_file(path), "fresh\nkept\n");

    KwPrinter bad;
    DaemonLog nolog;
    std::string missing = dir + "/no/such/dir/log";
    nolog.file = missing.c_str();
    EXPECT_EQ(bad.initialize(1, nolog), 0);
    std::remove(path.c_str());
    std::remove((path + ".old").c_str());
    rmdir(dir.c_str());
}

// A log file is never opened through a planted link, and its mode does not
// follow the umask: 0644 at the first opening and again after a save.
TEST(PrinterFile, LogFileRefusesLinksAndKeepsItsMode)
{
    std::string dir = make_temp_dir("vorax-log");
    std::string secret = dir + "/secret";
    {
        std::ofstream f(secret);
        f << "private\n";
    }
    chmod(secret.c_str(), 0600);
    std::string link = dir + "/LinkedLog";
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    mode_t oldMask = umask(0);
    for (const char* mode : {"a", "w"}) {
        PrinterToFile out(link.c_str(), mode, 0);
        EXPECT_EQ(out.get_fp(), nullptr) << mode;
    }
    // a FIFO in the log's place is refused too, without waiting for a reader
    std::string fifo = dir + "/FifoLog";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    {
        PrinterToFile out(fifo.c_str(), "a", 0);
        EXPECT_EQ(out.get_fp(), nullptr);
    }
    EXPECT_EQ(read_file(secret), "private\n");

    std::string path = dir + "/Log";
    {
        std::ofstream pre(path);   // an existing file made wide open
    }
    chmod(path.c_str(), 0666);
    {
        Printer p(new PrinterToFile(path.c_str(), "a", 40), D_ALWAYS);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // three lines of 17 bytes past a maximum of 40: the file is saved
        // and opened afresh, with the same mode
        for (int i = 0; i < 3; ++i) p.dprintfx(D_ALWAYS | D_NOHEADER, 0, "0123456789abcdef\n");
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(stat((path + ".old").c_str(), &st), 0);
    }
    umask(oldMask);
    for (const char* f : {"/secret", "/LinkedLog", "/FifoLog", "/Log", "/Log.old"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
}

TEST(PrinterFile, ConcurrentWritersProduceWholeLines)
{
    std::string dir = make_temp_dir("vorax-log");
    std::string path = dir + "/log";
    const int threads = 8, perThread = 400;
    {
        Printer p(new PrinterToFile(path.c_str(), "w", 0), D_ALWAYS);
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&p, t] {
                for (int i = 0; i < perThread; ++i)
                    p.dprintfx(D_ALWAYS, 0, "writer %d line %d %s\n", t, i,
                               "................................................................");
            });
        for (auto& th : ts) th.join();
    }
    std::ifstream in(path);
    std::regex form("^[0-9-]{10} [0-9:]{8}\\.[0-9]{3} writer ([0-9]+) line ([0-9]+) \\.{64}$");
    std::map<int, int> next;
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(next[t], i);   // each writer's lines in its own order
        next[t] = i + 1;
        ++lines;
    }
    EXPECT_EQ(lines, threads * perThread);
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

TEST(PrinterFatal, KwexceptLogsAndExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            _kwexcept_File = "unit.cpp";
            _kwexcept_Line = 12;
            _kwexcept_Exit = 1;
            kwexcept("table %s is corrupt", "T");
        },
        ::testing::ExitedWithCode(1), "unit.cpp:12: table T is corrupt");
    EXPECT_DEATH({ KWEXCEPT("via macro %d", 3); }, "test_kw_printer.cpp:[0-9]+: via macro 3");
}

int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The log buffer keeps what the mask selects while printing is off, drops
// its oldest lines past its size, and a dump writes them once between a
// start and an end line. The results are those the log orders answer with.
TEST(PrinterBuffer, KeepsLinesWhilePrintingIsOffAndDumpsThemOnce)
{
    FilePrinter fp(D_ALWAYS);
    Printer& p = *fp.p;
    // No buffer: disabled. A buffer with nothing in it: empty.
    EXPECT_EQ(p.dumpLogsToFile(), -3);
    p.setLogBuffer(1000);
    EXPECT_EQ(p.dumpLogsToFile(), -4);

    // While printing is on, lines go to the output and not to the buffer.
    p.dprintfx(D_ALWAYS | D_NOHEADER, 0, "printed %d\n", 1);
    EXPECT_EQ(p.logBufferLines(), 0);

    p.enablePrint(0);
    p.dprintfx(D_ALWAYS | D_NOHEADER, 0, "kept %d\n", 2);
    p.dprintfx(D_LOCKING | D_NOHEADER, 0, "not selected\n");
    p.dprintfx(D_ALWAYS | D_NOHEADER, 0, "kept %d\n", 3);
    EXPECT_EQ(p.logBufferLines(), 2);
    EXPECT_EQ(p.logBufferBytes(), 14);
    EXPECT_EQ(fp.text(), "printed 1\n");

    // A dump is an explicit order: it writes also while printing is off.
    EXPECT_EQ(p.dumpLogsToFile(), 0);
    std::string text = fp.text();
    EXPECT_NE(text.find("===== 2 buffered log lines follow =====\nkept 2\nkept 3\n"), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "===== end of buffered log lines =====\n"), 1);
    EXPECT_EQ(p.logBufferLines(), 0);
    EXPECT_EQ(p.dumpLogsToFile(), -4);
    EXPECT_EQ(countOf(fp.text(), "kept 2"), 1);
    p.enablePrint(1);
}

TEST(PrinterBuffer, OldestLinesGoFirstAndZeroDisables)
{
    FilePrinter fp(D_ALWAYS);
    Printer& p = *fp.p;
    p.setLogBuffer(20);
    p.disablePrint();
    for (const char* line : {"line one\n", "line two\n", "line three\n"})
        p.dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", line);
    // 9 + 9 + 11 bytes do not fit in 20: the first line went.
    EXPECT_EQ(p.logBufferLines(), 2);
    EXPECT_EQ(p.logBufferBytes(), 20);
    // A line longer than the whole buffer is kept alone.
    p.dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", "a line longer than twenty bytes\n");
    EXPECT_EQ(p.logBufferLines(), 1);
    // Shrinking drops the oldest; 0 disables and empties the buffer.
    p.setLogBuffer(5);
    EXPECT_EQ(p.logBufferLines(), 1);
    p.setLogBuffer(0);
    EXPECT_EQ(p.logBufferLines(), 0);
    EXPECT_EQ(p.dumpLogsToFile(), -3);
    p.dprintfx(D_ALWAYS | D_NOHEADER, 0, "lost\n");
    EXPECT_EQ(p.logBufferLines(), 0);
    EXPECT_EQ(fp.text(), "");
}

TEST(PrinterBuffer, DaemonLogSettingsSizeTheBuffer)
{
    std::string dir = make_temp_dir("vorax-log");
    std::string path = dir + "/buffered.log";
    KwPrinter kp;
    DaemonLog log;
    log.file = path.c_str();
    log.debugFlags = "";
    log.bufferSize = 4096;
    ASSERT_EQ(kp.initialize(1, log), 1);
    EXPECT_EQ(kp.logBufferSize(), 4096);
    kp.enablePrint(0);
    kp.dprintfx(D_ALWAYS, 0, "while off\n");
    kp.enablePrint(1);
    EXPECT_EQ(kp.dumpLogsToFile(), 0);
    kp.setPrinterObj(nullptr);
    std::string text = read_file(path);
    EXPECT_EQ(countOf(text, "while off\n"), 1) << text;
    log.bufferSize = 0;
    kp.initialize(1, log);
    EXPECT_EQ(kp.dumpLogsToFile(), -3);
    kp.setPrinterObj(nullptr);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(PrinterCommand, ProgramName)
{
    dprintf_set_command("/usr/sbin/Vorax_negotiator");
    EXPECT_STREQ(dprintf_command(), "Vorax_negotiator");
}
