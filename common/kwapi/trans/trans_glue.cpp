#include "kwapi/trans/trans_glue.h"

#include "foundation/concurrency/thread.h"
#include "records/machine/machine.h"
#include "foundation/wire/kw_stream.h"

void kw_trans_count(Machine* m, int kind)
{
    if (m != nullptr) m->transactionCounter().incrData(kind);
}

const char* kw_machine_name(Machine* m) { return m != nullptr ? m->name.chars() : ""; }

int kw_machine_last_version(Machine* m) { return m != nullptr ? m->getLastKnownVersion() : 0; }

void kw_machine_set_version(Machine* m, int version)
{
    if (m != nullptr && version > 0) m->setLastKnownVersion(version);
}

Machine* kw_machine_for_host(const char* host) { return Machine::get_machine(host); }

Machine* kw_machine_for_address(const struct sockaddr* sa) { return Machine::find_machine_by_addr(sa); }

int kw_machine_add_address(const char* host, const char* numeric)
{
    Machine* m = Machine::get_machine(host);
    if (m == nullptr) return 0;
    int rc = m->add_address(numeric);
    m->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

void kw_machine_release(Machine* m)
{
    if (m != nullptr) m->rel_ref(__PRETTY_FUNCTION__);
}

int kw_stream_has_socket(KwStream& s) { return s.socket() != nullptr; }

void kw_thread_gain_control() { Thread::gainControl(); }

void kw_thread_lose_control() { Thread::loseControl(); }
