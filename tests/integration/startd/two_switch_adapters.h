// The administration file of the switch-table tests of the execution
// daemon: the machine's two switch adapters as adapter stanzas.
#ifndef VORAX_TESTS_INTEGRATION_STARTD_TWO_SWITCH_ADAPTERS_H
#define VORAX_TESTS_INTEGRATION_STARTD_TWO_SWITCH_ADAPTERS_H

namespace startd_test {

// Every machine lists the adapters sw0 (lid 3) and sw1 (lid 4) of the
// switch network 7.
inline const char* const kTwoSwitchAdapters =
    "default: type = machine\n"
    "\tadapter_stanzas = sw0 sw1\n"
    "\n"
    "sw0: type = adapter\n"
    "\tadapter_name = sw0\n"
    "\tnetwork_type = switch\n"
    "\tinterface_name = sw0\n"
    "\tinterface_address = 192.0.2.10\n"
    "\tlogical_id = 3\n"
    "\tnetwork_id = 7\n"
    "\tadapter_type = Switch_Network_Interface\n"
    "\tdevice_driver_name = swd\n"
    "\n"
    "sw1: type = adapter\n"
    "\tadapter_name = sw1\n"
    "\tnetwork_type = switch\n"
    "\tinterface_name = sw1\n"
    "\tinterface_address = 192.0.2.11\n"
    "\tlogical_id = 4\n"
    "\tnetwork_id = 7\n"
    "\tadapter_type = Switch_Network_Interface\n"
    "\tdevice_driver_name = swd\n";

}  // namespace startd_test

#endif
