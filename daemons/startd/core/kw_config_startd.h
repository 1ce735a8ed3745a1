// The configuration object of the execution daemon, with the record of the
// machine's dynamic adapter data it hands out.
#ifndef VORAX_DAEMONS_STARTD_CORE_KW_CONFIG_STARTD_H
#define VORAX_DAEMONS_STARTD_CORE_KW_CONFIG_STARTD_H

#include <mutex>

#include "foundation/objects/kw_config.h"
#include "kwapi/net/kw_dynamic_machine.h"

class KwConfigStartd : public KwConfig {
public:
    KwConfigStartd() : startdWord(0), dynamicMachine(nullptr) {}
    ~KwConfigStartd() override;
    const char* type_name() const override { return "KwConfigStartd"; }
    // The machine's dynamic adapter data (a KwDynamicMachine), made at the
    // first question and kept for the object's life; null when the
    // monitoring subsystem cannot be reached.
    Context* getDynamicMachine() override;

    // The one word of the execution daemon's own (cleared when made).
    int startdWord;

private:
    std::mutex dynamicLock;
    KwDynamicMachine* dynamicMachine;
};

#endif
