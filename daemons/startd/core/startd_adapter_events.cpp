// The execution daemon's adapters: the list built from the machine's
// adapter stanzas and the live interfaces, the subscription to the adapter
// events and the thread that handles a burst of adapter changes.
#include <cstdlib>
#include <string>

#include "core/kw_config_startd.h"
#include "core/startd.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_stanza.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/kw_dynamic_machine.h"
#include "kwapi/net/mavrid.h"
#include "records/machine/kw_adapter.h"

namespace {

const char* const NetworkInterfaceClass = "Qorvix.NetworkInterface";

int startWithDefaults(void (*entry)(void*), void* arg, const char* name)
{
    return Thread::start(Thread::default_attrs, entry, arg, 0, name);
}

KwDynamicMachine* dynamicMachineOf(KwConfigStartd* c)
{
    return c != nullptr ? dynamic_cast<KwDynamicMachine*>(c->getDynamicMachine()) : nullptr;
}

// An event that carries an error changes nothing: logged with its
// message (withMessage) or without one (withoutMessage).
void logEventError(const char* fn, const MavridEvent* event, const char* withMessage, const char* withoutMessage)
{
    if (event->message != nullptr)
        dprintfx(0x2000000, 0, withMessage, fn, event->error, event->message);
    else
        dprintfx(0x2000000, 0, withoutMessage, fn, event->error);
}

const char* text(const ConfigStanza* st, const char* key)
{
    const char* v = st->value(key);
    return v != nullptr ? v : "";
}

}  // namespace

int (*Startd::adapterThreadStart)(void (*entry)(void*), void* arg, const char* name) = startWithDefaults;

// ------------------------------------------------------ the adapter list

void Startd::buildAdapterList()
{
    static const char* const fn = "void Startd::buildAdapterList()";
    std::vector<std::string> names;
    if (ConfigStanza* st = ConfigStore::instance().get_stanza(hostName(), STANZA_MACHINE)) {
        names = st->list_value("adapter_stanzas");
        st->rel_ref(fn);
    }
    KwDynamicMachine* dm = dynamicMachineOf(startdConfig);
    std::vector<KwAdapter*> made;
    for (const std::string& n : names) {
        ConfigStanza* st = ConfigStore::instance().get_stanza(n.c_str(), STANZA_ADAPTER);
        if (st == nullptr || n != st->name()) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 45, 22,
                     "%1$s: 2512-986 The machine stanza of %2$s names the adapter stanza %3$s, which is not defined; "
                     "the adapter is left out.\n",
                     dprintf_command(), hostName(), n.c_str());
            if (st != nullptr) st->rel_ref(fn);
            continue;
        }
        // A stanza with a network id is a switch adapter.
        KwAdapter* a;
        if (*text(st, "network_id") != '\0') {
            KwSwitchAdapter* sw = new KwSwitchAdapter();
            sw->networkId = strtoull(text(st, "network_id"), nullptr, 10);
            sw->lid = st->int_value("logical_id", 0);
            a = sw;
        } else {
            a = new KwAdapter();
        }
        const char* adapterName = text(st, "adapter_name");
        a->init(string(*adapterName != '\0' ? adapterName : n.c_str()));
        a->network_type = text(st, "network_type");
        a->interfaceName = text(st, "interface_name");
        a->interfaceAddress = text(st, "interface_address");
        a->netmask = text(st, "interface_netmask");
        st->rel_ref(fn);
        // The live interface gives the address it has now and its state;
        // the stanza's address stands when the interface has none.
        KwDynamicMachine::Interface live;
        std::string ifname = a->interfaceName.chars();
        if (ifname.empty()) ifname = adapterName;
        if (dm != nullptr && dm->lookup(ifname, live)) {
            if (a->interfaceName.empty()) a->interfaceName = live.name.c_str();
            if (!live.address.empty()) {
                a->interfaceAddress = live.address.c_str();
                a->netmask = live.netmask.c_str();
            }
            a->opState = live.opState;
        }
        dprintfx(0x2000000, 0, "%s: adapter %s (%s) address %s, OpState %d\n", fn, a->adapterName().chars(),
                 a->interfaceName.chars(), a->interfaceAddress.chars(), a->opState);
        made.push_back(a);
    }
    localMachine->writeLock(__PRETTY_FUNCTION__);
    UiList<KwAdapter>& list = localMachine->adapters();
    while (KwAdapter* old = list.delete_first()) old->rel_ref(fn);
    for (KwAdapter* a : made) localMachine->addAdapter(a);
    localMachine->setChangebit(KWS_MACHINE_ADAPTERS);
    localMachine->releaseLock(__PRETTY_FUNCTION__);
}

// ------------------------------------------------------ the subscription

void Startd::start_adapter_events()
{
    adapter_events_pending = 1;
    adapter_events_retry = 0;
    int rc = adapterThreadStart(&Startd::process_adapter_events, this, "Startd::process_adapter_events");
    if (rc < 0) {
        // The next pass starts it again; until then the adapters stay as
        // last known.
        dprintfx(D_ALWAYS, 0, "Can't start new thread to process persistent Zentik data. rc = %d\n", rc);
        adapter_events_pending = 0;
        adapter_events_retry = 1;
    }
}

void Startd::setup_zentik_subscription()
{
    if (adapter_events_retry.load() != 0) {
        traced_write_lock(adapter_event_lock, "void Startd::setup_zentik_subscription()", "adapter event lock");
        if (adapter_events_retry.load() != 0 && adapter_events_pending.load() == 0)
            start_adapter_events();
        traced_release(adapter_event_lock, "void Startd::setup_zentik_subscription()", "adapter event lock");
    }
    KwDynamicMachine* dm = dynamicMachineOf(startdConfig);
    if (dm == nullptr || !dm->ready()) return;
    if (subscription_active.exchange(1) != 0) return;
    int rc = adapterThreadStart(&Startd::zentik_subscription, this, "Startd::zentik_subscription");
    if (rc < 0) {
        // The next pass of the evaluation tries again: the steps running
        // here go on meanwhile.
        dprintfx(D_ALWAYS, 0,
                 "Can't start new thread to subscribe to zentik for dynamic adapter characteristics. rc = %d\n", rc);
        subscription_active = 0;
    }
}

