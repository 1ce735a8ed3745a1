#include "mavrid_libraries.h"

#include <dlfcn.h>

#include <cstdlib>

const char* const MavridLibraries::kDefaultDir = "/usr/sbin/mavrid/lib";

namespace {

struct Symbol {
    const char* name;
    void** slot;
};

// Opens one library and fills its symbols in order; 0, 20 or 21.
int open_library(const RpdCatalog& cat, const string& path, void** handle, const Symbol* symbols, int count)
{
    dlerror();
    *handle = dlopen(path.chars(), RTLD_LAZY);
    if (*handle == nullptr) {
        const char* why = dlerror();
        cat.print(stderr, 16,
                  "%1$s: 2512-690 Unable to open the file %2$s for processing: %3$s. Verify that MAVRID is "
                  "installed.\n",
                  RpdCatalog::CmdName, path.chars(), why ? why : "");
        return 20;
    }
    for (int i = 0; i < count; i++) {
        dlerror();
        void* p = dlsym(*handle, symbols[i].name);
        const char* why = dlerror();
        if (why != nullptr || p == nullptr) {
            cat.print(stderr, 17, "%1$s: 2512-691 Unable to obtain address of \"%2$s\" symbol in MAVRID library %3$s: %4$s.\n",
                      RpdCatalog::CmdName, symbols[i].name, path.chars(), why ? why : "");
            return 21;
        }
        *symbols[i].slot = p;
    }
    return 0;
}

}  // namespace

string MavridLibraries::directory()
{
    const char* dir = secure_getenv("VORAX_MAVRID_LIB_DIR");
    return string(dir != nullptr && *dir != '\0' ? dir : kDefaultDir);
}

MavridLibraries::~MavridLibraries()
{
    if (cu != nullptr) dlclose(cu);
    if (mc != nullptr) dlclose(mc);
}

int MavridLibraries::load(const RpdCatalog& cat)
{
    const Symbol mcSymbols[] = {
        {"mc_start_session_2", reinterpret_cast<void**>(&start_session)},
        {"mc_query_p_select_bp_1", reinterpret_cast<void**>(&query)},
        {"mc_free_response_1", reinterpret_cast<void**>(&free_response)},
        {"mc_end_session_1", reinterpret_cast<void**>(&end_session)},
    };
    const Symbol cuSymbols[] = {
        {"cu_get_cluster_info_1", reinterpret_cast<void**>(&get_cluster_info)},
        {"cu_get_error_1", reinterpret_cast<void**>(&get_error)},
        {"cu_rel_error_1", reinterpret_cast<void**>(&rel_error)},
        {"cu_get_errmsg_1", reinterpret_cast<void**>(&get_errmsg)},
        {"cu_rel_errmsg_1", reinterpret_cast<void**>(&rel_errmsg)},
    };
    string dir = directory();
    int rc = open_library(cat, dir + "/libzq_mc.so", &mc, mcSymbols, 4);
    if (rc == 0) rc = open_library(cat, dir + "/libzq_cu.so", &cu, cuSymbols, 5);
    return rc;
}

string MavridLibraries::lastErrorText() const
{
    cu_error_t* err = nullptr;
    if (get_error(&err) != 0 || err == nullptr) return string();
    char* text = nullptr;
    string out;
    if (get_errmsg(err, &text) == 0 && text != nullptr) {
        out = text;
        rel_errmsg(text);
    }
    rel_error(err);
    return out;
}
