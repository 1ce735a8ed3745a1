// The names of the programs and their services: what each daemon's
// myName, myDCEName and netprocessService answer, the socket file names
// of the daemons' Unix-domain listeners, and the names the master gives
// the programs it runs.
#ifndef VORAX_KWAPI_CONFIG_DAEMON_NAMES_H
#define VORAX_KWAPI_CONFIG_DAEMON_NAMES_H

// Negotiator (central manager).
extern const char* const cmName;
extern const char* const cmName_DCE;
extern const char* const NegotiatorService;
extern const char* const NegotiatorUnixStreamFileName;

// Job queue daemon.
extern const char* const scheddName;
extern const char* const scheddName_DCE;
extern const char* const ScheddService;
extern const char* const ScheddStatusService;

// Execution daemon.
extern const char* const startdName;
extern const char* const startdName_DCE;
extern const char* const StartdService;

// Starter, master, keyboard-idle daemon and monitor program.
extern const char* const starterName;
extern const char* const masterName;
extern const char* const masterName_DCE;
extern const char* const MasterService;
extern const char* const kbddName;
extern const char* const kbddName_DCE;
extern const char* const gsmonitorName;

#endif
