// Element factories, conversions and the name tables of types and
// attribute numbers. The stream forms live in kwapi/objects/.
#include "foundation/objects/element.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/containers/simple_vector.h"

// Creates the basic value elements, converts them to plain C++ values and text, and turns type and
// attribute numbers into names for messages. Numeric conversions check the range first and answer
// 0 without touching the output when the value does not fit. Arrays own their items: append()
// takes over what it is given, clear() releases it, and copying or exporting goes item by item.
// The name lookups read constant tables and answer a placeholder text instead of null for an
// unknown number.
Element::~Element() {}

int Element::trace_sdo = 0;

Element* Element::allocate_int(int value) { return new IntElement(value); }
Element* Element::allocate_int64(long long value) { return new Int64Element(value); }
Element* Element::allocate_float(double value) { return new FloatElement(value); }
// A null text becomes an empty string element, not a null result.
Element* Element::allocate_string(const char* text) { return new StringElement(string(text ? text : "")); }
Element* Element::allocate_string(const string& text) { return new StringElement(text); }

// Null is returned for an unsupported type or for a vector whose value type differs from
// elementType; the half-built array is deleted first. The vector stays the caller's.
Element* Element::allocate_array(KW_Type elementType, GenericVector* values) {
    if (elementType != KWT_INTEGER && elementType != KWT_STRING)
        return nullptr;
    ArrayElement* a = new ArrayElement(elementType);
    if (!values)
        return a;
    if (elementType == KWT_INTEGER) {
        SimpleVector<int>* v = dynamic_cast<SimpleVector<int>*>(values);
        if (!v) {
            delete a;
            return nullptr;
        }
        const SimpleVector<int>& cv = *v;
        // The result of append() is not checked, so values beyond MAX_ARRAY_COUNT (4,194,304) are
        // left out without an error.
        for (int i = 0; i < cv.size(); i++)
            a->append(new IntElement(cv[i]));
    } else {
        SimpleVector<string>* v = dynamic_cast<SimpleVector<string>*>(values);
        if (!v) {
            delete a;
            return nullptr;
        }
        const SimpleVector<string>& cv = *v;
        for (int i = 0; i < cv.size(); i++)
            a->append(new StringElement(cv[i]));
    }
    return a;
}

string& IntElement::to_string(string& s) {
    s.sprintf("%d", value);
    return s;
}

string& Int64Element::to_string(string& s) {
    s.sprintf("%lld", value);
    return s;
}

int Int64Element::to_int(int& v) {
    // The comparison is made in 64 bits, before the narrowing cast. 2147483647 passes; 2147483648
    // gives 0 and leaves v unchanged.
    if (value < INT_MIN || value > INT_MAX)
        return 0;
    v = (int)value;
    return 1;
}

string& FloatElement::to_string(string& s) {
    s.sprintf("%f", value);
    return s;
}

int FloatElement::to_int(int& v) {
    // NaN and infinities are refused first, since casting them to int is undefined. The limits
    // apply before truncation: 3.9 gives 3 and -3.9 gives -3, but 2147483647.5 is refused although
    // its whole part would fit.
    if (!std::isfinite(value) || value < (double)INT_MIN || value > (double)INT_MAX)
        return 0;
    v = (int)value;
    return 1;
}

int FloatElement::to_int64(long long& v) {
    // The largest long long is about 9.223e18, but as a double it rounds up to 2^63, which no
    // longer fits. Limits of 9.2e18 stay clear of that edge, at the price of refusing the few
    // values in between.
    if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18)
        return 0;
    v = (long long)value;
    return 1;
}

ArrayElement::ArrayElement(KW_Type elementType) : elemType(elementType) {}

ArrayElement::~ArrayElement() { clear(); }

// Resets pointer, count and capacity together, so the array can be filled again afterwards and the
// destructor may call this on an already cleared one. The element type is kept.
void ArrayElement::clear() {
    for (int i = 0; i < itemCount; i++)
        items[i]->deallocate();
    delete[] items;
    items = nullptr;
    itemCount = 0;
    itemCapacity = 0;
}

int ArrayElement::append(Element* e) {
    if (!e)
        return 0;
    // A refused element is released here, so the caller must not touch or release it after the
    // call, whatever the result.
    if (e->type() != elemType || itemCount >= MAX_ARRAY_COUNT) {
        e->deallocate();
        return 0;
    }
    if (itemCount == itemCapacity) {
        // Room grows 8, 16, 32 and so on; the ninth item moves the array to 16 slots. Doubling
        // from 8 lands exactly on MAX_ARRAY_COUNT, so with the check above the capacity cannot
        // overflow.
        int grown = itemCapacity < 8 ? 8 : itemCapacity * 2;
        Element** fresh = new Element*[grown];
        for (int i = 0; i < itemCount; i++)
            fresh[i] = items[i];
        // Only the old pointer block is freed; the items themselves have moved to the new one.
        delete[] items;
        items = fresh;
        itemCapacity = grown;
    }
    items[itemCount++] = e;
    return 1;
}

