// What the transaction layer needs of the machine records and of the
// thread layer, in one place.
#ifndef VORAX_KWAPI_TRANS_TRANS_GLUE_H
#define VORAX_KWAPI_TRANS_TRANS_GLUE_H

class Machine;
class KwStream;
struct sockaddr;

// Adds 1 to count kind (TransActionCounter) of the machine; a null machine
// counts nothing.
void kw_trans_count(Machine* m, int kind);
// The machine's name, "" for a null machine.
const char* kw_machine_name(Machine* m);
// The protocol version last seen from the machine's daemons (0: unknown).
int kw_machine_last_version(Machine* m);
void kw_machine_set_version(Machine* m, int version);
// The record of the named machine, created when it is not known yet; with
// a reference the caller gives back (kw_machine_release).
Machine* kw_machine_for_host(const char* host);
// The machine registered with the sending address, referenced, or null.
Machine* kw_machine_for_address(const struct sockaddr* sa);
// Records an address of the named machine (created when not known).
int kw_machine_add_address(const char* host, const char* numeric);
void kw_machine_release(Machine* m);
// 1 while the stream holds its socket object.
int kw_stream_has_socket(KwStream& s);
// The calling thread's share of the process-wide thread control.
void kw_thread_gain_control();
void kw_thread_lose_control();

#endif
