/*
 * Collects log output in memory so tests can search it. The constructor installs a printer whose
 * sink strips the time header and passes the text to add(), and the destructor resets the default
 * printer to null. A mutex guards the stored lines, since writers and the test may run on
 * different threads.
 */
#include "log_capture.h"

#include <regex>

#include "foundation/log/kw_printer.h"

namespace {

// Hands every written line, time header removed, to its capture.
class CapturePrinterObj : public PrinterObj {
public:
    explicit CapturePrinterObj(LogCapture* cap) : cap(cap) {}
    int open(char*) override { return 0; }
    int dprintfx(string* text) override
    {
        static const std::regex header("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
        std::string s = std::regex_replace(std::string(text->chars()), header, "",
                                           std::regex_constants::format_first_only);
        int n = text->length();
        // The sink owns the text it is handed, so the length is read before the delete; it still
        // counts the header.
        delete text;
        cap->add(s);
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

private:
    LogCapture* cap;
};

}  // namespace

LogCapture::LogCapture(unsigned int low, unsigned int high)
{
    printer = new Printer(new CapturePrinterObj(this), low | D_ALWAYS, high);
    Printer::setDefPrinter(printer);
}

LogCapture::~LogCapture() { Printer::setDefPrinter(nullptr); }

void LogCapture::set_flags(unsigned int low, unsigned int high) { printer->setDebugFlags(low | D_ALWAYS, high); }

std::vector<std::string> LogCapture::lines()
{
    std::lock_guard<std::mutex> g(m_);
    return lines_;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
}

int LogCapture::count(const std::string& part)
{
    int n = 0;
    // Searches the copy lines() returns; holding m_ here as well would deadlock, as the mutex is
    // not recursive.
    for (const std::string& l : lines())
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

void LogCapture::add(const std::string& line)
{
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(line);
}
