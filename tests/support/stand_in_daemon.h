// The frame the stand-in daemons of the starter's tests share (helper
// programs, which link only the library, so this header holds it all): a
// daemon of our layer with no log of its own, an events file with one line
// per event, and a ready file written once its listener is up.
#ifndef VORAX_TESTS_SUPPORT_STAND_IN_DAEMON_H
#define VORAX_TESTS_SUPPORT_STAND_IN_DAEMON_H

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "kwapi/net/net_process.h"

class StandInDaemon : public KwNetProcess {
public:
    // Opens the events file (appending); events before it go nowhere.
    static void openEvents(const std::string& path)
    {
        std::lock_guard<std::mutex> g(eventsMutex());
        eventsFile() = std::fopen(path.c_str(), "a");
    }
    // One line in the events file, written at once.
    static void event(const char* fmt, ...) __attribute__((format(printf, 1, 2)))
    {
        std::lock_guard<std::mutex> g(eventsMutex());
        FILE* f = eventsFile();
        if (!f)
            return;
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(f, fmt, ap);
        va_end(ap);
        std::fputc('\n', f);
        std::fflush(f);
    }

    int init_log() override { return 0; }

    // The ready file: value and a newline, whole or not at all.
    void writeReady(int value)
    {
        std::string tmp = readyFile + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f)
            return;
        std::fprintf(f, "%d\n", value);
        std::fclose(f);
        std::rename(tmp.c_str(), readyFile.c_str());
    }

    std::string readyFile;

private:
    static std::mutex& eventsMutex()
    {
        static std::mutex m;
        return m;
    }
    static FILE*& eventsFile()
    {
        static FILE* f = nullptr;
        return f;
    }
};

#endif
