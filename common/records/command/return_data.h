// Answers of the daemons to commands: ReturnData (result, destination,
// command, flags, time, messages) and its kinds, which own the records
// they carry (jobs, machines, classes, clusters ...).
#ifndef VORAX_RECORDS_COMMAND_RETURN_DATA_H
#define VORAX_RECORDS_COMMAND_RETURN_DATA_H

#include "foundation/objects/context.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "foundation/objects/field_io_fwd.h"

class ReturnData : public Context {
public:
    ReturnData();
    ~ReturnData() override;
    KW_Type sub_type() const override { return KWT_RETURN_DATA; }
    const char* type_name() const override { return "ReturnData"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new ReturnData(); }
    // The tagged items, then, for the parallel machine line answer, the
    // count of its machines and each machine in its untagged form.
    int route(KwStream& s) override;

    // Adds a record to the answer (one reference kept).
    void addRecord(Context* c);

    int rc;
    string desthostname;
    string text2;
    int socketport;
    int cmd;
    int type;
    int flags;
    int timestamp;
    SimpleVector<string> messages;
    string jobId;           // command 143
    string scheddHost;      // command 143
    UiList<Context> records;
    // The payload beside the records, by kind: the classes answer (texts
    // 0 the central manager's class names, 1 the answering cluster's
    // class stanzas; ints 0 maximum, 1 free slots, 2 class constraints),
    // the modify answer (texts 0 step identifiers, 1 error messages; ints
    // 0 per-step acknowledgements), the multicluster answer (versionLine,
    // the answering daemon's version line).
    SimpleVector<string> texts[2];
    SimpleVector<int> ints[3];
    string versionLine;
    // The parallel machine line answer's machines (QxMachine, untagged).
    UiList<Context> fastRecords;
};

// The kinds differ in what they carry; their sub-types tell them apart.
template <int Code>
class ReturnDataKind : public ReturnData {
public:
    KW_Type sub_type() const override { return (KW_Type)Code; }
    static Context* createNew() { return new ReturnDataKind<Code>(); }
};

typedef ReturnDataKind<301> QJobReturnData;
typedef ReturnDataKind<302> QmachineReturnData;
typedef ReturnDataKind<303> QclassReturnData;
typedef ReturnDataKind<304> QqxReturnData;
typedef ReturnDataKind<305> QclusterReturnData;
typedef ReturnDataKind<306> QMclusterReturnData;
typedef ReturnDataKind<307> ModifyReturnData;
typedef ReturnDataKind<308> CkptReturnData;

#endif
