// One set of positions along a line of base partitions with the wires that
// join it as a mesh or a torus (cmQxWiring), and the bit-vector helpers of
// the wiring search. Positions count along the line through model index 0;
// a record found there applies to every parallel line by position and by
// the wires' line index. The search itself is cmQxMachine::findWiring.
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_WIRING_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_WIRING_H

#include <vector>

#include "foundation/containers/kw_string.h"

class cmQxBP;
class cmQxWire;
class cmQxSwitch;

typedef std::vector<bool> QxBitVector;

class cmQxWiring {
public:
    // Empties wireIndices and both name texts (the masks stay), then takes
    // every BP's name and every wire's line index and name; a wire sets its
    // bit of wire_mask, which must be long enough for it.
    void setWires(const std::vector<cmQxWire*>& wires, std::vector<cmQxBP*> bps);
    // "bp_mask: 0110 wire_mask: 011 1 2", with " : 2 BPs R1 R2 : 2 wires W1 W2 "
    // after it when verbose.
    string toString(bool verbose) const;

    QxBitVector bp_mask;
    QxBitVector wire_mask;
    std::vector<int> wireIndices;
    string bpNames;
    string wireNames;
};

// A path of the search: switch-to-switch wires in order.
typedef std::vector<cmQxWire*> QxWirePath;

// Where the search of a mask starts: the lowest set position, except for a
// mesh whose run wraps, which starts at the run's high end.
int getFirstBPinMask(int connection, const QxBitVector& mask);
// The set bits form one run without wrapping (an empty or full mask does).
bool is_contiguous(const QxBitVector& mask);
// The set bits form one run that wraps from the last position to 0 (an
// empty mask does; a full one does not).
bool is_contiguous_wrap(const QxBitVector& mask);
// n bits: bit i is bit i of value.
QxBitVector int_to_bit_vector(int value, int n);
// The number of set bits.
int bit_count(const QxBitVector& mask);
// The mask as "0" and "1" from position 0.
string mask_string(const QxBitVector& mask);
// The search's steps (cmQxMachine::findWiring): whether the path starts at
// firstBP, meets every set position (and closes at firstBP for a torus),
// collecting the set's BPs in visiting order; the wires the path gives the
// partition; whether the path holds the wire.
bool findWiring_CheckSolution(const QxWirePath& path, const QxBitVector& mask, cmQxBP* firstBP, int connection,
                              std::vector<cmQxBP*>& bps);
void findWiring_PostProcess(const QxWirePath& path, std::vector<cmQxWire*>& wires, int dimension, int connection,
                            const QxBitVector& mask, cmQxBP* firstBP);
bool findWiring_ContainsWire(const QxWirePath& path, const cmQxWire* wire);

#endif
