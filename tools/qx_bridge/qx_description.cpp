/*
 * Turns the simulator's state between structs and line-based text, and moves that text to and from
 * the files of one state directory. Each read_* function loads a whole file with read_file and
 * hands it to the matching parse_* function; each write_* function runs the matching format_*
 * function and passes the result to write_file. Parsers report the first bad line as an error
 * text, and an empty string means success. Free text goes through encode_text and decode_text so
 * that it stays one word, while names are written bare and checked by valid_name on the way in.
 * DirectoryLock has to be taken, and its held() checked, before a sequence of these calls, since
 * none of them locks by itself.
 */
#include "qx_description.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

namespace qxsim {

// These constants are const at namespace scope and get external linkage from the extern
// declarations in the header, so that include has to stay above them. The parsers also use the
// names as the prefix of their error texts.
const char* const kMachineFile = "machine";
const char* const kPartitionsFile = "partitions";
const char* const kJobsFile = "jobs";
const char* const kForcedFile = "forced";
const char* const kLockFile = ".lock";

namespace {

// The set leaves out blanks, '#', '%', '=', ':' and '/', which the line forms use as separators or
// marks, so a name can be written without encoding. The dot is allowed, which matters when a
// switch field is split.
bool name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '+' || c == '@' || c == '-';
}

// Bytes that encode_text leaves as they are. Blanks, '#', '%' and '=' are not among them, so an
// encoded text stays one word and cannot begin a comment.
bool text_byte(unsigned char c) { return name_byte(c) || c == ':' || c == '/' || c == ','; }

// Splits at runs of white space, so leading and trailing blanks vanish and no word in the result
// is empty.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Accepts a whole decimal word or nothing: "12x" stops at 'x' and is refused, and so is an empty
// word. The bounds are symmetric, so -2147483648 is refused although an int could hold it. On
// failure out keeps its value, which lets callers preset defaults.
bool number(const std::string& w, int& out) {
    if (w.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    long v = std::strtol(w.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
    out = static_cast<int>(v);
    return true;
}

// Same rules as number but over the full range of long long, needed for times in milliseconds that
// do not fit an int.
bool number64(const std::string& w, long long& out) {
    if (w.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(w.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    out = v;
    return true;
}

// Calls fn with the number and words of every line that is neither empty
// nor a comment; the first error it answers ends the walk.
std::string each_line(const std::string& text,
                      const std::function<std::string(int, const std::vector<std::string>&)>& fn) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error is the
        // line's real place in the file.
        n++;
        std::vector<std::string> w = words(line);
        // The empty test has to come first, as w[0] does not exist on a blank line. A '#' counts
        // here just at the start of the first word, unlike in parse_machine, which cuts a line at
        // any '#'.
        if (w.empty() || w[0][0] == '#') continue;
        std::string why = fn(n, w);
        if (!why.empty()) return why;
    }
    return std::string();
}

std::string where(const char* file, int line, const std::string& what) {
    std::ostringstream o;
    o << file << ", line " << line << ": " << what;
    return o.str();
}

// The "key=value" options after the positional words of a line.
bool options(const std::vector<std::string>& w, size_t from, std::map<std::string, std::string>& out) {
    for (size_t i = from; i < w.size(); i++) {
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". An empty key is
        // refused, an empty value is not.
        size_t eq = w[i].find('=');
        if (eq == std::string::npos || eq == 0) return false;
        // A key given twice keeps its last value.
        out[w[i].substr(0, eq)] = w[i].substr(eq + 1);
    }
    return true;
}

// An absent key counts as success and leaves out at the default the caller's struct already holds.
// A key that is present with an empty value, as in "state=", fails in number.
bool option_number(const std::map<std::string, std::string>& o, const char* key, int& out) {
    auto it = o.find(key);
    return it == o.end() || number(it->second, out);
}

// Letters map to 0, 1 and 2; other numbers pass through raw, so "7" gives 7. A word that is no
// number gives -1, and the caller refuses anything below zero.
int dimension_of(const std::string& w) {
    if (w == "X" || w == "x") return 0;
    if (w == "Y" || w == "y") return 1;
    if (w == "Z" || w == "z") return 2;
    int v = -1;
    return number(w, v) ? v : -1;
}

// Null for a dimension without a letter, which tells format_machine to write the raw number;
// dimension_of reads both forms back.
const char* dimension_text(int d) {
    switch (d) {
    case 0: return "X";
    case 1: return "Y";
    case 2: return "Z";
    }
    return nullptr;
}

}  // namespace

// Run on names as they are parsed, because the format_* functions write them without encoding and
// a separator inside one would split the line wrongly when read again.
bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    for (unsigned char c : name)
        if (!name_byte(c)) return false;
    return true;
}

// Answers a pointer into the vector, or null. It stays good until nodeCards is changed, and with
// equal ids the first one wins.
const NodeCard* BP::nodeCard(const std::string& n) const {
    for (const NodeCard& nc : nodeCards)
        if (nc.id == n) return &nc;
    return nullptr;
}

// The pointer refers to an element of bps, so adding a base partition may invalidate it.
const BP* Machine::bp(const std::string& n) const {
    for (const BP& b : bps)
        if (b.id == n) return &b;
    return nullptr;
}

const Switch* Machine::findSwitch(const std::string& n) const {
    for (const Switch& s : switches)
        if (s.id == n) return &s;
    return nullptr;
}

// Writes "a b" as "a%20b" and '%' itself as "%25", so decode_text can tell an escape from a plain
// byte.
std::string encode_text(const std::string& text) {
    std::string out;
    // Room for '%', two hex digits and the closing zero.
    char buf[4];
    for (unsigned char c : text) {
        if (text_byte(c)) {
            out += static_cast<char>(c);
        } else {
            snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Stricter than plain unescaping: a byte that encode_text would have escaped is refused when it
// stands bare. On failure out holds what was decoded up to that point.
bool decode_text(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Both digits must lie inside the text. For "%4" the size is 2 and 0 + 2 >= 2 refuses
            // it; "%41" has size 3 and passes.
            if (i + 2 >= text.size()) return false;
            char hex[3] = {text[i + 1], text[i + 2], 0};
            char* end = nullptr;
            long v = std::strtol(hex, &end, 16);
            // The conversion must use up both characters; "%4G" ends after one and is refused.
            if (end != hex + 2) return false;
            out += static_cast<char>(v);
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        } else if (text_byte(c)) {
            out += static_cast<char>(c);
        } else {
            return false;
        }
    }
    return true;
}

// Order matters in this form: a bp line must come before its nodecard lines, and those before
// their ionode lines. Switch and wire lines are not checked against other lines. On an error m
// keeps what was read before the bad line.
std::string parse_machine(const std::string& text, Machine& m) {
    m = Machine();
    std::istringstream in(text);
    std::string line;
    int n = 0;
    bool sized = false, bpSized = false;
    while (std::getline(in, line)) {
        n++;
        // Cutting at any '#' allows comments after the data. No value is lost by this, since names
        // cannot hold '#' and encode_text writes it as "%23".
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        std::map<std::string, std::string> o;
        const std::string& k = w[0];
        if (k == "size" || k == "bpsize") {
            // Both lines have the same shape, so one branch fills whichever array the keyword
            // picks. A repeated line replaces the earlier values.
            int* v = k == "size" ? m.size : m.bpSize;
            if (w.size() != 4 || !number(w[1], v[0]) || !number(w[2], v[1]) || !number(w[3], v[2]))
                return where(kMachineFile, n, k + " takes three numbers");
            (k == "size" ? sized : bpSized) = true;
        } else if (k == "bp") {
            BP b;
            // The size test comes first because the later terms index w, and options must fill o
            // before option_number looks into it. For "bp R0 0 1 0 state=1" the state becomes 1
            // while memory stays 512 and cards_up stays 16.
            if (w.size() < 5 || !valid_name(w[1]) || !number(w[2], b.loc[0]) || !number(w[3], b.loc[1]) ||
                !number(w[4], b.loc[2]) || !options(w, 5, o) || !option_number(o, "state", b.state) ||
                !option_number(o, "memory", b.memory) || !option_number(o, "cards_up", b.cardsUp))
                return where(kMachineFile, n, "bp takes a name, three coordinates and state=, memory=, cards_up=");
            // Node cards are attached by looking up the name, and the lookup finds the first
            // match, so a second entry of that name could not be reached.
            if (m.bp(w[1]) != nullptr) return where(kMachineFile, n, "base partition " + w[1] + " is described twice");
            b.id = w[1];
            m.bps.push_back(b);
        } else if (k == "nodecard") {
            NodeCard nc;
            if (w.size() < 4 || !valid_name(w[2]) || !number(w[3], nc.quarter) || !options(w, 4, o) ||
                !option_number(o, "state", nc.state))
                return where(kMachineFile, n, "nodecard takes its base partition, a name, a quarter and state=");
            // The lookup is const, but m is not, so removing const is allowed here. The pointer is
            // used before bps can grow again.
            BP* b = const_cast<BP*>(m.bp(w[1]));
            if (b == nullptr) return where(kMachineFile, n, "no base partition " + w[1] + " is described before it");
            nc.id = w[2];
            b->nodeCards.push_back(nc);
        } else if (k == "ionode") {
            IONode io;
            if (w.size() < 4 || !valid_name(w[3]) || !options(w, 4, o))
                return where(kMachineFile, n, "ionode takes its base partition, node card, a name and ip=");
            BP* b = const_cast<BP*>(m.bp(w[1]));
            // The node card is sought inside its own base partition, so the same card name may
            // occur under several of them.
            NodeCard* nc = b == nullptr ? nullptr : const_cast<NodeCard*>(b->nodeCard(w[2]));
            if (nc == nullptr) return where(kMachineFile, n, "no node card " + w[1] + "-" + w[2] + " is described before it");
            io.id = w[3];
            // Without ip= the address stays empty. The count test keeps operator[] from adding the
            // key.
            if (o.count("ip") && !decode_text(o["ip"], io.ip)) return where(kMachineFile, n, "the address is not a text");
            nc->ionodes.push_back(io);
        } else if (k == "switch") {
            Switch s;
            // The dimension is stored within the condition, and the -1 for an unreadable word
            // makes the line fail.
            if (w.size() < 4 || !valid_name(w[1]) || !valid_name(w[2]) || (s.dimension = dimension_of(w[3])) < 0 ||
                !options(w, 4, o) || !option_number(o, "state", s.state))
                return where(kMachineFile, n, "switch takes a name, its base partition, a dimension and state=");
            s.id = w[1];
            s.bp = w[2];
            m.switches.push_back(s);
        } else if (k == "wire") {
            Wire x;
            if (w.size() < 6 || !valid_name(w[1]) || !valid_name(w[2]) || !number(w[3], x.fromPort) ||
                !valid_name(w[4]) || !number(w[5], x.toPort) || !options(w, 6, o) || !option_number(o, "state", x.state))
                return where(kMachineFile, n, "wire takes a name, its two ends with their ports and state=");
            x.id = w[1];
            x.from = w[2];
            x.to = w[4];
            m.wires.push_back(x);
        } else {
            return where(kMachineFile, n, "\"" + k + "\" is not a line of the machine description");
        }
    }
    // Checked once the whole text is read, as the two lines may stand anywhere. The error
    // therefore carries no line number. A description without any base partition passes.
    if (!sized || !bpSized) return std::string(kMachineFile) + ": size and bpsize are required";
    return std::string();
}

// Writes each base partition, then each of its node cards followed by that card's I/O nodes, which
// is the order parse_machine demands. Comments in a file that was read are not kept.
std::string format_machine(const Machine& m) {
    std::ostringstream o;
    o << "size " << m.size[0] << " " << m.size[1] << " " << m.size[2] << "\n";
    o << "bpsize " << m.bpSize[0] << " " << m.bpSize[1] << " " << m.bpSize[2] << "\n";
    for (const BP& b : m.bps) {
        o << "bp " << b.id << " " << b.loc[0] << " " << b.loc[1] << " " << b.loc[2] << " state=" << b.state
          << " memory=" << b.memory << " cards_up=" << b.cardsUp << "\n";
        for (const NodeCard& nc : b.nodeCards) {
            o << "nodecard " << b.id << " " << nc.id << " " << nc.quarter << " state=" << nc.state << "\n";
            for (const IONode& io : nc.ionodes)
                o << "ionode " << b.id << " " << nc.id << " " << io.id << " ip=" << encode_text(io.ip) << "\n";
        }
    }
    for (const Switch& s : m.switches) {
        const char* d = dimension_text(s.dimension);
        o << "switch " << s.id << " " << s.bp << " ";
        if (d)
            o << d;
        else
            o << s.dimension;
        o << " state=" << s.state << "\n";
    }
    for (const Wire& w : m.wires)
        o << "wire " << w.id << " " << w.from << " " << w.fromPort << " " << w.to << " " << w.toPort
          << " state=" << w.state << "\n";
    return o.str();
}

// Each line is built in a local Partition and appended once all its fields are read, so a refused
// line adds nothing. Partitions from earlier lines stay in out after an error.
std::string parse_partitions(const std::string& text, std::vector<Partition>& out) {
    out.clear();
    return each_line(text, [&](int n, const std::vector<std::string>& w) -> std::string {
        if (w[0] != "partition" || w.size() < 2 || !valid_name(w[1]))
            return where(kPartitionsFile, n, "a line is \"partition\", a name and its fields");
        Partition p;
        p.id = w[1];
        // Fields may come in any order. Repeating a plain field keeps the last value, while bp,
        // user, switch and nodecard add to their lists in the order given.
        for (size_t i = 2; i < w.size(); i++) {
            size_t eq = w[i].find('=');
            if (eq == std::string::npos) return where(kPartitionsFile, n, "\"" + w[i] + "\" is not key=value");
            std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
            bool ok = true;
            if (key == "state") ok = number(value, p.state);
            else if (key == "conn") ok = number(value, p.connection);
            else if (key == "small") ok = number(value, p.small);
            else if (key == "psets") ok = number(value, p.psets);
            else if (key == "since") ok = number64(value, p.since);
            else if (key == "desc") ok = decode_text(value, p.description);
            else if (key == "owner") ok = decode_text(value, p.owner);
            else if (key == "boot") ok = decode_text(value, p.bootOption);
            else if (key == "mloader") ok = decode_text(value, p.mloaderImage);
            else if (key == "cnload") ok = decode_text(value, p.cnloadImage);
            else if (key == "ioload") ok = decode_text(value, p.ioloadImage);
            else if (key == "bp") { ok = valid_name(value); p.bps.push_back(value); }
            else if (key == "user") { ok = valid_name(value); p.users.push_back(value); }
            else if (key == "switch") {
                // id:to.from/to.from
                PartitionSwitch s;
                // The id is split off at the colon first because it may contain dots. "S1:0.1/2.3"
                // gives id S1 and two connections, toPort 0 with fromPort 1 and toPort 2 with
                // fromPort 3.
                size_t colon = value.find(':');
                s.id = value.substr(0, colon);
                ok = valid_name(s.id);
                // Without a colon the rest is empty, the loop below does not run, and the switch
                // has no connections.
                std::string rest = colon == std::string::npos ? std::string() : value.substr(colon + 1);
                std::istringstream cs(rest);
                std::string c;
                while (ok && std::getline(cs, c, '/')) {
                    size_t dot = c.find('.');
                    Connection k;
                    ok = dot != std::string::npos && number(c.substr(0, dot), k.toPort) &&
                         number(c.substr(dot + 1), k.fromPort);
                    // Added even when its ports were unreadable; the loop then ends and the test
                    // after the field chain drops the whole line.
                    s.connections.push_back(k);
                }
                p.switches.push_back(s);
            } else if (key == "nodecard") {
                // id[:ionode/ionode]
                PartitionNodeCard nc;
                size_t colon = value.find(':');
                nc.id = value.substr(0, colon);
                ok = valid_name(nc.id);
                // "N1:J0/J1" names two I/O nodes. Plain "N1" leaves the list empty, which
                // derive_occupancy reads as the whole card.
                std::string rest = colon == std::string::npos ? std::string() : value.substr(colon + 1);
                std::istringstream is(rest);
                std::string io;
                while (ok && std::getline(is, io, '/')) {
                    ok = valid_name(io);
                    nc.ionodes.push_back(io);
                }
                p.nodeCards.push_back(nc);
            } else {
                return where(kPartitionsFile, n, "\"" + key + "\" is not a field of a partition");
            }
            if (!ok) return where(kPartitionsFile, n, "the value of " + key + " cannot be read");
        }
        out.push_back(p);
        return std::string();
    });
}

// One line per partition: encoding turns line breaks in the free texts into escapes, so none can
// split a line. Plain fields are written even at their defaults.
std::string format_partitions(const std::vector<Partition>& ps) {
    std::ostringstream o;
    for (const Partition& p : ps) {
        o << "partition " << p.id << " state=" << p.state << " conn=" << p.connection << " small=" << p.small
          << " psets=" << p.psets << " since=" << p.since << " desc=" << encode_text(p.description)
          << " owner=" << encode_text(p.owner) << " boot=" << encode_text(p.bootOption)
          << " mloader=" << encode_text(p.mloaderImage) << " cnload=" << encode_text(p.cnloadImage)
          << " ioload=" << encode_text(p.ioloadImage);
        for (const std::string& b : p.bps) o << " bp=" << b;
        for (const PartitionSwitch& s : p.switches) {
            o << " switch=" << s.id;
            // The first connection follows ':' and the others '/', matching how parse_partitions
            // cuts the value.
            for (size_t i = 0; i < s.connections.size(); i++)
                o << (i == 0 ? ":" : "/") << s.connections[i].toPort << "." << s.connections[i].fromPort;
        }
        for (const PartitionNodeCard& nc : p.nodeCards) {
            o << " nodecard=" << nc.id;
            for (size_t i = 0; i < nc.ionodes.size(); i++) o << (i == 0 ? ":" : "/") << nc.ionodes[i];
        }
        for (const std::string& u : p.users) o << " user=" << u;
        o << "\n";
    }
    return o.str();
}

std::string parse_jobs(const std::string& text, std::vector<Job>& out) {
    out.clear();
    return each_line(text, [&](int n, const std::vector<std::string>& w) -> std::string {
        std::map<std::string, std::string> o;
        Job j;
        // An empty partition= is accepted, since format_jobs writes just that for a job without a
        // partition.
        if (w[0] != "job" || w.size() < 2 || !valid_name(w[1]) || !options(w, 2, o) ||
            !option_number(o, "state", j.state) || !option_number(o, "dbid", j.dbId) ||
            (o.count("partition") && !o["partition"].empty() && !valid_name(o["partition"])))
            return where(kJobsFile, n, "a line is \"job\", a name, partition=, state= and dbid=");
        j.id = w[1];
        j.partition = o.count("partition") ? o["partition"] : std::string();
        out.push_back(j);
        return std::string();
    });
}

std::string format_jobs(const std::vector<Job>& jobs) {
    std::ostringstream o;
    for (const Job& j : jobs)
        o << "job " << j.id << " partition=" << j.partition << " state=" << j.state << " dbid=" << j.dbId << "\n";
    return o.str();
}

// The operation is not checked with valid_name, because operations such as "rm_get_data:2001"
// contain a colon. All three words are required.
std::string parse_forced(const std::string& text, std::vector<Forced>& out) {
    out.clear();
    return each_line(text, [&](int n, const std::vector<std::string>& w) -> std::string {
        Forced f;
        if (w.size() != 3 || !number(w[1], f.count) || !number(w[2], f.rc))
            return where(kForcedFile, n, "a line is an operation, a count and a result");
        f.operation = w[0];
        out.push_back(f);
        return std::string();
    });
}

std::string format_forced(const std::vector<Forced>& forced) {
    std::ostringstream o;
    for (const Forced& f : forced) o << f.operation << " " << f.count << " " << f.rc << "\n";
    return o.str();
}

// A constructor has no result to return, so failure shows as fd staying -1 and held() answering
// false. The directory must exist, as O_CREAT makes just the lock file. O_CLOEXEC keeps a program
// started by exec from inheriting the descriptor and with it the lock.
DirectoryLock::DirectoryLock(const std::string& dir) : fd(-1) {
    std::string path = dir + "/" + kLockFile;
    int f = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f < 0) return;
    // Blocks until other holders let go. A signal can interrupt the wait, which is then taken up
    // again; other errors give up the lock.
    while (flock(f, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(f);
            return;
        }
    }
    // Set after flock succeeded, so held() cannot be true for a file that is open but not locked.
    fd = f;
}

// Closing the descriptor releases the lock. The lock file stays: if it were removed, one process
// could hold the old file while another locked a new one.
DirectoryLock::~DirectoryLock() {
    if (fd >= 0) close(fd);
}

// An absent file with mustExist false succeeds with empty text. After a failed read, text may hold
// the part already received, so the returned error has to be checked first.
std::string read_file(const std::string& path, std::string& text, bool mustExist) {
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT && !mustExist) return std::string();
        return path + ": " + strerror(errno);
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is made before close, which may change errno.
            std::string why = path + ": " + strerror(errno);
            close(fd);
            return why;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return std::string();
}

