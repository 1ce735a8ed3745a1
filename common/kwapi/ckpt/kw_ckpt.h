// kw_ckpt: the public checkpoint call. It sends a checkpoint order
// (CkptOrder, 94) for one job step to the job queue daemon that owns it
// (the host part of the step identifier) and, when asked to wait, waits
// on a port of its own for that daemon's report (CkptUpdate, 93).
//
// Reports are taken only from the job queue daemon that was asked: a
// connection whose authenticated identity is not root, the administrative
// account (VORAX_USER) or the caller's own user, or that does not speak
// from an address of that daemon's host, is closed unread; so is a report
// for another step.
#ifndef VORAX_KWAPI_CKPT_KW_CKPT_H
#define VORAX_KWAPI_CKPT_KW_CKPT_H

// The interface version the callers pass.
const int KW_CKPT_INTERFACE_VERSION = 340;

// What happens to the step after a successful checkpoint.
enum KwCkptAction { KW_CKPT_GO_ON = 0, KW_CKPT_TERMINATE = 1, KW_CKPT_USER_HOLD = 2 };

// Details of a failure, filled by kw_ckpt (the caller frees text).
struct KwCkptError {
    char* text;
    int primaryError;
    int secondaryError1;
    int secondaryError2;
    int unused;
    int textLength;
};

// The request record; zero-filled by the caller before use.
struct KwCkptRequest {
    int version;           // KW_CKPT_INTERFACE_VERSION
    char* stepId;          // host.jobid.stepid
    int action;            // KwCkptAction
    int wait;              // 1: wait for the outcome; 0: return once sent
    int kind;              // 2
    KwCkptError* error;    // filled on failure (may be null)
    int outcome;           // after a waited call: non-zero, the checkpoint failed
    int spare[2];
};

// Results of kw_ckpt.
enum {
    KW_CKPT_OK = 0,              // sent (no wait), or the outcome is known (see outcome)
    KW_CKPT_NO_STATUS = 1,       // the checkpoint ended; no status came with it
    KW_CKPT_BAD_REQUEST = -1,    // version, step identifier or field values not acceptable
    KW_CKPT_NOT_SENT = -2,       // the job queue daemon could not be reached
    KW_CKPT_NO_PORT = -3,        // no port to wait on
    KW_CKPT_START_FAILED = -4,   // the daemons refused the checkpoint (the text says why)
};

// The order type an action asks for (1, 2 or 3; -1 for another action).
int kw_ckpt_order_type(int action);

// Sends the request; see the results above. With waiting, outcome is 0
// for a good checkpoint and non-zero for a failed one, with the codes and
// text in the error record. timeoutMs bounds the wait (0 or less: until
// the report comes).
int kw_ckpt(KwCkptRequest* request, int timeoutMs = 0);

#endif
