#include "rpd_extractor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstring>

namespace {

const char* const kPeerNodeClass = "Qorvix.PeerNode";
const char* const kInterfaceClass = "Qorvix.NetworkInterface";

const char* kInterfaceAttributes[] = {"IPAddress", "SubnetMask", "Name",         "DeviceName", "DevicePathName",
                                      "DeviceSubType", "LogicalID", "NetworkID", "NetworkID64", "PortID"};
// Asked again when the first answer says an attribute is not defined.
const char* kOlderInterfaceAttributes[] = {"IPAddress",     "SubnetMask", "Name",     "DeviceName",
                                           "DeviceSubType", "LogicalID",  "NetworkID"};

const mc_attribute_t* find_attribute(const mc_query_rsp_t& entry, const char* name)
{
    for (unsigned i = 0; i < entry.attr_count; i++) {
        if (entry.attrs[i].name != nullptr && strcmpx(entry.attrs[i].name, name) == 0) return &entry.attrs[i];
    }
    return nullptr;
}

// The value of a text attribute; a missing one or one of another kind
// leaves to unchanged.
void read_text(const mc_query_rsp_t& entry, const char* name, string& to)
{
    const mc_attribute_t* a = find_attribute(entry, name);
    if (a != nullptr && a->type == MC_TEXT && a->value.text != nullptr) to = a->value.text;
}

// A numeric attribute of any numeric kind; a missing one or a text leaves
// to unchanged.
template <typename T> void read_number(const mc_query_rsp_t& entry, const char* name, T& to)
{
    const mc_attribute_t* a = find_attribute(entry, name);
    if (a == nullptr) return;
    switch (a->type) {
    case MC_UINT32: to = (T)a->value.u32; break;
    case MC_INT32: to = (T)a->value.i32; break;
    case MC_UINT64: to = (T)a->value.u64; break;
    default: break;
    }
}

void append_word(string& list, const string& word, const char* separator)
{
    if (strlenx(list.chars()) > 0) list += separator;
    list += word;
}

bool starts(const string& s, const char* prefix)
{
    return strncmpx(s.chars(), prefix, strlenx(prefix)) == 0;
}

string decimal(unsigned long long v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%llu", v);
    return string(buf);
}

// One stanza line ("\t<keyword> = %s\n"), written when the value is not
// empty.
void line(FILE* out, const char* format, const string& value)
{
    if (strlenx(value.chars()) > 0) fprintf(out, format, value.chars());
}

}  // namespace

RpdExtractor::RpdExtractor(const RpdOptions& o, const RpdCatalog& c, const string& host, const string& start)
    : options(o), cat(c), localHost(host), startTime(start)
{
}

RpdExtractor::~RpdExtractor()
{
    delete machines;
}

void RpdExtractor::callFailed(int number, const char* def, int code) const
{
    string why = lib.lastErrorText();
    cat.print(stderr, number, def, RpdCatalog::CmdName, code, why.chars());
}

void RpdExtractor::appendMachine(myMachine* m)
{
    myMachine** end = &machines;
    while (*end != nullptr) end = &(*end)->next;
    *end = m;
}

