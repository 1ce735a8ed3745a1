// Element factories, conversions and the name tables of types and
// attribute numbers. The stream forms live in kwapi/objects/.
#include "element.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "simple_vector.h"

Element::~Element() {}

int Element::trace_sdo = 0;

// The factories return a fresh heap object typed as the base class. Nothing here keeps a pointer
// to it, so the caller must either pass it to an owner, such as ArrayElement::append(), or release
// it with deallocate(), the way clear() does.
Element* Element::allocate_int(int value) { return new IntElement(value); }
Element* Element::allocate_int64(long long value) { return new Int64Element(value); }
Element* Element::allocate_float(double value) { return new FloatElement(value); }
// A null text is stored as an empty string, so the result is still a usable element; afterwards a
// null argument cannot be told from "".
Element* Element::allocate_string(const char* text) { return new StringElement(string(text ? text : "")); }
Element* Element::allocate_string(const string& text) { return new StringElement(text); }

// Builds an array element from a typed vector by copying the values out; the vector stays the
// caller's and is neither changed nor freed. A null result means that the element type is not
// supported here or that the vector holds another type than elementType says.
Element* Element::allocate_array(KW_Type elementType, GenericVector* values) {
    // Must come before the split below: the else branch takes it for granted that what is not an
    // integer is a string, so another type would be handled as strings there.
    if (elementType != KWT_INTEGER && elementType != KWT_STRING)
        return nullptr;
    ArrayElement* a = new ArrayElement(elementType);
    // Having no vector is not an error. The result is an empty array that already knows its
    // element type, so append() can fill it later.
    if (!values)
        return a;
    if (elementType == KWT_INTEGER) {
        // The cast is the check that the vector really holds int. It gives null for a vector of
        // another class, and then the array made above has to go, since nothing else has its
        // address.
        SimpleVector<int>* v = dynamic_cast<SimpleVector<int>*>(values);
        if (!v) {
            delete a;
            return nullptr;
        }
        // Reading through a const reference limits the loop to the const members of SimpleVector,
        // so it cannot alter the caller's vector by accident.
        const SimpleVector<int>& cv = *v;
        // append() takes over each new element, so the loop has nothing to free, even for an
        // element that is turned down. The values 4 and 7 become two elements in that order.
        for (int i = 0; i < cv.size(); i++)
            a->append(new IntElement(cv[i]));
    } else {
        // The same check for text: KWT_STRING together with a SimpleVector<int> ends here with
        // null.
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

// The number replaces whatever s held, and s itself comes back so that the call can stand inside
// an expression, as in ArrayElement::to_string(). The to_string() methods below keep the same
// contract.
string& IntElement::to_string(string& s) {
    s.sprintf("%d", value);
    return s;
}

string& Int64Element::to_string(string& s) {
    // The conversion has to match long long; with %d a value such as 5000000000 would not be
    // printed correctly.
    s.sprintf("%lld", value);
    return s;
}

// Narrows only when the value fits and then returns 1; otherwise it returns 0 and leaves v as it
// was. With a 32-bit int, 2147483647 converts, while 2147483648 is one above INT_MAX and is
// refused.
int Int64Element::to_int(int& v) {
    if (value < INT_MIN || value > INT_MAX)
        return 0;
    v = (int)value;
    return 1;
}

// %f prints six digits after the point: 2.5 gives "2.500000" and 0.0000001 gives "0.000000", so
// the text does not always convert back to the same number.
string& FloatElement::to_string(string& s) {
    s.sprintf("%f", value);
    return s;
}

// Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. A refused value returns 0 and
// leaves v untouched.
int FloatElement::to_int(int& v) {
    // The test has to precede the cast, because converting an out-of-range double to int is
    // undefined behaviour. isfinite() is needed for NaN, which would slip past both comparisons
    // since they are false for it. Both limits are exact as doubles, so 2147483647.0 passes and
    // 2147483647.5 does not.
    if (!std::isfinite(value) || value < (double)INT_MIN || value > (double)INT_MAX)
        return 0;
    v = (int)value;
    return 1;
}

int FloatElement::to_int64(long long& v) {
    // The limits sit slightly inside the real range, which ends near 9.223e18 on both sides.
    // LLONG_MAX has no exact double and rounds up to 2^63, so a comparison with it would let
    // through a value that does not fit. The price is that values between 9.2e18 and the real
    // limit are refused too.
    if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18)
        return 0;
    v = (long long)value;
    return 1;
}

// Sets the one type that append() will accept. Unlike allocate_array(), the constructor takes
// whatever type it is given without a check.
ArrayElement::ArrayElement(KW_Type elementType) : elemType(elementType) {}

// The array owns its elements, so they are released together with it.
ArrayElement::~ArrayElement() { clear(); }

// Releases the elements and returns the array to its empty state. Pointer, count and capacity are
// reset together, which lets append() start over and lets the destructor run clear() again without
// freeing anything twice.
void ArrayElement::clear() {
    for (int i = 0; i < itemCount; i++)
        items[i]->deallocate();
    // Frees only the table of pointers. The elements had to be released first, while the table
    // could still be read.
    delete[] items;
    items = nullptr;
    itemCount = 0;
    itemCapacity = 0;
}

// Takes over a non-null e whatever the outcome: it is stored (1) or deallocated (0). The caller
// must not use the pointer after a 0, nor release it after a 1. A null e gives 0 with nothing to
// release.
int ArrayElement::append(Element* e) {
    if (!e)
        return 0;
    // Keeps the elements all of one type, which to_vector() relies on when it picks the vector
    // class from elemType alone. The count limit is tested before the growth step, so a refused
    // element does not cause a new table.
    if (e->type() != elemType || itemCount >= MAX_ARRAY_COUNT) {
        e->deallocate();
        return 0;
    }
    // The table is full. From empty, the capacity runs 0, 8, 16, 32, which spreads the copying
    // over many appends: the ninth element moves eight pointers into a table of 16.
    if (itemCount == itemCapacity) {
        int grown = itemCapacity < 8 ? 8 : itemCapacity * 2;
        Element** fresh = new Element*[grown];
        for (int i = 0; i < itemCount; i++)
            fresh[i] = items[i];
        // The pointers have moved but the elements have not, so the old table goes without
        // deallocating them. While the table is still null this does nothing.
        delete[] items;
        items = fresh;
        itemCapacity = grown;
    }
    items[itemCount++] = e;
    return 1;
}

// Copies element by element and hands each copy to the new array, which then owns it. The new
// array itself belongs to the caller.
Element* ArrayElement::copy() {
    ArrayElement* a = new ArrayElement(elemType);
    for (int i = 0; i < itemCount; i++)
        a->append(items[i]->copy());
    return a;
}

// Joins the element texts with single spaces and none at either end: 1, 2, 3 give "1 2 3", and an
// array without elements gives an empty text.
string& ArrayElement::to_string(string& s) {
    s = "";
    // Each element needs a scratch string, because its to_string() overwrites the argument;
    // passing s would wipe out the text joined so far.
    string one;
    for (int i = 0; i < itemCount; i++) {
        if (i)
            s += " ";
        s += items[i]->to_string(one);
    }
    return s;
}

// Replaces the content of v with the elements and returns 1. When v is not of the vector class
// that elemType calls for, the result is 0 and v keeps its content, since the cast is tested
// before resize(0).
int ArrayElement::to_vector(GenericVector& v) {
    if (elemType == KWT_INTEGER) {
        SimpleVector<int>* iv = dynamic_cast<SimpleVector<int>*>(&v);
        if (!iv)
            return 0;
        iv->resize(0);
        for (int i = 0; i < itemCount; i++) {
            // Starts at 0 for each element, so one whose to_int() refuses and leaves x alone still
            // inserts a 0, and the later elements keep their positions.
            int x = 0;
            items[i]->to_int(x);
            iv->insert(x);
        }
        return 1;
    }
    // Whatever is not an integer array is delivered as text, so an array of another element type
    // also fills a string vector, through the to_string() of its elements.
    SimpleVector<string>* sv = dynamic_cast<SimpleVector<string>*>(&v);
    if (!sv)
        return 0;
    sv->resize(0);
    string t;
    for (int i = 0; i < itemCount; i++)
        sv->insert(items[i]->to_string(t));
    return 1;
}

namespace {
// One row of a name table. The names are string literals, so they can be handed out without
// copying and must not be freed.
struct NumberName {
    int number;
    const char* name;
};

// Rows for type_to_string(). A new row may go anywhere, because lookup() does not depend on the
// order, but of two rows with the same number only the first would answer. Gaps are normal: 29
// gives "Integer", while 3 has no row and ends as "<unknown type>".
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
};

// Rows for specification_name(). Names are not unique, as 124001 and 125001 both read
// "(*_meta_data)", so a name cannot be turned back into a number. Rows such as
// MACHINE_MEMBER_25001 repeat the number in the text, and the two must be kept in step when one is
// edited.
const NumberName specNames[] = {
    { 2001, "ATTRIBUTED_LIST_ELEMENTS" },
    { 2002, "ATTRIBUTED_LIST_UPDATE_MODE" },
    { 2003, "ATTRIBUTED_LIST_SHARED_OBJECTS" },
    { 4001, "END_OF_PAIRS" },
    { 5001, "CONTEXT_LIST_ELEMENTS" },
    { 5002, "CONTEXT_LIST_UPDATE_MODE" },
    { 5003, "CONTEXT_LIST_OWNS" },
    { 5004, "CONTEXT_LIST_LOCATE" },
    { 6001, "CLASS_NAME" },
    { 17038, "CLUSTER_SCHEDULER_TYPE" },
    { 17080, "CLUSTER_PREEMPTION_SUPPORT" },
    { 22001, "JOB_NAME" },
    { 22002, "JOB_SCHEDD_HOST" },
    { 22003, "JOB_SUBMIT_HOST" },
    { 22009, "JOB_NUMBER" },
    { 22010, "JOB_QUEUE_TIME" },
    { 22013, "JOB_ID" },
    { 22022, "JOB_CLUSTER_FILE_FLAGS" },
    { 22024, "JOB_MOVESPOOL_STEP_COUNT" },
    { 23003, "CREDENTIAL_GROUP" },
    { 23004, "CREDENTIAL_OWNER" },
    { 25001, "MACHINE_MEMBER_25001" },
    { 25002, "MACHINE_MEMBER_25002" },
    { 25003, "MACHINE_ADAPTERS" },
    { 25004, "MACHINE_MEMBER_25004" },
    { 25005, "MACHINE_MEMBER_25005" },
    { 25006, "MACHINE_ARCHITECTURE" },
    { 25007, "MACHINE_MEMBER_25007" },
    { 25008, "MACHINE_MEMBER_25008" },
    { 25009, "MACHINE_MEMBER_25009" },
    { 25010, "MACHINE_CPUS" },
    { 25011, "MACHINE_MEMBER_25011" },
    { 25012, "MACHINE_CUSTOM_METRIC" },
    { 25013, "MACHINE_MEMBER_25013" },
    { 25014, "MACHINE_DISK" },
    { 25015, "MACHINE_MEMBER_25015" },
    { 25016, "MACHINE_FEATURES" },
    { 25017, "MACHINE_MEMBER_25017" },
    { 25018, "MACHINE_MEMBER_25018" },
    { 25019, "MACHINE_MEMBER_25019" },
    { 25020, "MACHINE_MEMBER_25020" },
    { 25021, "MACHINE_MEMBER_25021" },
    { 25022, "MACHINE_MEMBER_25022" },
    { 25023, "MACHINE_MEMBER_25023" },
    { 25024, "MACHINE_MEMBER_25024" },
    { 25025, "MACHINE_MEMBER_25025" },
    { 25026, "MACHINE_MEMBER_25026" },
    { 25027, "MACHINE_MEMBER_25027" },
    { 25028, "MACHINE_MEMBER_25028" },
    { 25029, "MACHINE_KEYBOARD_IDLE" },
    { 25030, "MACHINE_MEMBER_25030" },
    { 25031, "MACHINE_LOAD_AVERAGE" },
    { 25032, "MACHINE_MEMBER_25032" },
    { 25033, "MACHINE_LEVEL" },
    { 25034, "MACHINE_RUNPOLICY" },
    { 25035, "MACHINE_MACHINE_SPEED" },
    { 25036, "MACHINE_MEMBER_25036" },
    { 25037, "MACHINE_TMP" },
    { 25038, "MACHINE_MEMBER_25038" },
    { 25039, "MACHINE_MEMBER_25039" },
    { 25040, "MACHINE_MEMBER_25040" },
    { 25041, "MACHINE_MASTER_NODE_EXCLUSIVE" },
    { 25042, "MACHINE_MEMBER_25042" },
    { 25043, "MACHINE_MEMBER_25043" },
    { 25044, "MACHINE_MEMBER_25044" },
    { 25045, "MACHINE_MEMBER_25045" },
    { 25046, "MACHINE_MEMBER_25046" },
    { 25047, "MACHINE_MEMBER_25047" },
    { 25048, "MACHINE_MEMBER_25048" },
    { 25049, "MACHINE_MEMBER_25049" },
    { 25050, "MACHINE_MEMBER_25050" },
    { 25051, "MACHINE_MEMBER_25051" },
    { 25052, "MACHINE_MEMBER_25052" },
    { 25053, "MACHINE_MEMBER_25053" },
    { 25054, "MACHINE_OPSYS" },
    { 25055, "MACHINE_MEMBER_25055" },
    { 25056, "MACHINE_POOLS" },
    { 25057, "MACHINE_MEMBER_25057" },
    { 25058, "MACHINE_MEMBER_25058" },
    { 25059, "MACHINE_REAL_MEMORY" },
    { 25060, "MACHINE_MEMBER_25060" },
    { 25061, "MACHINE_MEMBER_25061" },
    { 25062, "MACHINE_MEMBER_25062" },
    { 25063, "MACHINE_MEMBER_25063" },
    { 25064, "MACHINE_MEMBER_25064" },
    { 25065, "MACHINE_MEMBER_25065" },
    { 25066, "MACHINE_MEMBER_25066" },
    { 25067, "MACHINE_MEMBER_25067" },
    { 25068, "MACHINE_MEMBER_25068" },
    { 25069, "MACHINE_MEMBER_25069" },
    { 25070, "MACHINE_MEMBER_25070" },
    { 25071, "MACHINE_MEMBER_25071" },
    { 25072, "MACHINE_MEMBER_25072" },
    { 25073, "MACHINE_MEMBER_25073" },
    { 25074, "MACHINE_SCHEDD_RUNS_HERE" },
    { 25075, "MACHINE_MEMBER_25075" },
    { 25076, "MACHINE_MEMBER_25076" },
    { 25077, "MACHINE_MEMBER_25077" },
    { 25078, "MACHINE_MEMBER_25078" },
    { 25079, "MACHINE_MEMBER_25079" },
    { 25080, "MACHINE_MEMBER_25080" },
    { 25081, "MACHINE_MEMBER_25081" },
    { 25082, "MACHINE_MEMBER_25082" },
    { 25083, "MACHINE_STARTD_CONFIGTIME" },
    { 25084, "MACHINE_MEMBER_25084" },
    { 25085, "MACHINE_MEMBER_25085" },
    { 25086, "MACHINE_STARTD_RUNNING" },
    { 25087, "MACHINE_STARTD_RUNS_HERE" },
    { 25088, "MACHINE_STARTD_KWVERSION" },
    { 25089, "MACHINE_STARTD_CKPTVERSION" },
    { 25090, "MACHINE_STARTD_ENTEREDSTATE" },
    { 25091, "MACHINE_STARTD_STATE" },
    { 25092, "MACHINE_MEMBER_25092" },
    { 25093, "MACHINE_MEMBER_25093" },
    { 25094, "MACHINE_MEMBER_25094" },
    { 25095, "MACHINE_MEMBER_25095" },
    { 25096, "MACHINE_MEMBER_25096" },
    { 25097, "MACHINE_MEMBER_25097" },
    { 25098, "MACHINE_SUBNET" },
    { 25099, "MACHINE_SWAP_SPACE" },
    { 25100, "MACHINE_MEMBER_25100" },
    { 25101, "MACHINE_MEMBER_25101" },
    { 25102, "MACHINE_MEMBER_25102" },
    { 25103, "MACHINE_MEMBER_25103" },
    { 25104, "MACHINE_MEMBER_25104" },
    { 25105, "MACHINE_MEMBER_25105" },
    { 25106, "MACHINE_MEMBER_25106" },
    { 25107, "MACHINE_MEMBER_25107" },
    { 25108, "MACHINE_MEMBER_25108" },
    { 25109, "MACHINE_MEMBER_25109" },
    { 25110, "MACHINE_MEMBER_25110" },
    { 25111, "MACHINE_MEMBER_25111" },
    { 25112, "MACHINE_MEMBER_25112" },
    { 25113, "MACHINE_MEMBER_25113" },
    { 25114, "MACHINE_MEMBER_25114" },
    { 25115, "MACHINE_MEMBER_25115" },
    { 25116, "MACHINE_PAGES_PAGED_IN" },
    { 25117, "MACHINE_PAGES_PAGED_OUT" },
    { 25118, "MACHINE_PAGES_FREED" },
    { 25119, "MACHINE_PAGES_SCANNED" },
    { 25120, "MACHINE_FREE_REAL_MEMORY" },
    { 25121, "MACHINE_MEMBER_25121" },
    { 25122, "MACHINE_MEMBER_25122" },
    { 25123, "MACHINE_MEMBER_25123" },
    { 25124, "MACHINE_MEMBER_25124" },
    { 25125, "MACHINE_MEMBER_25125" },
    { 25126, "MACHINE_MEMBER_25126" },
    { 25127, "MACHINE_MEMBER_25127" },
    { 25128, "MACHINE_MEMBER_25128" },
    { 25129, "MACHINE_MEMBER_25129" },
    { 25130, "MACHINE_MEMBER_25130" },
    { 25131, "MACHINE_MEMBER_25131" },
    { 25132, "MACHINE_HIERARCHICAL_LEVEL_DELAY" },
    { 25133, "MACHINE_MEMBER_25133" },
    { 25134, "MACHINE_LARGE_PAGE_SIZE" },
    { 25135, "MACHINE_LARGE_PAGE_COUNT" },
    { 25136, "MACHINE_LARGE_PAGE_FREE" },
    { 25137, "MACHINE_LARGE_PAGE_REAL_MEMORY" },
    { 25138, "MACHINE_TOTAL_REAL_MEMORY" },
    { 25139, "MACHINE_MEMBER_25139" },
    { 25140, "MACHINE_MEMBER_25140" },
    { 25141, "MACHINE_MEMBER_25141" },
    { 25142, "MACHINE_MEMBER_25142" },
    { 25143, "MACHINE_MEMBER_25143" },
    { 25144, "MACHINE_MEMBER_25144" },
    { 25145, "MACHINE_MEMBER_25145" },
    { 25146, "MACHINE_MEMBER_25146" },
    { 25147, "MACHINE_MEMBER_25147" },
    { 25148, "MACHINE_MEMBER_25148" },
    { 25149, "MACHINE_STARTD_MICROSEC_TIME" },
    { 25150, "MACHINE_RDMA_COUNT" },
    { 25151, "MACHINE_MEMBER_25151" },
    { 25152, "MACHINE_MEMBER_25152" },
    { 25153, "MACHINE_MEMBER_25153" },
    { 25154, "MACHINE_MEMBER_25154" },
    { 25155, "MACHINE_CPU_LIST" },
    { 25156, "MACHINE_MCM_LIST" },
    { 25157, "MACHINE_SHARED_MODEL_MEMBER" },
    { 25158, "MACHINE_MEMBER_25158" },
    { 25159, "MACHINE_MACH_OPERATING_SYSTEM" },
    { 25160, "MACHINE_MEMBER_25160" },
    { 25161, "MACHINE_MEMBER_25161" },
    { 25162, "MACHINE_SMT_MEMBER" },
    { 25163, "MACHINE_SMT_STATE" },
    { 25164, "MACHINE_PROCESSOR_CORES" },
    { 25165, "MACHINE_MEMBER_25165" },
    { 25166, "MACHINE_MEMBER_25166" },
    { 40002, "STEP_ID" },
    { 40003, "STEP_DISPATCH_TIME" },
    { 40006, "STEP_STATE" },
    { 40007, "STEP_HOLD_TYPE" },
    { 40010, "STEP_MACHINE_LIST" },
    { 40012, "STEP_USER_PRIORITY" },
    { 40034, "STEP_REJECT_REASON" },
    { 40048, "STEP_RESERVATION_ID" },
    { 40051, "STEP_QUEUE_DATE" },
    { 40052, "STEP_COMPLETION_DATE" },
    { 40075, "STEP_NODE_COUNT" },
    { 40076, "STEP_TASK_COUNT" },
    { 40078, "STEP_PREEMPT_WAIT_LIST" },
    { 40082, "STEP_SYSTEM_PRIORITY" },
    { 40084, "STEP_PARTITION_ID" },
    { 40085, "STEP_PARTITION_STATE" },
    { 40086, "STEP_PARTITION_SIZE" },
    { 40087, "STEP_PARTITION_SHAPE" },
    { 40088, "STEP_PARTITION_CONNECTION" },
    { 40089, "STEP_PARTITION_TYPE" },
    { 40090, "STEP_PARTITION_REQUESTED" },
    { 40091, "STEP_PARTITION_ERROR" },
    { 40097, "STEP_NAME" },
    { 40107, "STEP_CLASS_WAIT" },
    { 40108, "STEP_USER_WAIT" },
    { 40109, "STEP_GROUP_WAIT" },
    { 40114, "STEP_QUEUE_NUMBER" },
    { 40115, "STEP_QUEUE_POSITION" },
    { 40120, "STEP_CLUSTER_LIST" },
    { 40121, "STEP_ALL_CLUSTERS" },
    { 40123, "STEP_TOTAL_NODES" },
    { 40124, "STEP_TOTAL_TASKS" },
    { 40126, "STEP_CLUSTER_ATTRIBUTES" },
    { 40128, "STEP_PREEMPTION_HISTORY" },
    { 41501, "CLUSTER_ATTRIBUTE_STATE" },
    { 41502, "CLUSTER_ATTRIBUTE_MACHINES" },
    { 41503, "CLUSTER_ATTRIBUTE_JOB_MAP" },
    { 41504, "CLUSTER_ATTRIBUTE_CREDENTIAL_MAP" },
    { 41505, "CLUSTER_ATTRIBUTE_DISPATCH_TIME" },
    { 42003, "STEPVARS_CLASS" },
    { 42045, "STEPVARS_REQUIREMENTS" },
    { 42061, "STEPVARS_PARTITION_REQUESTED" },
    { 42062, "STEPVARS_SHAPE_REQUESTED" },
    { 42063, "STEPVARS_SIZE_REQUESTED" },
    { 42064, "STEPVARS_CONNECTION_REQUESTED" },
    { 42065, "STEPVARS_PARTITION_TYPE_REQUESTED" },
    { 42066, "STEPVARS_ROTATE" },
    { 42073, "STEPVARS_RESOURCES" },
    { 108001, "table_name" },
    { 111004, "JOBSTARTORDER_JOB_MAP" },
    { 111005, "JOBSTARTORDER_CREDENTIAL_MAP" },
    { 118001, "_node_count" },
    { 118002, "_tasks_per_node" },
    { 118003, "_node_set_id" },
    { 119001, "_task_allocations" },
    { 119002, "_start_time_delta" },
    { 119003, "_index_start_time_delta" },
    { 121001, "_step_id" },
    { 124001, "(*_meta_data)" },
    { 125001, "(*_meta_data)" },
    { 126001, "(*_meta_resource_allocation)" },
    { 128001, "_dispatch_time" },
    { 129001, "_proposed_start_time_deltas" },
    { 132001, "_time_delta_to_prior_T_NOW" },
    { 134001, "_max_sub_steps" },
    { 135001, "_resource_consume_time_deltas" },
    { 135002, "_resource_release_time_deltas" },
    { 135003, "_flags" },
};

// N is deduced from the array itself, so the tables need neither an end marker nor a count to
// update when a row is added. A plain pointer in place of the array would not compile.
template <size_t N>
const char* lookup(const NumberName (&table)[N], int number) {
    // A linear scan that stops at the first match; a number without a row costs a pass over the
    // whole table.
    for (size_t i = 0; i < N; i++)
        if (table[i].number == number)
            return table[i].name;
    // Null says that the number has no row and leaves the wording to the two callers, which put
    // their own placeholder in its place.
    return nullptr;
}
}  // namespace

// The result is never null, so it can go straight to a %s. It points to static text that the
// caller must not free.
const char* type_to_string(int type) {
    const char* n = lookup(typeNames, type);
    return n ? n : "<unknown type>";
}

// Follows the same contract for attribute numbers: 22001 gives "JOB_NAME". The placeholder differs
// from the one in type_to_string(), so the two failures can be told apart in printed output.
const char* specification_name(KW_Specification item) {
    const char* n = lookup(specNames, (int)item);
    return n ? n : "<unknown>";
}
