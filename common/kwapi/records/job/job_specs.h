// Attribute numbers, type codes and route words of the job, step, task,
// credential, reservation, command-parameter and status records that have
// no entry in kw_specification.h / kw_type.h. They travel only between our
// own programs; never renumber one. The thousands keep the grouping of
// kw_specification.h: 22xxx job, 23xxx credential, 40xxx step, 42xxx step
// variables; 43xxx-49xxx are the step's parts and the other records here.
#ifndef VORAX_JOB_SPECS_H
#define VORAX_JOB_SPECS_H

#include "kw_specification.h"
#include "kw_type.h"

enum : int {
    // Job (22001-22013 are in kw_specification.h).
    JS_JOB_CREDENTIAL = 22004,
    JS_JOB_SUBMITTING_CREDENTIAL = 22005,
    JS_JOB_STEP_ORDER = 22006,        // StepList ordering: 1 independent, 0 sequential
    JS_JOB_COMPLETED = 22007,
    JS_JOB_TYPE = 22008,              // 0 batch, 1 interactive
    JS_JOB_QUEUE_KEY = 22011,
    JS_JOB_CLUSTER_INFO = 22012,      // reserved for the multicluster record
    JS_JOB_SUBMIT_DIR = 22014,
    JS_JOB_API_PORT = 22015,
    JS_JOB_REPLY_PORT = 22016,
    JS_JOB_EXECUTABLES = 22017,       // string array, index = TaskVars executable index
    JS_JOB_MAIL_HOST = 22018,
    JS_JOB_STEPS = 22021,             // count, then the step records

    // Credential (23003 group and 23004 owner are in kw_specification.h).
    JS_CRED_UID = 23001,
    JS_CRED_GID = 23002,
    JS_CRED_FLAGS = 23005,
    JS_CRED_HOME_DIR = 23006,
    JS_CRED_PRINCIPAL = 23007,

    // Step (the named ones are in kw_specification.h).
    JS_STEP_NUMBER = 40001,
    JS_STEP_PREVIOUS_STATE = 40004,
    JS_STEP_STATE_CHANGE_TIME = 40005,
    JS_STEP_REPORTED_STATE = 40008,
    JS_STEP_FLAGS = 40009,
    JS_STEP_MODE = 40011,             // 0 serial, 1 parallel, 2 PVM, 3 NQS, 4 Hexaspan
    JS_STEP_NODE_USAGE = 40013,       // 0 shared .. 4 slice not shared
    JS_STEP_WALL_CLOCK_USED = 40014,
    JS_STEP_JOB_KEY = 40015,
    JS_STEP_ACCOUNTING_KEY = 40016,
    JS_STEP_CKPT_RUNNING = 40017,
    JS_STEP_CKPT_START = 40018,
    JS_STEP_CKPT_GOOD_TIME = 40019,
    JS_STEP_CKPT_FAILED_TIME = 40020,
    JS_STEP_CKPT_LAST_DURATION = 40021,
    JS_STEP_CKPT_ACCUM_TIME = 40022,
    JS_STEP_DEPENDENCY = 40023,
    JS_STEP_MESSAGES = 40024,
    JS_STEP_VARS = 40025,
    JS_STEP_NODES = 40026,            // count, then the node records
    JS_STEP_HOST_LIST = 40027,
    JS_STEP_USER_HOLD_TIME = 40028,
    JS_STEP_USER_HOLD_START = 40029,
    JS_STEP_SYSTEM_HOLD_START = 40030,
    JS_STEP_START_TIME = 40031,
    JS_STEP_DISPATCH_COUNT = 40032,
    JS_STEP_COMPLETION_CODE = 40033,
    JS_STEP_PREEMPT_START = 40035,
    JS_STEP_PREEMPTED_SECONDS = 40036,
    JS_STEP_PREEMPTABLE = 40037,
    JS_STEP_REQUESTED_RESERVATION = 40038,
    JS_STEP_BINDING_METHOD = 40039,
    JS_STEP_TASK_GEOMETRY = 40040,
    JS_STEP_OLDEST_VERSION = 40041,
    JS_STEP_PRIO = 40042,
    JS_STEP_USER_SYSPRIO = 40043,
    JS_STEP_GROUP_SYSPRIO = 40044,
    JS_STEP_CLASS_SYSPRIO = 40045,
    JS_STEP_Q_SYSPRIO = 40046,
    JS_STEP_PREV_Q_SYSPRIO = 40047,
    JS_STEP_TRACKER = 40049,
    JS_STEP_TRACKER_ARGS = 40050,
    JS_STEP_UMASK = 40053,
    JS_STEP_FANOUT = 40054,
    JS_STEP_END_EXTENSION = 40055,
    JS_STEP_END_EXTENSION_PREEMPTED = 40056,
    JS_STEP_MPL_ID = 40057,
    JS_STEP_RECURRING = 40058,
    JS_STEP_PREEMPTION_TEXT = 40060,
    JS_STEP_PREEMPTING_STEP = 40061,
    JS_STEP_CKPT_ORDER_TYPE = 40064,
    JS_STEP_REPLIKON_ID = 40065,
    JS_STEP_WAIT_QUEUE = 40066,
    JS_STEP_ADAPTER_REQS = 40067,     // count, then AdapterReq records