// Copies every item, so the two arrays share nothing and can be released in either order.
Element* ArrayElement::copy() {
    ArrayElement* a = new ArrayElement(elemType);
    for (int i = 0; i < itemCount; i++)
        a->append(items[i]->copy());
    return a;
}

string& ArrayElement::to_string(string& s) {
    s = "";
    string one;
    for (int i = 0; i < itemCount; i++) {
        // The blank goes before each item except the first: 1, 2, 3 gives "1 2 3" and an empty
        // array gives "". Items are not quoted, so "a b" and "c" give "a b c", which cannot be
        // split back reliably.
        if (i)
            s += " ";
        s += items[i]->to_string(one);
    }
    return s;
}

// The vector's type is checked before it is emptied, so a mismatch returns 0 with the old contents
// intact. On success the contents are replaced, not extended.
int ArrayElement::to_vector(GenericVector& v) {
    if (elemType == KWT_INTEGER) {
        SimpleVector<int>* iv = dynamic_cast<SimpleVector<int>*>(&v);
        if (!iv)
            return 0;
        iv->resize(0);
        for (int i = 0; i < itemCount; i++) {
            int x = 0;
            items[i]->to_int(x);
            iv->insert(x);
        }
        return 1;
    }
    SimpleVector<string>* sv = dynamic_cast<SimpleVector<string>*>(&v);
    if (!sv)
        return 0;
    sv->resize(0);
    // One scratch string serves all items, since each to_string() call overwrites it.
    string t;
    for (int i = 0; i < itemCount; i++)
        sv->insert(items[i]->to_string(t));
    return 1;
}

