// The public calls of the cluster administration commands: the making of
// this cluster's TLS material (kwclusterauth) and the request for a
// scheduling cycle (kwrunscheduler, RunScheduler 134 to the central
// manager).
#ifndef VORAX_KWAPI_CLIENT_KW_CLUSTER_AUTH_API_H
#define VORAX_KWAPI_CLIENT_KW_CLUSTER_AUTH_API_H

class KwError;

enum { KW_CLUSTER_AUTH_INTERFACE_VERSION = 340 };

// One request; action 0 creates the material.
struct KwClusterAuthRequest {
    int action;
};

// Action 0, for root only: in the directory of MULTICLUSTER_SSL_DIR
// (created when missing) a new private key "key.pem" (root's, mode 0600,
// created exclusively), its self-signed certificate "cert.pem" (mode
// 0644, named after the cluster) and the directory "authorized_keys"
// (mode 0755), the layout the TLS link reads. Material already there is
// never replaced: the request is refused and nothing changes. 0 on
// success; otherwise *err says why. Nothing of the key is logged.
int kw_cluster_auth(int version, KwError** err, KwClusterAuthRequest** list);

// Asks the central manager for a scheduling cycle. 0 when the request
// reached it and was accepted; otherwise *err says why.
int kw_run_scheduler(int version, KwError** err);

#endif
