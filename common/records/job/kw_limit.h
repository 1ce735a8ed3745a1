// Process and time limits of a step. A KwLimit is one resource's hard and
// soft value (-1: not set); a ProcessLimit is a limit the execution side
// applies to the job's processes. The resource numbering is the system's
// own, not the operating system's. A step holds each of its limits in a
// LimitSlot of its table of limits, made only when the limit is set.
#ifndef VORAX_RECORDS_JOB_KW_LIMIT_H
#define VORAX_RECORDS_JOB_KW_LIMIT_H

#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/objects/record_slot.h"

class KwLimit : public Context {
public:
    enum resource {
        CPU = 0, FILE_SIZE = 1, DATA = 2, STACK = 3, CORE = 4, RSS = 5, ADDRESS_SPACE = 6,
        NPROC = 10, MEMLOCK = 11, LOCKS = 12, OPEN_FILES = 13,
        STEP_CPU = 17, WALL_CLOCK = 18, CKPT_TIME = 19
    };

    explicit KwLimit(int r = CPU);
    ~KwLimit() override;
    KW_Type sub_type() const override { return KWT_LIMIT; }
    const char* type_name() const override { return "KwLimit"; }
    JOBCODEC_DECLARE();

    // The two labels follow from the resource: the limit's name (as used
    // in "%s: Unable to set %s limit for user.\n") and its unit.
    const char* name() const { return resourceName(resourceCode); }
    const char* units() const { return resourceUnits(resourceCode); }
    static const char* resourceName(int r);
    static const char* resourceUnits(int r);

    int resourceCode;       // KwLimit::resource
    long long hard;         // -1: not set
    long long soft;         // -1: not set

    // Whether the limit holds nothing but what KwLimit(r) gives: resource
    // r, neither side set.
    virtual int isUnset(int r) const { return resourceCode == r && hard == -1 && soft == -1; }

    static Context* createNew() { return new KwLimit(); }
};

class ProcessLimit : public KwLimit {
public:
    explicit ProcessLimit(int r = CPU);
    ~ProcessLimit() override;
    KW_Type sub_type() const override { return KWT_PROCESS_LIMIT; }
    const char* type_name() const override { return "ProcessLimit"; }
    void visit(jobcodec::FieldIO& io) override;

    // Applies the limit to the calling process (the execution side calls
    // it in the job's process before the program starts). 1 when applied
    // or nothing to apply; 0 with the reason in err.
    int set(const char* stepId, const char* text, string& err) const;

    int isUnset(int r) const override { return KwLimit::isUnset(r) && value1 == 0 && value2 == 0; }

    int value1;
    int value2;

    static Context* createNew() { return new ProcessLimit(); }
};

// What a limit slot of kind L (KwLimit or ProcessLimit) and resource R
// answers while empty, and makes on first use: L(R), a limit that sets
// nothing (see record_slot.h).
template <class L, int R>
struct UnsetLimit {
    static const L& empty() {
        static const L* const unset = [] {
            L* l = new L(R);
            l->get_ref(nullptr);   // kept for the process's life
            return l;
        }();
        return *unset;
    }
    static L* fresh() { return new L(R); }
    static bool isEmpty(const L& l) { return l.isUnset(R) != 0; }
};

// A step's limit of resource R, held only once set, in the step's table of
// limits (one byte each, and the limits set).
template <class L, int R>
using LimitSlot = TableSlot<L, UnsetLimit<L, R>, KwLimit>;

#endif
