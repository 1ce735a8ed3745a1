// The library's switch adapter back end: each switch adapter of the machine
// is a state directory below the kernel root,
//   <KernelRoot>/run/vorax/switch/<adapter name>/
// holding its windows, its bad windows, the tables loaded on it, its error
// mark and the results its operations give (which a test or an
// administrator's script writes to drive the adapter). docs/formats.md
// gives the layout. An adapter without a directory fails every operation
// with a message naming the missing directory.
//
// Like an adapter's own code, the back end tells the daemon about an
// adapter whose tables or windows cannot be cleaned (KwNetProcess::
// adapterFailure) and about one whose windows came back (adapterRecovery).
// Both calls are made on the calling thread after the back end's own work,
// with the caller's locks still held.
#ifndef VORAX_KWAPI_SWITCH_SWITCH_STATE_BACK_END_H
#define VORAX_KWAPI_SWITCH_SWITCH_STATE_BACK_END_H

#include <mutex>
#include <string>
#include <vector>

#include "records/machine/switch_adapter_back_end.h"

class SwitchStateBackEnd : public SwitchAdapterBackEnd {
public:
    // The fixed directory of all state directories, below the kernel root.
    static const char* const STATE_ROOT;
    // The state directory of an adapter (its name; the kernel root joined).
    static std::string directory(const KwSwitchAdapter& a);
    // The one back end of this kind, installed when the library loads.
    static SwitchStateBackEnd& instance();

    int loadTable(KwSwitchAdapter& a, Step& step, KwSwitchTable& t, string& msg) override;
    int unloadTable(KwSwitchAdapter& a, Step& step, KwSwitchTable& t, string& msg) override;
    int cleanTable(KwSwitchAdapter& a, KwSwitchTable& t, string& msg) override;
    int tableCommand(KwSwitchAdapter& a, int code, KwSwitchTable& t) override;
    int loadErrorClass(KwSwitchAdapter& a) override;
    int allTablesRequired(KwSwitchAdapter& a, string& msg) override;
    int unloadWindows(KwSwitchAdapter& a, Step& step, const SimpleVector<int>& ids, string& msg) override;
    int unloadWindow(KwSwitchAdapter& a, Step& step, int window, string& msg) override;
    int cleanWindow(KwSwitchAdapter& a, int window, string& msg) override;
    int markBadWindows(KwSwitchAdapter& a, const SimpleVector<int>& ids, string& msg) override;
    void badWindows(KwSwitchAdapter& a, SimpleVector<int>& out) override;
    void resetBadWindows(KwSwitchAdapter& a) override;
    int restoreWindows(KwSwitchAdapter& a) override;
    int errorTest(KwSwitchAdapter& a) override;
    int refresh(KwSwitchAdapter& a, string& msg) override;
    int adapterType(KwSwitchAdapter& a) override;
    int isKind(KwSwitchAdapter& a, int kind) override;

private:
    // The next injected result of an operation (the file named op): the
    // first number of the file, removed when more follow; dflt without a
    // file.
    int injected(const std::string& dir, const char* op, int dflt);
    // Records one call (line) and answers the injected result of op;
    // missing, with msg set, when the adapter has no directory.
    int called(KwSwitchAdapter& a, const char* op, const std::string& line, int missing, string& msg);
    // The first number of a file the test writes; dflt without one.
    int scripted(KwSwitchAdapter& a, const char* file, int dflt);
    // Appends one line to the directory's call record.
    void record(const std::string& dir, const std::string& line);
    // Adds the windows to the bad windows (each once) and sets the error
    // mark.
    void markBad(const std::string& dir, const std::vector<int>& ids);
    // A table's clean or unload (op): its loaded file goes; on failure its
    // windows go bad and the daemon is told.
    int releaseTable(KwSwitchAdapter& a, const char* op, const std::string& call, KwSwitchTable& t, string& msg);
    // The directory, or 0 with msg set when the adapter has none.
    int haveDirectory(const KwSwitchAdapter& a, std::string& dir, string& msg);

    std::mutex lock;   // every file of every state directory
};

#endif
