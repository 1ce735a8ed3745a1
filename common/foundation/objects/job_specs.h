// Attribute numbers, type codes and route words of the job, step, task,
// credential, reservation, command-parameter and status records that have
// no entry in kw_specification.h / kw_type.h. They travel only between our
// own programs; never renumber one. The thousands keep the grouping of
// kw_specification.h: 22xxx job, 23xxx credential, 40xxx step, 42xxx step
// variables; 43xxx-49xxx are the step's parts and the other records here.
// After adding a number, rerun common/kwapi/objects/gen_spec_names.py so
// that log lines name it (a unit test fails until then).
#ifndef VORAX_FOUNDATION_OBJECTS_JOB_SPECS_H
#define VORAX_FOUNDATION_OBJECTS_JOB_SPECS_H

#include "foundation/objects/kw_specification.h"
#include "foundation/objects/kw_type.h"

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
    JS_JOB_CLUSTER_INPUT_LOCAL = 22025,    // string arrays: cluster input files, local names
    JS_JOB_CLUSTER_INPUT_REMOTE = 22026,   //   and remote names, paired by index
    JS_JOB_CLUSTER_OUTPUT_LOCAL = 22027,   // cluster output files, local names
    JS_JOB_CLUSTER_OUTPUT_REMOTE = 22028,  //   and remote names
    JS_JOB_USERS_JCF = 22029,         // the user's job command file text (query answers only)
    JS_JOB_NOTICE_ADDRESS = 22030,    // "host:port" where the submitter counts its steps' ends (-s)
    JS_JOB_NOTICE_TOKEN = 22031,      // the submission's token in each notice (never to clients)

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
    JS_NODE_RESOURCE_NAMES = 44010,   // string array, paired with 44011
    JS_NODE_RESOURCE_COUNTS = 44011,  // string array of decimal 64-bit counts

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
    JS_RES_SCHEDULE = 46026,              // the crontab text
    JS_RES_SCHEDULE_FIRST = 46027,        // 64-bit start of the first occurrence
    JS_RES_SCHEDULE_FIRST_INDEX = 46028,
    JS_RES_CANCELED_OCCURRENCES = 46029,  // int array
    JS_RES_ALTERNATE_MACHINES = 46030,    // count, then one string array per alternate
    JS_RES_ALTERNATE_PARTITIONS = 46031,  // string array of partition ids
    JS_RES_BOUND_STEP_OCCURRENCES = 46032,  // int array, paired with 46024
    JS_RES_SETUP_TIME = 46033,
    JS_RES_IS_OCCURRENCE = 46034,
    JS_RES_SUBMIT_HOST = 46035,
    JS_RES_FIRST_OCCURRENCE = 46036,      // the occurrence record, nested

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
    JS_CMD_JOB_IDS = 48024,           // whole jobs, host.job
    JS_CMD_PRIO_TYPE = 48025,         // 0 set, 1 adjust
    JS_CMD_FAVOR_TYPE = 48026,        // 0 favour, 1 take the favour back
    JS_CMD_STEP_ID = 48027,           // one step named alone (host.job.step)
    JS_CMD_REQUEST_KIND = 48028,      // preempt: 0 preempt, 1 resume, 2 by the system
    JS_CMD_PREEMPT_METHOD = 48029,    // preempt: 0 su, 1 vc, 2 rm, 3 sh, 4 uh
    JS_CMD_START_DEVICES = 48030,     // start: adapter device of each usage
    JS_CMD_START_PROTOCOLS = 48031,   // start: protocol of each usage
    JS_CMD_START_SUBSYSTEMS = 48032,  // start: "US" or IP of each usage
    JS_CMD_START_WINDOWS = 48033,     // start: window of each usage (int array)
    JS_CMD_START_MEMORY = 48034,      // start: adapter memory of each usage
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
    JS_CKPT_WAIT = 48311,
    JS_CKPT_REPLIKON_JOB_ID = 48312,  // ReplikonCkptParms
    JS_CKPT_DIR = 48313,
    JS_CKPT_SOFT_LIMIT_ABORT = 48314,
    JS_CKPTU_STEP = 48401,
    JS_CKPTU_EVENT = 48402,
    JS_CKPTU_START = 48403,
    JS_CKPTU_END = 48404,
    JS_CKPTU_RESULT = 48405,
    JS_CKPTU_WALL = 48406,
    JS_CKPTU_MESSAGES = 48407,
    JS_CKPTU_RESPONSE = 48408,
    JS_CKPTU_TEXT2 = 48409,
    JS_CKPTU_PRIMARY = 48410,
    JS_CKPTU_SECONDARY1 = 48411,
    JS_CKPTU_SECONDARY2 = 48412,
    JS_CKPTU_WAIT = 48413,
    JS_CKPTU_REMOTE = 48414,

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
    JS_MUSAGE_MACHINE = 49351,        // string, the machine's name
    JS_MUSAGE_DISPATCHES = 49352,     // count, then the DispatchUsage records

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
    JS_RET_INT_VECTOR = 49425,        // integer vector k is 49425 + k
    JS_RET_VERSION = 49430,
};

