// Terminate: below the low mark the body is logged (even while logs are
// stopped), mailed, and the master shuts down. Nothing at high water.
#ifndef VORAX_DAEMONS_MASTER_MASTER_TERMINATE_THRESHHOLD_H
#define VORAX_DAEMONS_MASTER_MASTER_TERMINATE_THRESHHOLD_H

#include "master/threshhold.h"

class TerminateThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    int kind() const override { return TERMINATE; }
    void lowAction(const std::string& description) override;
};

#endif
