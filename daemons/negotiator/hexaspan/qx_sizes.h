// The partition size a c-node request takes on the machine line.
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_QX_SIZES_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_QX_SIZES_H

class cmQxMachine;

// The allowed size in c-nodes of a request of stepSize c-nodes: 16, 32,
// 64, 128 or 256 for the requested size (the largest of the configured
// minimum, the machine's smallest partition and the step's size), else the
// step's size filled up to whole base partitions. requested and bpCount
// (allowed size / c-nodes per base partition) are set too.
int qx_allowed_size(cmQxMachine* m, int stepSize, int& requested, int& bpCount);

#endif
