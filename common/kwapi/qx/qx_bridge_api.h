/* The control system's bridge of the Hexaspan machine line, as the
 * negotiator calls it: one C function per operation, taken from the bridge
 * library at run time (QxManager::initializeQx, kwapi/qx/qx_manager.h).
 * Our simulated control system (tools/qx_bridge) implements it; its files,
 * raw values and result codes are in docs/formats.md ("The simulated
 * control system").
 *
 * Handles are opaque. rm_get_data and rm_set_data take a handle, a field
 * of the table below and a pointer to the value: an int for numbers, a
 * char for the one-byte flags, a char* for texts (a text read is a new
 * malloc'd copy the caller frees, except the partition id inside a
 * connection record, which belongs to the handle it was read from), a
 * qxb_size3d for sizes and locations, a qxb_connection for a switch
 * connection, and a handle pointer for a sub-record or list element. The
 * "first" field of a list restarts it; each "next" field gives the
 * following element. */
#ifndef VORAX_KWAPI_QX_QX_BRIDGE_API_H
#define VORAX_KWAPI_QX_QX_BRIDGE_API_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qxb_element rm_element_t;
typedef rm_element_t rm_QX_t;
typedef rm_element_t rm_BP_t;
typedef rm_element_t rm_nodecard_list_t;
typedef rm_element_t rm_nodecard_t;
typedef rm_element_t rm_ionode_t;
typedef rm_element_t rm_switch_t;
typedef rm_element_t rm_wire_t;
typedef rm_element_t rm_port_t;
typedef rm_element_t rm_partition_list_t;
typedef rm_element_t rm_partition_t;
typedef rm_element_t rm_job_list_t;
typedef rm_element_t rm_job_t;

typedef struct qxb_size3d {
    int x, y, z;
} qxb_size3d;

/* One connection through a switch: the port it leaves by, the port it
 * enters by, the partition that uses it and that partition's raw state. */
typedef struct qxb_connection {
    int toPort;
    int fromPort;
    char* partitionId;
    int partitionState;
} qxb_connection;

/* Result codes: 0 success, negative failures. */
enum {
    QXB_OK = 0,
    QXB_CONNECTION_ERROR = -1,  /* the state directory cannot be used */
    QXB_INVALID_INPUT = -2,     /* a handle, field, value or name the bridge cannot take */
    QXB_NOT_FOUND = -3,         /* no such partition, base partition or user */
    QXB_INCOMPATIBLE_STATE = -4,/* not in a state that allows the operation */
    QXB_INTERNAL_ERROR = -5,    /* a description that cannot be read, no memory */
    QXB_PARTITION_EXISTS = -6,  /* the partition id is in use */
    QXB_END_OF_LIST = -7        /* a "next" field after the last element */
};

/* State masks of rm_get_partitions and rm_get_jobs: bit n selects raw
 * state n. */
enum { QXB_PARTITIONS_ALL = 0xff, QXB_PARTITIONS_NOT_FREE = 0x76, QXB_JOBS_ALL = 0xfff };

/* Operations of rm_modify_partition. */
enum {
    QXB_MODIFY_OWNER = 0,
    QXB_MODIFY_MLOADER_IMAGE = 2,
    QXB_MODIFY_CNLOAD_IMAGE = 3,
    QXB_MODIFY_IOLOAD_IMAGE = 4,
    QXB_MODIFY_NODE_MODE = 5
};

