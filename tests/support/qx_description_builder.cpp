/*
 * Builds in memory the description of a simulated machine, from base partitions and node cards to
 * switches and wires, and stores it with its companion files in a state directory. The constructor
 * fills machine from the three extents; callers can then change machine before write() stores it.
 * The writers of the machine, partitions, jobs and forced entries hold the directory's lock while
 * they write and abort the process on an error. QxBridgeFiles supplies the scratch directory and
 * the configuration that points a process at it.
 */
#include "qx_description_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "file_text.h"
#include "kwapi/config/config_store.h"

namespace {

// The intended positions in the order the X ring visits them.
std::vector<int> ringOrder(int n) {
    // Indexed by location, holding positions; location 0 keeps position 0 from the fill. For n = 5
    // the first loop sets old[1] = 1 and old[2] = 3, the second old[4] = 2, and the odd case
    // old[3] = 4, so the ring reads 0, 1, 3, 4, 2.
    std::vector<int> old(static_cast<size_t>(n), 0);
    for (int k = 0; k < n / 2; k++) old[k + 1] = 2 * k + 1;
    for (int k = 1; k < n / 2; k++) old[n - k] = 2 * k;
    if (n % 2 == 1 && n > 1) old[(n + 1) / 2] = n - 1;
    return old;
}

qxsim::Wire makeWire(const std::string& id, const std::string& from, int fromPort, const std::string& to, int toPort) {
    qxsim::Wire w;
    w.id = id;
    w.from = from;
    w.fromPort = fromPort;
    w.to = to;
    w.toPort = toPort;
    return w;
}

// An empty string means success; anything else ends the whole test program, not just the running
// case.
void check(const std::string& why) {
    if (!why.empty()) {
        fprintf(stderr, "qx description: %s\n", why.c_str());
        abort();
    }
}

}  // namespace

std::string QxDescriptionBuilder::bpName(int x, int y, int z) {
    char buf[64];
    // From 10 on the digits alone would be ambiguous: (1, 11, 0) and (11, 1, 0) would both give
    // "R1110", so separators are put in: "R1_11_0" and "R11_1_0".
    if (x < 10 && y < 10 && z < 10)
        snprintf(buf, sizeof(buf), "R%d%d%d", x, y, z);
    else
        snprintf(buf, sizeof(buf), "R%d_%d_%d", x, y, z);
    return buf;
}

std::string QxDescriptionBuilder::switchName(int dimension, const std::string& bp) {
    static const char* const d[] = {"X_", "Y_", "Z_"};
    return d[dimension] + bp;
}

// The inverse of positionOf(), or -1 when the line has no position p. With X = 4 the order is 0,
// 1, 3, 2, so position 2 lies at location 3.
int QxDescriptionBuilder::locationOf(int p) const {
    std::vector<int> old = ringOrder(X);
    for (int i = 0; i < X; i++)
        if (old[i] == p) return i;
    return -1;
}

// x indexes the order directly, so it must be from 0 to X - 1.
int QxDescriptionBuilder::positionOf(int x) const { return ringOrder(X)[x]; }

