// kwstatus's machine-line displays over canned machine records: the -b
// table, the map of -b -l (cell widths, plane and row order, sub-divided
// busy base partitions, empty and outside positions), the wire order, the
// -B and -P listings with their no-status texts, the switch lists behind
// their debug flag and the list printer's line breaks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listing/hexaspan_listing.h"
#include "listing/kwstatus_options.h"
#include "log_capture.h"
#include "records/machine/qx_machine.h"

namespace {

// A canned machine of X x Y x Z base partitions of 8x8x8 c-nodes, named
// "<prefix>xyz" after their location.
struct Canned {
    QxMachine* m = new QxMachine;
    Canned(int X, int Y, int Z, const std::string& prefix = "R00")
    {
        // Pairs with the rel_ref under the same tag in the destructor, so the machine lives as
        // long as this object; pointers taken from bp() must not outlive it.
        m->get_ref("test");
        m->machineId = "QX1";
        m->machineSize = Size3D(X, Y, Z);
        // Each base partition thus counts 8*8*8 = 512 c-nodes, and a 2x2x2 machine 4096.
        m->bpSize = Size3D(8, 8, 8);
        ContextList<QxBP>::cursor_t c = nullptr;
        // x runs fastest and z slowest, so the base partition at (x, y, z) has the index x + X*(y
        // + Y*z). The tests pick their base partitions by this index, which makes the loop order
        // part of their expectations.
        for (int z = 0; z < Z; z++)
            for (int y = 0; y < Y; y++)
                for (int x = 0; x < X; x++) {
                    QxBP* bp = new QxBP;
                    // Each coordinate adds one digit while the dimensions stay at ten or below;
                    // (1, 0, 0) gives R00100.
                    bp->id = (prefix + std::to_string(x) + std::to_string(y) + std::to_string(z)).c_str();
                    bp->rm_loc = Size3D(x, y, z);
                    m->bpList.insert_last(bp, c);
                }
    }
    ~Canned() { m->rel_ref("test"); }
    // Walks the list from its head with a fresh cursor, i + 1 steps for index i, so i must be
    // below X*Y*Z.
    QxBP* bp(int i)
    {
        UiList<QxBP>::cursor_t c = nullptr;
        QxBP* b = nullptr;
        for (int k = 0; k <= i; k++) b = m->bpList.list.next(c);
        return b;
    }
};

// What the displays print, line by line.
std::vector<std::string> shown(const std::function<void()>& display)
{
    // The capture has to exist before the display runs, and its scope ends with this function.
    LogCapture cap(D_ALWAYS);
    display();
    std::string all;
    // Captured pieces needn't match printed lines: one may hold several newlines or only part of a
    // line. Joining them first makes the split below independent of how the display cuts its
    // output.
    for (const std::string& l : cap.lines()) all += l;
    std::vector<std::string> lines;
    size_t at = 0, nl;
    // Empty lines are kept: "a\n\nb" yields "a", "" and "b".
    while ((nl = all.find('\n', at)) != std::string::npos) {
        lines.push_back(all.substr(at, nl - at));
        at = nl + 1;
    }
    // Text after the last newline still counts as a line, which the list printer's tests need if
    // no newline ends the output.
    if (at < all.size()) lines.push_back(all.substr(at));
    return lines;
}

// Ends every line with a newline, also a last one that was printed without it, so a comparison
// through this function can't tell the two apart.
std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// What a display prints with the switches' debug flag set, as one text.
std::string withSwitches(const std::function<void()>& display)
{
    // Bit 29 is the debug flag that brings out the switch lists; shown() captures without it. The
    // text is returned exactly as printed, neither split nor rejoined.
    LogCapture cap(D_ALWAYS, 1u << 29);
    display();
    std::string all;
    for (const std::string& l : cap.lines()) all += l;
    return all;
}

TEST(HexaspanListing, ShortTableGrowsItsNameWithW)
{
    Canned c(2, 2, 2);
    c.m->qxJobCount = 1;
    c.m->qxRunningJobCount = 1;
    // The name has 20 characters: the normal table cuts it to 12, and the wide one grows the
    // column to hold it whole. The c-nodes column is 2*8 = 16 in each dimension.
    c.m->machineId = "QXMACHINE-OF-THE-LAB";
    EXPECT_EQ(joined(shown([&] { DisplayHexaspanOneShortFormat(c.m); })),
              "Name         Base Partitions c-nodes    InQ Run\n"
              "QXMACHINE-OF 2x2x2           16x16x16     1   1\n");
    // The option is a global, set back to 0 at the end. The checks between are EXPECT, which don't
    // leave the test on failure, so the reset is always reached.
    W_option = 1;
    EXPECT_EQ(joined(shown([&] { DisplayHexaspanOneShortFormat(c.m); })),
              "Name                 Base Partitions c-nodes    InQ Run\n"
              "QXMACHINE-OF-THE-LAB 2x2x2           16x16x16     1   1\n");
    W_option = 0;
}

TEST(HexaspanListing, MapDrawsPlanesTopDownWithCellsOfTheLongestName)
{
    Canned c(2, 2, 2, "R00");
    // R00010 (x 1, y 0, z 0) is held whole; R00001 sub-divided busy.
    QxBP* whole = c.bp(1);
    // Index 1 is the base partition at (1, 0, 0), R00100. Its cell shows the partition's state on
    // the second line and its id on the third.
    whole->partitionId = "KW1";
    whole->partitionState = QX_PARTITION_READY;
    // Index 4 = 0 + 2*(0 + 2*1) is the one at (0, 0, 1), R00001. Being sub-divided, it shows the
    // <sdb> mark and a star where a whole one shows state and partition.
    QxBP* sdb = c.bp(4);
    sdb->sdb = 1;
    std::vector<std::string> out = shown([&] { DisplayHexaspanOneLongFormat(c.m); });
    const std::string map = joined(out);
    // The highest z comes first and within a plane the highest y, while x runs from left to right.
    // Cells are 12 characters wide here, so the ruler has 2*12 + 1 = 25 dashes, the extra one for
    // the bar between the cells.
    EXPECT_NE(map.find("\tTotal Hexaspan Base Partitions  8\n"
                       "\tTotal Hexaspan Compute Nodes    4096\n"
                       "\tMachine Size in Base Partitons   X=2 Y=2 Z=2\n"
                       "\tMachine Size in Compute Nodes    X=16 Y=16 Z=16\n"
                       "\n"
                       "\t-- list of base partitions --\n"
                       "Z = 1\n"
                       "=====\n"
                       "   +-------------------------+\n"
                       "   |      R00011|      R00111|\n"
                       " 1 |      <none>|      <none>|\n"
                       "   |      <none>|      <none>|\n"
                       "   |-------------------------|\n"
                       "   |      R00001|      R00101|\n"
                       " 0 |       <sdb>|      <none>|\n"
                       "   |          * |      <none>|\n"
                       "   +-------------------------+\n"
                       "\n"
                       "Z = 0\n"),
              std::string::npos)
        << map;
    EXPECT_NE(map.find("   |      R00000|      R00100|\n"
                       " 0 |      <none>|       READY|\n"
                       "   |      <none>|         KW1|\n"),
              std::string::npos)
        << map;
    // A 12-character identifier widens every cell to 15.
    c.bp(7)->id = "R00111-LONG1";
    // Index 7 is the cell at (1, 1, 1). Its 12-character name makes the cells 14 wide without
    // their bar, in the other column too, and the ruler 2*14 + 1 = 29 dashes.
    out = shown([&] { DisplayHexaspanOneLongFormat(c.m); });
    EXPECT_NE(joined(out).find("   |        R00011|  R00111-LONG1|\n"), std::string::npos) << joined(out);
    EXPECT_NE(joined(out).find("   +-----------------------------+\n"), std::string::npos);
}

TEST(HexaspanListing, MapDrawsEmptyPositionsAndSkipsOutsideOnes)
{
    Canned c(2, 1, 1);
    // The second base partition lies outside the grid: its position is
    // empty and nothing is written past the grid.
    c.bp(1)->rm_loc = Size3D(5, 0, 3);
    const std::string map = joined(shown([&] { DisplayHexaspanOneLongFormat(c.m); }));
    EXPECT_NE(map.find("   |      R00000|      <none>|\n"
                       " 0 |      <none>|      <none>|\n"
                       "   |      <none>|      <none>|\n"),
              std::string::npos)
        << map;
    // The misplaced base partition is left out altogether and doesn't turn up at its old position.
    EXPECT_EQ(map.find("R00100"), std::string::npos);
}

TEST(HexaspanListing, WiresByPartitionDescendingThenIdAndSwitchesOnlyWithTheDebugFlag)
{
    Canned c(1, 1, 1);
    // The rows are inserted out of the expected order, so the listing must sort: W3 comes first
    // here but last in the output, and W1 stands before W0 although both belong to KW1.
    struct W {
        const char* id;
        const char* partition;
        int state;
    } wires[] = {{"W3", "", 0}, {"W1", "KW1", 2}, {"W2", "KW2", 3}, {"W0", "KW1", 2}};
    ContextList<QxWire>::cursor_t wc = nullptr;
    for (const W& w : wires) {
        QxWire* wr = new QxWire;
        wr->id = w.id;
        wr->partitionId = w.partition;
        wr->partitionState = w.state;
        // All the wires share their endpoints and leave the ports unset, which print as P0, so the
        // blocks differ only in id, state and partition.
        wr->fromComponentId = "A";
        wr->toComponentId = "B";
        c.m->wireList.insert_last(wr, wc);
    }
    QxSwitch* sw = new QxSwitch;
    sw->id = "S1";
    sw->bpId = "R00000";
    sw->dimension = QX_DIM_X;
    ContextList<QxSwitch>::cursor_t sc = nullptr;
    c.m->switchList.insert_last(sw, sc);
    std::string out = joined(shown([&] { DisplayHexaspanOneLongFormat(c.m); }));
    std::vector<size_t> at;
    // KW2 comes before KW1, and the wire without a partition last; within KW1 the ids ascend, W0
    // before W1. The newline in each pattern ties the match to the whole id.
    for (const char* id : {"Wire Id: W2\n", "Wire Id: W0\n", "Wire Id: W1\n", "Wire Id: W3\n"}) at.push_back(out.find(id));
    for (size_t i = 0; i < at.size(); i++) {
        // Has to come before the comparison: npos is the largest size_t, so a missing wire would
        // otherwise pass as coming later than the one before it.
        ASSERT_NE(at[i], std::string::npos) << out;
        if (i) {
            EXPECT_LT(at[i - 1], at[i]) << out;
        }
    }
    EXPECT_NE(out.find("Wire Id: W2\n  Wire State: UP\n  FromComponent=A FromPort=P0\n  ToComponent=B ToPort=P0\n"
                       "  PartitionState=BUSY Partition=KW2\n"),
              std::string::npos)
        << out;
    // State 0 and an empty partition name are both printed as NONE.
    EXPECT_NE(out.find("Wire Id: W3\n  Wire State: UP\n  FromComponent=A FromPort=P0\n  ToComponent=B ToPort=P0\n"
                       "  PartitionState=NONE Partition=NONE\n"),
              std::string::npos);
    // The machine does have a switch, so the missing heading is due to the flag and not to an
    // empty list.
    EXPECT_EQ(out.find("list of switches"), std::string::npos);
    {
        const std::string all = withSwitches([&] { DisplayHexaspanOneLongFormat(c.m); });
        // With the flag set, the switches are listed ahead of the wires, and a switch without
        // connections says NONE on the same line.
        EXPECT_NE(all.find("\t-- list of switches --\nSwitch ID: S1\n  Switch State: UP\n  Base Partition: R00000\n"
                           "  Switch Dimension: X\n  Switch Connections: NONE\n\n\t-- list of wires --\n"),
                  std::string::npos)
            << all;
    }
}

TEST(HexaspanListing, BasePartitionsWithTheirNodeCardsAndTheNoStatusTexts)
{
    Canned c(2, 1, 1);
    QxBP* a = c.bp(0);
    // Adds "(drained)" after the state, which itself stays UP.
    a->drained = 1;
    a->cnodeMemory = 512;
    a->ionode_count = 32;
    a->partitionId = "KW1";
    a->partitionState = QX_PARTITION_READY;
    QxBP* b = c.bp(1);
    b->sdb = 1;
    // A negative memory size is printed as 0 mb.
    b->cnodeMemory = -1;
    ContextList<QxNodeCard>::cursor_t nc = nullptr;
    QxNodeCard* used = new QxNodeCard;
    used->id = "N00";
    used->quarter = QX_Q1;
    // A sub-divided node card shows SubDividedBusy and then its I/O nodes, each with a partition
    // of its own; the whole card N01 below shows its partition on its own line.
    used->sdb = 1;
    QxIONode* io = new QxIONode;
    io->id = "J00";
    io->ipAddress = "10.0.0.1";
    io->partitionId = "KW2";
    io->partitionState = QX_PARTITION_BUSY;
    ContextList<QxIONode>::cursor_t ic = nullptr;
    used->ionodeList.insert_last(io, ic);
    b->nodeCardList.insert_last(used, nc);
    QxNodeCard* whole = new QxNodeCard;
    whole->id = "N01";
    whole->quarter = QX_Q2;
    whole->partitionId = "KW3";
    whole->partitionState = QX_PARTITION_READY;
    b->nodeCardList.insert_last(whole, nc);
    // The list is an argv-style array ended by a null pointer; the cast only fits the literal to
    // char*, and "all" selects both base partitions.
    char* list[] = {const_cast<char*>("all"), nullptr};
    // A base partition that isn't sub-divided ends with its partition line, while a sub-divided
    // one has the node card list in that place.
    EXPECT_EQ(joined(shown([&] { DisplayHexaspanOneBasePartitions(c.m, list); })),
              "Base Partition Id: R00000\n"
              "  Base Partition State: UP (drained) \n"
              "  Location: (0,0,0)\n"
              "  C-node Memory: 512 mb\n"
              "  Number of IONodes: 32\n"
              "  Sub Divided Busy: False\n"
              "  PartitionState=READY Partition=KW1\n"
              "\n"
              "Base Partition Id: R00100\n"
              "  Base Partition State: UP\n"
              "  Location: (1,0,0)\n"
              "  C-node Memory: 0 mb\n"
              "  Number of IONodes: 0\n"
              "  Sub Divided Busy: True\n"
              "  Node Card List:\n"
              "    NodeCardId=N00      NodeCardState=UP    Quarter=Q1 SubDividedBusy=True\n"
              "      IONodeId=J00      IPAddress=10.0.0.1        PartitionState=BUSY  Partition=KW2\n"
              "    NodeCardId=N01      NodeCardState=UP    Quarter=Q2 PartitionState=READY Partition=KW3\n"
              "\n");
    // Lives on the stack and holds nothing, so it has no get_ref and rel_ref pair like the canned
    // machine.
    QxMachine empty;
    // Both no-status texts below begin with this command name, so it is set before they are
    // printed.
    dprintf_set_command("kwstatus");
    EXPECT_EQ(joined(shown([&] { DisplayHexaspanOneBasePartitions(&empty, list); })),
              "kwstatus: There is currently no base partition status to report.\n");
    EXPECT_EQ(joined(shown([&] { DisplayHexaspanOnePartitions(&empty); })),
              "kwstatus: There is currently no partition status to report.\n");
}

TEST(HexaspanListing, PartitionsOfBothMachineKinds)
{
    Canned c(1, 1, 1);
    // The test keeps this pointer after the insertion and changes the partition through it; the
    // later listings show those changes.
    QxPartition* p = new QxPartition;
    p->id = "KW27010314050907";
    p->state = QX_PARTITION_READY;
    p->description = "Vorlane Partition";
    p->owner = "alice";
    p->users.insert("alice");
    p->users.insert("bob");
    p->connection = QX_TORUS;
    p->size = 1024;
    p->shape = Size3D(1, 2, 1);
    p->ionodeCount = 64;
    p->bpIds.insert("R000");
    p->bpIds.insert("R010");
    p->MloaderImage = "ml";
    p->CnLoadImage = "cn";
    p->IoLoadImage = "io";
    p->partitionType = QX_HPC;
    ContextList<QxPartition>::cursor_t pc = nullptr;
    c.m->partitionList.insert_last(p, pc);
    // Users and base partitions are each followed by a blank, so both lines end in one. A value
    // left unset, like the I/O nodes per base partition, prints its label alone.
    EXPECT_EQ(joined(shown([&] { DisplayHexaspanOnePartitions(c.m); })),
              "Partition Id: KW27010314050907\n"
              "  Partition Type: HPC\n"
              "  Partition State: READY\n"
              "  Description: Vorlane Partition\n"
              "  Owner: alice\n"
              "  Users: alice bob \n"
              "  Connection: TORUS\n"
              "  Size: 1024\n"
              "  Shape: 1x2x1\n"
              "  Number of IONodes: 64\n"
              "  IONodes / Base Partition: \n"
              "  MloaderImage: ml\n"
              "  CnLoadImage: cn\n"
              "  IoLoadImage: io\n"
              "  Small Partitions: False\n"
              "  Base Partition List: R000 R010 \n"
              "\n");
    // With the debug flag its switches, whose connections come under a
    // heading of their own.
    QxSwitch* sw = new QxSwitch;
    sw->id = "S1";
    sw->bpId = "R000";
    sw->dimension = QX_DIM_X;
    ContextList<QxSwitch>::cursor_t sc = nullptr;
    p->switchList.insert_last(sw, sc);
    {
        // The switch list follows the base partitions, its details indented by four blanks instead
        // of the two of the machine's listing; the Switch Connections heading stays even when
        // there are none.
        const std::string all = withSwitches([&] { DisplayHexaspanOnePartitions(c.m); });
        EXPECT_NE(all.find("  Base Partition List: R000 R010 \n  Switch List: \n  Switch ID: S1\n    Switch State: UP\n"
                           "    Base Partition: R000\n    Switch Dimension: X\n    Switch Connections:\n\n"),
                  std::string::npos)
            << all;
    }
    // A machine named QXR... shows the mode and the older images; a small
    // partition its node cards.
    c.m->machineId = "qxr7";
    // Turns Small Partitions to True and brings in the node card line after the base partitions.
    p->small = 1;
    p->nodeCardIds.insert("N04");
    p->OstrelImage = "bl";
    // The id is lower case, so the name is matched without regard to case. The mode and the Blrts,
    // Linux and RamDisk images take the place of the CnLoad and IoLoad images, and the value of
    // OstrelImage comes under the BlrtsImage label. Without the debug flag the switch added above
    // isn't listed.
    const std::string out = joined(shown([&] { DisplayHexaspanOnePartitions(c.m); }));
    EXPECT_NE(out.find("  Number of IONodes: 64\n  Mode: COPROCESSOR\n  MloaderImage: ml\n  BlrtsImage: bl\n"
                       "  LinuxImage: \n  RamDiskImage: \n  Small Partitions: True\n"
                       "  Base Partition List: R000 R010 \n  Node Card List: N04 \n\n"),
              std::string::npos)
        << out;
}

TEST(HexaspanListing, FormatQxListBreaksBeforeTheLineWouldPass4096)
{
    // The first case adds up to 5 + 4090 + 1 = 4096, so the entry of 3 moves to a second line of 5
    // + 3 + 1 = 9. The entry of 5000 gives 5 + 5000 = 5005 with no blank behind it, and an empty
    // list leaves the heading and its blank.
    struct Case {
        std::vector<size_t> entries;   // entry lengths
        std::vector<size_t> lines;     // printed line lengths, newline excluded
    } cases[] = {
        // Heading "  H:" and a blank: 5; 4090 characters still fit with
        // their blank (4096), the next entry goes on a line of its own.
        {{4090, 3}, {4096, 9}},
        // An entry that alone passes the limit stays on the first line.
        {{5000}, {5005}},
        // Exactly 4096 with the entry: no break, and no blank after it.
        {{4091}, {4096}},
        {{}, {5}},
    };
    for (const Case& k : cases) {
        Vector<string> list(0, 4);
        for (size_t n : k.entries) list.insert(string(std::string(n, 'x').c_str()));
        // shown() doesn't trim its lines, so the blanks at their ends count in the lengths
        // compared below.
        std::vector<std::string> out = shown([&] { FormatQxList(list, "  H:"); });
        std::vector<size_t> lengths;
        for (const std::string& l : out) lengths.push_back(l.size());
        // The entry count labels a failure: 2 is the first case and 0 the last, while the two
        // cases of one entry share the label 1.
        EXPECT_EQ(lengths, k.lines) << k.entries.size();
        // The length check above doesn't stop the test, so this guard keeps out[1] from being read
        // when there is no second line.
        if (out.size() == 2) {
            // The continuation is indented by five blanks, the width of the heading and its blank,
            // so its entries line up with those of the first line.
            EXPECT_EQ(out[1].substr(0, 5), "     ");
        }
    }
}

}  // namespace