// Numbers added with the step's run-time parts, the job's multicluster
// record and environments, the further command kinds and the performance
// records.
enum : int {
    JS_JOB_ENVIRONMENTS = 22019,      // count, then one string array per step index
    JS_STEP_RSET = 40068,             // the RSetReq record
    JS_STEP_SWITCH_TABLES = 40069,    // count, then the KwSwitchTable records
    // Read-only step attributes (fetch) of the resource set and tables.
    JS_STEP_RSET_TEXT = 40070,        // the set's name (kind 2) or the kind's name
    JS_STEP_MCM_AFFINITY = 40071,     // the three MCM options, third first
    JS_STEP_TASK_AFFINITY = 40072,    // PCoreReq::to_string()
    JS_STEP_CPUS_PER_CORE = 40073,
    JS_STEP_PARALLEL_THREADS = 40074,
    JS_STEP_SWITCH_TABLE_COUNT = 40079,
    JS_STEP_PMD_HOST = 40131,
    JS_STEP_PMD_ADDRESS = 40132,
    JS_STEP_PMD_NETMASK = 40133,
    JS_STEP_PMD_PHYSNET = 40134,
    JS_STEP_MASTER_VIP = 40135,       // master virtual IP address
    JS_STEP_VIP_NETMASK = 40136,
    JS_STEP_PE_HOST = 40137,          // parallel-environment host
    JS_STEP_PHYSNET = 40138,          // physical network of the virtual addresses
    JS_STEP_VIP_TEXT = 40139,
    JS_STEP_PREEMPT_TIME = 40140,
    JS_STEP_TASK_GEOMETRY_COUNT = 40141,
    JS_STEP_STARTER_USAGE_TOTAL = 40142,   // Rusage record
    JS_STEP_STEP_USAGE_TOTAL = 40143,      // Rusage record
    JS_STEP_SCHEDULE_RESULT_CODE = 40144,  // 64-bit; 0 none
    JS_STEP_SCHEDULE_RESULT_TEXT = 40145,
    JS_STEP_RAN_ON = 40146,                // string array: the step's machines, history records only
    JS_STEP_MACHINE_USAGES = 40147,        // count, then the MachineUsage records; job queue file and history only
    // The machine-line partition the step was started on (the name, state,
    // size, shape, connection, type and error text are 40084-40091).
    JS_STEP_PARTITION_BPS = 40148,         // string array: base-partition names
    JS_STEP_PARTITION_IONODES = 40149,     // string array: I/O-node names
    JS_STEP_PARTITION_DB_JOB = 40150,      // the control system's job number, 0 none
    JS_STEP_PARTITION_JOB_STATE = 40151,   // qx_job_state_t of that job

    JS_RSET_TYPE = 43401,
    JS_RSET_NAME = 43402,
    JS_RSET_TASK_AFFINITY = 43403,
    JS_RSET_CPUS = 43404,
    JS_RSET_THREADS = 43405,
    JS_RSET_MCM = 43406,
    JS_RSET_PCORE = 43407,
    JS_MCM_MEMORY = 43411,
    JS_MCM_ADAPTER = 43412,
    JS_MCM_TASKS = 43413,
    JS_MCM_ADAPTER_REQ = 43414,
    JS_PCORE_UNIT = 43421,
    JS_PCORE_COUNT = 43422,
    JS_PCORE_CPUS_PER_CORE = 43423,
    JS_PCORE_SOFT = 43424,
    JS_PCORE_THREADS = 43425,

    JS_SWT_PROTOCOL = 43501,
    JS_SWT_NETWORK_IDS = 43502,       // string array of decimal 64-bit ids
    JS_SWT_WINDOWS = 43503,           // int array, paired by index with 43504
    JS_SWT_LIDS = 43504,
    JS_SWT_TASK_IDS = 43505,          // int array (empty, or paired as above)

    JS_MOVE_JOB_ID = 48501,
    JS_MOVE_TARGET_CLUSTER = 48502,
    JS_CTL_OPERATION = 48511,
    JS_CTL_SENDER_UID = 48512,
    JS_CTL_SENDER_NAME = 48513,
    JS_CTL_HOSTS = 48514,
    JS_CTL_CLASSES = 48515,
    JS_CTL_EVENT = 48516,

