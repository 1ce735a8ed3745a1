// The machine-line model under test in one process: a description written
// by the builder into a scratch state directory, our simulated control
// system loaded in-process through the configuration's keywords, a manager
// and models loading from it, and the log captured.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_HEXASPAN_QX_MODEL_FIXTURE_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_HEXASPAN_QX_MODEL_FIXTURE_H

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_io_node.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_manager.h"
#include "hexaspan/cm_qx_node_card.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/cm_qx_switch.h"
#include "hexaspan/cm_qx_wire.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "qx_description_builder.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"

class QxModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        files.reset(new QxBridgeFiles);
        configure("");
        virtual_spaces().reset();
    }
    void TearDown() override { virtual_spaces().reset(); }
    // The configuration: the bridge's keywords and more lines; the line is
    // not active until a load finds the bridge.
    void configure(const std::string& more) {
        ASSERT_TRUE(files->loadConfiguration(more));
        ASSERT_NE(KwConfig::this_cluster, nullptr);
        KwConfig::this_cluster->qxActive(0);
    }
    // Writes the description and loads the model.
    int load(const QxDescriptionBuilder& d, cmQxMachine& m, int mode = 1) {
        d.write(files->state);
        return manager.loadResources(&m, mode);
    }
    int reload(cmQxMachine& m, int mode = 1) { return manager.loadResources(&m, mode); }
    static cmQxBP* bp(cmQxMachine& m, const char* id) {
        auto it = m.bpsByName.find(string(id));
        return it == m.bpsByName.end() ? nullptr : it.value();
    }
    static cmQxWire* wire(cmQxMachine& m, const std::string& id) {
        auto it = m.wiresByName.find(string(id.c_str()));
        return it == m.wiresByName.end() ? nullptr : it.value();
    }
    static cmQxNodeCard* nodeCard(cmQxMachine& m, const char* bpId, const char* nc) {
        cmQxBP* b = bp(m, bpId);
        if (b == nullptr) return nullptr;
        auto it = b->nodeCardsByName.find(string(nc));
        return it == b->nodeCardsByName.end() ? nullptr : it.value();
    }
    // The ids of the model's base partitions in bpList order.
    static std::vector<std::string> bpListIds(cmQxMachine& m) {
        std::vector<std::string> ids;
        UiList<QxBP>::cursor_t c = nullptr;
        while (QxBP* b = m.bpList.list.next(c)) ids.push_back(b->id.chars());
        return ids;
    }
    // A partition of the model over whole base partitions and their wires.
    static cmQxPartition* wholePartition(cmQxMachine& m, const char* id, const std::vector<const char*>& bps,
                                         const std::vector<std::string>& wires = {}) {
        cmQxPartition* p = new cmQxPartition(&m);
        p->get_ref(nullptr);
        p->id = id;
        for (const char* b : bps) {
            p->bps.push_back(bp(m, b));
            p->bpIds.insert(string(b));
        }
        for (const std::string& w : wires) {
            p->wires.push_back(wire(m, w));
            p->wireIds.insert(string(w.c_str()));
        }
        p->size = 512 * static_cast<int>(bps.size());
        return p;
    }
    // A small partition of node cards of one base partition (and, below a
    // node card, its I/O nodes).
    static cmQxPartition* smallPartition(cmQxMachine& m, const char* id, const char* bpId,
                                         const std::vector<const char*>& cards, int size,
                                         const std::vector<const char*>& ionodes = {}) {
        cmQxPartition* p = new cmQxPartition(&m);
        p->get_ref(nullptr);
        p->id = id;
        p->small = 1;
        p->size = size;
        p->bps.push_back(bp(m, bpId));
        p->bpIds.insert(string(bpId));
        for (const char* c : cards) {
            cmQxNodeCard* nc = nodeCard(m, bpId, c);
            p->nodeCards.push_back(nc);
            p->nodeCardIds.insert(string(c));
            for (const char* io : ionodes)
                for (cmQxIONode* i : nc->ionodes)
                    if (i->id == io) {
                        p->ionodes.push_back(i);
                        p->ionodeIds.insert(string(io));
                    }
        }
        return p;
    }

    // The database's record of the partition as the bridge keeps it, or
    // null.
    std::shared_ptr<qxsim::Partition> inDatabase(const std::string& id) const {
        std::vector<qxsim::Partition> ps;
        qxsim::DirectoryLock held(files->state);
        EXPECT_EQ(qxsim::read_partitions(files->state, ps), "");
        for (const qxsim::Partition& p : ps)
            if (p.id == id) return std::make_shared<qxsim::Partition>(p);
        return nullptr;
    }

    // The captured lines, for a failure's message.
    static std::string text(LogCapture& log) {
        std::string all;
        for (const std::string& l : log.lines()) all += l;
        return all;
    }

    cmQxManager manager;
    std::unique_ptr<QxBridgeFiles> files;
};

#endif
