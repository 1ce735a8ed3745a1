/*
 * Files refusal texts in the list a caller installed, where duplicates are dropped here, or else
 * hands them to the scheduler; with neither present the text is only returned.
 */
#include "hexaspan/qx_reasons.h"

#include <algorithm>
#include <cstdarg>

#include "cm/cm.h"
#include "model/cm_step.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/scheduler.h"

std::vector<string>* QxReasons::list = nullptr;

void QxReasons::add(const string& text) {
    if (list != nullptr) {
        if (std::find(list->begin(), list->end(), text) == list->end()) list->push_back(text);
        return;
    }
    cm* d = cm::thecm;
    if (d != nullptr && d->scheduler != nullptr) d->scheduler->add_reason(d->scheduler->reasons, text);
}

string qx_add_reason(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    string text(buf);
    QxReasons::add(text);
    return text;
}

bool qx_step_bound(const cmStep* step) { return step != nullptr && !step->reservation_id.empty(); }

bool qx_top_dog_space(bool freeNow) {
    // A range of spaces 0 to 3 with a free component answers true; a range of 0 to 0 answers
    // false, since no later space is involved.
    const VirtualSpaceTable& vs = virtual_spaces();
    return vs.currentFirst == 0 && vs.currentLast >= 1 && freeNow;
}
