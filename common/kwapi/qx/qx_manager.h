// The library's side of the Hexaspan machine line: the results of the
// machine-line operations and the loading of the control system's bridge.
//
// The bridge is a shared library (ours is tools/qx_bridge) opened at run
// time. initializeQx opens the library that MACHINE_LINE_BRIDGE_LIBRARY
// names (by default libqx_bridge.so in lib/hexaspan beside the running
// program's folder), takes every operation of kwapi/qx/qx_bridge_api.h into
// its pointer below (the operation's name and "_p"), reads the bridge
// configuration file that MACHINE_LINE_BRIDGE_CONFIG names into the
// machine record, hands the bridge its state directory and delays, and
// sets the cluster's machine-line active indicator. The formats are in
// docs/formats.md ("The simulated control system").
#ifndef VORAX_KWAPI_QX_QX_MANAGER_H
#define VORAX_KWAPI_QX_QX_MANAGER_H

#include <string>

#include "kwapi/qx/qx_bridge_api.h"

class QxMachine;

class QxManager {
public:
    enum return_codes {
        QX_SUCCESS = 0,
        QX_FAILURE = 1,
        QX_NOT_SUPPORTED = 2,     // the cluster does not support the machine line
        QX_LIBRARY_NOT_LOADED = 3,// the bridge cannot be loaded
        QX_MUST_REINIT = 5        // the machine no longer matches the model
    };

    QxManager() = default;
    virtual ~QxManager() = default;

    // Loads the bridge for the machine record: 0, or 3 with the reason
    // logged and nothing changed (no operation pointer, no member of the
    // record, no indicator) when the library or the configuration file is
    // missing, not owned by root or by the daemon's user, writable by its
    // group or others, when the library lacks an operation, when the file
    // holds a line it cannot take, or when the bridge refuses its state
    // directory. A library once loaded stays loaded; a later call with the
    // same library keeps its pointers.
    int initializeQx(QxMachine* machine);

    // The library and configuration file the configuration names now.
    static std::string bridgeLibraryPath();
    static std::string bridgeConfigPath();
    // Whether a file may be trusted by a root daemon: a regular file owned
    // by root or by the effective user and writable by neither its group
    // nor others. 1, or 0 with the reason.
    static int trustedFile(const std::string& path, std::string& reason);
};

// The bridge's operations; null until a bridge is loaded.
extern int (*rm_get_QX_p)(rm_QX_t**);
extern int (*rm_free_QX_p)(rm_QX_t*);
extern int (*rm_get_data_p)(rm_element_t*, int, void*);
extern int (*rm_set_data_p)(rm_element_t*, int, void*);
extern int (*rm_get_jobs_p)(int, rm_job_list_t**);
extern int (*rm_free_job_list_p)(rm_job_list_t*);
extern int (*rm_get_nodecards_p)(const char*, rm_nodecard_list_t**);
extern int (*rm_free_nodecard_list_p)(rm_nodecard_list_t*);
extern int (*rm_get_partitions_p)(int, rm_partition_list_t**);
extern int (*rm_free_partition_list_p)(rm_partition_list_t*);
extern int (*rm_get_partition_p)(const char*, rm_partition_t**);
extern int (*rm_free_partition_p)(rm_partition_t*);
extern int (*rm_new_partition_p)(rm_partition_t**);
extern int (*rm_add_partition_p)(rm_partition_t*);
extern int (*rm_new_BP_p)(rm_BP_t**);
extern int (*rm_free_BP_p)(rm_BP_t*);
extern int (*rm_new_nodecard_p)(rm_nodecard_t**);
extern int (*rm_free_nodecard_p)(rm_nodecard_t*);
extern int (*rm_new_ionode_p)(rm_ionode_t**);
extern int (*rm_free_ionode_p)(rm_ionode_t*);
extern int (*rm_new_switch_p)(rm_switch_t**);
extern int (*rm_free_switch_p)(rm_switch_t*);
extern int (*rm_modify_partition_p)(const char*, int, const char*);
extern int (*rm_remove_partition_p)(const char*);
extern int (*rm_add_part_user_p)(const char*, const char*);
extern int (*rm_remove_part_user_p)(const char*, const char*);
extern int (*pm_create_partition_p)(const char*);
extern int (*pm_destroy_partition_p)(const char*);
extern void (*setSayMessageParams_p)(FILE*, int);
extern int (*rm_configure_p)(const char*, int, int);

#endif
