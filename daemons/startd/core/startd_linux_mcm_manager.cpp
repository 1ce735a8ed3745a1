/*
 * Builds the list of memory modules from the kernel's node directories and looks up the module a
 * network device belongs to. evaluate() is a mark and sweep: it clears the fresh mark on the
 * modules in mcmList, lets addMCM() mark or create one per listed node, then has sweepFresh() deal
 * with the rest and re-evaluate CPU sets. getDeviceMcmId() works apart from that list, following
 * files under /sys and the device tree. Both switch to root for their kernel file reads and give
 * it up again before returning.
 */
#include "core/startd_linux_mcm_manager.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fresh_list.h"
#include "core/kernel_cpu_files.h"
#include "core/startd_linux_mcm.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/net/net_process.h"
#include "kwapi/process/kernel_root.h"

namespace {
const char* const kNodeDir = "/sys/devices/system/node/";
}

int StartdLinuxMcmManager::evaluate()
{
    static const char* const fn = "Boolean StartdLinuxMcmManager::evaluate()";
    // Clearing the marks must come before the walk of the nodes, because addMCM() sets them again
    // and sweepFresh() judges a module by its mark alone.
    UiList<KwMcm>::cursor_t cur = nullptr;
    while (KwMcm* m = mcmList.next(cur))
        m->fresh(0);
    NetProcess::setEuid(0);
    std::vector<std::string> names;
    int err = 0;
    if (!KernelCpuFiles::entries(kNodeDir, names, err)) {
        dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno = %d.\n", fn, KernelRoot::path(kNodeDir).c_str(), err);
        // With no names no module gets marked, so a directory that can't be listed looks the same
        // to the sweep as a machine without nodes.
        names.clear();
    }
    int k = 0;
    for (const std::string& name : names) {
        // Entries such as "online" or "has_cpu" are dropped here. The digit test at offset 4 then
        // drops the rest, so "node12" passes and atoi reads 12.
        if (name.find("node") == std::string::npos || name.size() <= 4)
            continue;
        const char* digits = name.c_str() + 4;
        if (!isdigit(static_cast<unsigned char>(*digits)))
            continue;
        int node = atoi(digits);
        if (node < 0)
            continue;
        // k counts accepted nodes and so has no gaps, while node may have them: node0 and node8
        // give module ids 0 and 1 with physical ids 0 and 8. The result of addMCM() is dropped, so
        // a new module counts only through what its own evaluate() reports.
        addMCM(node, k);
        ++k;
    }
    NetProcess::unsetEuid();
    return sweepFresh(mcmList, [](KwMcm* m) { return m->fresh(); },
                      [](KwMcm* m) {
                          // KwMcm::allocate() decides the class of a module, so the cast is
                          // checked; a module of another class reports no change.
                          StartdLinuxMcm* lm = dynamic_cast<StartdLinuxMcm*>(m);
                          return lm != nullptr ? lm->evaluate() : 0;
                      });
}

int StartdLinuxMcmManager::addMCM(int physicalId, int mcmId)
{
    int made = 0;
    UiList<KwMcm>::cursor_t cur = nullptr;
    KwMcm* m = nullptr;
    for (KwMcm* x = mcmList.next(cur); x != nullptr; x = mcmList.next(cur)) {
        if (x->mcmId() == mcmId) {
            m = x;
            break;
        }
        // The list ascends by id, so a greater id proves the wanted one is absent.
        if (x->mcmId() > mcmId)
            break;
    }
    if (m == nullptr) {
        KwMcm* fresh = KwMcm::allocate();
        fresh->mcmId(mcmId);
        fresh->machine(owner);
        fresh->get_ref(nullptr);
        // Before the first module of a greater id, at the end when none is.
        UiList<KwMcm>::cursor_t at = nullptr;
        KwMcm* x = nullptr;
        // The loop leaves the cursor on the first module of a greater id, which is where
        // insert_before() needs it. With ids 0, 1, 3 and a new 2 it stops at 3.
        while ((x = mcmList.next(at)) != nullptr && x->mcmId() < mcmId) {
        }
        if (x == nullptr)
            mcmList.insert_last(fresh);
        else
            mcmList.insert_before(fresh, at);
        m = fresh;
        made = 1;
    }
    m->fresh(1);
    // The physical id is set on a found module too, because ids shift when a node goes. If nodes
    // 0, 1, 8 become 0, 8, module 1 changes from physical id 1 to 8 and module 2 stays unmarked
    // for the sweep.
    m->setPhysicalId(physicalId);
    return made;
}

int StartdLinuxMcmManager::getDeviceMcmId(const char* ifname) const
{
    static const char* const fn = "virtual int StartdLinuxMcmManager::getDeviceMcmId(const char*) const";
    // An interface name is one entry of /sys/class/net: a name that would
    // lead elsewhere names no device.
    if (ifname == nullptr || ifname[0] == '\0' || strchr(ifname, '/') != nullptr || strcmp(ifname, "..") == 0 ||
        strcmp(ifname, ".") == 0)
        return -1;
    NetProcess::setEuid(0);
    char devspec[512];
    snprintf(devspec, sizeof devspec, "/sys/class/net/%s/device/devspec", ifname != nullptr ? ifname : "");
    std::string line;
    int err = 0;
    int rc = KernelCpuFiles::firstLine(devspec, 4095, line, err);
    if (rc != KernelCpuFiles::OK) {
        dprintfx(D_ALWAYS, 0,
                 rc == KernelCpuFiles::CANNOT_OPEN ? "%s: Cannot open file %s. errno = %d .\n"
                                                   : "%s: Cannot read file %s. errno = %d .\n",
                 fn, KernelRoot::path(devspec).c_str(), err);
        NetProcess::unsetEuid();
        return -1;
    }
    std::string device;
    // The text of devspec becomes part of a path, so the line end and other white space have to
    // go.
    for (char ch : line)
        if (!isspace(static_cast<unsigned char>(ch)))
            device += ch;
    // The fixed text around the device name takes 39 characters and the terminator one more, so 64
    // spare bytes hold it with room left.
    std::vector<char> path(device.size() + 64);
    snprintf(path.data(), path.size(), "/proc/device-tree/%s/qorvix,associativity", device.c_str());
    const std::string assoc = path.data();
    std::string raw;
    rc = KernelCpuFiles::bytes(assoc, 64, raw, err);
    if (rc != KernelCpuFiles::OK) {
        dprintfx(D_ALWAYS, 0,
                 rc == KernelCpuFiles::CANNOT_OPEN ? "%s: Cannot open file %s. errno = %d .\n"
                                                   : "%s: Cannot read file %s. errno = %d .\n",
                 fn, KernelRoot::path(assoc).c_str(), err);
        NetProcess::unsetEuid();
        return -1;
    }
    NetProcess::unsetEuid();
    // 32-bit words in the machine's byte order: the count, then the entries.
    int words[16] = {0};
    const int got = static_cast<int>(raw.size() / 4);
    memcpy(words, raw.data(), static_cast<size_t>(got) * 4);
    const int n = words[0];
    for (int i = 0; i <= n && i < got; ++i)
        dprintfx(0x100000, 0, "The associativity_vector[%d] is %d.\n", i, words[i]);
    // The answer is the third entry, words[3], so the count must be at least 3 and four words must
    // really have been read. Words 4, 0, 0, 2, 5 give 2.
    if (n <= 2 || got < 4) {
        dprintfx(D_ALWAYS, 0, "The MCM id is not found in associativity_vector (%s).\n", KernelRoot::path(assoc).c_str());
        return -1;
    }
    return words[3];
}