    // Step variables: member k of the record is 42100 + k (42003, the
    // class, also answers for member 7).
    JS_STEPVARS_MEMBER = 42100,

    // Limits and the small records inside the step variables.
    JS_LIMIT_RESOURCE = 43001,
    JS_LIMIT_HARD = 43002,
    JS_LIMIT_SOFT = 43003,
    JS_PLIMIT_VALUE1 = 43004,
    JS_PLIMIT_VALUE2 = 43005,
    JS_ENVREF_INDEX = 43101,
    JS_ENVREF_VECTOR = 43102,         // string array; absent = no environment
    JS_SIZE3D_X = 43201,
    JS_SIZE3D_Y = 43202,
    JS_SIZE3D_Z = 43203,
    JS_USD_VALUE = 43301,
    JS_USD_DSTG_DEPENDENCY = 43302,

    // Node.
    JS_NODE_NAME = 44001,
    JS_NODE_MIN = 44002,
    JS_NODE_MAX = 44003,
    JS_NODE_PREFERENCES = 44004,
    JS_NODE_REQUIREMENTS = 44005,
    JS_NODE_HOST_INDEX = 44006,
    JS_NODE_TASKS = 44007,            // count, then the task records
    JS_NODE_VIRTUAL_NAME = 44008,
    JS_NODE_MACHINES = 44009,         // AttributedList<KwMachine, NodeMachineUsage>

    // Task, task instance, task variables.
    JS_TASK_NAME = 45001,
    JS_TASK_PARALLEL_TYPE = 45002,
    JS_TASK_NUM_TASKS = 45003,
    JS_TASK_VARS = 45004,
    JS_TASK_INSTANCES = 45005,        // count, then the instance records
    JS_TASK_RESOURCE_NAMES = 45006,   // string array, paired with 45007
    JS_TASK_RESOURCE_COUNTS = 45007,  // string array of decimal 64-bit counts
    JS_TINST_ID = 45101,
    JS_TINST_STATE = 45102,
    JS_TINST_STARTED_TOGETHER = 45103,
    JS_TINST_MACHINE = 45104,
    JS_TINST_PID = 45105,
    JS_TINST_CPUS = 45106,            // int array
    JS_TVARS_TEXT = 45200,            // text k (1-8) is 45200 + k
    JS_TVARS_VALUE64 = 45209,
    JS_TVARS_INDEX = 45210,

    // Reservation.
    JS_RES_ID = 46001,
    JS_RES_MODE = 46002,
    JS_RES_STATUS = 46003,
    JS_RES_UPDATE_COUNT = 46004,
    JS_RES_ACTUAL_START = 46005,
    JS_RES_ACTUAL_END = 46006,
    JS_RES_OCCURRENCE_ID = 46007,
    JS_RES_ALTERNATE_TIMES = 46008,   // string array of decimal times
    JS_RES_OWNER = 46009,
    JS_RES_GROUP = 46010,
    JS_RES_START = 46011,
    JS_RES_DURATION = 46012,
    JS_RES_SETUP_LEAD = 46013,
    JS_RES_CREATED = 46014,
    JS_RES_USERS = 46015,
    JS_RES_GROUPS = 46016,
    JS_RES_NODES = 46017,
    JS_RES_SCHEDD_HOST = 46018,
    JS_RES_NUMBER = 46019,
    JS_RES_EXPIRATION = 46020,
    JS_RES_MODIFIED_BY = 46021,
    JS_RES_MODIFIED_TIME = 46022,
    JS_RES_PARTITION = 46023,         // the partition's id
    JS_RES_BOUND_STEPS = 46024,
    JS_RES_TYPE = 46025,

    // Run policy and run class.
    JS_RUNCLASS_NAME = 47001,
    JS_RUNCLASS_MAX = 47002,
    JS_RUNCLASS_FLAGS = 47003,
    JS_RUNCLASS_USED = 47004,
    JS_RUNCLASS_STEPS = 47005,
    JS_RUNPOLICY_MAX_STARTERS = 47101,
    JS_RUNPOLICY_DSTG_MAX_STARTERS = 47102,
    JS_RUNPOLICY_STARTERS_USED = 47103,
    JS_RUNPOLICY_DSTG_USED = 47104,
    JS_RUNPOLICY_PRESTARTED = 47105,
    JS_RUNPOLICY_MODE = 47106,
    JS_RUNPOLICY_MAX_TASKS = 47107,
    JS_RUNPOLICY_MAX_TASKS2 = 47108,
    JS_RUNPOLICY_EXPRESSIONS = 47109, // START SUSPEND CONTINUE VACATE KILL texts
    JS_RUNPOLICY_CLASSES = 47110,     // count, then the run class records

