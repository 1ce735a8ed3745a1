// GetDceProcess: the credential proxy of a step, the process a job's
// credential may call for before the step's credential goes to its
// starter (Credential::startProxy), shared by reference: the last
// rel_ref frees it.
//
// No credential of this release calls for one (the DCE credentials are
// refused): startProxy hands out a counted proxy without a child, and says
// so in the log.
#ifndef VORAX_KWAPI_PROCESS_GET_DCE_PROCESS_H
#define VORAX_KWAPI_PROCESS_GET_DCE_PROCESS_H

#include <atomic>

#include "kwapi/process/process.h"

class GetDceProcess : public Process {
public:
    GetDceProcess();
    ~GetDceProcess() override;
    virtual int get_ref(const char* label);
    // A count below 0 is fatal; the object frees itself at 0.
    virtual int rel_ref(const char* label);
    virtual int display_ref() const { return refs.load(); }

    // Processes alive (for tests).
    static int alive();

private:
    std::atomic<int> refs;
};

#endif
