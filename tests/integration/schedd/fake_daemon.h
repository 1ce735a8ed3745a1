// The common frame of the peer stand-ins of the job queue daemon's tests:
// a daemon listening on one loopback address (outgoing connections speak
// from it too), writing its bound port to a ready file, and an events file
// with one line per event.
#ifndef VORAX_TESTS_INTEGRATION_SCHEDD_FAKE_DAEMON_H
#define VORAX_TESTS_INTEGRATION_SCHEDD_FAKE_DAEMON_H

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/objects/context.h"
#include "kwapi/net/net_process.h"

// The longest a stand-in waits for the job queue daemon to take what it
// sends. The daemon answers the first connection from the stand-in's
// address only once it has looked up that address's name, which a
// resolver that drops the query under load answers after two tries of 5 s.
const int kFakeAnswerWaitMs = 25000;

inline std::mutex& fake_events_mutex()
{
    static std::mutex m;
    return m;
}
inline FILE*& fake_events_file()
{
    static FILE* f = nullptr;
    return f;
}

inline void event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void event(const char* fmt, ...)
{
    std::lock_guard<std::mutex> g(fake_events_mutex());
    FILE* f = fake_events_file();
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fflush(f);
}

// A decoded element freed: a record through its reference count, any
// other element as itself.
inline void release_decoded(Element* e)
{
    if (Context* c = dynamic_cast<Context*>(e)) {
        c->get_ref(nullptr);
        c->rel_ref(nullptr);
    } else if (e) {
        e->deallocate();
    }
}

// The numbers of a comma list ("" is one 0).
inline std::vector<int> int_list(const std::string& list)
{
    std::vector<int> v;
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        v.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    return v;
}

// The answers a stand-in gives one request after another, from a comma
// list: the next one each call, the last one repeated.
class AnswerSequence {
public:
    explicit AnswerSequence(int only) : answers{only} {}
    void set(const std::string& list) { answers = int_list(list); }
    int next()
    {
        size_t n = calls++;
        return answers[n < answers.size() ? n : answers.size() - 1];
    }

private:
    std::vector<int> answers;
    std::atomic<size_t> calls{0};
};

class FakeDaemon : public KwNetProcess {
public:
    std::string addr, readyFile;
    int port = 0;
    // The options every stand-in takes: --events FILE, --ready FILE,
    // --addr A, --port P. True when key was one of them.
    bool option(const std::string& key, const std::string& value)
    {
        if (key == "--events") fake_events_file() = std::fopen(value.c_str(), "a");
        else if (key == "--ready") readyFile = value;
        else if (key == "--addr") addr = value;
        else if (key == "--port") port = std::atoi(value.c_str());
        else return false;
        return true;
    }
    int config() override
    {
        setHostName(addr.c_str());
        setListenAddress(addr.c_str());
        setStreamPort(port);
        return KwNetProcess::config();
    }
    int init_params() override { return 0; }
    int init_log() override { return 0; }
    void startThreads() override
    {
        KwNetProcess::startThreads();
        FILE* f = std::fopen((readyFile + ".tmp").c_str(), "w");
        if (f) {
            std::fprintf(f, "%d\n", boundStreamPort());
            std::fclose(f);
            std::rename((readyFile + ".tmp").c_str(), readyFile.c_str());
        }
    }
};

#endif