int RpdExtractor::run()
{
    const char* me = RpdCatalog::CmdName;
    int loaded = lib.load(cat);
    if (loaded != 0) return loaded;

    int code = lib.get_cluster_info(&info);
    if (code != 0) {
        cat.print(stderr, 3,
                  "%1$s: 2512-677 Unable to obtain machine and adapter information for the current MAVRID Peer "
                  "Domain.\ncu_get_cluster_info utility returned an error code of %2$d when trying to determine the "
                  "active cluster.\n",
                  me, code);
        return 16;
    }
    info.cluster_id[sizeof info.cluster_id - 1] = '\0';
    info.cluster_name[sizeof info.cluster_name - 1] = '\0';
    bool iw = strcmpx(info.cluster_name, "IW") == 0;
    if (iw) {
        cat.print(stderr, 4,
                  "%1$s: 2512-678 Unable to obtain machine and adapter information for the current MAVRID Peer "
                  "Domain.\ncu_get_cluster_info utility returned a cluster name of %2$s indicating that this is an "
                  "Independent Workstation and that no cluster has been started.\nExtracted data will contain "
                  "information only for the local machine \"%3$s\".\n",
                  me, info.cluster_name, localHost.chars());
        rc = 10;
    }

    mc_sess_hndl_t session = nullptr;
    code = lib.start_session(0, 0, iw ? MC_SESSION_LOCAL : MC_SESSION_PEER_DOMAIN, &session);
    if (code != 0) {
        callFailed(5,
                   "%1$s: 2512-679 Unable to start zentik session. mc_start_session returned error code = %2$d and "
                   "error message:\n%3$s\n",
                   code);
        return 17;
    }

    int nodesFailed = 0;
    if (iw) {
        myMachine* m = new myMachine;
        m->node_name = localHost;
        appendMachine(m);
    } else {
        nodesFailed = queryNodes(session);
    }
    if (!nodesFailed) {
        for (myMachine* m = machines; m != nullptr; m = m->next) queryInterfaces(session, m);
    }

    code = lib.end_session(session);
    if (code != 0) {
        callFailed(10,
                   "%1$s: 2512-684 Unable to end zentik session. mc_end_session returned error code = %2$d and "
                   "error message:\n%3$s\n",
                   code);
        if (rc == 0) rc = 1;
    }
    if (nodesFailed) return rc;

    for (myMachine* m = machines; m != nullptr; m = m->next) {
        m->stanza_name = m->node_name;
        for (myAdapter* a = m->adapters; a != nullptr; a = a->next) derive(m, a);
    }
    for (myMachine* m = machines; m != nullptr; m = m->next) {
        for (myAdapter* a = m->adapters; a != nullptr; a = a->next) {
            append_word(m->adapter_stanzas, a->stanza_name, " ");
            if (a->stanza_name != m->stanza_name && !starts(a->adapter_name, "sn")) append_word(m->alias, a->stanza_name, " ");
        }
    }
    print(stdout);
    return rc;
}

int RpdExtractor::queryNodes(mc_sess_hndl_t session)
{
    const char* me = RpdCatalog::CmdName;
    const char* names[] = {"Name"};
    mc_query_rsp_t* rsp = nullptr;
    unsigned count = 0;
    int code = lib.query(session, &rsp, &count, kPeerNodeClass, nullptr, names, 1, 1);
    if (code != 0) {
        callFailed(6,
                   "%1$s: 2512-680 Unable to query the active cluster for Qorvix.PeerNode data. mc_query_p_select_bp "
                   "returned error code = %2$d and error message:\n%3$s\n",
                   code);
        rc = 18;
        return 1;
    }
    if (count > 0 && rsp[0].error.error_code != 0) {
        cat.print(stderr, 7,
                  "%1$s: 2512-681 Unable to query the active cluster for Qorvix.PeerNode data. mc_query_p_select_bp "
                  "returned successfully but retrieved data contains error code = %2$d and error message:\n%3$s\n",
                  me, rsp[0].error.error_code, rsp[0].error.error_msg ? rsp[0].error.error_msg : "");
        lib.free_response(rsp);
        rc = 19;
        return 1;
    }
    for (unsigned i = 0; i < count; i++) {
        string name;
        read_text(rsp[i], "Name", name);
        if (options.hosts != nullptr && options.hosts->pattern().match(name.chars()) < 0) continue;
        myMachine* m = new myMachine;
        m->node_name = name;
        appendMachine(m);
    }
    if (rsp != nullptr) lib.free_response(rsp);
    return 0;
}

