// The cluster technology's two libraries, opened at run time, and the
// calls kwextRPD makes through them.
#ifndef VORAX_TOOLS_KWEXTRPD_MAVRID_LIBRARIES_H
#define VORAX_TOOLS_KWEXTRPD_MAVRID_LIBRARIES_H

#include "foundation/containers/kw_string.h"
#include "rpd_catalog.h"
#include "zq/zq_api.h"

class MavridLibraries {
public:
    // The libraries' folder unless VORAX_MAVRID_LIB_DIR names another one
    // (ignored by set-user-id programs).
    static const char* const kDefaultDir;
    static string directory();

    MavridLibraries() = default;
    ~MavridLibraries();
    MavridLibraries(const MavridLibraries&) = delete;
    MavridLibraries& operator=(const MavridLibraries&) = delete;

    // Opens libzq_mc.so and then libzq_cu.so and looks their symbols up in
    // order: 0 when all are there; otherwise the message is printed and
    // the result is 20 (a library does not open) or 21 (a symbol is
    // missing).
    int load(const RpdCatalog& cat);

    // The message text of the last failing call; the error and its text
    // are released again.
    string lastErrorText() const;

    mc_start_session_2_t start_session = nullptr;
    mc_query_p_select_bp_1_t query = nullptr;
    mc_free_response_1_t free_response = nullptr;
    mc_end_session_1_t end_session = nullptr;
    cu_get_cluster_info_1_t get_cluster_info = nullptr;
    cu_get_error_1_t get_error = nullptr;
    cu_rel_error_1_t rel_error = nullptr;
    cu_get_errmsg_1_t get_errmsg = nullptr;
    cu_rel_errmsg_1_t rel_errmsg = nullptr;

private:
    void* mc = nullptr;
    void* cu = nullptr;
};

#endif
