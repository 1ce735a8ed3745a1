// The query calls of the status commands over the query objects
// (kw_query.h): a query of a type, its selections, the objects the central
// manager answers, and the fields of one object.
#ifndef VORAX_KWAPI_CLIENT_KW_QUERY_API_H
#define VORAX_KWAPI_CLIENT_KW_QUERY_API_H

#include <string>
#include <vector>

class Element;
class KwError;
class KwQuery;

// Field of the cluster object that kw_get_data answers as a text: the
// name of the scheduler in use ("KW_DEFAULT", "BACKFILL", "API", "GANG").
enum { KW_CLUSTER_SCHEDULER_TYPE_NAME = 2809 };

// Query types. The job query (0) asks the central manager, or the job
// queue daemon of a host (selector 1), for the jobs of its selections
// (QUERY_ALL 1, QUERY_JOBID 2, QUERY_STEPID 4, QUERY_USER 8, QUERY_HOST 64
// with their lists); its objects are jobs. The machine query (1) asks the
// central manager for machines (QUERY_ALL, or QUERY_HOST with the names);
// its objects are machines. Both answer the console's data codes below.
// The class query (6) takes the selections QUERY_ALL (1) and
// QUERY_CLASS (32, with the class names); its objects are class objects
// (kw_class_info.h: the fields, and what each gives).
// The cluster information query (8) asks a job queue daemon (selector 1)
// for the multicluster as it sees it (KwQueryClusterInfo); its objects
// answer the fields below.
// The fair-share query (10) asks the central manager for its fair-share
// table: QUERY_ALL (1), or QUERY_USER (8) and QUERY_GROUP (16) with their
// names; its one object is a fair-share object (kw_fair_share_info.h).
// The reservation query (7) asks the central manager for its
// reservations: QUERY_ALL (1), QUERY_USER (8), QUERY_GROUP (16), QUERY_HOST
// (64), QUERY_RESERVATION_ID (2048) or QUERY_QX_BASE_PARTITION (16384) with
// their lists; its objects are reservations (fields below).
enum KwQueryType {
    KW_QUERY_JOBS = 0, KW_QUERY_MACHINES = 1, KW_QUERY_CLUSTER = 3, KW_QUERY_CLASSES = 6, KW_QUERY_RESERVATIONS = 7,
    KW_QUERY_CLUSTER_INFO = 8, KW_QUERY_FAIR_SHARE = 10
};

// Fields of a reservation object (of the reservation, or of its current
// occurrence). Texts fill a char**, lists a null-ended char*** (both
// malloc'd, the caller frees them), numbers and times (seconds since the
// epoch) an int*, the int arrays a malloc'd int** (the shape: three
// numbers; the cancelled occurrences: as many as KW_RES_CANCELED_COUNT
// says; the bound steps' occurrences: one per bound step, in the order of
// KW_RES_JOB_STEPS; the distinct occurrences named by bound steps: ended by
// -1). The duration is in minutes; the expiration -1 when there is none.
// KW_RES_TYPE is the reservation's kind (1 recurring, 0 one-time). The
// machine-line fields answer what the record holds: no compute nodes, an
// empty shape and base partition list, the connection 2 (none).
enum {
    KW_RES_ID = 3800, KW_RES_START_TIME = 3801, KW_RES_DURATION = 3802, KW_RES_MACHINES = 3803,
    KW_RES_JOB_STEPS = 3804, KW_RES_SHARED = 3805, KW_RES_REMOVE_ON_IDLE = 3806, KW_RES_STATUS = 3807,
    KW_RES_OWNER = 3808, KW_RES_GROUP = 3809, KW_RES_CREATION_TIME = 3810, KW_RES_MODIFIED_BY = 3811,
    KW_RES_MODIFY_TIME = 3812, KW_RES_USERS = 3813, KW_RES_GROUPS = 3814, KW_RES_QX_C_NODES = 3815,
    KW_RES_QX_CONNECTION = 3816, KW_RES_QX_SHAPE = 3817, KW_RES_QX_BASE_PARTITIONS = 3818,
    KW_RES_QX_PARTITION = 3819, KW_RES_EXPIRATION = 3820, KW_RES_CANCELED_OCCURRENCES = 3821,
    KW_RES_CANCELED_COUNT = 3822, KW_RES_RECURRENCE = 3823, KW_RES_TYPE = 3824, KW_RES_BINDING_METHOD = 3825,
    KW_RES_BOUND_OCCURRENCES = 3829, KW_RES_STEP_OCCURRENCES = 3830
};

