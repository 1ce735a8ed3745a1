// The client side of a command program.
#include "kwapi/client/api_process.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

namespace {

std::string strip(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
    return s.substr(b, e - b);
}

}  // namespace

// The order matters: the configuration must be loaded before refreshCentralManager, which looks up
// LOG and CENTRAL_MANAGER_LIST in it. A configuration that is already loaded (generation above 0)
// is used as it is. If gethostname fails, the official name is empty.
ApiProcess::ApiProcess()
{
    ConfigStore& cfg = ConfigStore::instance();
    if (cfg.generation() == 0) cfg.load(nullptr, 0);
    status = cfg.generation() > 0 ? 0 : -1;
    char h[256] = {0};
    if (gethostname(h, sizeof(h) - 1) != 0) h[0] = '\0';
    official = adjustHostName(h);
    refreshCentralManager();
}

// The instance is made on the first call and not deleted here, so the pointers that
// officialHostname and centralManager lead to stay usable. The argument has no effect.
ApiProcess* ApiProcess::create(int)
{
    if (!theApiProcess) theApiProcess = new ApiProcess();
    return theApiProcess;
}

void ApiProcess::refreshCentralManager()
{
    cm.clear();
    std::string log = ConfigStore::instance().get_string("LOG");
    if (!log.empty()) {
        if (char* r = ReadCmRec(log.c_str())) {
            cm = r;
            free(r);
        }
    }
    // Reached when LOG is not set, the record cannot be read, or it holds only white space, which
    // ReadCmRec gives back as "".
    if (cm.empty()) {
        std::vector<std::string> list = ConfigStore::instance().get_list("CENTRAL_MANAGER_LIST");
        if (!list.empty()) cm = list[0];
    }
}

int ApiProcess::reconfig()
{
    ConfigStore& cfg = ConfigStore::instance();
    if (cfg.generation() == 0) cfg.load(nullptr, 0);
    else cfg.reread();
    // The status tells whether a configuration is in force, not whether this reread succeeded. The
    // official host name is not worked out again.
    status = cfg.generation() > 0 ? 0 : -1;
    refreshCentralManager();
    return status;
}

std::vector<std::string> ApiProcess::centralManagers() const
{
    std::vector<std::string> all;
    if (!cm.empty()) all.push_back(cm);
    // Only the manager in charge is filtered out, by exact text: with cm "b" and the list a, b, c
    // the result is b, a, c. Repeats of other names within the list stay.
    for (const std::string& c : ConfigStore::instance().get_list("CENTRAL_MANAGER_LIST"))
        if (c != cm) all.push_back(c);
    return all;
}

int ApiProcess::negotiatorPort() const { return ConfigStore::instance().get_int("NEGOTIATOR_STREAM_PORT", 9614); }
int ApiProcess::masterPort() const { return ConfigStore::instance().get_int("MASTER_STREAM_PORT", 9616); }
int ApiProcess::scheddPort() const { return ConfigStore::instance().get_int("SCHEDD_STREAM_PORT", 9605); }
int ApiProcess::startdPort() const { return ConfigStore::instance().get_int("STARTD_STREAM_PORT", 9611); }

FILE* OpenCmFile(const char* dir, const char* mode)
{
    if (!dir) return nullptr;
    char path[4096];
    int n = std::snprintf(path, sizeof(path), "%s/%s", dir, "Vorax_CM");
    // snprintf returns the length it needed without the terminator, so a result equal to the
    // buffer size already means a cut path.
    if (n < 0 || n >= static_cast<int>(sizeof(path))) return nullptr;   // never opened truncated
    // With mask 022 a newly created record gets mode 0644, whatever mask the user has. The mask
    // belongs to the whole process, so it is put back right after the open.
    mode_t old = umask(022);
    FILE* f = std::fopen(path, mode);
    umask(old);
    return f;
}

char* ReadCmRec(const char* dir)
{
    char* raw = read_cm_rec(dir);
    if (!raw) return nullptr;
    std::string s = strip(raw);
    free(raw);
    // The copy comes from strdup because callers release it with free, as refreshCentralManager
    // does.
    return strdup(s.c_str());
}

std::string formFullHostname(const char* name) { return adjustHostName(name); }

// Asks the resolver, so it can block on a name lookup. When the lookup fails or gives "localhost",
// the name passed in is kept; either way the result is lower case. Null or empty gives "".
std::string adjustHostName(const char* name)
{
    if (!name || !*name) return "";
    std::string n = name;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && *res->ai_canonname && std::strcmp(res->ai_canonname, "localhost") != 0)
            n = res->ai_canonname;
        freeaddrinfo(res);
    }
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

std::string trim_domain(const char* name)
{
    if (!name) return "";
    const char* dot = std::strchr(name, '.');
    return dot ? std::string(name, dot - name) : std::string(name);
}

