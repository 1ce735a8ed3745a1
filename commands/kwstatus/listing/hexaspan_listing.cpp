// kwstatus -b, -B and -P over the machine-line query's one QxMachine.
#include "listing/hexaspan_listing.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/display_record.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "listing/kwstatus_options.h"
#include "records/command/query_parms.h"
#include "records/machine/qx_machine.h"

// Host name for the error line of ProcessHexaspanOneResourceInfo. It starts empty, so it has to be
// filled before that function runs.
std::string activeCM;

namespace {

// The switch lists appear only with this debug flag (bit 61).
const unsigned int kSwitchesHigh = 1u << (61 - 32);

// dprintfx takes variable arguments, so a %s needs the character pointer and not the string object
// itself.
const char* text(const string& s) { return s.chars(); }

// The partition holding a component, when it holds it with a state.
bool held(const string& partition, int state) { return state != QX_PARTITION_FREE && !partition.empty(); }

// The records keep states as plain integers; the cast to the enum type selects the matching
// enum_to_string.
const char* partition_state(int s) { return enum_to_string(static_cast<qx_partition_state_t>(s)); }

// The line is passed as an argument and not as the format, so a '%' in an identifier is printed as
// it stands.
void plain(const std::string& line) { dprintfx(3, 0, "%s", line.c_str()); }

// The columns of the -b table: name, base partitions, c-nodes, InQ, Run.
DISPLAY_RECORD qxRecs[5];

// Runs at the start of each short listing, because that listing then resizes these shared records
// to its own values and headings.
void init_qx_disp_recs()
{
    set_disp_rec(&qxRecs[0], "Name", 15, 213, 12);
    set_disp_rec(&qxRecs[1], "Base Partitions", 15, 223, 13);
    set_disp_rec(&qxRecs[2], "c-nodes", 15, 224, 10);
    set_disp_rec(&qxRecs[3], "InQ", 15, 215, 3);
    set_disp_rec(&qxRecs[4], "Run", 15, 218, 3);
}

// Joins three sizes for the table: 2, 1 and 4 give "2x1x4".
std::string xyz(int x, int y, int z)
{
    char b[64];
    std::snprintf(b, sizeof(b), "%dx%dx%d", x, y, z);
    return b;
}

// The text right-aligned in a cell of the given width (the "|" included).
std::string cell(const std::string& t, int w)
{
    // With w = 13, "R00" gets 9 blanks, 3 letters and the bar, 13 in all. A text of w - 1
    // characters or more is not cut and gets only the bar, so the caller has to choose w wide
    // enough.
    std::string c = t.size() + 1 < static_cast<size_t>(w) ? std::string(w - 1 - t.size(), ' ') + t : t;
    return c + "|";
}

// indent does two jobs: it is put in front of the lines down to the connections heading, and an
// empty one selects the heading that can say NONE.
void print_switch(QxSwitch* sw, const char* indent)
{
    std::string in(indent);
    dprintfx(0x83, 0, 15, 169, (in + "Switch ID: %1$s\n").c_str(), text(sw->id));
    dprintfx(0x83, 0, 15, 170, (in + "  Switch State: %1$s\n").c_str(),
             enum_to_string(static_cast<qx_switch_state_t>(sw->state)));
    dprintfx(0x83, 0, 15, 171, (in + "  Base Partition: %1$s\n").c_str(), text(sw->bpId));
    dprintfx(0x83, 0, 15, 172, (in + "  Switch Dimension: %1$s\n").c_str(),
             enum_to_string(static_cast<qx_switch_dimension_t>(sw->dimension)));
    // A first pass over the connections, needed because the heading is printed before them and has
    // to know whether one of them is held.
    int inUse = 0;
    UiList<QxPortConnection>::cursor_t c = nullptr;
    while (QxPortConnection* pc = sw->portConnectionList.list.next(c))
        if (held(pc->partitionId, pc->partitionState)) inUse = 1;
    // A partition's switches (indented) head their connections alone.
    if (in.empty())
        dprintfx(0x83, 0, 15, 173, "  Switch Connections: %s\n", inUse ? "" : "NONE");
    else
        dprintfx(0x83, 0, 15, 173, (in + "  Switch Connections:\n").c_str());
    // A null cursor restarts the list for the second pass. The connections are printed even under
    // a NONE heading, each with its own state.
    c = nullptr;
    while (QxPortConnection* pc = sw->portConnectionList.list.next(c)) {
        // State and partition are shown or replaced by "NONE" together, so a free connection does
        // not show a leftover partition name.
        const bool h = held(pc->partitionId, pc->partitionState);
        dprintfx(0x83, 0, 15, 174, "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n",
                 enum_to_string(static_cast<qx_port_t>(pc->fromPort)), enum_to_string(static_cast<qx_port_t>(pc->toPort)),
                 h ? partition_state(pc->partitionState) : "NONE", h ? text(pc->partitionId) : "NONE");
    }
}

// The three lines of a map row's cell: the base partition, then its
// partition's state and identifier, "<sdb>" and " * " when it is
// sub-divided busy, or "<none>". An empty grid position is "<none>".
void map_cell(const QxBP* bp, std::string out[3], int w)
{
    if (!bp) {
        for (int i = 0; i < 3; i++) out[i] += cell("<none>", w);
        return;
    }
    // The cells are appended, so calling this for x = 0, 1, 2 and so on builds the three lines of
    // a whole row side by side.
    out[0] += cell(bp->id.chars(), w);
    // A holding partition takes precedence: a base partition that is both held and sub-divided
    // busy shows the partition, not "<sdb>".
    if (held(bp->partitionId, bp->partitionState)) {
        out[1] += cell(partition_state(bp->partitionState), w);
        out[2] += cell(bp->partitionId.chars(), w);
    } else if (bp->sdb) {
        out[1] += cell("<sdb>", w);
        out[2] += cell(" * ", w);
    } else {
        out[1] += cell("<none>", w);
        out[2] += cell("<none>", w);
    }
}

// Lays the base partitions out as one block per Z plane, with Y going down the page from the
// highest to 0 and X running from left to right. The list is first sorted into a grid, because its
// order need not follow the locations.
void print_map(QxMachine* m)
{
    const int X = m->machineSize.x, Y = m->machineSize.y, Z = m->machineSize.z;
    // Sizes of zero or less would break the grid allocation and the length of the dashed line
    // below.
    if (X <= 0 || Y <= 0 || Z <= 0) return;
    std::vector<const QxBP*> grid(static_cast<size_t>(X) * Y * Z, nullptr);
    size_t longest = 0;
    UiList<QxBP>::cursor_t c = nullptr;
    while (QxBP* bp = m->bpList.list.next(c)) {
        const Size3D& l = bp->rm_loc;
        // A base partition placed outside the machine has no cell.
        if (l.x < 0 || l.y < 0 || l.z < 0 || l.x >= X || l.y >= Y || l.z >= Z) continue;
        // X varies fastest, then Y, then Z. On a 4x2x2 machine, location (1,1,1) is slot 1 + 4 + 8
        // = 13. The reading side further down has to use the same formula.
        const QxBP*& slot = grid[l.x + static_cast<size_t>(X) * l.y + static_cast<size_t>(X) * Y * l.z];
        // When two base partitions claim one location, the first in the list keeps it; the other
        // still counts towards the cell width.
        if (!slot) slot = bp;
        longest = std::max(longest, static_cast<size_t>(bp->id.length()));
        if (bp->partitionState != QX_PARTITION_FREE)
            longest = std::max(longest, static_cast<size_t>(bp->partitionId.length()));
    }
    // The width includes the bar. A longest name of 9 gives 13, 10 gives 13 as well, and 14 gives
    // 17.
    const int w = longest >= 10 ? static_cast<int>(longest) + 3 : 13;
    // One less than the cells' total, since the last cell brings its own closing bar. Two cells of
    // 13 take 26 characters, and 25 dashes plus the closing "+" match them.
    const std::string dashes(static_cast<size_t>(w) * X - 1, '-');
    for (int z = Z - 1; z >= 0; z--) {
        char head[32];
        std::snprintf(head, sizeof(head), "Z = %d", z);
        plain(std::string(head) + "\n");
        plain(std::string(std::strlen(head), '=') + "\n");
        plain("   +" + dashes + "+\n");
        for (int y = Y - 1; y >= 0; y--) {
            char lead[16];
            // For y up to 99 this is three characters wide, like the blanks that start the other
            // two lines, so the left bars line up.
            std::snprintf(lead, sizeof(lead), "%2d ", y);
            std::string lines[3] = {"   |", std::string(lead) + "|", "   |"};
            for (int x = 0; x < X; x++) map_cell(grid[x + static_cast<size_t>(X) * y + static_cast<size_t>(X) * Y * z], lines, w);
            for (const std::string& l : lines) plain(l + "\n");
            // A plain divider goes between rows; the row for y = 0 closes the plane's frame and
            // adds an empty line.
            if (y > 0) {
                plain("   |" + dashes + "|\n");
            } else {
                plain("   +" + dashes + "+\n");
                plain("\n");
            }
        }
    }
}

void print_wire(QxWire* wr)
{
    dprintfx(0x83, 0, 15, 175, "Wire Id: %1$s\n", text(wr->id));
    dprintfx(0x83, 0, 15, 176, "  Wire State: %1$s\n", enum_to_string(static_cast<qx_wire_state_t>(wr->state)));
    dprintfx(0x83, 0, 15, 177, "  FromComponent=%1$s FromPort=%2$s\n", text(wr->fromComponentId),
             enum_to_string(static_cast<qx_port_t>(wr->fromPort)));
    dprintfx(0x83, 0, 15, 178, "  ToComponent=%1$s ToPort=%2$s\n", text(wr->toComponentId),
             enum_to_string(static_cast<qx_port_t>(wr->toPort)));
    // As with switch connections, a wire that no partition holds shows "NONE" for both values.
    const bool h = held(wr->partitionId, wr->partitionState);
    dprintfx(0x83, 0, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", h ? partition_state(wr->partitionState) : "NONE",
             h ? text(wr->partitionId) : "NONE");
}

// Returns the message as a string instead of printing it, because FormatQxList needs the heading's
// length for its indentation.
string catalogued(int number, const char* dflt)
{
    string h;
    dprintfToBuf(h, 0x83, 15, number, dflt);
    return h;
}

}  // namespace

