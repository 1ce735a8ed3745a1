// The fair-share order of kwfs (FairShareOrder, 155) to the central
// manager: save its fair-share table in a directory, reset every table, or
// restore them from a saved file. The save file's name is made here inside
// the directory: "fair_share_data.<time>.<process id>" (the central manager
// makes it as a new file). The answer is the central manager's code (0
// done; -38 a job queue daemon is down, -39 not the backfill scheduler,
// -40 fair share off, -41 not an administrator, -42 the saved file cannot
// be read, -43 the save cannot be made, -6 the request was not read),
// KW_FAIR_SHARE_NOT_SENT, or KW_FAIR_SHARE_BAD_REQUEST for an interface
// version other than KW_FAIR_SHARE_INTERFACE_VERSION (nothing is sent).
// *err gets a new error (the caller's): the report of a successful save,
// or of the failure.
#ifndef VORAX_KWAPI_CLIENT_KW_FAIR_SHARE_API_H
#define VORAX_KWAPI_CLIENT_KW_FAIR_SHARE_API_H

class KwError;

struct KwFairShareRequest {
    int operation;    // 1 save, 0 reset or restore
    char* savedir;    // the save's directory
    char* savefile;   // the file to restore from; null: reset
};

// The interface version the callers of kw_fair_share pass.
enum { KW_FAIR_SHARE_INTERFACE_VERSION = 340 };

enum {
    KW_FAIR_SHARE_NOT_SENT = -2,     // the central manager was not reached
    KW_FAIR_SHARE_BAD_REQUEST = -3,  // the interface version is not acceptable
};

int kw_fair_share(int version, KwError** err, KwFairShareRequest* request);

#endif