// Builds the new content beside the target and swaps it in with rename, so opening the path finds
// either the old file or the new one. The result has the mode of the new file, not that of the one
// it replaces.
std::string write_file(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    // Removes what an interrupted run may have left, as O_EXCL fails on an existing file. The
    // temporary name is fixed, so two writers of one file would disturb each other without the
    // directory lock.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return tmp + ": " + strerror(errno);
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked. If 4096 of 10000 bytes go out, the next round
        // starts at offset 4096 with 5904 left.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string why = tmp + ": " + strerror(errno);
            close(fd);
            unlink(tmp.c_str());
            return why;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    // Both names lie in the same directory, hence the rename replaces the target in one step.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return why;
    }
    return std::string();
}

// The one reader that insists on its file. If reading fails, parsing is skipped and m stays as the
// caller passed it.
std::string read_machine(const std::string& dir, Machine& m) {
    std::string text;
    std::string why = read_file(dir + "/" + kMachineFile, text, true);
    return why.empty() ? parse_machine(text, m) : why;
}

// An absent file reaches parse_partitions as empty text, which clears ps and succeeds.
std::string read_partitions(const std::string& dir, std::vector<Partition>& ps) {
    std::string text;
    std::string why = read_file(dir + "/" + kPartitionsFile, text, false);
    return why.empty() ? parse_partitions(text, ps) : why;
}

std::string read_jobs(const std::string& dir, std::vector<Job>& jobs) {
    std::string text;
    std::string why = read_file(dir + "/" + kJobsFile, text, false);
    return why.empty() ? parse_jobs(text, jobs) : why;
}

std::string write_machine(const std::string& dir, const Machine& m) {
    return write_file(dir + "/" + kMachineFile, format_machine(m));
}

std::string write_partitions(const std::string& dir, const std::vector<Partition>& ps) {
    return write_file(dir + "/" + kPartitionsFile, format_partitions(ps));
}

std::string write_jobs(const std::string& dir, const std::vector<Job>& jobs) {
    return write_file(dir + "/" + kJobsFile, format_jobs(jobs));
}

// Writes the complete list, so entries left out of forced are gone from the file afterwards.
std::string write_forced(const std::string& dir, const std::vector<Forced>& forced) {
    return write_file(dir + "/" + kForcedFile, format_forced(forced));
}

}  // namespace qxsim
