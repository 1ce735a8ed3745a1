/*
 * Defines the program and service names as pointers to string literals, which last as long as the
 * process, so a caller may keep one and must not free it. The header's extern declarations give
 * these const pointers external linkage; without them each would be private here.
 */
#include "kwapi/config/daemon_names.h"

const char* const cmName = "Vorax_negotiator";
const char* const cmName_DCE = "Vorax_negotiator";
const char* const NegotiatorService = "NegotiatorService";
const char* const NegotiatorUnixStreamFileName = "negotiator_unix_stream";

const char* const scheddName = "Vorax_schedd";
const char* const scheddName_DCE = "Vorax_schedd";
const char* const ScheddService = "Vorax_schedd";
const char* const ScheddStatusService = "Vorax_schedd_status";

const char* const startdName = "Vorax_startd";
const char* const startdName_DCE = "Vorax_startd";
const char* const StartdService = "StartdService";

const char* const starterName = "Vorax_starter";
const char* const masterName = "Vorax_master";
const char* const masterName_DCE = "Vorax_master";
const char* const MasterService = "Vorax_master";
const char* const kbddName = "Vorax_kbdd";
const char* const kbddName_DCE = "Vorax_kbdd";
const char* const gsmonitorName = "Vorax_monitor";