void Startd::zentik_subscription(void* self) { static_cast<Startd*>(self)->do_zentik_subscription(); }

void Startd::do_zentik_subscription()
{
    static const char* const fn = "void Startd::do_zentik_subscription()";
    MAVRID* m = MAVRID::get();
    dprintfx(0x2000000, 0, "%s: Thread to subscribe to zentik for dynamic adapter characteristics is active.\n", fn);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: unable to load MAVRID object. Dynamic information not available\n", fn);
        subscription_active = 0;
        return;
    }
    int session = 0;
    if (m->startSession(&session) != 0) {
        dprintfx(D_ALWAYS, 0, "%s: unable to start MAVRID session. Dynamic information not available\n", fn);
        subscription_active = 0;
        return;
    }
    int changeReg = 0, stateReg = 0;
    int changeRc = m->registerForEvent(NetworkInterfaceClass, "ConfigChanged", &Startd::zentik_callback_adapter_changed,
                                       this, session, &changeReg);
    int stateRc = m->registerForEvent(NetworkInterfaceClass, "OpState!=OpState@P",
                                      &Startd::zentik_callback_opstate_changed, this, session, &stateReg);
    if (changeRc == 1 && stateRc == 1) {
        int rc;
        while ((rc = m->dispatchEvent(session)) == 1) {
        }
        dprintfx(D_ALWAYS, 0, "%s: mc_dispatch returned error = %d.\n", fn, rc);
        if (KwDynamicMachine* dm = dynamicMachineOf(startdConfig)) dm->refreshDynamicMachine();
        set_reconfig_adapters();
    }
    m->unregisterForEvent(changeReg, session);
    m->unregisterForEvent(stateReg, session);
    m->endSession(session);
    subscription_active = 0;
}

void Startd::zentik_callback_opstate_changed(void* self, MavridEvent* event, void*)
{
    static const char* const fn = "static void Startd::zentik_callback_opstate_changed(void*, MavridEvent*, void*)";
    Startd* d = static_cast<Startd*>(self);
    dprintfx(0x2000000, 0,
             "%s: Zentik detected an OpState change on this OSI and sent event %p. Updating the Raw Adapter Table.\n",
             fn, static_cast<void*>(event));
    if (event == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: NULL Zentik event is ignored\n", fn);
        return;
    }
    if (event->error != 0) {
        logEventError(fn, event, "%s: Zentik returned error %u, %s. Adapter status is not changed.\n",
                      "%s: Zentik returned error %u, <No Message>. Adapter status is not changed.\n");
    } else if (KwDynamicMachine* dm = dynamicMachineOf(d->startdConfig)) {
        dm->replaceOpState(event->values.empty() ? 0 : event->values[0], event->resource);
        // The adapter record follows at once: the next update carries the
        // new state.
        if (d->localMachine == nullptr) {
            MAVRID::get()->freeEvent(event);
            return;
        }
        d->localMachine->writeLock(__PRETTY_FUNCTION__);
        UiList<KwAdapter>::cursor_t cur = nullptr;
        KwDynamicMachine::Interface live;
        while (KwAdapter* a = d->localMachine->adapters().next(cur))
            if (dm->lookup(a->interfaceName.chars(), live) && live.index == event->resource)
                a->opState = live.opState;
        d->localMachine->setChangebit(KWS_MACHINE_ADAPTERS);
        d->localMachine->releaseLock(__PRETTY_FUNCTION__);
    }
    MAVRID::get()->freeEvent(event);
}

void Startd::zentik_callback_adapter_changed(void* self, MavridEvent* event, void*)
{
    static const char* const fn = "static void Startd::zentik_callback_adapter_changed(void*, MavridEvent*, void*)";
    Startd* d = static_cast<Startd*>(self);
    dprintfx(D_ALWAYS, 0, "%s: Zentik detected an adapter change on this OSI.\n", fn);
    traced_write_lock(d->adapter_event_lock, fn, fn);
    if (event == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: NULL Zentik event is ignored\n", fn);
        traced_release(d->adapter_event_lock, fn, fn);
        return;
    }
    if (event->error != 0) {
        logEventError(fn, event, "%s: Zentik returned error %u, %s. Adapter list is not changed.\n",
                      "%s: Zentik returned error %u, <No Message>. Adapter list is not changed.\n");
    } else if (d->adapter_events_pending.load() == 0) {
        dprintfx(D_ALWAYS, 0, "%s: Starting thread to handle Zentik persistent attribute changes.\n", fn);
        d->start_adapter_events();
    }
    MAVRID::get()->freeEvent(event);
    traced_release(d->adapter_event_lock, fn, fn);
}

void Startd::process_adapter_events(void* self)
{
    static const char* const fn = "static void Startd::process_adapter_events(void*)";
    Startd* d = static_cast<Startd*>(self);
    dprintfx(D_ALWAYS, 0,
             "%s: Processing persistent Zentik adapter changes on this OSI. Requesting complete dynamic "
             "reconfiguration.\n",
             fn);
    d->adapter_events_pending = 0;
    if (KwDynamicMachine* dm = dynamicMachineOf(d->startdConfig)) dm->refreshDynamicMachine();
    d->set_reconfig_adapters();
    d->earlyUpdate();
}
