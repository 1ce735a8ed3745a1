// The backfill scheduler's placement of a step on a small partition: node
// cards of one base partition (two quarters, a quarter, a pair of cards,
// a card, or half a card with one of its I/O nodes).
#include <cstdarg>

#include <algorithm>
#include <functional>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_io_node.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_node_card.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/cm_qx_quarter.h"
#include "hexaspan/qx_reasons.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"

namespace {

const char* const kLabel = "schedule_hexaspanone_by_small";

// Formats the reason, logs it and adds it.
void reason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The format attribute lets the compiler check arguments against the format. Messages end in their
// own newline because the log format adds none.
void reason(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    string text;
    text.vsprintf(fmt, ap);
    va_end(ap);
    dprintfx(D_FULLDEBUG, 0, "QX: %s: %s", kLabel, text.chars());
    QxReasons::add(text);
}

// Callers pass whether the resource is unused in virtual space 0, which picks the wording for one
// that is blocked. The answer changes only the text of the reason, not the outcome.
const char* word(bool freeNow) { return qx_top_dog_space(freeNow) ? "set aside for top-dog" : "busy"; }

// Applied to reservation amounts; callers read false as held by a reservation.
bool freeOverRange(const ResourceAmount<int>& a) { return a.testVirtual(1, 1); }

const char* quarterText(int q) { return enum_to_string(static_cast<qx_quarter_t>(q)); }

// The search over the candidate base partitions of one call.
struct SmallSearch {
    // The first eight fields are filled by position from the brace list in
    // schedule_hexaspanone_by_small, so their order must match that list.
    Hard* hard;
    cmQxMachine* machine;
    cmStep* step;
    int size;
    int mode;
    int connection;
    // Set when the step is tied to a reservation; outside mode 1 it may then use only hardware
    // included there.
    bool bound;
    bool weigh;
    // Owns one reference from the first remembered trial on. The caller releases it after handing
    // the partition to acc.
    cmQxPartition* best = nullptr;
    // Set by offer and tested by the search loops, so an accepted trial ends them at every level.
    bool done = false;

    // Offers the layout as a trial partition; true when the search ends.
    bool offer(cmQxBP* bp, const std::vector<cmQxNodeCard*>& cards, cmQxIONode* io) {
        // The trial starts with one reference, which the comparison below takes over; p must not
        // be used after that call.
        cmQxPartition* p = new cmQxPartition(machine);
        p->get_ref(nullptr);
        p->id = "";
        p->small = 1;
        p->bps.push_back(bp);
        p->bpIds.insert(bp->id);
        for (cmQxNodeCard* nc : cards) {
            p->nodeCards.push_back(nc);
            // Objects and ids are filled in step. The placement on a named partition checks the id
            // lists, requiring a small partition to have node cards and exactly one base
            // partition.
            p->nodeCardIds.insert(nc->id);
        }
        if (io != nullptr) {
            p->ionodes.push_back(io);
            p->ionodeIds.insert(io->id);
        }
        p->connection = connection;
        // A small partition has no sides in whole base partitions. With 0x0x0 it does not match a
        // step that asks for a shape.
        p->shape = Size3D(0, 0, 0);
        p->size = size;
        if (weigh) p->compute_reuse_weight_vector();
        done = hard->evaluate_and_compare_hexaspanone_solutions(p, best, kLabel);
        return done;
    }

