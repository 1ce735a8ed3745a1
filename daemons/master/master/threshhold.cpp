/*
 * Acts on crossings only, so an amount that swings between the two marks causes no repeated
 * action.
 */
#include "master/threshhold.h"

#include "kwapi/client/scaled_number.h"
#include "master/master.h"

// Starting one above the low mark makes a first measurement that is already too low count as a
// crossing.
Threshhold::Threshhold(const char* n, const char* label, long long low, long long high, Master* m)
    : name(n), unitLabel(label), current(0), lowMark(low), highMark(high), master(m), previous(low + 1),
      state(NORMAL)
{
}

// With marks 100 and 200, the values 90, 150, 201 give the low action, nothing, then the high
// action.
void Threshhold::check(long long value, const std::string& description)
{
    current = value;
    if (state == NORMAL) {
        if (previous >= lowMark && value < lowMark) {
            lowAction(description);
            state = LOW;
        }
    } else if (previous <= highMark && value > highMark) {
        highAction(description);
        state = NORMAL;
    }
    previous = value;
}

void Threshhold::tellAdministrator(const std::string& subject, const std::string& body)
{
    if (master != nullptr) master->mail_to_admin(subject.c_str(), body.c_str(), 0);
}

std::string Threshhold::formatAmount(long long value, const std::string& label)
{
    return ScaledNumber(value, label).format();
}
