// The consumable resources and the master_node_exclusive and
// max_jobs_scheduled settings of a machine record filled from its machine
// stanza. Lives with the configuration code, so the record itself depends
// on nothing above the foundation.
#include "records/machine/kw_machine.h"

#include <vector>

#include "kwapi/config/config_store.h"
#include "records/machine/kw_resource.h"

int KwMachine::configureResources()
{
    std::vector<ResourceItem> items;
    if (ConfigStanza* st = ConfigStore::instance().get_stanza(name.chars(), STANZA_MACHINE)) {
        // The reading left the bad items out (and reported them).
        if (const char* v = st->value("resources"))
            config_parse_machine_resources(v, items, nullptr);
        st->rel_ref("int KwMachine::configureResources()");
    }
    int changed = 0;
    // What the stanza no longer names.
    std::vector<KwResource*> gone;
    UiList<KwResource>::cursor_t cur = nullptr;
    while (KwResource* r = resourceList.next(cur)) {
        if (r->_resource_type != KwResource::RESOURCE_CONSUMABLE || !(r->flags & KwResource::FLAG_CONFIGURED))
            continue;
        bool named = false;
        for (const ResourceItem& i : items)
            if (strcmpx(r->name.chars(), i.name.c_str()) == 0)
                named = true;
        if (!named)
            gone.push_back(r);
    }
    // One that steps still hold stays, offering nothing, until it is free.
    for (KwResource* r : gone) {
        r->scrubUsages();
        if (r->usageNames.size() == 0) {
            resourceList.delete_elem(r);
            r->rel_ref(nullptr);
            changed = 1;
        } else if (r->total != 0 || r->initial != 0 || (r->flags & KwResource::FLAG_ALL)) {
            r->total = 0;
            r->initial = 0;
            r->second = 0;
            r->flags &= ~KwResource::FLAG_ALL;
            changed = 1;
        }
    }
    for (const ResourceItem& i : items) {
        const long long amount = i.all ? (cpus > 0 ? cpus : 0) : i.amount;
        const int flags = KwResource::FLAG_CONFIGURED | (i.all ? KwResource::FLAG_ALL : 0);
        KwResource* r = findResource(i.name.c_str());
        if (r == nullptr) {
            r = new KwResource(string(i.name.c_str()), static_cast<unsigned long long>(amount));
            r->second = amount;
            r->flags = flags;
            addResource(r);
            changed = 1;
            continue;
        }
        if (r->initial == amount && r->total == static_cast<unsigned long long>(amount) &&
            (r->flags & (KwResource::FLAG_ALL | KwResource::FLAG_CONFIGURED)) == flags)
            continue;
        r->total = static_cast<unsigned long long>(amount);
        r->initial = amount;
        r->second = amount;
        r->flags = flags;
        changed = 1;
    }
    return changed;
}

int KwMachine::configureSettings()
{
    // The machine's own stanza carries the "default" stanza's keywords it
    // does not set, and the built-in defaults below those.
    ConfigStanza* st = ConfigStore::instance().get_stanza(name.chars(), STANZA_MACHINE);
    if (st == nullptr)
        return 0;
    const int exclusive = st->int_value("master_node_exclusive", 0);
    const int maxScheduled = st->int_value("max_jobs_scheduled", -1);
    st->rel_ref("int KwMachine::configureSettings()");
    const int changed = exclusive != master_node_exclusive || maxScheduled != max_jobs_scheduled;
    master_node_exclusive = exclusive;
    max_jobs_scheduled = maxScheduled;
    settings_configured = 1;
    return changed;
}
