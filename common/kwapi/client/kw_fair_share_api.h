// The fair-share order of kwfs (FairShareOrder, 155) to the central
// manager: save its fair-share table in a directory, reset every table, or
// restore them from a saved file. The save file's name is made here inside
// the directory: "fair_share_data.<time>.<process id>" (the central manager
// makes it as a new file). The answer is the central manager's code (0
// done, one of the refusals below, -6 the request was not read),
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

// The results of an order other than 0: not sent, refused here, or the central
// manager's refusals. The fair-share query (kw_get_objs of a
// KW_QUERY_FAIR_SHARE query) reports the refusals -39 to -41 as its error
// code.
enum {
    KW_FAIR_SHARE_NOT_SENT = -2,           // the central manager was not reached
    KW_FAIR_SHARE_BAD_REQUEST = -3,        // the interface version is not acceptable
    KW_FAIR_SHARE_SCHEDD_DOWN = -38,       // a job queue daemon is down
    KW_FAIR_SHARE_NOT_SUPPORTED = -39,     // not the backfill scheduler
    KW_FAIR_SHARE_NOT_ENABLED = -40,       // fair share off
    KW_FAIR_SHARE_NO_PERMISSION = -41,     // not an administrator
    KW_FAIR_SHARE_CANNOT_READ = -42,       // the saved file cannot be read
    KW_FAIR_SHARE_CANNOT_WRITE = -43,      // the save cannot be made
};

int kw_fair_share(int version, KwError** err, KwFairShareRequest* request);

#endif
