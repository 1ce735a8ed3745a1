// Test helper: the default printer replaced by one that keeps every
// written line in memory (time header removed).
#ifndef VORAX_TEST_LOG_CAPTURE_H
#define VORAX_TEST_LOG_CAPTURE_H

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "kwdebug.h"
#include "log/kwprinter.h"

// Text printed through the default printer ends up as strings in a vector that the test can read
// while other threads go on logging. LogCapture owns the vector and its mutex; the printer object
// holds only pointers to both, so they must outlive its last write.
class CapturePrinterObj : public PrinterObj {
public:
    explicit CapturePrinterObj(std::vector<std::string>* sink, std::mutex* m) : sink(sink), m(m) {}
    int open(char*) override { return 0; }
    int dprintfx(string* text) override
    {
        // Matches only at the start: "2024-03-05 12:00:00.123 ready" is kept as "ready", and text
        // without such a header is kept whole.
        static const std::regex header("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
        std::string s = std::regex_replace(std::string(text->chars()), header, "",
                                           std::regex_constants::format_first_only);
        // Read before the delete, as this method frees the text; the count still includes the
        // header.
        int n = text->length();
        delete text;
        std::lock_guard<std::mutex> g(*m);
        sink->push_back(s);
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

private:
    std::vector<std::string>* sink;
    std::mutex* m;
};

// Installs a capturing default printer with the given mask for its lifetime.
class LogCapture {
public:
    explicit LogCapture(unsigned int low, unsigned int high = 0)
    {
        printer = new Printer(new CapturePrinterObj(&lines_, &m_), low | D_ALWAYS, high);
        Printer::setDefPrinter(printer);
    }
    // Runs before the members are destroyed, so the default printer is replaced while lines_ and
    // m_ still exist.
    ~LogCapture() { Printer::setDefPrinter(nullptr); }
    void set_flags(unsigned int low, unsigned int high = 0) { printer->setDebugFlags(low | D_ALWAYS, high); }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m_);
        lines_.clear();
    }
    // Lines containing the given text.
    int count(const std::string& part)
    {
        int n = 0;
        // Searches a copy, without the lock; a line holding the text twice counts once.
        for (const std::string& l : lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
    Printer* printer;
};

#endif
