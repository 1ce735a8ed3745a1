// The common frame of the stand-in daemons the negotiator's integration
// tests start: a stream listener at a given address on a free port, the
// port written to a ready file once it listens (a stand-in that cannot
// listen writes none and ends with status 1), one line per served order
// appended to an events file, and the common options --events, --ready,
// --address, --port (the port to listen at instead of a free one) and
// --log.
#ifndef VORAX_TESTS_INTEGRATION_NEGOTIATOR_STAND_IN_DAEMON_H
#define VORAX_TESTS_INTEGRATION_NEGOTIATOR_STAND_IN_DAEMON_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "kwapi/net/net_process.h"

class StandInDaemon : public KwNetProcess {
public:
    std::string ready, address = "127.0.0.1", events;
    int port = 0;

    int config() override
    {
        setListenAddress(address.c_str());
        setStreamPort(port);
        return KwNetProcess::config();
    }
    void startThreads() override
    {
        if (startStreamConnectionThread() != 0) {
            exit(1);
            return;
        }
        std::string tmp = ready + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (f) {
            std::fprintf(f, "%d\n", boundStreamPort());
            std::fclose(f);
            std::rename(tmp.c_str(), ready.c_str());
        }
    }
    // Takes a common option and its value; false for any other.
    bool option(const char* name, const char* value)
    {
        if (std::strcmp(name, "--events") == 0) events = value;
        else if (std::strcmp(name, "--ready") == 0) ready = value;
        else if (std::strcmp(name, "--address") == 0) address = value;
        else if (std::strcmp(name, "--port") == 0) port = std::atoi(value);
        else if (std::strcmp(name, "--log") == 0) {
            Printer* p = new Printer(new PrinterToFile(value, "a"), D_ALWAYS | D_FULLDEBUG, 0);
            Printer::setDefPrinter(p);
        } else
            return false;
        return true;
    }
    void event(const std::string& line)
    {
        std::lock_guard<std::mutex> g(eventsMutex);
        FILE* f = std::fopen(events.c_str(), "a");
        if (f) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
    static StandInDaemon* instance;

private:
    std::mutex eventsMutex;
};

#endif
