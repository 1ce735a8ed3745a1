// The driver of one received transaction: the function a daemon stores in
// its command table for every code a handler class serves.
#ifndef VORAX_KWAPI_TRANS_COMMAND_DRIVER_H
#define VORAX_KWAPI_TRANS_COMMAND_DRIVER_H

#include <type_traits>

#include "records/machine/kw_machine.h"   // the driver casts to KwMachine for the user requests
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/trans/trans_glue.h"

class KwStream;

namespace command_driver_detail {

// Handler classes are built either from the sending Machine or, for the
// user requests, from its KwMachine form. Every machine record of a daemon
// is created through the machine factory, so the KwMachine form is always
// there; a record that is not one is refused before anything is built.
template <class T, class M, bool ByMachine = std::is_constructible<T, KwStream&, Machine*>::value>
struct Builder {
    static T* build(KwStream& s, Machine* m) { return new T(s, m); }
};
template <class T, class M>
struct Builder<T, M, false> {
    static T* build(KwStream& s, Machine* m)
    {
        M* km = dynamic_cast<M*>(m);
        if (km == nullptr) return nullptr;
        return new T(s, km);
    }
};

}  // namespace command_driver_detail

template <class T>
class CommandDriver {
public:
    static int run(KwStream& stream, Machine* machine, void* dispatchArg);
};

template <class T>
int CommandDriver<T>::run(KwStream& stream, Machine* machine, void* dispatchArg)
{
    T* trans = command_driver_detail::Builder<T, KwMachine>::build(stream, machine);
    if (trans == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: the sending machine record is not a KwMachine; transaction refused.\n",
                 __PRETTY_FUNCTION__);
        return 0;
    }
    trans->get_ref(nullptr);
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n",
             __PRETTY_FUNCTION__, trans->display_ref());
    trans->dispatchArg = dispatchArg;
    // The running thread knows the transaction it executes (a record's
    // content check asks for it while the transaction decodes).
    Thread* self = Thread::origin_thread->current_thread();
    TransAction* outer = self->transaction();
    self->transaction(trans);
    kw_trans_count(machine, 2);
    if (trans->commandFilter() != 0) {
        dprintfx(D_CATALOG | 0x8, 0, 28, 1,
                 "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
    } else {
        while (trans->reExecute() == 0) {
        }
        kw_thread_lose_control();
    }
    self->transaction(outer);
    if (trans->status == 0) kw_trans_count(machine, 3);
    int result = (trans->status != 0 && kw_stream_has_socket(stream)) ? 1 : 0;
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n",
             __PRETTY_FUNCTION__, trans->display_ref() - 1);
    trans->rel_ref(nullptr);
    return result;
}

#endif
