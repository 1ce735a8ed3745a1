// Test helper: hands a transaction to a queue for the machine named host
// and waits until the queue has sent it (or ms have passed). The caller
// keeps one reference on the transaction and gives it back afterwards.
#ifndef VORAX_TESTS_SUPPORT_QUEUE_SEND_H
#define VORAX_TESTS_SUPPORT_QUEUE_SEND_H

#include "kwapi/trans/machine_queue.h"
#include "records/machine/machine.h"

template <class T>
void send_and_wait(MachineQueue& q, const char* host, T* t, int ms = 5000)
{
    t->get_ref("test");
    Machine* m = Machine::get_machine(host);
    q.enQueue(t, m);
    q.drain(ms);
    if (m != nullptr) m->rel_ref("test");
}

#endif
