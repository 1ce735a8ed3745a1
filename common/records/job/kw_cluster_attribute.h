// KwClusterAttribute: what a step keeps for one cluster it runs on: the
// machines it uses there, each with the step's status on it. Reference
// counted; an attribute never matches a key, so a list of attributes that
// receives an update appends every one it is given.
#ifndef VORAX_RECORDS_JOB_KW_CLUSTER_ATTRIBUTE_H
#define VORAX_RECORDS_JOB_KW_CLUSTER_ATTRIBUTE_H

#include "foundation/objects/attributed_list.h"
#include "foundation/objects/context.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"

class KwClusterAttribute : public Context {
public:
    KwClusterAttribute() {}
    ~KwClusterAttribute() override {}

    KW_Type sub_type() const override { return KWT_CLUSTER_ATTRIBUTE; }
    const char* type_name() const override { return "KwClusterAttribute"; }

    // The count changes under the object's lock; the attribute is deleted
    // once the lock is released at 0. Traced with the reference and
    // multicluster debug flags both on.
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // Always the integer 0; never a match; always routed.
    virtual Element* key() { return Element::allocate_int(0); }
    virtual int matches(Element*) { return 0; }
    int enableRoute() override { return 1; }

    // The machine set is decoded in place; every other value goes to
    // insert.
    int decode(KW_Specification item, KwStream& s) override;

    AttributedSet<KwMachine, Status>& machines() { return machineSet; }

protected:
    AttributedSet<KwMachine, Status> machineSet;
};

#endif
