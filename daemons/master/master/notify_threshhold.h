// Notify: the administrators are mailed at both crossings.
#ifndef VORAX_DAEMONS_MASTER_MASTER_NOTIFY_THRESHHOLD_H
#define VORAX_DAEMONS_MASTER_MASTER_NOTIFY_THRESHHOLD_H

#include "master/threshhold.h"

// Has no state of its own: the marks, the last value and the LOW or NORMAL state are the base's,
// and so is the constructor.
class NotifyThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    int kind() const override { return NOTIFY; }
    void lowAction(const std::string& description) override;
    void highAction(const std::string& description) override;
};

#endif
