#include "kwapi/qx/qx_manager.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/qx_machine.h"

int (*rm_get_QX_p)(rm_QX_t**) = nullptr;
int (*rm_free_QX_p)(rm_QX_t*) = nullptr;
int (*rm_get_data_p)(rm_element_t*, int, void*) = nullptr;
int (*rm_set_data_p)(rm_element_t*, int, void*) = nullptr;
int (*rm_get_jobs_p)(int, rm_job_list_t**) = nullptr;
int (*rm_free_job_list_p)(rm_job_list_t*) = nullptr;
int (*rm_get_nodecards_p)(const char*, rm_nodecard_list_t**) = nullptr;
int (*rm_free_nodecard_list_p)(rm_nodecard_list_t*) = nullptr;
int (*rm_get_partitions_p)(int, rm_partition_list_t**) = nullptr;
int (*rm_free_partition_list_p)(rm_partition_list_t*) = nullptr;
int (*rm_get_partition_p)(const char*, rm_partition_t**) = nullptr;
int (*rm_free_partition_p)(rm_partition_t*) = nullptr;
int (*rm_new_partition_p)(rm_partition_t**) = nullptr;
int (*rm_add_partition_p)(rm_partition_t*) = nullptr;
int (*rm_new_BP_p)(rm_BP_t**) = nullptr;
int (*rm_free_BP_p)(rm_BP_t*) = nullptr;
int (*rm_new_nodecard_p)(rm_nodecard_t**) = nullptr;
int (*rm_free_nodecard_p)(rm_nodecard_t*) = nullptr;
int (*rm_new_ionode_p)(rm_ionode_t**) = nullptr;
int (*rm_free_ionode_p)(rm_ionode_t*) = nullptr;
int (*rm_new_switch_p)(rm_switch_t**) = nullptr;
int (*rm_free_switch_p)(rm_switch_t*) = nullptr;
int (*rm_modify_partition_p)(const char*, int, const char*) = nullptr;
int (*rm_remove_partition_p)(const char*) = nullptr;
int (*rm_add_part_user_p)(const char*, const char*) = nullptr;
int (*rm_remove_part_user_p)(const char*, const char*) = nullptr;
int (*pm_create_partition_p)(const char*) = nullptr;
int (*pm_destroy_partition_p)(const char*) = nullptr;
void (*setSayMessageParams_p)(FILE*, int) = nullptr;
int (*rm_configure_p)(const char*, int, int) = nullptr;

namespace {

const char* const kFn = "int QxManager::initializeQx(QxMachine*)";

// Every operation of the bridge, by name, with its pointer.
struct Operation {
    const char* name;
    void** slot;
};

#define QXB_OP(n) {#n, reinterpret_cast<void**>(&n##_p)}
const Operation kOperations[] = {
    QXB_OP(rm_get_QX),          QXB_OP(rm_free_QX),          QXB_OP(rm_get_data),
    QXB_OP(rm_set_data),        QXB_OP(rm_get_jobs),         QXB_OP(rm_free_job_list),
    QXB_OP(rm_get_nodecards),   QXB_OP(rm_free_nodecard_list), QXB_OP(rm_get_partitions),
    QXB_OP(rm_free_partition_list), QXB_OP(rm_get_partition), QXB_OP(rm_free_partition),
    QXB_OP(rm_new_partition),   QXB_OP(rm_add_partition),    QXB_OP(rm_new_BP),
    QXB_OP(rm_free_BP),         QXB_OP(rm_new_nodecard),     QXB_OP(rm_free_nodecard),
    QXB_OP(rm_new_ionode),      QXB_OP(rm_free_ionode),      QXB_OP(rm_new_switch),
    QXB_OP(rm_free_switch),     QXB_OP(rm_modify_partition), QXB_OP(rm_remove_partition),
    QXB_OP(rm_add_part_user),   QXB_OP(rm_remove_part_user), QXB_OP(pm_create_partition),
    QXB_OP(pm_destroy_partition), QXB_OP(setSayMessageParams), QXB_OP(rm_configure),
};
#undef QXB_OP
const int kOperationCount = sizeof(kOperations) / sizeof(kOperations[0]);

std::mutex& loadLock() {
    static std::mutex m;
    return m;
}
// The library whose operations the pointers hold.
std::string& loadedLibrary() {
    static std::string s;
    return s;
}

// What the bridge configuration file gives.
struct BridgeConfig {
    std::string machineId;
    std::string images[9];
    std::string stateDirectory;
    int bootDelay = 0;
    int freeDelay = 0;
};

// The nine image keywords, in the machine record's order.
const char* const kImageKeys[9] = {
    "mloader_image",           "ostrel_image",         "linux_image",
    "ramdisk_image",           "cnload_image",         "ioload_image",
    "linux_smp_mloader_image", "linux_smp_cnload_image", "linux_smp_ioload_image",
};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

int readDelay(const std::string& text, int& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6) return 0;
    out = std::atoi(text.c_str());
    return 1;
}