QxDescriptionBuilder::QxDescriptionBuilder(int x0, int y0, int z0, int ionodesPerCard) : X(x0), Y(y0), Z(z0) {
    machine.size[0] = X;
    machine.size[1] = Y;
    machine.size[2] = Z;
    for (int d = 0; d < 3; d++) machine.bpSize[d] = 8;
    for (int z = 0; z < Z; z++)
        for (int y = 0; y < Y; y++)
            for (int x = 0; x < X; x++) {
                qxsim::BP b;
                b.id = bpName(x, y, z);
                b.loc[0] = x;
                b.loc[1] = y;
                b.loc[2] = z;
                for (int n = 0; n < 16; n++) {
                    qxsim::NodeCard nc;
                    char name[16];
                    snprintf(name, sizeof(name), "N%02d", n);
                    nc.id = name;
                    nc.quarter = n / 4;
                    for (int j = 0; j < ionodesPerCard; j++) {
                        qxsim::IONode io;
                        snprintf(name, sizeof(name), "J%02d", j);
                        io.id = name;
                        // Addresses stay distinct while z is below 16 and a card has at most 4 I/O
                        // nodes. Location (1, 2, 3), card 5, node 1 gives 10.1.35.21.
                        io.ip = "10." + std::to_string(x) + "." + std::to_string(y * 16 + z) + "." +
                                std::to_string(n * 4 + j);
                        nc.ionodes.push_back(io);
                    }
                    b.nodeCards.push_back(nc);
                }
                machine.bps.push_back(b);
                for (int d = 0; d < 3; d++) {
                    qxsim::Switch s;
                    s.id = switchName(d, b.id);
                    s.bp = b.id;
                    s.dimension = d;
                    machine.switches.push_back(s);
                    machine.wires.push_back(makeWire(s.id + ".in", b.id, 0, s.id, 0));
                    machine.wires.push_back(makeWire(s.id + ".out", s.id, 1, b.id, 1));
                }
            }
    // The rings of cables: along X, Y and Z in location order.
    auto cable = [&](int d, int a[3], int b[3], bool split) {
        // The cable's ends are found by name alone, so these names must be built by the same two
        // functions that named the switches above.
        std::string sa = switchName(d, bpName(a[0], a[1], a[2]));
        std::string sb = switchName(d, bpName(b[0], b[1], b[2]));
        machine.wires.push_back(
            split ? makeWire(sa + "." + sb + ".s", sa, 4, sb, 5) : makeWire(sa + "." + sb, sa, 2, sb, 3));
    };
    const int extents[3] = {X, Y, Z};
    for (int d = 0; d < 3; d++) {
        const int n = extents[d];
        // With an extent of 1 the ring's only cable would run from a switch to itself.
        if (n < 2) continue;
        for (int z = 0; z < Z; z++)
            for (int y = 0; y < Y; y++)
                for (int x = 0; x < X; x++) {
                    int at[3] = {x, y, z};
                    if (at[d] != 0) continue;   // one ring per line
                    for (int i = 0; i < n; i++) {
                        int a[3] = {x, y, z}, b[3] = {x, y, z};
                        a[d] = i;
                        // The modulo closes the ring: the last location is cabled back to location
                        // 0.
                        b[d] = (i + 1) % n;
                        cable(d, a, b, false);
                    }
                    if (d != 0) continue;
                    // The split cables of X: each pair of the intended order
                    // joined both ways where the ring does not join it.
                    for (int p = 0; p + 1 < n; p += 2) {
                        // With X = 4, positions 2 and 3 lie at locations 3 and 2. The ring already
                        // runs from 2 to 3, so only the split cable from 3 to 2 is added. With X =
                        // 2 the ring joins both ways and no split cable is made.
                        const int la = locationOf(p), lb = locationOf(p + 1);
                        int a[3] = {la, y, z}, b[3] = {lb, y, z};
                        if ((la + 1) % n != lb) cable(0, a, b, true);
                        if ((lb + 1) % n != la) cable(0, b, a, true);
                    }
                }
    }
}

qxsim::BP* QxDescriptionBuilder::bp(const std::string& id) { return const_cast<qxsim::BP*>(machine.bp(id)); }

// The pointer leads into machine.wires, so a change made through it is part of the next write().
qxsim::Wire* QxDescriptionBuilder::wire(const std::string& id) {
    for (qxsim::Wire& w : machine.wires)
        if (w.id == id) return &w;
    return nullptr;
}

qxsim::Switch* QxDescriptionBuilder::findSwitch(const std::string& id) {
    return const_cast<qxsim::Switch*>(machine.findSwitch(id));
}

// The lock object lives to the end of the function and so covers the write. Each writer locks for
// itself: between two calls another process can see the first file changed and the second not yet.
void QxDescriptionBuilder::write(const std::string& dir) const {
    qxsim::DirectoryLock lock(dir);
    check(qxsim::write_machine(dir, machine));
}