    // The card tests named up, not reserved and included. The halves of a
    // card held by a reservation count too, except at size 16, whose I/O
    // node is tested on its own.
    bool up(cmQxBP* bp, cmQxNodeCard* nc) {
        if (nc->state == 0) return true;
        reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n", nc->id.chars(),
               quarterText(nc->quarter), bp->id.chars(), enum_to_string(static_cast<qx_node_card_state_t>(nc->state)));
        return false;
    }
    bool notReserved(cmQxBP* bp, cmQxNodeCard* nc) {
        if (freeOverRange(nc->reservedWhole) && (size == 16 || freeOverRange(nc->reservedPart))) return true;
        reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is set aside for advance reservation.\n", nc->id.chars(),
               quarterText(nc->quarter), bp->id.chars());
        return false;
    }
    bool included(cmQxBP* bp, cmQxNodeCard* nc) {
        // At size 16 a card that is only partly in the reservation passes here, and ionodeUsable
        // then decides for the half in question.
        if (!bound || mode == 1 || nc->reservationIncluded || (size == 16 && nc->reservationIncludedPart)) return true;
        reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not part of advance reservation.\n", nc->id.chars(),
               quarterText(nc->quarter), bp->id.chars());
        return false;
    }
    // At size 16 a card may already run one step, as the new one takes the other half. A card with
    // one running step and no exclusive use is free for size 16 but in use for 32 and 64.
    bool cardFree(cmQxBP* bp, cmQxNodeCard* nc) {
        bool inUse, freeNow;
        if (size == 16) {
            inUse = nc->exclusive.getVirtual() > 0 || nc->stepsRunning.getVirtual() >= 2;
            freeNow = nc->exclusive.getVirtual(0) == 0 && nc->stepsRunning.getVirtual(0) <= 1;
        } else {
            inUse = nc->exclusive.getVirtual() > 0 || nc->stepsRunning.getVirtual() > 0;
            freeNow = nc->exclusive.getVirtual(0) == 0 && nc->stepsRunning.getVirtual() == 0;
        }
        if (!inUse) return true;
        reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", nc->id.chars(), quarterText(nc->quarter),
               bp->id.chars(), word(freeNow));
        return false;
    }
    bool quarterFree(cmQxBP* bp, int q) {
        const cmQxQuarter& quarter = bp->quarters[q];
        if (quarter.inUse.getVirtual() <= 0) return true;
        reason("Quarter \"%s\" of BP \"%s\" is %s.\n", quarterText(q), bp->id.chars(),
               word(quarter.inUse.getVirtual(0) == 0));
        return false;
    }
    // The quarter's cards up, not reserved, included and free of every
    // test; their I/O nodes counted; false with the first reason.
    bool wholeQuarter(cmQxBP* bp, int q, int& ionodes) {
        // The quarter's own use count decides whether it is free; the cards add the tests for
        // state and reservation. ionodes is complete only when the result is true, so callers
        // ignore it otherwise.
        if (!quarterFree(bp, q)) return false;
        ionodes = 0;
        for (cmQxNodeCard* nc : bp->quarters[q].nodeCards) {
            if (!up(bp, nc) || !notReserved(bp, nc) || !included(bp, nc)) return false;
            ionodes += nc->ionodeCount;
        }
        return true;
    }

    void searchQuarters(cmQxBP* bp) {
        if (size == 256) {
            // Only quarters 0 and 1 or 2 and 3 form a pair; 1 and 2 are never joined.
            for (int first = 0; first < 4 && !done; first += 2) {
                int totals[2] = {0, 0};
                bool ok = true;
                for (int k = 0; ok && k < 2; k++) {
                    const int q = first + k;
                    ok = wholeQuarter(bp, q, totals[k]);
                    // Each quarter needs an I/O node of its own; one quarter cannot make up for
                    // the other.
                    if (ok && totals[k] == 0) {
                        reason("Quarter \"%s\" of BP \"%s\" do not have a nodecard with > 0 io_nodes.\n",
                               quarterText(q), bp->id.chars());
                        ok = false;
                    }
                }
                if (!ok) continue;
                // Totals of 4 and 2, for example, rule the pair out although both quarters are
                // otherwise usable.
                if (totals[0] != totals[1]) {
                    reason("Quarters \"%s\" and \"%s\" of BP \"%s\" do not have the same number of I/O nodes.\n",
                           quarterText(first), quarterText(first + 1), bp->id.chars());
                    continue;
                }
                dprintfx(D_NEGOTIATE, 0, "QX: %s: Quarters \"%s\" and \"%s\" of BP \"%s\" is available!\n", kLabel,
                         quarterText(first), quarterText(first + 1), bp->id.chars());
                // Copies the first quarter's list, so that appending the second leaves the
                // machine's own data unchanged.
                std::vector<cmQxNodeCard*> cards = bp->quarters[first].nodeCards;
                cards.insert(cards.end(), bp->quarters[first + 1].nodeCards.begin(),
                             bp->quarters[first + 1].nodeCards.end());
                offer(bp, cards, nullptr);
            }
            return;
        }
        for (int q = 0; q < 4 && !done; q++) {
            int total = 0;
            if (!wholeQuarter(bp, q, total)) continue;
            if (total == 0) {
                reason("Quarter \"%s\" of BP \"%s\" does not have a nodecard with > 0 io_nodes.\n", quarterText(q),
                       bp->id.chars());
                continue;
            }
            dprintfx(D_NEGOTIATE, 0, "QX: %s: Quarter \"%s\" of BP \"%s\" is available!\n", kLabel, quarterText(q),
                     bp->id.chars());
            offer(bp, bp->quarters[q].nodeCards, nullptr);
        }
    }

    void searchCards(cmQxBP* bp) {
        int order[4] = {0, 1, 2, 3};
        // Puts the quarters with the highest use count first, so that partly used ones are filled
        // before idle ones are broken up. Equal counts keep their numbering: counts 0, 2, 0 and 1
        // give the order 1, 3, 0, 2.
        std::stable_sort(order, order + 4, [bp](int a, int b) {
            return bp->quarters[a].inUse.getVirtual() > bp->quarters[b].inUse.getVirtual();
        });
        for (int k = 0; k < 4 && !done; k++) {
            const std::vector<cmQxNodeCard*>& cards = bp->quarters[order[k]].nodeCards;
            if (size == 64) {
                // Pairs are fixed neighbours, 0 with 1 and 2 with 3. Comparing i + 1 with the size
                // leaves out an odd last card and also holds for an empty list; of three cards,
                // only the first two are tried.
                for (size_t i = 0; i + 1 < cards.size() && !done; i += 2) {
                    cmQxNodeCard* a = cards[i];
                    cmQxNodeCard* b = cards[i + 1];
                    if (!up(bp, a)) continue;
                    // One card with I/O nodes is enough for the pair.
                    if (a->ionodeCount == 0 && b->ionodeCount == 0) {
                        reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n", a->id.chars(),
                               quarterText(a->quarter), bp->id.chars());
                        continue;
                    }
                    if (!notReserved(bp, a) || !included(bp, a) || !cardFree(bp, a)) continue;
                    // The tests stop at the first failure, so a rejected pair adds one reason and
                    // not a series.
                    if (!up(bp, b) || !notReserved(bp, b) || !included(bp, b) || !cardFree(bp, b)) continue;
                    dprintfx(D_NEGOTIATE, 0,
                             "QX: %s: NodeCards \"%s\" and \"%s\" of Quarter \"%s\" of BP \"%s\" are available!\n", kLabel,
                             a->id.chars(), b->id.chars(), quarterText(a->quarter), bp->id.chars());
                    offer(bp, {a, b}, nullptr);
                }
                continue;
            }
            for (cmQxNodeCard* nc : cards) {
                if (done) break;
                if (!up(bp, nc)) continue;
                if (size == 32) {
                    // A single card has no partner to supply I/O, so it needs a node of its own.
                    if (nc->ionodeCount == 0) {
                        reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n", nc->id.chars(),
                               quarterText(nc->quarter), bp->id.chars());
                        continue;
                    }
                    if (!notReserved(bp, nc) || !included(bp, nc) || !cardFree(bp, nc)) continue;
                    dprintfx(D_NEGOTIATE, 0, "QX: %s: NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is available!\n",
                             kLabel, nc->id.chars(), quarterText(nc->quarter), bp->id.chars());
                    offer(bp, {nc}, nullptr);
                    continue;
                }
                // Only size 16 gets this far. Two I/O nodes are required so that each half of the
                // card has one.
                if (nc->ionodeCount <= 1) {
                    reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" does not have 2 io_nodes.\n", nc->id.chars(),
                           quarterText(nc->quarter), bp->id.chars());
                    continue;
                }
                if (!cardFree(bp, nc) || !notReserved(bp, nc) || !included(bp, nc)) continue;
                // Each usable I/O node makes its own trial, so one card can be offered once per
                // node.
                for (cmQxIONode* io : nc->ionodes) {
                    if (done) break;
                    if (!ionodeUsable(bp, nc, io)) continue;
                    dprintfx(D_NEGOTIATE, 0, "QX: %s: IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is available!\n",
                             kLabel, io->id.chars(), nc->id.chars(), bp->id.chars());
                    offer(bp, {nc}, io);
                }
            }
        }
    }

    // The half of a card: its I/O node free, not held by a reservation,
    // and, for a bound step on a card only partly in its reservation,
    // included in it.
    bool ionodeUsable(cmQxBP* bp, cmQxNodeCard* nc, cmQxIONode* io) {
        // Needed because cardFree lets a card with one running step through: the I/O node in use
        // marks the half that is taken.
        if (io->exclusive.getVirtual() > 0) {
            reason("IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is %s.\n", io->id.chars(), nc->id.chars(),
                   bp->id.chars(), word(io->exclusive.getVirtual(0) == 0));
            return false;
        }
        if (!freeOverRange(io->reserved)) {
            reason("IONode \"%s\" of NC \"%s\" is set aside for advance reservation.\n", io->id.chars(),
                   nc->id.chars());
            return false;
        }
        if (bound && mode != 1 && !nc->reservationIncluded && !io->reservationIncluded) {
            reason("IONode \"%s\" of NC \"%s\" is not included in advance reservation.\n", io->id.chars(),
                   nc->id.chars());
            return false;
        }
        return true;
    }
};

}  // namespace

