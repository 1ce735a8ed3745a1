// The calls of the checkpoint library libtavr.so as the checkpoint helpers
// use them and as our stand-in library exports them. The helpers never
// link the library: they open it at run time and look the three entries
// up, so the types here are the whole contract between the two sides.
#ifndef VORAX_TOOLS_TAVR_TAVR_API_H
#define VORAX_TOOLS_TAVR_TAVR_API_H

extern "C" {

// The callback's modes: 0 a job started, 1 a job restarted.
typedef int tavr_mode_t;

// The library's configuration, each field an environment value or null.
struct _tavr_cfg_t {
    const char* log_file;          // TAVR_LOG_FILE
    const char* log_priority;      // TAVR_LOG_PRIORITY
    const char* tavrs_log;         // TAVR_TAVRS_LOG
    const char* vek_log;           // TAVR_VEK_LOG
    const char* vek_log_priority;  // VEK_LOG_PRIORITY
    const char* reserved;          // always null
    const char* restore_stdio0;    // TAVR_FD_RESTORESTDIO0
};

// An error record: a short error name and a message. The library keeps
// it (per thread) until its next call.
struct tavr_error_t {
    const char* name;
    const char* message;
};

// Hands the command line of the per-node servers (the launch prefix of the
// job's tasks) back to the caller; 0 success, 1 failure.
typedef int (*tavr_init_callback_t)(tavr_mode_t mode, int count, const char** nodes, const char* vip_mask,
                                    const char** vips, int argc, char** argv, void* data);

typedef tavr_error_t* (*tavr_execute_t)(const char* jobid, const char* physnet, int not_cooperating, int reserved,
                                        int count, const char** nodes, const char* vip_mask, const char** vnodes,
                                        _tavr_cfg_t* cfg, tavr_init_callback_t callback, void*, void*, void*, void*,
                                        void*);
typedef tavr_error_t* (*tavr_restart_t)(const char* jobid, const char* physnet, int count, const char** nodes,
                                        const char* directory, _tavr_cfg_t* cfg, tavr_init_callback_t callback,
                                        void*, void*, void*, void*, void*, void*, void*);
typedef tavr_error_t* (*tavr_checkpoint_t)(const char* jobid, const char* directory, const char* option, void*,
                                           void*);

tavr_error_t* tavr_execute(const char* jobid, const char* physnet, int not_cooperating, int reserved, int count,
                           const char** nodes, const char* vip_mask, const char** vnodes, _tavr_cfg_t* cfg,
                           tavr_init_callback_t callback, void*, void*, void*, void*, void*);
tavr_error_t* tavr_restart(const char* jobid, const char* physnet, int count, const char** nodes,
                           const char* directory, _tavr_cfg_t* cfg, tavr_init_callback_t callback, void*, void*,
                           void*, void*, void*, void*, void*);
tavr_error_t* tavr_checkpoint(const char* jobid, const char* directory, const char* option, void*, void*);
}

#endif
