// The preemption history of kwq.
#include "listing/preemption_listing.h"

#include <string>
#include <vector>

#include "common/display_record.h"
#include "foundation/log/kw_debug.h"
#include "listing/standard_listing.h"
#include "records/job/step.h"

namespace {

// The five columns: entries 7 to 11 of the column table.
const int kFirst = 7;
const int kColumns = 5;

std::string joined(const std::vector<std::string>& cells)
{
    std::string line;
    for (int i = 0; i < kColumns; i++) {
        string cell;
        print_with_width(cell, &dispRecs[kFirst + i], cells[i].c_str(), 0);
        if (i) line += " ";
        line += cell.chars();
    }
    return line;
}

}  // namespace

void DisplayStepPmpt(int pass, _kwq_step* step, int form)
{
    std::vector<std::string> cells(kColumns);
    if (pass == 1 || pass == 2) {
        for (int i = 0; i < kColumns; i++) {
            DISPLAY_RECORD* r = &dispRecs[kFirst + i];
            if (pass == 1) {
                string h = disp_heading(r);
                resize_disp_rec(r, h.chars());
                cells[i] = h.chars();
            } else {
                string unit, cell;
                dprintfToBuf(unit, 0x83, 14, 772, "-");
                print_separator(cell, r, unit.chars());
                cells[i] = cell.chars();
            }
        }
        print_listing_line(joined(cells).c_str());
        return;
    }
    if (pass != 4 || !step || !step->job) return;
    if (form == 128 && !(step->step_obj && step->step_obj->mode == Step::HEXASPAN)) return;
    const std::string& history = step->preempt_history;
    std::string::size_type at = 0;
    while (at < history.size()) {
        std::string::size_type end = history.find('\n', at);
        if (end == std::string::npos) end = history.size();
        std::string record = history.substr(at, end - at);
        at = end + 1;
        if (record.empty()) continue;
        // Each record stands alone: fields it lacks stay empty.
        std::vector<std::string> fields(kColumns);
        std::string::size_type f = 0;
        for (int i = 0; i < kColumns; i++) {
            std::string::size_type hash = record.find('#', f);
            fields[i] = record.substr(f, hash == std::string::npos ? std::string::npos : hash - f);
            if (hash == std::string::npos) break;
            f = hash + 1;
        }
        print_listing_line(joined(fields).c_str());
    }
    NewLine();
}
