#include "records/machine/qx_machine.h"

#include <ctime>

namespace {
Context* allocQxMachine() { return new QxMachine; }
Context* allocQxBP() { return new QxBP; }
Context* allocQxNodeCard() { return new QxNodeCard; }
Context* allocQxIONode() { return new QxIONode; }
Context* allocQxWire() { return new QxWire; }
struct RegisterQxMachineAllocators {
    RegisterQxMachineAllocators() {
        context_factory().add_context_allocator(KWT_QX_MACHINE, allocQxMachine);
        context_factory().add_context_allocator(KWT_QX_BP, allocQxBP);
        context_factory().add_context_allocator(KWT_QX_NODE_CARD, allocQxNodeCard);
        context_factory().add_context_allocator(KWT_QX_IO_NODE, allocQxIONode);
        context_factory().add_context_allocator(KWT_QX_WIRE, allocQxWire);
    }
} registerQxMachineAllocators;

// Child lists count references and own nothing.
template <class T>
void childList(ContextList<T>& l) {
    l.ownsElements = 0;
    l.locateElements = 0;
}
}  // namespace

QxNodeCard::QxNodeCard()
    : state(0), quarter(4), ionodeCount(0), partitionState(QX_PARTITION_FREE), sdb(0) {
    childList(ionodeList);
}

QxBP::QxBP()
    : state(0), partitionState(QX_PARTITION_FREE), sdb(0), drained(0), routeEnabled(1), ionode_count(0),
      min_partition_size(0), cnodeMemory(0) {
    childList(nodeCardList);
}

QxMachine::QxMachine()
    : bpsPerUnit(1, 1, 1), resourcesInitialized(0), min_qx_partition(0), qxJobCount(0), qxRunningJobCount(0),
      lastUpdate(0) {
    childList(bpList);
    childList(switchList);
    childList(wireList);
    childList(partitionList);
}

void QxMachine::enableBPRoute(const Vector<string>* names) {
    UiList<QxBP>::cursor_t cur = nullptr;
    while (QxBP* bp = bpList.list.next(cur)) {
        int on = names == nullptr;
        for (int i = 0; !on && i < names->size(); i++)
            on = (*names)[i] == bp->id;
        bp->routeEnabled = on;
    }
}

void QxMachine::setLastUpdate() { lastUpdate = static_cast<int>(time(nullptr)); }

QxMachine::~QxMachine() {
    partitionList.clearList();
    wireList.clearList();
    switchList.clearList();
    bpList.clearList();
}

int QxIONode::routeFastPath(KwStream& s) {
    return s.route(id) && s.route(fullName) && s.route(nodeCardId) && s.route(ipAddress) &&
           s.route(partitionId) && s.route(partitionState);
}

int QxNodeCard::routeFastPath(KwStream& s) {
    return s.route(id) && s.route(fullName) && s.route(bpId) && s.route(state) && s.route(quarter) &&
           s.route(ionodeCount) && s.route(partitionId) && s.route(partitionState) && s.route(sdb) &&
           ionodeList.routeFastPath(s);
}

int QxBP::routeFastPath(KwStream& s) {
    return s.route(id) && s.route(state) && rm_loc.routeFastPath(s) && kw_loc.routeFastPath(s) &&
           s.route(partitionId) && s.route(partitionState) && s.route(sdb) && s.route(drained) &&
           nodeCardList.routeFastPath(s) && s.route(routeEnabled) && s.route(ionode_count) &&
           s.route(min_partition_size) && s.route(cnodeMemory);
}

int QxWire::routeFastPath(KwStream& s) {
    return s.route(id) && s.route(state) && s.route(fromComponentId) && s.route(fromPort) &&
           s.route(toComponentId) && s.route(toPort) && s.route(partitionId) && s.route(partitionState);
}

int QxMachine::routeFastPath(KwStream& s) {
    return s.route(machineId) && bpSize.routeFastPath(s) && unitSize.routeFastPath(s) &&
           bpsPerUnit.routeFastPath(s) && machineSize.routeFastPath(s) && sizeInUnits.routeFastPath(s) &&
           s.route(defaultMloaderImage) && s.route(defaultOstrelImage) && s.route(defaultLinuxImage) &&
           s.route(defaultRamDiskImage) && s.route(defaultCnLoadImage) && s.route(defaultIoLoadImage) &&
           s.route(linuxSmpMloaderImage) && s.route(linuxSmpCnLoadImage) && s.route(linuxSmpIoLoadImage) &&
           s.route(resourcesInitialized) && s.route(min_qx_partition) && bpList.routeFastPath(s) &&
           switchList.routeFastPath(s) && wireList.routeFastPath(s) && partitionList.routeFastPath(s) &&
           s.route(qxJobCount) && s.route(qxRunningJobCount) && s.route(lastUpdate);
}
