// The routines that the four checkpoint helpers share (kw_tavr-execute,
// kw_tavr-restart, kw_tavr-checkpoint, kw_tavr-restarter): printers, the
// job information file, the checkpoint library and its entry table, its
// configuration record, the callback that hands back the launch prefix,
// and the node list of a step. Failures are thrown as KwError*.
#ifndef VORAX_TOOLS_KW_TAVR_GLUE_H
#define VORAX_TOOLS_KW_TAVR_GLUE_H

#include "tavr/tavr_api.h"

class Job;
class KwError;
class Printer;

// Progress lines go to the log printer only; failure lines to both.
enum : unsigned int { TAVR_PROGRESS = 1u << 9 /* D_CKPT */, TAVR_FAILURE = 1u << 0 /* D_ALWAYS */ };

extern const char* cmdName;      // the program's name
extern Printer* errorPrinter;    // standard error; always there after setupPrinters
// The library path: "/usr/lib/libtavr.so" (a test may point it elsewhere).
extern const char* tavrLibraryPath;
extern void* tavrHandle;

struct tavr_func_t {
    tavr_execute_t tavr_execute;
    tavr_restart_t tavr_restart;
    tavr_checkpoint_t tavr_checkpoint;
};
extern tavr_func_t tavr_func;

void setupPrinters();
// A progress line (log printer only).
void progress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A failure line on the error printer, made the default first.
void failure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A thrown error of these routines (flags 0x80000001, severity 1): the
// program's name and the formatted text.
KwError* tavrError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints a caught error on the error printer and deletes it.
void explainError(KwError* e);

Job* getJobInfo();
void loadTavrLibrary();
int closeTavrLibrary();
void setupTavrConfig(_tavr_cfg_t* cfg);
extern "C" int tavr_init_callback(tavr_mode_t mode, int count, const char** nodes, const char* vip_mask,
                                  const char** vips, int argc, char** argv, void* data);
void buildNodeList(Job* job, int* count, char*** nodes, char*** vnodes);
void freeNodeList(int count, char** nodes, char** vnodes);

// The job and node list of one helper run: released, and the library
// closed, when the run ends.
struct HelperRun {
    HelperRun() = default;
    HelperRun(const HelperRun&) = delete;
    HelperRun& operator=(const HelperRun&) = delete;
    ~HelperRun();
    // getJobInfo and buildNodeList.
    void load();
    const char** nodeNames() const { return const_cast<const char**>(nodes); }
    const char** vnodeNames() const { return const_cast<const char**>(vnodes); }

    Job* job = nullptr;
    int count = 0;
    char** nodes = nullptr;
    char** vnodes = nullptr;
};
// The status of a library call: 0 for no error record, else 1 after the
// call's line ("tavr_restart returns %s: %s\n": the record's name and
// message) on the error printer.
int libraryStatus(const char* line, tavr_error_t* e);

#endif