void QxDescriptionBuilder::writePartitions(const std::string& dir, const std::vector<qxsim::Partition>& ps) {
    qxsim::DirectoryLock lock(dir);
    check(qxsim::write_partitions(dir, ps));
}

void QxDescriptionBuilder::writeJobs(const std::string& dir, const std::vector<qxsim::Job>& jobs) {
    qxsim::DirectoryLock lock(dir);
    check(qxsim::write_jobs(dir, jobs));
}

void QxDescriptionBuilder::writeForced(const std::string& dir, const std::vector<qxsim::Forced>& forced) {
    qxsim::DirectoryLock lock(dir);
    check(qxsim::write_forced(dir, forced));
}

std::string QxDescriptionBuilder::partitionsText(const std::string& dir) {
    std::string text;
    qxsim::read_file(dir + "/" + qxsim::kPartitionsFile, text, false);
    return text;
}

// Replaces the file's former content and takes no lock; an empty list leaves an empty file.
void QxDescriptionBuilder::writeDrainFile(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream f(path);
    for (const std::string& l : lines) f << l << "\n";
}

qxsim::Partition QxDescriptionBuilder::partition(const std::string& id, int state, const std::vector<std::string>& bps) {
    qxsim::Partition p;
    p.id = id;
    p.state = state;
    p.bps = bps;
    p.psets = 32;
    return p;
}

// The order matters: the state path is built from dir, and the configuration text names the state
// directory.
QxBridgeFiles::QxBridgeFiles() {
    dir = make_temp_dir("vorax-qx");
    state = dir + "/state";
    mkdir(state.c_str(), 0755);
    writeBridgeConfig();
}

QxBridgeFiles::~QxBridgeFiles() {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// Writes the file anew, so extra lines of an earlier call are gone unless they are passed again.
void QxBridgeFiles::writeBridgeConfig(const std::string& extra) {
    bridgeConfig = dir + "/bridge.cfg";
    {
        // The inner block closes the stream, so the text has reached the file before the mode is
        // set and the function returns.
        std::ofstream f(bridgeConfig);
        f << "# the test's control system\n"
          << "machine_id = qx-test\n"
          << "mloader_image = /images/mloader.elf\n"
          << "ostrel_image = /images/ostrel.elf\n"
          << "linux_image = /images/linux.elf\n"
          << "ramdisk_image = /images/ramdisk.elf\n"
          << "cnload_image = /images/cnload.elf\n"
          << "ioload_image = /images/ioload.elf\n"
          << "linux_smp_mloader_image = /images/smp-mloader.elf\n"
          << "linux_smp_cnload_image = /images/smp-cnload.elf\n"
          << "linux_smp_ioload_image = /images/smp-ioload.elf\n"
          << "state_directory = " << state << "\n"
          << "boot_delay = 0\n"
          << "free_delay = 0\n"
          << extra;
    }
    // Sets the mode whatever the umask took away when the file was created.
    chmod(bridgeConfig.c_str(), 0644);
}

std::string QxBridgeFiles::library() { return std::string(VORAX_BIN_DIR) + "/../lib/hexaspan/libqx_bridge.so"; }

std::string QxBridgeFiles::configLines() const {
    return "MACHINE_LINE_SUPPORT = true\nMACHINE_LINE_BRIDGE_LIBRARY = " + library() +
           "\nMACHINE_LINE_BRIDGE_CONFIG = " + bridgeConfig + "\n";
}

// configLines() ends with a newline, so more starts on a line of its own. The stream is closed
// before load() reads the file.
bool QxBridgeFiles::loadConfiguration(const std::string& more) const {
    const std::string path = dir + "/Vorax_config";
    {
        std::ofstream f(path);
        f << configLines() << more;
    }
    return ConfigStore::instance().load(path.c_str(), 0) != 0;
}
