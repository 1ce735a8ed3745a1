// libzq_cu.so, our stand-in: the active cluster of the description file
// and the errors of the calls of both libraries.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "peer_domain.h"
#include "zq_api.h"

struct cu_error_t {
    int code;
    std::string message;
};

extern "C" {

int cu_get_cluster_info_1(cu_cluster_info_t* info)
{
    if (info == nullptr) return zq::set_error(2, "No cluster information record to fill.");
    zq::PeerDomain pd;
    std::string why;
    int rc = zq::load_peer_domain(pd, why);
    if (rc != 0) {
        // The caller reports only the code: say here which line is wrong.
        fprintf(stderr, "libzq_cu: %s\n", why.c_str());
        return zq::set_error(rc, why);
    }
    if (pd.clusterInfo.code != 0) return zq::set_error(pd.clusterInfo.code, pd.clusterInfo.message);
    memset(info, 0, sizeof *info);
    // The reader keeps both below 64 characters.
    memcpy(info->cluster_id, pd.id.c_str(), pd.id.size());
    memcpy(info->cluster_name, pd.name.c_str(), pd.name.size());
    return 0;
}

int cu_get_error_1(cu_error_t** err)
{
    if (err == nullptr) return 2;
    cu_error_t* e = new (std::nothrow) cu_error_t;
    if (e == nullptr) return ENOMEM;
    e->code = zq::last_error(e->message);
    *err = e;
    return 0;
}

int cu_rel_error_1(cu_error_t* err)
{
    delete err;
    return 0;
}

int cu_get_errmsg_1(cu_error_t* err, char** msg)
{
    if (err == nullptr || msg == nullptr) return 2;
    *msg = strdup(err->message.c_str());
    return *msg == nullptr ? ENOMEM : 0;
}

int cu_rel_errmsg_1(char* msg)
{
    free(msg);
    return 0;
}
}