// Collects the base partitions the step may use, orders them, then searches their quarters or
// cards through SmallSearch. Returns 0 with the winner in acc, or -1; the single tests have by
// then added their reasons.
int Hard::schedule_hexaspanone_by_small(cmStep* s, int size, Accumulator* acc, int mode)
{
    // schedule_hexaspanone_by_size can pass an unrounded count when a base partition has volume 0.
    // A count of 300 would then be stopped here.
    if (size != 16 && size != 32 && size != 64 && size != 128 && size != 256) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: invoked with size = %d; valid sizes are 16, 32, 64, 128 or 256 only\n",
                 "int Hard::schedule_hexaspanone_by_small(cmStep*, int, Accumulator*, int)", size);
        return -1;
    }
    StepVars* vars = s->stepVars();
    const int conn = vars != nullptr ? vars->qxConnection : QX_MESH;
    // Only a strict torus request is refused. A step that merely prefers a torus goes on and gets
    // a mesh below.
    if (conn == QX_TORUS) {
        reason("qx_connection=TORUS not supported for small partitions.\n");
        return -1;
    }
    cmQxPartitionManager* pm = qxPartitions();
    cmQxMachine* m = pm != nullptr ? pm->machine : nullptr;
    if (m == nullptr) return -1;
    std::vector<cmQxBP*> candidates;
    UiList<QxBP>::cursor_t c = nullptr;
    while (QxBP* rec = m->bpList.list.next(c)) {
        cmQxBP* bp = static_cast<cmQxBP*>(rec);
        const char* id = bp->id.chars();
        // A base partition in the error state stays a candidate, since its cards are each tested
        // for being up.
        if (bp->state != QX_BP_UP && bp->state != QX_BP_ERROR) {
            reason("BP \"%s\" is in %s state.\n", id, enum_to_string(static_cast<qx_bp_state_t>(bp->state)));
            continue;
        }
        if (bp->onDrain) {
            reason("BP \"%s\" is on drain list.\n", id);
            continue;
        }
        if (size < bp->min_partition_size) {
            reason("BP \"%s\" has insufficient I/O nodes to support partitions of size %d.\n", id, size);
            continue;
        }
        if (s->class_rec == nullptr || !s->class_rec->canUseQxClass(id)) {
            reason("BP \"%s\" cannot be used by job class.\n", id);
            continue;
        }
        // This case is only logged; no reason is added for the step.
        if (!freeOverRange(bp->reservedWhole)) {
            dprintfx(D_FULLDEBUG, 0, "QX: %s: BP \"%s\" is set aside for advance reservation.\n", kLabel, id);
            continue;
        }
        // Partial inclusion is enough at this level, because the card and I/O node tests check
        // which parts belong to the reservation.
        if (qx_step_bound(s) && !bp->reservationIncluded && !bp->reservationIncludedPart && mode != 1) {
            reason("BP \"%s\" is not part of advance reservation.\n", id);
            continue;
        }
        if (!s->qxRequirementsSatisfied(bp)) {
            reason("BP \"%s\" fails qx_requirements check.\n", id);
            continue;
        }
        if (bp->exclusive.getVirtual() > 0) {
            reason(qx_top_dog_space(bp->exclusive.getVirtual(0) == 0) ? "BP \"%s\" is set aside for top-dog.\n"
                                                                        : "BP \"%s\" is busy.\n",
                   id);
            continue;
        }
        // A base partition with running steps goes in front of the first candidate that has at
        // least as many, or to the end if there is none; one without running steps goes to the
        // end. Arrivals with 2, 0, 1 and 3 running steps give the order 1, 2, 0, 3.
        const int r = bp->stepsRunning.getVirtual();
        auto at = candidates.end();
        if (r > 0)
            at = std::find_if(candidates.begin(), candidates.end(),
                              [r](cmQxBP* o) { return o->stepsRunning.getVirtual() >= r; });
        candidates.insert(at, bp);
    }
    if (candidates.empty()) {
        dprintfx(D_NEGOTIATE, 0, "QX: %s: all BPs are busy/drained; no solution for step %s\n", kLabel, s->id().chars());
        QxReasons::add(string("All BPs are busy and/or drained.\n"));
        return -1;
    }
    // The last value follows the rule of weighTrials in the shape placement: weigh when reuse is
    // on or terminating partitions are available.
    SmallSearch search{this, m, s, size, mode, conn == QX_PREFER_TORUS ? static_cast<int>(QX_MESH) : conn,
                       qx_step_bound(s),
                       (KwConfig::this_cluster != nullptr && KwConfig::this_cluster->qxPartitionReuse()) ||
                           !pm->terminatingAndAvailablePartitions.empty()};
    for (cmQxBP* bp : candidates) {
        if (dprintf_flag_is_set(D_FULLDEBUG, 0))
            dprintfx(D_FULLDEBUG, 0, "QX: %s: considering BP \"%s\"; steps virtual Q1=%d, Q2=%d, Q3=%d, Q4=%d\n", kLabel,
                     bp->id.chars(), bp->quarters[0].inUse.getVirtual(), bp->quarters[1].inUse.getVirtual(),
                     bp->quarters[2].inUse.getVirtual(), bp->quarters[3].inUse.getVirtual());
        // Sizes 128 and 256 are made of whole quarters; 16, 32 and 64 are made of cards within one
        // quarter.
        if (size >= 128)
            search.searchQuarters(bp);
        else
            search.searchCards(bp);
        // Without this flag the remaining base partitions are still searched, as one of them may
        // give a trial preferred to the one remembered.
        if (search.done) break;
    }
    if (search.best == nullptr) return -1;
    // Defaults are applied to the winner alone, not to each trial as in the shape search.
    search.best->setDefaultParameters();
    // acc takes the partition before the search's reference is dropped, so it is held throughout.
    acc->setPartition(search.best);
    search.best->rel_ref(nullptr);
    return 0;
}