// Fields of the objects of the job and machine queries (the console's data
// codes), looked up by the object's kind before its attribute numbers.
// Texts fill a char** (malloc'd, the caller frees it), numbers and times
// (seconds since the epoch) an int*, the load average a double*; the
// objects (a job's steps, its credential, a step's first machine) an
// Element** with an object the query owns until kw_free_objs. A job's
// first step (200) starts its walk, each next step (201) goes on, and -1
// comes after its last step. The step identifier is "host.job.step"; the
// step's state is its state code (0 Idle ... 22 Resume Pending); the
// first machine (404) answers -1 for a step without one; the job queue
// daemon's state is 0 available ... 7 down, the execution daemon's its
// text; the active count is the job queue daemon's pending, starting,
// running and remove-pending steps, the queued count all its steps.
enum {
    KW_JOB_FIRST_STEP = 200, KW_JOB_NEXT_STEP = 201, KW_JOB_CREDENTIAL = 202, KW_JOB_NAME = 203,
    KW_JOB_SUBMIT_TIME = 207, KW_JOB_IS_REMOTE = 211, KW_JOB_SCHEDULING_CLUSTER = 212,
    KW_JOB_SUBMITTING_CLUSTER = 213, KW_JOB_SUBMITTING_USER = 214, KW_JOB_SENDING_CLUSTER = 215,
    KW_JOB_REQUESTED_CLUSTER = 216,
    KW_STEP_FIRST_MACHINE = 404, KW_STEP_ID = 419, KW_STEP_CLASS = 424, KW_STEP_NAME = 426,
    KW_STEP_PRIORITY = 430, KW_STEP_STATE = 434, KW_STEP_CHECKPOINTABLE = 521, KW_STEP_CHECKPOINTING = 522,
    KW_STEP_CKPT_FILE = 525, KW_STEP_CKPT_TIME_HARD_LIMIT = 528, KW_STEP_CKPT_TIME_SOFT_LIMIT = 530,
    KW_STEP_RESERVATION_ID = 542,
    KW_MACHINE_ARCH = 801, KW_MACHINE_CPUS = 803, KW_MACHINE_KBD_IDLE = 807, KW_MACHINE_LOAD_AVERAGE = 808,
    KW_MACHINE_NAME = 811, KW_MACHINE_OPSYS = 812, KW_MACHINE_SCHEDD_ACTIVE = 815, KW_MACHINE_SCHEDD_STATE = 816,
    KW_MACHINE_SCHEDD_QUEUED = 817, KW_MACHINE_STARTD_STATE = 819, KW_MACHINE_STARTD_RUNNING = 820,
    KW_CRED_UNIX_GROUP = 2001, KW_CRED_OWNER = 2003
};

// Fields of a cluster information object. Texts: the name, the host lists
// and the user, group and class filters (blank-separated), the SSL cipher
// list (when one is set) and the security mode ("SSL", when set); ints:
// the two ports, the local flag (the answering daemon's own cluster) and
// the scale-across main flag. A field the object does not carry answers -1
// (whether scale-across jobs are allowed is not part of what the daemon
// sends).
enum {
    KW_MCLUSTER_NAME = 3900, KW_MCLUSTER_INBOUND_SCHEDD_PORT = 3901, KW_MCLUSTER_LOCAL = 3902,
    KW_MCLUSTER_INBOUND_HOSTS = 3903, KW_MCLUSTER_OUTBOUND_HOSTS = 3904, KW_MCLUSTER_INCLUDE_USERS = 3905,
    KW_MCLUSTER_EXCLUDE_USERS = 3906, KW_MCLUSTER_INCLUDE_GROUPS = 3907, KW_MCLUSTER_EXCLUDE_GROUPS = 3908,
    KW_MCLUSTER_INCLUDE_CLASSES = 3909, KW_MCLUSTER_EXCLUDE_CLASSES = 3910, KW_MCLUSTER_SECURE_SCHEDD_PORT = 3911,
    KW_MCLUSTER_SECURITY = 3912, KW_MCLUSTER_SSL_CIPHER_LIST = 3913, KW_MCLUSTER_ALLOW_SCALE_ACROSS = 3914,
    KW_MCLUSTER_MAIN_SCALE_ACROSS = 3915
};

// The name of a scheduler type number (the cluster's schedulerType, as
// field 2809 answers it): "BACKFILL", "API", "GANG", else "KW_DEFAULT".
const char* kw_scheduler_type_name(int type);

// A new query of the type, or null for a type not served.
KwQuery* kw_query(int type);
// Adds a selection (QueryParms flags) with its null-ended list; 0, or -1
// for a null query. The filter is kept for the daemon's choice of fields.
int kw_set_request(KwQuery* q, int flags, char** list, int filter);
// The first object (null with *err: -2 not reached, -6 nothing matched,
// -17 not authorised) and the count.
Element* kw_get_objs(KwQuery* q, int daemon, const char* host, int* count, int* err);
Element* kw_next_obj(KwQuery* q);
// One field of an object, by its KW_Specification number. A text field
// fills a char** (malloc'd, the caller frees it), a 32-bit number an int*,
// a 64-bit number a long long*, a real number a double*; a class object
// answers its fields as kw_class_info.h says (lists as a null-ended char**
// in a char***, objects in an Element**). 0 on success, -1 for no such
// field or no object.
int kw_get_data(Element* obj, int code, void* out);
// One field of a reservation object (above); 0, or -1 for a code the
// object does not answer or when memory runs out.
class Reservation;
int reservation_data(Reservation& r, int code, void* out);
// A list field's answer: a null-ended malloc'd copy of the names, each
// entry malloc'd; null when memory runs out.
char** dup_list(const std::vector<std::string>& v);
// The administrator flag of the last answer of a job or machine query: 1
// when the central manager counted the asking user as an administrator.
int kw_query_administrator(KwQuery* q);
void kw_free_objs(KwQuery* q);
void kw_deallocate(KwQuery* q);
// Prints the messages of an error; for a null one the texts that the
// last requests to other clusters brought back (kw_remote_road.h).
void kw_error(KwError* err, int level);

#endif
