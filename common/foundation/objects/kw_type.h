// Type codes of the object model: what Element::type() and sub_type()
// answer, what the element wire form carries as its tag, and the stanza
// kinds of the configuration records. Every routed record has type() 17
// (KWT_CONTEXT) and its own sub_type().
//
// Evaluator value kinds and the public query data codes are separate
// numberings and do not live here. The codes are shared by every program
// on the wire: never renumber one. New codes are added only by the owner
// of this file.
#ifndef VORAX_FOUNDATION_OBJECTS_KW_TYPE_H
#define VORAX_FOUNDATION_OBJECTS_KW_TYPE_H

enum KW_Type : int {
    // Configuration stanza kinds (find_stanza, select_substanza_list).
    KWT_ADAPTER_STANZA = 0,
    KWT_STANZA_TREE_1 = 1,          // stanza tree walked by the console
    KWT_CLASS_STANZA = 2,
    KWT_FEATURE_STANZA = 4,
    KWT_GROUP_STANZA = 5,
    KWT_MACHINE = 6,                // KwMachine
    KWT_STANZA_TREE_7 = 7,          // stanza tree walked by the console
    KWT_POOL_STANZA = 8,
    KWT_USER_STANZA = 9,
    KWT_CANCEL_PARMS = 15,          // KwCancelParms
    KWT_CONTEXT = 17,               // type() of every record
    KWT_CREDENTIAL = 18,
    KWT_HOLD_PARMS = 28,            // KwHoldParms
    KWT_INTEGER = 29,               // integer element; also ends object lists
    KWT_JOB = 30,
    KWT_ADAPTER_TYPE_32 = 32,       // window handling at preempt and resume
    KWT_NODE = 36,
    KWT_PRIO_PARMS = 42,            // KwPrioParms
    KWT_QUERY_PARMS = 43,           // QueryParms
    KWT_STEP = 50,
    KWT_MACHINE_INDEX0_ELEMENT = 52,  // element routed only to machine index 0
    KWT_STRING = 55,                // string element
    KWT_TASK = 56,
    KWT_SWITCH_ADAPTER = 67,
    KWT_ADAPTER_PRE_ENABLE_68 = 68, // adapter kinds enabled before a table load
    KWT_ADAPTER_PRE_ENABLE_69 = 69,
    KWT_ADAPTER_UNLISTED = 70,      // left out of the switch-adapter listing
    KWT_CLUSTER_ATTRIBUTE = 76,     // KwClusterAttribute / KvClusterAttribute
    KWT_CKPT_PARMS = 83,            // CkptParms
    KWT_CKPT_UPDATE_DATA = 84,      // CkptUpdateData
    KWT_MODIFY_PARMS = 86,          // KwModifyParms
    KWT_ADAPTER_PRE_ENABLE_92 = 92,
    KWT_NON_PHYSICAL_ADAPTER = 93,  // the adapter manager answers yes too
    KWT_SWITCH_ADAPTER_32BIT_MEMORY = 94,
    KWT_ADAPTER_MANAGER = 95,       // aggregate adapter
    KWT_STRIPED_ADAPTER = 99,
    KWT_RESERVATION = 100,
    KWT_CPU_MANAGER = 123,
    KWT_MCM = 125,                  // KwMcm
    KWT_QX_BP = 129,
    KWT_QX_MACHINE = 130,
    KWT_QX_SWITCH = 131,
    KWT_QX_WIRE = 133,
    KWT_QX_PARTITION = 135,
    KWT_QX_NODE_CARD = 136,
    KWT_FAIRSHARE_DATA = 140,
    KWT_CLASS_USER_SUBSTANZA = 143,
    KWT_IB_SWITCH_ADAPTER_144 = 144,
    KWT_IB_SWITCH_ADAPTER_145 = 145,
    KWT_JOB_START_ORDER = 149,
    KWT_HIER_JOB_CMD = 150,
    KWT_HIER_MASTER_PORT = 151,
    KWT_PCORE_MANAGER = 153,
    KWT_PCORE = 154,                // KwPCore
    KWT_QX_IO_NODE = 155,
    KWT_TASK_ALLOCATION = 156,
    KWT_TASK_NODE_ALLOCATION = 157,
    KWT_META_RESOURCE_ALLOCATION = 158,
    KWT_META_DATA = 160,
    KWT_META_ORDER = 161,
    KWT_META_ORDER_FOR_SCHEDULING = 162,
    KWT_META_ORDER_UNASSIGN_RESOURCES = 163,
    KWT_META_ORDER_ASSIGN_RESOURCES = 164,
    KWT_META_ORDER_START_STEP = 165,
    KWT_META_ORDER_SCHEDULE_MAX_SUB_STEP = 166,
    KWT_META_ORDER_SYNCHRONIZE = 167,
    KWT_META_ORDER_UNSYNCHRONIZE = 168,
    KWT_META_ORDER_SCHEDULING_AID = 169,
    KWT_META_RESPONSE = 170,
    KWT_META_RESPONSE_FOR_SCHEDULING = 171,
    KWT_META_RESPONSE_STEP_ARRIVED = 172,
    KWT_META_RESPONSE_MAX_SUB_STEP = 173,
    KWT_META_RESPONSE_SCHEDULING_AID = 174,
    KWT_META_RESPONSE_SYNCHRONIZE = 175,