PROC_ID* ConvertToProcId(const char* text)
{
    // Every host text stays valid for the process: the readers keep the
    // pointers of several identifiers at once.
    static PROC_ID id;
    // A deque, because push_back leaves references to its existing elements valid, which a vector
    // would not. One entry is added per successful call and none is removed.
    static std::deque<std::string> hosts;
    if (!text || !*text) return nullptr;
    std::vector<std::string> parts;
    std::string cur;
    for (const char* p = text; *p; p++) {
        if (*p == '.') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    parts.push_back(cur);
    // At most nine digits, so the value (999999999 at most) fits an int and atoi cannot overflow.
    auto number = [](const std::string& s, int& v) {
        if (s.empty() || s.size() > 9) return false;
        for (char c : s)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = std::atoi(s.c_str());
        return true;
    };
    // From the right: the trailing numbers are job (and step), the rest the host.
    int job = 0, step = -1;
    // Two trailing numbers are taken as job and step, one as the job alone: "node1.12.3" is job
    // 12, step 3 on node1; "12.3" is the same without a host; "node1.12" is job 12 with step -1. A
    // host whose last label is a number therefore needs the step given too, or that label is read
    // as the job.
    size_t n = parts.size();
    int a = 0, b = 0;
    std::string h;
    if (n >= 2 && number(parts[n - 1], b) && number(parts[n - 2], a)) {
        // host.job.step or job.step: when a word before them exists it is the host
        job = a;
        step = b;
        for (size_t i = 0; i + 2 < n; i++) h += (i ? "." : "") + parts[i];
    } else if (number(parts[n - 1], a)) {
        job = a;
        for (size_t i = 0; i + 1 < n; i++) h += (i ? "." : "") + parts[i];
        if (n >= 2 && h.empty()) return nullptr;
    } else {
        return nullptr;
    }
    if (job <= 0) return nullptr;
    // Without an instance the plain gethostname result is used, so this call does not cause the
    // configuration to be loaded. A host that was typed is kept as typed, not made canonical.
    if (h.empty()) {
        ApiProcess* p = ApiProcess::theApiProcess;
        if (p) h = p->officialHostname();
        else {
            char buf[256] = {0};
            if (gethostname(buf, sizeof(buf) - 1) == 0) h = buf;
        }
    }
    for (char c : h)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '/') return nullptr;
    hosts.push_back(h);
    id.cluster = job;
    id.proc = step;
    id.host = const_cast<char*>(hosts.back().c_str());
    return &id;
}

// Works from the right: the optional ".r" goes first, then the last dot separates number from
// host, so the host may itself contain dots. "Node1.007.r" gives host "Node1" and number "007",
// and then "node1.7.r" if the resolver does not know the name. On -1, full is empty.
int formFullRid(const char* text, std::string& full)
{
    full.clear();
    if (!text) return -1;
    std::string t = strip(text);
    // An optional trailing "r" word marks the text as a reservation.
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, ".r") == 0) t.erase(t.size() - 2);
    else if (t == "r") return -1;
    size_t dot = t.rfind('.');
    std::string host = dot == std::string::npos ? "" : t.substr(0, dot);
    std::string number = dot == std::string::npos ? t : t.substr(dot + 1);
    if (number.empty() || number.size() > 9) return -1;
    for (char c : number)
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    if (std::atoi(number.c_str()) <= 0) return -1;
    if (dot != std::string::npos && host.empty()) return -1;
    for (char c : host)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '/') return -1;
    // Done only after all checks have passed, since it may query the resolver or, through create,
    // load the configuration.
    host = host.empty() ? std::string(ApiProcess::create(1)->officialHostname()) : adjustHostName(host.c_str());
    full = host + "." + std::to_string(std::atoi(number.c_str())) + ".r";
    return 0;
}

std::string trunc_reservation_id(const char* id, int width)
{
    std::string full = id ? id : "";
    if (width <= 0 || static_cast<int>(full.size()) <= width) return full;
    // The host is everything before the "rid.r" tail.
    std::string::size_type last = full.rfind('.');
    // Finds the dot before the number, so that the tail is ".12.r" in "node1.example.com.12.r".
    // Text with fewer than two dots has no such tail and is simply cut at the end.
    std::string::size_type mid = last == std::string::npos || last == 0 ? std::string::npos : full.rfind('.', last - 1);
    if (mid == std::string::npos) return full.substr(0, width - 1) + "-";
    std::string host = full.substr(0, mid), tail = full.substr(mid);
    std::string shortHost = trim_domain(host.c_str());
    if (static_cast<int>(shortHost.size() + tail.size()) <= width) return shortHost + tail;
    // The 1 is for the "-" mark. For "node1.example.com.12.r", width 10 fits "node1.12.r" and
    // returns above; width 8 leaves room for 8 - 5 - 1 = 2 host characters, giving "no-.12.r".
    int room = width - static_cast<int>(tail.size()) - 1;
    if (room >= 1) return shortHost.substr(0, room) + "-" + tail;
    return (shortHost + tail).substr(0, width - 1) + "-";
}
