// One peer node with its adapters, as kwextRPD prints it: a machine stanza
// and one adapter stanza per network interface.
#ifndef VORAX_TOOLS_KWEXTRPD_MY_MACHINE_H
#define VORAX_TOOLS_KWEXTRPD_MY_MACHINE_H

#include <cstdio>

#include "foundation/containers/kw_string.h"
#include "my_adapter.h"

class myMachine {
public:
    myMachine() = default;
    ~myMachine();   // destroys its adapters and the rest of the machine list
    myMachine(const myMachine&) = delete;
    myMachine& operator=(const myMachine&) = delete;

    // Appends an adapter at the end of the adapter list.
    void addAdapter(myAdapter* a);

    string node_name;
    string stanza_name;
    string adapter_stanzas;
    string alias;
    string multilink_address;
    string multilink_list;
    myMachine* next = nullptr;
    myAdapter* adapters = nullptr;
    int a_found = 0;
};

#endif
