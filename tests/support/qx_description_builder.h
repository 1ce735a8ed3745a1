// Descriptions of Hexaspan machines for our simulated control system
// (tools/qx_bridge), and the files a test writes beside them.
//
// An X x Y x Z machine: base partition "R<x><y><z>" named by its location,
// 16 node cards "N00".."N15" in four quarters, each with its I/O nodes
// "J00", "J01", ...; one switch per base partition and dimension
// ("X_R000", ...) with a wire into it and one out of it; rings of cables
// in Y and Z in location order; in X the cabling of split cables: a ring
// that visits the positions of the intended order as 0, 1, 3, 5, ..., 4, 2,
// with the pairs (0, 1), (2, 3), ... joined both ways, so that the
// negotiator's fold turns the ring into the intended order. The locations
// of a line follow the ring, so they differ from the intended order from
// X = 3 on. Ports: a wire from a base partition into its switch 0 -> 0, out
// of the switch 1 -> 1, a ring cable 2 -> 3, a split cable 4 -> 5.
#ifndef VORAX_TESTS_SUPPORT_QX_DESCRIPTION_BUILDER_H
#define VORAX_TESTS_SUPPORT_QX_DESCRIPTION_BUILDER_H

#include <string>
#include <vector>

#include "qx_description.h"

class QxDescriptionBuilder {
public:
    QxDescriptionBuilder(int X, int Y, int Z, int ionodesPerCard = 2);

    // The X location of the base partition at intended position p of an X
    // line, and the intended position of location x.
    int locationOf(int p) const;
    int positionOf(int x) const;
    // The id of the base partition at a location, and of its switch of a
    // dimension (0 X, 1 Y, 2 Z).
    static std::string bpName(int x, int y, int z);
    static std::string switchName(int dimension, const std::string& bp);
    qxsim::BP* bp(const std::string& id);
    qxsim::Wire* wire(const std::string& id);
    qxsim::Switch* findSwitch(const std::string& id);

    // The files of a state directory, each written under its lock.
    void write(const std::string& dir) const;
    static void writePartitions(const std::string& dir, const std::vector<qxsim::Partition>& ps);
    static void writeJobs(const std::string& dir, const std::vector<qxsim::Job>& jobs);
    static void writeForced(const std::string& dir, const std::vector<qxsim::Forced>& forced);
    // A drain file of these lines.
    // The partition database's file as it is now.
    static std::string partitionsText(const std::string& dir);
    static void writeDrainFile(const std::string& path, const std::vector<std::string>& lines);
    // A partition of whole base partitions, state raw (0 free, 2 ready, 4
    // busy, ...), with the connections of the switches its wiring uses
    // left to the caller.
    static qxsim::Partition partition(const std::string& id, int state, const std::vector<std::string>& bps);

    qxsim::Machine machine;
    int X, Y, Z;
};

// A scratch state directory with a bridge configuration file (mode 0644)
// naming it, and the configuration keywords an in-process test loads to
// reach our bridge.
struct QxBridgeFiles {
    QxBridgeFiles();
    ~QxBridgeFiles();
    QxBridgeFiles(const QxBridgeFiles&) = delete;
    QxBridgeFiles& operator=(const QxBridgeFiles&) = delete;
    // The bridge configuration file's text (machine id "qx-test", images,
    // this state directory, no delays) with extra lines.
    void writeBridgeConfig(const std::string& extra = std::string());
    // "MACHINE_LINE_SUPPORT = true" and the library and file keywords.
    std::string configLines() const;
    // The library our build made.
    static std::string library();
    // Writes a configuration of configLines() and more lines and reads it
    // into the process's store; true when it was read.
    bool loadConfiguration(const std::string& more = std::string()) const;

    std::string dir;         // the scratch directory
    std::string state;       // dir + "/state"
    std::string bridgeConfig;
};

#endif
