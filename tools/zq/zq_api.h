// The calls of the cluster technology's two libraries that kwextRPD uses,
// as our stand-in libzq_mc.so and libzq_cu.so export them. kwextRPD does
// not link them: it opens them at run time and looks the names up, so the
// types here are the whole contract between the two sides.
#ifndef VORAX_TOOLS_ZQ_ZQ_API_H
#define VORAX_TOOLS_ZQ_ZQ_API_H

#include <stdint.h>

extern "C" {

// The active cluster, filled by cu_get_cluster_info_1.
struct cu_cluster_info_t {
    char cluster_id[64];
    char cluster_name[64];   // "IW": an independent workstation
};

// An error of the last failing call of this thread (opaque to callers).
struct cu_error_t;

// Session scopes of mc_start_session_2.
enum { MC_SESSION_LOCAL = 1, MC_SESSION_PEER_DOMAIN = 16 };

// Value kinds of a returned attribute.
enum mc_data_type_t { MC_TEXT = 0, MC_UINT32 = 1, MC_INT32 = 2, MC_UINT64 = 3 };

struct mc_attribute_t {
    const char* name;
    int type;   // mc_data_type_t
    union {
        const char* text;
        uint32_t u32;
        int32_t i32;
        uint64_t u64;
    } value;
};

struct mc_errnum_t {
    int error_code;   // 0: no error
    const char* error_msg;
};

// One resource of a query's answer.
struct mc_query_rsp_t {
    mc_errnum_t error;
    mc_attribute_t* attrs;
    unsigned attr_count;
};

// The first entry of an interface answer carries this code when an
// attribute asked for is not defined by the resource class.
enum { MC_ATTRIBUTE_NOT_DEFINED = 0x30025 };

typedef struct mc_session_t* mc_sess_hndl_t;

int mc_start_session_2(int contact, int options, int scope, mc_sess_hndl_t* session);
// The resources of class_name that the selection (null: all) picks, each
// with the attributes named, in the order asked. *rsp is released with
// mc_free_response_1.
int mc_query_p_select_bp_1(mc_sess_hndl_t session, mc_query_rsp_t** rsp, unsigned* count, const char* class_name,
                           const char* selection, const char** attr_names, unsigned attr_count, int options);
int mc_free_response_1(mc_query_rsp_t* rsp);
int mc_end_session_1(mc_sess_hndl_t session);

int cu_get_cluster_info_1(cu_cluster_info_t* info);
int cu_get_error_1(cu_error_t** err);
int cu_rel_error_1(cu_error_t* err);
int cu_get_errmsg_1(cu_error_t* err, char** msg);
int cu_rel_errmsg_1(char* msg);

typedef int (*mc_start_session_2_t)(int, int, int, mc_sess_hndl_t*);
typedef int (*mc_query_p_select_bp_1_t)(mc_sess_hndl_t, mc_query_rsp_t**, unsigned*, const char*, const char*,
                                        const char**, unsigned, int);
typedef int (*mc_free_response_1_t)(mc_query_rsp_t*);
typedef int (*mc_end_session_1_t)(mc_sess_hndl_t);
typedef int (*cu_get_cluster_info_1_t)(cu_cluster_info_t*);
typedef int (*cu_get_error_1_t)(cu_error_t**);
typedef int (*cu_rel_error_1_t)(cu_error_t*);
typedef int (*cu_get_errmsg_1_t)(cu_error_t*, char**);
typedef int (*cu_rel_errmsg_1_t)(char*);
}

#endif