    // Command parameters (CmdParms and its kinds).
    JS_CMD_TRANSACTION = 48001,
    JS_CMD_USER_ID = 48002,
    JS_CMD_ENCRYPTED = 48003,         // int array
    JS_CMD_USER_NAME = 48004,
    JS_CMD_REMOTE = 48005,
    JS_CMD_TYPE = 48006,
    JS_CMD_USERS = 48010,
    JS_CMD_HOSTS = 48011,
    JS_CMD_HOLD_TYPE = 48012,
    JS_CMD_NUMBER = 48013,
    JS_CMD_TIME = 48014,
    JS_CMD_LISTS = 48015,             // text list k is 48015 + k (0-3)
    JS_CMD_VALUE = 48020,
    JS_CMD_MODIFY_KINDS = 48021,      // int array
    JS_CMD_MODIFY_VALUES = 48022,     // string array
    JS_CMD_STEP_IDS = 48023,
    JS_RCMD_TEXT = 48100,             // member k (1-11) of RemoteCmdParms is 48100 + k
    JS_QUERY_FLAGS = 48201,
    JS_QUERY_ZERO = 48202,
    JS_QUERY_LIST = 48210,            // text list k (0-9) is 48210 + k
    JS_QUERY_INT = 48221,             // int k (0-4) is 48221 + k
    JS_QUERY_SPECS = 48226,           // int array of attribute numbers
    JS_QUERY_REQUESTER = 48227,
    JS_CKPT_TEXT1 = 48301,
    JS_CKPT_TEXT2 = 48302,
    JS_CKPT_LIMIT = 48303,
    JS_CKPT_STEP_ID = 48304,
    JS_CKPT_HOST = 48305,
    JS_CKPT_PORT = 48306,
    JS_CKPT_ADMIN = 48307,
    JS_CKPT_ORDER = 48308,
    JS_CKPT_FLAG2 = 48309,
    JS_CKPT_REMOTE_RESULT = 48310,
    JS_CKPTU_STEP = 48401,
    JS_CKPTU_EVENT = 48402,
    JS_CKPTU_START = 48403,
    JS_CKPTU_END = 48404,
    JS_CKPTU_RESULT = 48405,
    JS_CKPTU_WALL = 48406,
    JS_CKPTU_MESSAGES = 48407,
    JS_CKPTU_RESPONSE = 48408,
    JS_CKPTU_TEXT2 = 48409,

    // Status, usage records.
    JS_STATUS_STATE = 49001,
    JS_STATUS_OLD_STATE = 49002,
    JS_STATUS_LEVEL = 49003,
    JS_STATUS_EXIT = 49004,
    JS_STATUS_START = 49005,
    JS_STATUS_INT3 = 49006,
    JS_STATUS_MESSAGES = 49007,
    JS_STATUS_SMT = 49008,
    JS_STATUS_STEP_USAGE = 49009,
    JS_STATUS_STARTER_USAGE = 49010,
    JS_STATUS_DISPATCH = 49011,
    JS_RUSAGE_TIMES = 49101,          // int array: utime s/us, stime s/us
    JS_RUSAGE_COUNTERS = 49102,       // string array of 14 decimal counters
    JS_RUSAGE_VALUE = 49103,
    JS_DUSAGE_STARTER = 49201,
    JS_DUSAGE_STEP = 49202,
    JS_DUSAGE_EVENTS = 49203,
    JS_DUSAGE_VALUE = 49204,
    JS_EUSAGE_CODE = 49301,
    JS_EUSAGE_NAME = 49302,
    JS_EUSAGE_TIME = 49303,
    JS_EUSAGE_STARTER = 49304,
    JS_EUSAGE_STEP = 49305,

    // Return data.
    JS_RET_RC = 49401,
    JS_RET_HOST = 49402,
    JS_RET_TEXT2 = 49403,
    JS_RET_PORT = 49404,
    JS_RET_CMD = 49405,
    JS_RET_TYPE = 49406,
    JS_RET_FLAGS = 49407,
    JS_RET_TIME = 49408,
    JS_RET_MESSAGES = 49409,
    JS_RET_JOB_ID = 49410,
    JS_RET_SCHEDD = 49411,
    JS_RET_RECORDS = 49412,           // count, then the records (owned)
    JS_RET_VECTOR = 49420,            // text vector k is 49420 + k
    JS_RET_VERSION = 49430,
};

inline KW_Specification js_spec(int n) { return static_cast<KW_Specification>(n); }

// Type codes not in kw_type.h.
enum : int {
    JT_CMD_PARMS = 300,           // CmdParms base
    JT_QJOB_RETURN_DATA = 301,
    JT_QMACHINE_RETURN_DATA = 302,
    JT_QCLASS_RETURN_DATA = 303,
    JT_QQX_RETURN_DATA = 304,
    JT_QCLUSTER_RETURN_DATA = 305,
    JT_QMCLUSTER_RETURN_DATA = 306,
    JT_MODIFY_RETURN_DATA = 307,
    JT_CKPT_RETURN_DATA = 308,
};

inline KW_Type jt_type(int n) { return static_cast<KW_Type>(n); }

// Route words that change what a job or step record carries.
enum : unsigned int {
    JR_SPOOL = 0x26000000u,       // job queue file
    JR_HISTORY = 0x27000000u,     // job history file
};

#endif