namespace {
struct NumberName {
    int number;
    const char* name;
};

// Searched from the front by lookup(), so order is for readers only, but a number entered twice
// would answer with its first name.
const NumberName typeNames[] = {
    { 0, "AdapterStanza" },
    { 1, "StanzaTree1" },
    { 2, "ClassStanza" },
    { 4, "FeatureStanza" },
    { 5, "GroupStanza" },
    { 6, "KwMachine" },
    { 7, "StanzaTree7" },
    { 8, "PoolStanza" },
    { 9, "UserStanza" },
    { 15, "KwCancelParms" },
    { 17, "Context" },
    { 18, "Credential" },
    { 28, "KwHoldParms" },
    { 29, "Integer" },
    { 30, "Job" },
    { 32, "AdapterType32" },
    { 36, "Node" },
    { 42, "KwPrioParms" },
    { 43, "QueryParms" },
    { 50, "Step" },
    { 52, "MachineIndex0Element" },
    { 55, "String" },
    { 56, "Task" },
    { 67, "SwitchAdapter" },
    { 68, "AdapterPreEnable68" },
    { 69, "AdapterPreEnable69" },
    { 70, "AdapterUnlisted" },
    { 76, "ClusterAttribute" },
    { 83, "CkptParms" },
    { 84, "CkptUpdateData" },
    { 86, "KwModifyParms" },
    { 92, "AdapterPreEnable92" },
    { 93, "NonPhysicalAdapter" },
    { 94, "SwitchAdapter32BitMemory" },
    { 95, "AdapterManager" },
    { 99, "StripedAdapter" },
    { 100, "Reservation" },
    { 123, "CpuManager" },
    { 125, "KwMcm" },
    { 129, "QxBP" },
    { 130, "QxMachine" },
    { 131, "QxSwitch" },
    { 133, "QxWire" },
    { 135, "QxPartition" },
    { 136, "QxNodeCard" },
    { 140, "FairShareData" },
    { 143, "ClassUserSubstanza" },
    { 144, "IbSwitchAdapter144" },
    { 145, "IbSwitchAdapter145" },
    { 149, "JobStartOrder" },
    { 150, "HierJobCmd" },
    { 151, "HierMasterPort" },
    { 153, "PCoreManager" },
    { 154, "KwPCore" },
    { 155, "QxIONode" },
    { 156, "TaskAllocation" },
    { 157, "TaskNodeAllocation" },
    { 158, "MetaResourceAllocation" },
    { 160, "MetaData" },
    { 161, "MetaOrder" },
    { 162, "MetaOrderForScheduling" },
    { 163, "MetaOrderUnassignResources" },
    { 164, "MetaOrderAssignResources" },
    { 165, "MetaOrderStartStep" },
    { 166, "MetaOrderScheduleMaxSubStep" },
    { 167, "MetaOrderSynchronize" },
    { 168, "MetaOrderUnSynchronize" },
    { 169, "MetaOrderSchedulingAid" },
    { 170, "MetaResponse" },
    { 171, "MetaResponseForScheduling" },
    { 172, "MetaResponseStepArrived" },
    { 173, "MetaResponseMaxSubStep" },
    { 174, "MetaResponseSchedulingAid" },
    { 175, "MetaResponseSynchronize" },
    { 180, "Int64" },
    { 181, "Float" },
    { 182, "Array" },
    { 183, "Bool" },
    { 200, "StepVars" },
    { 201, "KwLimit" },
    { 202, "ProcessLimit" },
    { 203, "EnvRef" },
    { 204, "Size3D" },
    { 205, "UserSpecifiedStepData" },
    { 206, "TaskInstance" },
    { 207, "TaskVars" },
    { 208, "StepList" },
    { 209, "Status" },
    { 210, "Rusage" },
    { 211, "DispatchUsage" },
    { 212, "EventUsage" },
    { 213, "KwMCluster" },
    { 214, "KwCluster" },
    { 215, "ClusterInfo" },
    { 216, "KwAdapter" },
    { 217, "KwAdapterUsage" },
    { 218, "NodeMachineUsage" },
    { 219, "AdapterReq" },
    { 220, "CpuUsage" },
    { 221, "KwResource" },
    { 222, "KwResourceReq" },
    { 223, "KwRunpolicy" },
    { 224, "KwRunclass" },
    { 225, "QxPortConnection" },
    { 226, "RemoteCmdParms" },
    { 227, "ReturnData" },
    { 228, "ContextList" },
    { 229, "AttributedList" },
    { 230, "McmManager" },
    { 231, "KwMClusterUsage" },
    { 232, "StartParms" },
    { 233, "MachineUsage" },
    // Type codes of foundation/objects/job_specs.h.
    { 300, "CmdParms" },
    { 301, "QJobReturnData" },
    { 302, "QmachineReturnData" },
    { 303, "QclassReturnData" },
    { 304, "QqxReturnData" },
    { 305, "QclusterReturnData" },
    { 306, "QMclusterReturnData" },
    { 307, "ModifyReturnData" },
    { 308, "CkptReturnData" },
    { 309, "KwMoveJobParms" },
    { 310, "CtlParms" },
    { 311, "KwMakeReservationParms" },
    { 312, "KwChangeReservationParms" },
    { 313, "KwRemoveReservationParms" },
    { 314, "KwBindParms" },
    { 315, "PerfData" },
    { 316, "ScheddPerfData" },
    { 317, "StartdPerfData" },
    { 318, "RSetReq" },
    { 319, "McmReq" },
    { 320, "PCoreReq" },
    { 321, "KwSwitchTable" },
    { 330, "DaemonInfoParms" },
    { 331, "KwFavorjobParms" },
    { 332, "KwFavoruserParms" },
    { 333, "KwPreemptParms" },
    { 334, "KwFairShareParms" },
    { 335, "ReplikonCkptParms" },
};

// Every named attribute number, generated from the enumerators of
// kw_specification.h, foundation/objects/job_specs.h and
// foundation/objects/machine_specs.h (sorted by number).
const NumberName specNames[] = {
#include "foundation/objects/spec_names.inc"
};

// The table size is deduced from the array, so new entries need no separate count. The scan is
// linear; null means the number is not listed.
template <size_t N>
const char* lookup(const NumberName (&table)[N], int number) {
    for (size_t i = 0; i < N; i++)
        if (table[i].number == number)
            return table[i].name;
    return nullptr;
}
}  // namespace

// The text is a constant of the program and must not be freed.
const char* type_to_string(int type) {
    const char* n = lookup(typeNames, type);
    return n ? n : "<unknown type>";
}

// Depends on specNames being in ascending order; an entry out of place could make the search miss
// it or its neighbours.
const char* specification_name(KW_Specification item) {
    // The table is sorted: binary search.
    const NumberName* first = specNames;
    const NumberName* last = specNames + sizeof specNames / sizeof specNames[0];
    const NumberName* hit = std::lower_bound(first, last, (int)item,
                                             [](const NumberName& e, int n) { return e.number < n; });
    // lower_bound() gives the first entry not below the number, which need not be equal. Among 10,
    // 20 and 30, a search for 25 stops at 30 and one for 35 at the end, so both tests are needed
    // before the name is used.
    const char* n = (hit != last && hit->number == (int)item) ? hit->name : nullptr;
    return n ? n : "<unknown>";
}