void RpdExtractor::queryInterfaces(mc_sess_hndl_t session, myMachine* m)
{
    const char* me = RpdCatalog::CmdName;
    string selection = string("NodeNameList == \"") + m->node_name + "\"";
    mc_query_rsp_t* rsp = nullptr;
    unsigned count = 0;
    int code = lib.query(session, &rsp, &count, kInterfaceClass, selection.chars(), kInterfaceAttributes, 10, 1);
    if (code == 0 && count > 0 && rsp[0].error.error_code == MC_ATTRIBUTE_NOT_DEFINED) {
        lib.free_response(rsp);
        rsp = nullptr;
        count = 0;
        code = lib.query(session, &rsp, &count, kInterfaceClass, selection.chars(), kOlderInterfaceAttributes, 7, 1);
    }
    if (code != 0) {
        string why = lib.lastErrorText();
        cat.print(stderr, 8,
                  "%1$s: 2512-682 Unable to query OSI \"%2$s\" for Qorvix.NetworkInterface data. "
                  "mc_query_p_select_bp returned error code = %3$d and error message:\n%4$s\n",
                  me, m->node_name.chars(), code, why.chars());
        rc = 5;
        return;
    }
    if (count > 0 && rsp[0].error.error_code != 0) {
        cat.print(stderr, 9,
                  "%1$s: 2512-683 Unable to query OSI \"%2$s\" for Qorvix.NetworkInterface data. "
                  "mc_query_p_select_bp returned successfully but retrieved data contains error code = %3$d and "
                  "error message:\n%4$s\n",
                  me, m->node_name.chars(), rsp[0].error.error_code, rsp[0].error.error_msg ? rsp[0].error.error_msg : "");
        lib.free_response(rsp);
        rc = 6;
        return;
    }
    for (unsigned i = 0; i < count; i++) {
        myAdapter* a = new myAdapter;
        readInterface(rsp[i], a);
        m->addAdapter(a);
    }
    if (rsp != nullptr) lib.free_response(rsp);
}

void RpdExtractor::readInterface(const mc_query_rsp_t& entry, myAdapter* a) const
{
    static const struct {
        const char* attribute;
        string myAdapter::*field;
    } texts[] = {
        {"Name", &myAdapter::name},
        {"IPAddress", &myAdapter::ip_address},
        {"SubnetMask", &myAdapter::subnet_mask},
        {"DeviceName", &myAdapter::device_name},
        {"DevicePathName", &myAdapter::device_path_name},
    };
    for (const auto& t : texts) read_text(entry, t.attribute, a->*t.field);
    read_number(entry, "DeviceSubType", a->device_subtype);
    read_number(entry, "LogicalID", a->logical_id);
    read_number(entry, "NetworkID", a->network_id);
    read_number(entry, "NetworkID64", a->network_id64);
    read_number(entry, "PortID", a->port_id);
}

void RpdExtractor::derive(myMachine* m, myAdapter* a)
{
    const char* me = RpdCatalog::CmdName;
    a->interface_address = a->ip_address;
    in_addr_t addr = inet_addr(a->ip_address.chars());
    struct hostent* h = gethostbyaddr(&addr, 4, AF_INET);
    if (h != nullptr && h->h_name != nullptr) {
        a->interface_name = h->h_name;
    } else {
        cat.print(stderr, 11,
                  "%1$s: 2512-685 Unable to convert interface address \"%2$s\" to name in OSI \"%3$s\". Using "
                  "unconverted interface address as the name.\n",
                  me, a->ip_address.chars(), m->node_name.chars());
        a->interface_name = a->ip_address;
    }
    a->stanza_name = a->interface_name;
    a->interface_netmask = a->subnet_mask;
    a->adapter_name = a->name;

    if (options.adapter != nullptr && strcmpx(a->adapter_name.chars(), options.adapter) == 0) {
        m->stanza_name = a->interface_name;
        m->a_found = 1;
    }

    uint32_t st = a->device_subtype;
    switch (st) {
    case 1: a->network_type = "ethernet"; break;
    case 32: a->network_type = a->adapter_type = "InfiniBand"; break;
    case 774: a->network_type = "fddi"; break;
    case 800: a->network_type = "token_ring"; break;
    case 9314: a->network_type = a->adapter_type = "KMUX"; break;
    case 9315: a->network_type = a->adapter_type = "HPCEthernet"; break;
    case 9696:
    case 9697:
    case 9698:
    case 9699:
        a->network_type = a->adapter_type = "Switch_Network_Interface_For_Varn";
        append_word(m->multilink_list, a->adapter_name, ",");
        break;
    default:
        if (starts(a->adapter_name, "css") || starts(a->adapter_name, "sn")) {
            a->network_type = "switch";
        } else if (starts(a->adapter_name, "ml")) {
            a->network_type = "multilink";
            m->multilink_address = a->interface_address;
        } else if (starts(a->adapter_name, "en")) {
            a->network_type = "ethernet";
        } else {
            a->network_type = "unknown";
        }
        break;
    }
    if (a->network_type == "switch") append_word(m->multilink_list, a->adapter_name, ",");

    bool lowSixteen = st == 9314 || st == 9315 || st == 32;
    if (a->logical_id != -1) {
        a->logical_id_text = lowSixteen ? decimal((uint32_t)a->logical_id & 0xffff) : string(a->logical_id);
    }
    if (starts(a->adapter_name, "css")) {
        a->css_type = "unknown_css_type";
        cat.print(stderr, 13,
                  "%1$s: 2512-687 Unable to process adapters of type \"%2$s\". The adapter stanza for adapter "
                  "\"%3$s\" in OSI \"%4$s\" will be generated with css_type=%5$s.\n",
                  me, "CSS", a->adapter_name.chars(), m->stanza_name.chars(), "unknown_css_type");
    }
    a->device_driver_name = (st == 9314 || st == 9315) ? a->device_path_name : a->device_name;
    if (strlenx(a->device_driver_name.chars()) == 0 && starts(a->adapter_name, "sn")) {
        cat.print(stderr, 15,
                  "%1$s: 2512-689 The DeviceName is missing from the returned Zentik data from the "
                  "Qorvix.NetworkInterface for adapter \"%2$s\" with address \"%3$s\" for the OSI (machine) "
                  "\"%4$s\". This may cause errors when attempting to use the adapter or load the switch table.\n",
                  me, a->stanza_name.chars(), a->interface_address.chars(), m->node_name.chars());
    }
    if (a->network_id64 != 0) a->network_id_text = decimal(a->network_id64);
    else if (a->network_id != 0) a->network_id_text = decimal(a->network_id);
    if (lowSixteen) a->port_number = decimal(a->port_id);
}

