// The configuration object of the execution daemon, and the record of the
// machine's dynamic adapter data it would hand out.
#ifndef VORAX_DAEMONS_STARTD_CORE_KW_CONFIG_STARTD_H
#define VORAX_DAEMONS_STARTD_CORE_KW_CONFIG_STARTD_H

#include "foundation/objects/kw_config.h"

// The machine's dynamic adapter data, read through the adapter event
// libraries. Those libraries are not part of this release: the record is
// never ready.
class KwDynamicMachine : public Context {
public:
    const char* type_name() const override { return "KwDynamicMachine"; }
    // 1 when the adapter event libraries were loaded; here always 0, with
    // a log line saying so.
    int ready();
};

class KwConfigStartd : public KwConfig {
public:
    KwConfigStartd() : startdWord(0) {}
    const char* type_name() const override { return "KwConfigStartd"; }
    // The dynamic adapter data of the machine: null in this release (the
    // adapter event libraries are not available), logged once.
    Context* getDynamicMachine() override;

    // The one word of the execution daemon's own (cleared when made).
    int startdWord;
};

#endif