// 1 when the file is read whole; 0 with the failure logged.
int readBridgeConfig(const std::string& path, BridgeConfig& c) {
    std::ifstream in(path);
    if (!in) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 60, "%1$s: The machine-line bridge file %2$s is not usable: %3$s.\n",
                 dprintf_command(), path.c_str(), strerror(errno));
        return 0;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        const char* why = nullptr;
        std::string key = eq == std::string::npos ? std::string() : trim(t.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : trim(t.substr(eq + 1));
        if (eq == std::string::npos) {
            why = "the line is not of the form keyword = value";
        } else if (key == "machine_id") {
            c.machineId = value;
        } else if (key == "state_directory") {
            c.stateDirectory = value;
        } else if (key == "boot_delay" || key == "free_delay") {
            if (!readDelay(value, key == "boot_delay" ? c.bootDelay : c.freeDelay))
                why = "a delay is a number of seconds from 0 to 999999";
        } else {
            int k = 0;
            while (k < 9 && key != kImageKeys[k]) k++;
            if (k < 9)
                c.images[k] = value;
            else
                why = "the keyword is not one of the bridge's";
        }
        if (why != nullptr) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 63,
                     "%1$s: %2$s, line %3$d: %4$s; the machine-line bridge is not loaded.\n", dprintf_command(),
                     path.c_str(), number, why);
            return 0;
        }
    }
    const char* missing = c.machineId.empty() ? "machine_id" : c.stateDirectory.empty() ? "state_directory" : nullptr;
    if (missing != nullptr) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 64,
                 "%1$s: %2$s does not set %3$s; the machine-line bridge is not loaded.\n", dprintf_command(),
                 path.c_str(), missing);
        return 0;
    }
    return 1;
}

// The library's operations, resolved into values[]; 1, or 0 with the
// failure logged (the library handle stays open: a library once opened is
// never closed, since pointers into it may be in use).
int resolveOperations(const std::string& path, void* values[]) {
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 61, "%1$s: The machine-line bridge library %2$s cannot be loaded: %3$s.\n",
                 dprintf_command(), path.c_str(), why ? why : "");
        return 0;
    }
    for (int i = 0; i < kOperationCount; i++) {
        dlerror();
        values[i] = dlsym(handle, kOperations[i].name);
        const char* why = dlerror();
        if (why != nullptr || values[i] == nullptr) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 62,
                     "%1$s: The machine-line bridge library %2$s has no operation %3$s: %4$s.\n", dprintf_command(),
                     path.c_str(), kOperations[i].name, why ? why : "");
            return 0;
        }
    }
    return 1;
}

}  // namespace

std::string QxManager::bridgeLibraryPath() {
    std::string configured = ConfigStore::instance().get_string("MACHINE_LINE_BRIDGE_LIBRARY");
    if (!configured.empty()) return configured;
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    size_t slash = self.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
    return dir + "/../lib/hexaspan/libqx_bridge.so";
}

std::string QxManager::bridgeConfigPath() {
    return ConfigStore::instance().get_string("MACHINE_LINE_BRIDGE_CONFIG");
}

int QxManager::trustedFile(const std::string& path, std::string& reason) {
    struct stat st;
    if (path.empty()) {
        reason = "no file is named";
        return 0;
    }
    if (::stat(path.c_str(), &st) != 0) {
        reason = strerror(errno);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "it is not a regular file";
        return 0;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        reason = "it is owned by another user";
        return 0;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = "it is writable by its group or others";
        return 0;
    }
    return 1;
}

int QxManager::initializeQx(QxMachine* machine) {
    std::lock_guard<std::mutex> guard(loadLock());
    const std::string library = bridgeLibraryPath();
    const std::string config = bridgeConfigPath();
    for (const std::string* p : {&library, &config}) {
        std::string why;
        if (!trustedFile(*p, why)) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 60,
                     "%1$s: The machine-line bridge file %2$s is not usable: %3$s.\n", dprintf_command(),
                     p->empty() ? (p == &library ? "MACHINE_LINE_BRIDGE_LIBRARY" : "MACHINE_LINE_BRIDGE_CONFIG")
                                : p->c_str(),
                     why.c_str());
            return QX_LIBRARY_NOT_LOADED;
        }
    }
    BridgeConfig c;
    if (!readBridgeConfig(config, c)) return QX_LIBRARY_NOT_LOADED;

    void* values[sizeof(kOperations) / sizeof(kOperations[0])];
    const bool sameLibrary = loadedLibrary() == library;
    if (!sameLibrary && !resolveOperations(library, values)) return QX_LIBRARY_NOT_LOADED;
    int (*configure)(const char*, int, int) =
        sameLibrary ? rm_configure_p : reinterpret_cast<int (*)(const char*, int, int)>(values[kOperationCount - 1]);
    int rc = configure(c.stateDirectory.c_str(), c.bootDelay, c.freeDelay);
    if (rc != 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 65,
                 "%1$s: The machine-line bridge refuses the state directory %2$s (rc=%3$d).\n", dprintf_command(),
                 c.stateDirectory.c_str(), rc);
        return QX_LIBRARY_NOT_LOADED;
    }
    if (!sameLibrary) {
        for (int i = 0; i < kOperationCount; i++) *kOperations[i].slot = values[i];
        loadedLibrary() = library;
    }
    if (machine != nullptr) {
        machine->machineId = c.machineId.c_str();
        string* images[9] = {&machine->defaultMloaderImage, &machine->defaultOstrelImage,
                             &machine->defaultLinuxImage,   &machine->defaultRamDiskImage,
                             &machine->defaultCnLoadImage,  &machine->defaultIoLoadImage,
                             &machine->linuxSmpMloaderImage, &machine->linuxSmpCnLoadImage,
                             &machine->linuxSmpIoLoadImage};
        for (int k = 0; k < 9; k++) *images[k] = c.images[k].c_str();
    }
    if (KwConfig::this_cluster != nullptr) KwConfig::this_cluster->qxActive(1);
    dprintfx(D_FULLDEBUG, 0, "%s: machine-line bridge %s loaded for machine %s (state directory %s).\n", kFn,
             library.c_str(), c.machineId.c_str(), c.stateDirectory.c_str());
    return QX_SUCCESS;
}