    // Element kinds of our own wire form.
    KWT_INT64 = 180,                // 64-bit integer element
    KWT_FLOAT = 181,                // double element
    KWT_ARRAY = 182,                // array of integer or string elements
    KWT_BOOL = 183,                 // truth value (reserved for the evaluator)

    // Record codes of our own choosing.
    KWT_STEP_VARS = 200,
    KWT_LIMIT = 201,                // KwLimit
    KWT_PROCESS_LIMIT = 202,
    KWT_ENV_REF = 203,
    KWT_SIZE_3D = 204,
    KWT_USER_SPECIFIED_STEP_DATA = 205,
    KWT_TASK_INSTANCE = 206,
    KWT_TASK_VARS = 207,
    KWT_STEP_LIST = 208,
    KWT_STATUS = 209,
    KWT_RUSAGE = 210,
    KWT_DISPATCH_USAGE = 211,
    KWT_EVENT_USAGE = 212,
    KWT_MCLUSTER = 213,             // KwMCluster
    KWT_CLUSTER = 214,              // KwCluster
    KWT_CLUSTER_INFO = 215,
    KWT_ADAPTER = 216,              // KwAdapter base
    KWT_ADAPTER_USAGE = 217,
    KWT_NODE_MACHINE_USAGE = 218,
    KWT_ADAPTER_REQ = 219,
    KWT_CPU_USAGE = 220,
    KWT_RESOURCE = 221,             // KwResource
    KWT_RESOURCE_REQ = 222,         // KwResourceReq
    KWT_RUNPOLICY = 223,            // KwRunpolicy
    KWT_RUNCLASS = 224,             // KwRunclass
    KWT_QX_PORT_CONNECTION = 225,
    KWT_REMOTE_CMD_PARMS = 226,
    KWT_RETURN_DATA = 227,
    KWT_CONTEXT_LIST = 228,         // name only: a list's sub_type() stays 17
    KWT_ATTRIBUTED_LIST = 229,      // name only, as above
    KWT_MCM_MANAGER = 230,          // McmManager (apart from KWT_CPU_MANAGER)
    KWT_MCLUSTER_USAGE = 231,       // KwMClusterUsage
    KWT_START_PARMS = 232,          // StartParms
    KWT_MACHINE_USAGE = 233,        // MachineUsage
};

// Name of a type code for log lines ("<unknown type>" for codes without a
// name); never null.
const char* type_to_string(int type);

#endif
