// Out-of-line stanza logic of the configuration records' base KwConfig.
#include "foundation/objects/context.h"

// A record read now belongs to the current configuration generation.
void KwConfig::do_init() { set_config_count(KwConfig::global_config_count); }

// Bringing a record up to date with its counterpart of a new reading makes
// it current; the base record has no values of its own to take over.
int KwConfig::refresh(KwConfig*)
{
    set_config_count(KwConfig::global_config_count);
    return 1;
}

// The base record holds no adapters, so there is nothing to scrub.
int KwConfig::scrubAdapters(_record_list*, _record_list*) { return 0; }
