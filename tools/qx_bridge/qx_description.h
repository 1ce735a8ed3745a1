// The files of our simulated Hexaspan control system: the machine
// description, the partition database, the job list and the forced results,
// all in one state directory, read and written under an advisory lock on
// the directory, each written through a temporary file and a rename. The
// forms are in docs/formats.md ("The simulated control system"). Tests
// write the same files through this code (tests/support/qx_description_builder).
#ifndef VORAX_TOOLS_QX_BRIDGE_QX_DESCRIPTION_H
#define VORAX_TOOLS_QX_BRIDGE_QX_DESCRIPTION_H

#include <map>
#include <string>
#include <vector>

namespace qxsim {

// A name the files can hold: 1 to 128 bytes of letters, digits and
// "_.+@-". Ids and user names are data and never name a file.
bool valid_name(const std::string& name);

struct IONode {
    std::string id;
    std::string ip;
};

struct NodeCard {
    std::string id;
    int quarter = 0;   // raw: 0-3, anything else none
    int state = 0;
    std::vector<IONode> ionodes;
};

struct BP {
    std::string id;
    int loc[3] = {0, 0, 0};
    int state = 0;
    int memory = 512;    // MB of one c-node
    int cardsUp = 16;    // field 2010
    std::vector<NodeCard> nodeCards;
    const NodeCard* nodeCard(const std::string& id) const;
};

struct Switch {
    std::string id;
    std::string bp;
    int dimension = 0;   // raw: 0 X, 1 Y, 2 Z
    int state = 0;
};

struct Wire {
    std::string id;
    std::string from;
    int fromPort = 0;
    std::string to;
    int toPort = 0;
    int state = 0;
};

struct Machine {
    int size[3] = {0, 0, 0};
    int bpSize[3] = {0, 0, 0};
    std::vector<BP> bps;
    std::vector<Switch> switches;
    std::vector<Wire> wires;
    const BP* bp(const std::string& id) const;
    const Switch* findSwitch(const std::string& id) const;
};

struct Connection {
    int toPort = 0;
    int fromPort = 0;
};

struct PartitionSwitch {
    std::string id;
    std::vector<Connection> connections;
};

struct PartitionNodeCard {
    std::string id;
    std::vector<std::string> ionodes;   // empty: the whole node card
};

// Raw partition states.
enum { P_FREE = 0, P_CONFIGURING = 1, P_READY = 2, P_BUSY = 4, P_ERROR = 5, P_DEALLOCATING = 6, P_NAV = 7 };

struct Partition {
    std::string id;
    int state = P_FREE;
    int connection = 0;
    int small = 0;
    int psets = 0;          // I/O nodes per base partition (field 10006)
    long long since = 0;    // milliseconds since the epoch of the last change of state
    std::string description, owner, bootOption, mloaderImage, cnloadImage, ioloadImage;
    std::vector<std::string> bps;
    std::vector<PartitionSwitch> switches;
    std::vector<PartitionNodeCard> nodeCards;
    std::vector<std::string> users;
};

struct Job {
    std::string id;
    std::string partition;
    int state = 0;
    int dbId = 0;
};

// A result forced for the next calls of an operation ("rm_get_QX",
// "rm_get_data:2001", ...).
struct Forced {
    std::string operation;
    int count = 0;
    int rc = 0;
};

// The files' names in the state directory.
extern const char* const kMachineFile;
extern const char* const kPartitionsFile;
extern const char* const kJobsFile;
extern const char* const kForcedFile;
extern const char* const kLockFile;

// Texts with the bytes outside [A-Za-z0-9._+:@/,-] as %XX.
std::string encode_text(const std::string& text);
bool decode_text(const std::string& text, std::string& out);

// Readers: 0, or an error text (the file, its line and what is wrong). A
// missing file reads as empty, except the machine description.
std::string parse_machine(const std::string& text, Machine& m);
std::string parse_partitions(const std::string& text, std::vector<Partition>& out);
std::string parse_jobs(const std::string& text, std::vector<Job>& out);
std::string parse_forced(const std::string& text, std::vector<Forced>& out);
std::string format_machine(const Machine& m);
std::string format_partitions(const std::vector<Partition>& ps);
std::string format_jobs(const std::vector<Job>& jobs);
std::string format_forced(const std::vector<Forced>& forced);

// The advisory lock on a state directory (flock on its lock file), held
// while the object lives. Taken by every call of the bridge and by every
// writer of the files, so that a reader never meets half a change.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& dir);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool held() const { return fd >= 0; }

private:
    int fd;
};

// The files of a directory; the caller holds its lock. read_* return ""
// or the error text; write_* write through a temporary file and a rename
// and return "" or the error text.
std::string read_file(const std::string& path, std::string& text, bool mustExist);
std::string write_file(const std::string& path, const std::string& text);
std::string read_machine(const std::string& dir, Machine& m);
std::string read_partitions(const std::string& dir, std::vector<Partition>& ps);
std::string read_jobs(const std::string& dir, std::vector<Job>& jobs);
std::string write_machine(const std::string& dir, const Machine& m);
std::string write_partitions(const std::string& dir, const std::vector<Partition>& ps);
std::string write_jobs(const std::string& dir, const std::vector<Job>& jobs);
std::string write_forced(const std::string& dir, const std::vector<Forced>& forced);

}  // namespace qxsim

#endif