void RpdExtractor::print(FILE* out) const
{
    fprintf(out, "\n#%s: Cluster = \"%s\" ID = \"%s\" on %s", RpdCatalog::CmdName, info.cluster_name,
            info.cluster_id, startTime.chars());
    for (const myMachine* m = machines; m != nullptr; m = m->next) {
        if (strlenx(m->stanza_name.chars()) > 0) fprintf(out, "\n%s: type = machine\n", m->stanza_name.chars());
        if (options.adapter != nullptr && m->a_found != 1) {
            fflush(out);
            cat.print(stderr, 14,
                      "%1$s: 2512-688 The \"-a\" parameter was specified but no adapters of type \"%2$s\" could be "
                      "found for the OSI (machine) \"%3$s\". The Qorvix.PeerNode name is used for this machine "
                      "stanza name.\n",
                      RpdCatalog::CmdName, options.adapter, m->node_name.chars());
        }
        if (!options.machinesOnly) line(out, "\tadapter_stanzas = %s\n", m->adapter_stanzas);
        line(out, "\talias = %s\n", m->alias);
        if (options.machinesOnly) continue;
        for (const myAdapter* a = m->adapters; a != nullptr; a = a->next) {
            fprintf(out, "\n%s: type = adapter\n", a->stanza_name.chars());
            line(out, "\tadapter_name = %s\n", a->adapter_name);
            line(out, "\tnetwork_type = %s\n", a->network_type);
            line(out, "\tinterface_address = %s\n", a->interface_address);
            line(out, "\tinterface_netmask = %s\n", a->interface_netmask);
            line(out, "\tinterface_name = %s\n", a->interface_name);
            if (starts(a->adapter_name, "sn")) line(out, "\tmultilink_address = %s\n", m->multilink_address);
            if (a->network_type == "multilink") line(out, "\tmultilink_list = %s\n", m->multilink_list);
            line(out, "\tlogical_id = %s\n", a->logical_id_text);
            line(out, "\tadapter_type = %s\n", a->adapter_type);
            line(out, "\tcss_type = %s\n", a->css_type);
            line(out, "\tdevice_driver_name = %s\n", a->device_driver_name);
            line(out, "\tnetwork_id = %s\n", a->network_id_text);
            line(out, "\tport_number = %s\n", a->port_number);
        }
    }
    fflush(out);
}