/* Fields. */
enum qxb_field {
    /* snapshot */
    QXB_BP_SIZE = 1000, QXB_MACHINE_SIZE = 1001, QXB_BP_COUNT = 1002, QXB_FIRST_BP = 1003, QXB_NEXT_BP = 1004,
    QXB_SWITCH_COUNT = 1005, QXB_FIRST_SWITCH = 1006, QXB_NEXT_SWITCH = 1007,
    QXB_WIRE_COUNT = 1008, QXB_FIRST_WIRE = 1009, QXB_NEXT_WIRE = 1010,
    /* base partition */
    QXB_BP_ID = 2000, QXB_BP_STATE = 2001, QXB_BP_LOCATION = 2003, QXB_BP_PARTITION_ID = 2004,
    QXB_BP_PARTITION_STATE = 2005, QXB_BP_SDB = 2007, QXB_BP_SD = 2008, QXB_BP_CNODE_MEMORY = 2009,
    QXB_BP_NODE_CARDS_UP = 2010,
    /* node card list */
    QXB_NODE_CARD_COUNT = 3000, QXB_FIRST_NODE_CARD = 3001, QXB_NEXT_NODE_CARD = 3002,
    /* node card */
    QXB_NODE_CARD_ID = 4000, QXB_NODE_CARD_QUARTER = 4001, QXB_NODE_CARD_STATE = 4002,
    QXB_NODE_CARD_IONODES = 4004, QXB_NODE_CARD_PARTITION_ID = 4005, QXB_NODE_CARD_PARTITION_STATE = 4006,
    QXB_NODE_CARD_SDB = 4008, QXB_NODE_CARD_IONODE_COUNT = 4009, QXB_FIRST_IONODE = 4010, QXB_NEXT_IONODE = 4011,
    /* I/O node */
    QXB_IONODE_ID = 5000, QXB_IONODE_IP_ADDRESS = 5002, QXB_IONODE_PARTITION_ID = 5004,
    QXB_IONODE_PARTITION_STATE = 5005,
    /* switch */
    QXB_SWITCH_ID = 6000, QXB_SWITCH_BP_ID = 6001, QXB_SWITCH_STATE = 6002, QXB_SWITCH_DIMENSION = 6004,
    QXB_SWITCH_CONNECTION_COUNT = 6005, QXB_FIRST_CONNECTION = 6006, QXB_NEXT_CONNECTION = 6007,
    /* wire and port */
    QXB_WIRE_ID = 7000, QXB_WIRE_STATE = 7001, QXB_WIRE_FROM_PORT = 7002, QXB_WIRE_TO_PORT = 7003,
    QXB_WIRE_PARTITION_ID = 7004, QXB_WIRE_PARTITION_STATE = 7005,
    QXB_PORT_COMPONENT_ID = 8000, QXB_PORT_ID = 8001,
    /* partition list */
    QXB_PARTITION_COUNT = 9000, QXB_FIRST_PARTITION = 9001, QXB_NEXT_PARTITION = 9002,
    /* partition */
    QXB_PARTITION_ID = 10000, QXB_PARTITION_STATE = 10001, QXB_PARTITION_CONNECTION = 10003,
    QXB_PARTITION_DESCRIPTION = 10004, QXB_PARTITION_SMALL = 10005, QXB_PARTITION_PSETS_PER_BP = 10006,
    QXB_PARTITION_OWNER = 10008, QXB_PARTITION_BOOT_OPTION = 10009, QXB_PARTITION_MLOADER_IMAGE = 10010,
    QXB_PARTITION_CNLOAD_IMAGE = 10011, QXB_PARTITION_IOLOAD_IMAGE = 10012,
    QXB_PARTITION_BP_COUNT = 10013, QXB_PARTITION_FIRST_BP = 10014, QXB_PARTITION_NEXT_BP = 10015,
    QXB_PARTITION_SWITCH_COUNT = 10016, QXB_PARTITION_FIRST_SWITCH = 10017, QXB_PARTITION_NEXT_SWITCH = 10018,
    QXB_PARTITION_NODE_CARD_COUNT = 10019, QXB_PARTITION_FIRST_NODE_CARD = 10020,
    QXB_PARTITION_NEXT_NODE_CARD = 10021,
    QXB_PARTITION_USER_COUNT = 10022, QXB_PARTITION_FIRST_USER = 10023, QXB_PARTITION_NEXT_USER = 10024,
    /* job list and job */
    QXB_JOB_COUNT = 11000, QXB_FIRST_JOB = 11001, QXB_NEXT_JOB = 11002,
    QXB_JOB_ID = 12000, QXB_JOB_PARTITION_ID = 12001, QXB_JOB_STATE = 12002, QXB_JOB_DB_ID = 12006
};

/* The operations; each name with "_p" appended is the negotiator's
 * pointer to it. */
int rm_get_QX(rm_QX_t** snapshot);
int rm_free_QX(rm_QX_t* snapshot);
int rm_get_data(rm_element_t* handle, int field, void* value);
int rm_set_data(rm_element_t* handle, int field, void* value);
int rm_get_jobs(int flags, rm_job_list_t** jobs);
int rm_free_job_list(rm_job_list_t* jobs);
int rm_get_nodecards(const char* bpId, rm_nodecard_list_t** list);
int rm_free_nodecard_list(rm_nodecard_list_t* list);
int rm_get_partitions(int flags, rm_partition_list_t** list);
int rm_free_partition_list(rm_partition_list_t* list);
int rm_get_partition(const char* id, rm_partition_t** partition);
int rm_free_partition(rm_partition_t* partition);
int rm_new_partition(rm_partition_t** partition);
int rm_add_partition(rm_partition_t* partition);
int rm_new_BP(rm_BP_t** bp);
int rm_free_BP(rm_BP_t* bp);
int rm_new_nodecard(rm_nodecard_t** nodecard);
int rm_free_nodecard(rm_nodecard_t* nodecard);
int rm_new_ionode(rm_ionode_t** ionode);
int rm_free_ionode(rm_ionode_t* ionode);
int rm_new_switch(rm_switch_t** sw);
int rm_free_switch(rm_switch_t* sw);
int rm_modify_partition(const char* id, int operation, const char* value);
int rm_remove_partition(const char* id);
int rm_add_part_user(const char* id, const char* user);
int rm_remove_part_user(const char* id, const char* user);
int pm_create_partition(const char* id);
int pm_destroy_partition(const char* id);
/* Verbosity 0 writes nothing, 3 one line per call, 4 more. */
void setSayMessageParams(FILE* stream, int verbosity);
/* Our stand-in's set-up, called once the bridge library is loaded: the
 * directory of the machine's description and partition database, and the
 * seconds a boot and a free take. 0, or QXB_CONNECTION_ERROR when the
 * directory cannot be used. */
int rm_configure(const char* stateDirectory, int bootDelay, int freeDelay);

#ifdef __cplusplus
}
#endif

#endif
