// One network interface of a peer node: the values the cluster technology
// returned and the adapter stanza values derived from them.
#ifndef VORAX_TOOLS_KWEXTRPD_MY_ADAPTER_H
#define VORAX_TOOLS_KWEXTRPD_MY_ADAPTER_H

#include <cstdint>

#include "foundation/containers/kw_string.h"

class myAdapter {
public:
    myAdapter() = default;
    ~myAdapter();   // destroys the rest of the list after this adapter
    myAdapter(const myAdapter&) = delete;
    myAdapter& operator=(const myAdapter&) = delete;

    string name;
    string ip_address;
    string subnet_mask;
    string device_name;
    string device_path_name;
    uint32_t device_subtype = 0;
    int32_t logical_id = -1;
    uint32_t network_id = 0;
    uint64_t network_id64 = 0;
    uint32_t port_id = 0;

    string stanza_name;
    string adapter_name;
    string network_type;
    string interface_address;
    string interface_netmask;
    string interface_name;
    string logical_id_text;
    string adapter_type;
    string css_type;
    string device_driver_name;
    string network_id_text;
    string port_number;

    myAdapter* next = nullptr;
};

#endif