// Sends the request, then picks the display by flags; longFlag matters only when flags asks for
// neither base partitions nor partitions. Returns 1 when the query failed, and 0 when something
// was shown or there was nothing to show. The query is not released here, so that remains with the
// caller.
int ProcessHexaspanOneResourceInfo(KwQueryHexaspanOne* query, char** list, int flags, int longFlag, CmdFrame* frame)
{
    const int rc = query->setRequest(flags, list, 0, 0);
    if (rc < 0) {
        if (Cmd_Debug) dprintfx(3, 0, "KwQueryHexaspanOne::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0, err = 0;
    // Output is switched off only around the call that talks to the daemon and has to be back on
    // before anything is displayed.
    if (frame) frame->toNull();
    Element* obj = query->getObjs(KW_CM, nullptr, &count, &err);
    if (frame) frame->toStdout();
    // The cast gives null both for a missing object and for one of another type, so the tests
    // below need only m.
    QxMachine* m = dynamic_cast<QxMachine*>(obj);
    if (m && count > 0) {
        if (flags == QueryParms::QUERY_QX_BASE_PARTITION) DisplayHexaspanOneBasePartitions(m, list);
        else if (flags == QueryParms::QUERY_QX_PARTITION) DisplayHexaspanOnePartitions(m);
        else if (longFlag) DisplayHexaspanOneLongFormat(m);
        else DisplayHexaspanOneShortFormat(m);
        return 0;
    }
    // KWQ_NOTHING_MATCHED is not treated as a failure: it falls through to the "no machine status"
    // line and 0, as does a machine that came with a count of 0.
    if (!m && err < 0 && err != KWQ_NOTHING_MATCHED) {
        if (err == KWQ_NOT_AUTHORISED)
            dprintfx(0x83, 0, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n",
                     dprintf_command(), dprintf_command());
        else
            dprintfx(0x83, 0, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     dprintf_command(), "Vorax_negotiator", activeCM.c_str());
        kw_error(nullptr, 1);
        return 1;
    }
    dprintfx(0x83, 0, 15, 5, "%1$s: There is currently no machine status to report.\n", dprintf_command());
    return 0;
}

// One heading line and one row. The c-node size is the product per dimension: a 2x1x1 machine with
// 8x8x8 base partitions shows 2x1x1 and 16x8x8.
void DisplayHexaspanOneShortFormat(QxMachine* m)
{
    init_qx_disp_recs();
    if (W_option) resize_disp_rec(&qxRecs[0], m->machineId.chars());
    const Size3D& b = m->machineSize;
    const Size3D& n = m->bpSize;
    const std::string values[5] = {m->machineId.chars(), xyz(b.x, b.y, b.z), xyz(b.x * n.x, b.y * n.y, b.z * n.z),
                                   std::to_string(m->qxJobCount), std::to_string(m->qxRunningJobCount)};
    std::string head, row;
    for (int i = 0; i < 5; i++) {
        string h = disp_heading(&qxRecs[i]);
        // The record is fitted to its heading before heading and value are formatted, so both are
        // laid out with the same width.
        resize_disp_rec(&qxRecs[i], h.chars());
        string hc, vc;
        print_with_width(hc, &qxRecs[i], h.chars(), 0);
        // The last argument is 1 only for the two job counts, the columns with index 3 and 4.
        print_with_width(vc, &qxRecs[i], values[i].c_str(), i >= 3);
        head += std::string(i ? " " : "") + hc.chars();
        row += std::string(i ? " " : "") + vc.chars();
    }
    print_listing_line(head.c_str());
    print_listing_line(row.c_str());
}

// Totals first, then the map, the switches under the debug flag, and the sorted wires. For a 2x1x1
// machine with 8x8x8 base partitions the totals are 2 and 2 * 512 = 1024.
void DisplayHexaspanOneLongFormat(QxMachine* m)
{
    const Size3D& b = m->machineSize;
    const Size3D& n = m->bpSize;
    dprintfx(0x83, 0, 15, 162, "\tTotal Hexaspan Base Partitions  %1$d\n", b.x * b.y * b.z);
    dprintfx(0x83, 0, 15, 163, "\tTotal Hexaspan Compute Nodes    %1$d\n", b.x * b.y * b.z * n.x * n.y * n.z);
    dprintfx(0x83, 0, 15, 164, "\tMachine Size in Base Partitons   X=%1$d Y=%2$d Z=%3$d\n", b.x, b.y, b.z);
    dprintfx(0x83, 0, 15, 165, "\tMachine Size in Compute Nodes    X=%1$d Y=%2$d Z=%3$d\n", b.x * n.x, b.y * n.y,
             b.z * n.z);
    plain("\n");
    dprintfx(0x83, 0, 15, 166, "\t-- list of base partitions --\n");
    print_map(m);
    // The flag words are passed separately, low then high. Bit 61 is bit 29 of the high word, so
    // the low one is 0.
    if (dprintf_flag_is_set(0, kSwitchesHigh)) {
        dprintfx(0x83, 0, 15, 167, "\t-- list of switches --\n");
        UiList<QxSwitch>::cursor_t c = nullptr;
        while (QxSwitch* sw = m->switchList.list.next(c)) print_switch(sw, "");
        plain("\n");
    }
    dprintfx(0x83, 0, 15, 168, "\t-- list of wires --\n");
    // Only pointers are collected, so sorting them leaves the machine's own wire list in its
    // order.
    SimpleVector<QxWire*> wires(0, 64);
    UiList<QxWire>::cursor_t c = nullptr;
    while (QxWire* wr = m->wireList.list.next(c)) wires.insert(wr);
    wires.qsort(0, wireCompare);
    for (int i = 0; i < wires.size(); i++) print_wire(wires[i]);
}

// Prints one block per base partition and goes down only as far as the division does: to node
// cards when the base partition is sub-divided, and to I/O nodes when a card is.
void DisplayHexaspanOneBasePartitions(QxMachine* m, char**)
{
    if (m->bpList.list.count <= 0) {
        dprintfx(0x83, 0, 15, 184, "%1$s: There is currently no base partition status to report.\n", dprintf_command());
        return;
    }
    UiList<QxBP>::cursor_t c = nullptr;
    while (QxBP* bp = m->bpList.list.next(c)) {
        dprintfx(0x83, 0, 15, 186, "Base Partition Id: %1$s\n", text(bp->id));
        std::string state = enum_to_string(static_cast<qx_bp_state_t>(bp->state));
        if (bp->drained) state += " (drained) ";
        dprintfx(0x83, 0, 15, 187, "  Base Partition State: %1$s\n", state.c_str());
        dprintfx(0x83, 0, 15, 188, "  Location: (%1$d,%2$d,%3$d)\n", bp->rm_loc.x, bp->rm_loc.y, bp->rm_loc.z);
        const long long mem = bp->get_real_memory();
        // A negative memory size is shown as "0 mb".
        const std::string memory = std::to_string(mem < 0 ? 0 : mem) + " mb";
        dprintfx(0x83, 0, 15, 208, "  C-node Memory: %1$s\n", memory.c_str());
        dprintfx(0x83, 0, 15, 235, "  Number of IONodes: %1$d\n", bp->ionode_count);
        dprintfx(0x83, 0, 15, 189, "  Sub Divided Busy: %1$s\n", bp->sdb ? "True" : "False");
        // Exactly one of three forms follows: the holding partition, the node cards of a
        // sub-divided base partition, or "NONE" for both values.
        if (held(bp->partitionId, bp->partitionState)) {
            dprintfx(0x83, 0, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", partition_state(bp->partitionState),
                     text(bp->partitionId));
        } else if (bp->sdb) {
            dprintfx(0x83, 0, 15, 190, "  Node Card List:\n");
            UiList<QxNodeCard>::cursor_t nc = nullptr;
            while (QxNodeCard* card = bp->nodeCardList.list.next(nc)) {
                const char* cardState = enum_to_string(static_cast<qx_node_card_state_t>(card->state));
                const char* quarter = enum_to_string(static_cast<qx_quarter_t>(card->quarter));
                // A sub-divided card has no single partition to name, so its line gives only the
                // busy mark and the partitions appear on the I/O node lines.
                if (card->sdb) {
                    dprintfx(0x83, 0, 15, 236,
                             "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s SubDividedBusy=%4$s\n",
                             text(card->id), cardState, quarter, "True");
                    UiList<QxIONode>::cursor_t ic = nullptr;
                    while (QxIONode* io = card->ionodeList.list.next(ic)) {
                        const bool h = held(io->partitionId, io->partitionState);
                        dprintfx(0x83, 0, 15, 237,
                                 "      IONodeId=%1$-8s IPAddress=%2$-15s PartitionState=%3$-5s Partition=%4$s\n",
                                 text(io->id), text(io->ipAddress), h ? partition_state(io->partitionState) : "NONE",
                                 h ? text(io->partitionId) : "NONE");
                    }
                } else {
                    const bool h = held(card->partitionId, card->partitionState);
                    dprintfx(0x83, 0, 15, 191,
                             "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s PartitionState=%4$-5s "
                             "Partition=%5$s\n",
                             text(card->id), cardState, quarter, h ? partition_state(card->partitionState) : "NONE",
                             h ? text(card->partitionId) : "NONE");
                }
            }
        } else {
            dprintfx(0x83, 0, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", "NONE", "NONE");
        }
        plain("\n");
    }
}

// Prints one block per partition. Two choices shape it: the machine's identifier decides which
// mode and image lines appear, and the small flag decides between node cards and switches.
void DisplayHexaspanOnePartitions(QxMachine* m)
{
    if (m->partitionList.list.count <= 0) {
        dprintfx(0x83, 0, 15, 185, "%1$s: There is currently no partition status to report.\n", dprintf_command());
        return;
    }
    // Only the first three characters count, in either case: "qxr01" matches as well as "QXR".
    const bool qxr = strncasecmp(m->machineId.chars(), "QXR", 3) == 0;
    UiList<QxPartition>::cursor_t c = nullptr;
    while (QxPartition* p = m->partitionList.list.next(c)) {
        dprintfx(0x83, 0, 15, 192, "Partition Id: %1$s\n", text(p->id));
        dprintfx(0x83, 0, 15, 245, "  Partition Type: %s\n",
                 enum_to_string(static_cast<qx_partition_type_t>(p->partitionType)));
        dprintfx(0x83, 0, 15, 193, "  Partition State: %1$s\n", partition_state(p->state));
        dprintfx(0x83, 0, 15, 194, "  Description: %1$s\n", text(p->description));
        dprintfx(0x83, 0, 15, 195, "  Owner: %1$s\n", text(p->owner));
        FormatQxList(p->users, catalogued(203, "  Users:"));
        dprintfx(0x83, 0, 15, 196, "  Connection: %1$s\n", enum_to_string(static_cast<qx_connection_t>(p->connection)));
        dprintfx(0x83, 0, 15, 209, "  Size: %1$d\n", p->size);
        dprintfx(0x83, 0, 15, 210, "  Shape: %1$dx%2$dx%3$d\n", p->shape.x, p->shape.y, p->shape.z);
        dprintfx(0x83, 0, 15, 235, "  Number of IONodes: %1$d\n", p->ionodeCount);
        if (qxr) {
            dprintfx(0x83, 0, 15, 197, "  Mode: %1$s\n", enum_to_string(static_cast<qx_node_mode_t>(p->nodeMode)));
            dprintfx(0x83, 0, 15, 198, "  MloaderImage: %1$s\n", text(p->MloaderImage));
            dprintfx(0x83, 0, 15, 199, "  BlrtsImage: %1$s\n", text(p->OstrelImage));
            dprintfx(0x83, 0, 15, 200, "  LinuxImage: %1$s\n", text(p->LinuxImage));
            dprintfx(0x83, 0, 15, 201, "  RamDiskImage: %1$s\n", text(p->RamDiskImage));
        } else {
            FormatQxList(p->ionodeIds, catalogued(241, "  IONodes / Base Partition:"));
            dprintfx(0x83, 0, 15, 198, "  MloaderImage: %1$s\n", text(p->MloaderImage));
            dprintfx(0x83, 0, 15, 239, "  CnLoadImage: %1$s\n", text(p->CnLoadImage));
            dprintfx(0x83, 0, 15, 240, "  IoLoadImage: %1$s\n", text(p->IoLoadImage));
        }
        dprintfx(0x83, 0, 15, 202, "  Small Partitions: %1$s\n", p->small ? "True" : "False");
        FormatQxList(p->bpIds, catalogued(203, "  Base Partition List:"));
        // A small partition lists its node cards and never its switches, even with the debug flag
        // set.
        if (p->small) {
            FormatQxList(p->nodeCardIds, catalogued(206, "  Node Card List:"));
        } else if (dprintf_flag_is_set(0, kSwitchesHigh)) {
            dprintfx(0x83, 0, 15, 205, "  Switch List: \n");
            UiList<QxSwitch>::cursor_t sc = nullptr;
            while (QxSwitch* sw = p->switchList.list.next(sc)) print_switch(sw, "  ");
            // These wire lines go out under a debug class of their own, not with the listing's
            // 0x83, so the switch flag alone does not decide whether they show.
            dprintfx(0x2, D_HEXASPANONE_HI, "wireCount = %d\n", p->wireIds.size());
            for (int i = 0; i < p->wireIds.size(); i++) dprintfx(0x2, D_HEXASPANONE_HI, "%s\n", text(p->wireIds[i]));
        }
        plain("\n");
    }
}

// Prints the heading and the entries separated by blanks, continuing on lines indented to the
// first entry. With the heading "  Users:" the indent is 8 + 1 = 9 blanks. An empty list still
// prints its heading line.
void FormatQxList(Vector<string>& list, string heading)
{
    std::string line = std::string(heading.chars()) + " ";
    const std::string indent(line.size(), ' ');
    bool any = false;
    for (int i = 0; i < list.size(); i++) {
        const std::string entry = list[i].chars();
        // The first entry stays beside the heading whatever its length. Later ones wrap: with 4000
        // characters in the line, an entry of 96 still fits at exactly 4096, and one of 97 starts
        // a new line.
        if (any && line.size() + entry.size() > 4096) {
            plain(line + "\n");
            line = indent;
        }
        line += entry;
        // A line that is already 4096 long gets no trailing blank, which would take it past the
        // limit.
        if (line.size() <= 4095) line += " ";
        any = true;
    }
    plain(line + "\n");
}

// Sort order of the wire list: wires of one partition stand together, ordered by identifier within
// it.
int wireCompare(QxWire* const* a, QxWire* const* b)
{
    // b is compared with a here, the reverse of the identifier comparison below, so partitions run
    // in the opposite direction to identifiers.
    const int byPartition = strcmpx((*b)->partitionId.chars(), (*a)->partitionId.chars());
    if (byPartition != 0) return byPartition;
    return strcmpx((*a)->id.chars(), (*b)->id.chars());
}