    // Make-reservation request.
    JS_MKRES_START = 48601,
    JS_MKRES_DURATION = 48602,
    JS_MKRES_DATA_TYPE = 48603,
    JS_MKRES_QX_CNODES = 48604,
    JS_MKRES_NODES = 48605,
    JS_MKRES_NODE_LIST = 48606,
    JS_MKRES_JOB_STEP = 48607,
    JS_MKRES_MODE = 48608,
    JS_MKRES_USERS = 48609,
    JS_MKRES_GROUPS = 48610,
    JS_MKRES_KW_GROUP = 48611,
    JS_MKRES_SUBMIT_HOST = 48612,
    JS_MKRES_EXPIRATION = 48613,
    JS_MKRES_SCHEDULE = 48614,
    JS_MKRES_NUMBER = 48615,
    JS_MKRES_SCHEDD_HOST = 48616,
    JS_MKRES_IS_ADMIN = 48617,
    JS_MKRES_OWNER = 48618,

    // Change-reservation request.
    JS_CHRES_ID = 48651,
    JS_CHRES_START_KIND = 48652,
    JS_CHRES_START_VALUE = 48653,
    JS_CHRES_DURATION_KIND = 48654,
    JS_CHRES_DURATION_VALUE = 48655,
    JS_CHRES_NODE_KIND = 48656,
    JS_CHRES_NODE_NUMBER = 48657,
    JS_CHRES_QX_CNODES = 48658,
    JS_CHRES_HOSTS = 48659,
    JS_CHRES_JOB_STEP = 48660,
    JS_CHRES_SHARED = 48661,
    JS_CHRES_REMOVE_ON_IDLE = 48662,
    JS_CHRES_USER_KIND = 48663,
    JS_CHRES_USERS = 48664,
    JS_CHRES_GROUP_KIND = 48665,
    JS_CHRES_GROUPS = 48666,
    JS_CHRES_GROUP_CHANGE = 48667,
    JS_CHRES_NEW_GROUP = 48668,
    JS_CHRES_OWNER_CHANGE = 48669,
    JS_CHRES_NEW_OWNER = 48670,
    JS_CHRES_EXPIRATION = 48671,
    JS_CHRES_BINDING = 48672,
    JS_CHRES_SINGLE = 48673,
    JS_CHRES_SCHEDULE = 48674,        // absent: no new schedule

    // Remove-reservation and bind requests.
    JS_RMRES_HOSTS = 48701,
    JS_RMRES_BASE_PARTITIONS = 48702,
    JS_RMRES_USERS = 48703,
    JS_RMRES_GROUPS = 48704,
    JS_RMRES_IDS = 48705,
    JS_RMRES_BEGIN = 48706,
    JS_RMRES_END = 48707,
    JS_BIND_JOBS = 48721,
    JS_BIND_STEPS = 48722,
    JS_BIND_RESERVATION = 48723,
    JS_BIND_UNBIND = 48724,
    JS_BIND_METHOD = 48725,

    // Fair-share orders (KwFairShareParms).
    JS_FS_OPERATION = 48731,          // int, 1 save, 0 reset or restore
    JS_FS_SAVEDIR = 48732,            // string, the directory of a save
    JS_FS_SAVEFILE = 48733,           // string, the file to save, or to restore from

    // Performance records.
    JS_PERF_VALUES = 49501,           // int array, the record's counters in order
    JS_DINFO_DATA_TYPE = 49521,       // int, the data asked of a daemon (DaemonInfoParms)
};

// Type codes of those records.
enum : int {
    JT_MOVE_JOB_PARMS = 309,
    JT_CTL_PARMS = 310,
    JT_MAKE_RESERVATION_PARMS = 311,
    JT_CHANGE_RESERVATION_PARMS = 312,
    JT_REMOVE_RESERVATION_PARMS = 313,
    JT_BIND_PARMS = 314,
    JT_PERF_DATA = 315,
    JT_SCHEDD_PERF_DATA = 316,
    JT_STARTD_PERF_DATA = 317,
    JT_RSET_REQ = 318,
    JT_MCM_REQ = 319,
    JT_PCORE_REQ = 320,
    JT_SWITCH_TABLE = 321,
    JT_DAEMON_INFO_PARMS = 330,
    JT_FAVORJOB_PARMS = 331,
    JT_FAVORUSER_PARMS = 332,
    JT_PREEMPT_PARMS = 333,
    JT_FAIR_SHARE_PARMS = 334,
    JT_REPLIKON_CKPT_PARMS = 335,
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
