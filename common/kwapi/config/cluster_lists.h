// The multicluster roles of the configuration as the daemons ask them: the
// job queue daemons to send to for a cluster, the cluster a host belongs
// to, and what a cluster admits from the others.
//
// Every cluster stanza names its own job queue daemons that take jobs and
// commands from the other clusters (inbound_hosts) and those that send
// this cluster's jobs and commands to them (outbound_hosts); a word of a
// list is "host" (for every cluster) or "host(cluster)" (for that one
// cluster only). The lists are read from the process's configuration
// (KwConfig::this_cluster and the multicluster records of KwMCluster).
//
// The lists below hold machine records of the registry (never released:
// the registry keeps each one for the life of the process), in the order
// the stanza names them.
#ifndef VORAX_KWAPI_CONFIG_CLUSTER_LISTS_H
#define VORAX_KWAPI_CONFIG_CLUSTER_LISTS_H

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"

class Job;
class KwMachine;
class KwMCluster;

// The inbound job queue daemons of cluster for this one (its stanza's
// inbound_hosts): 0 with at least one machine in out; otherwise a non-zero
// result with the reason in err: 1 multicluster is off here, 2 no stanza
// names the cluster, 3 it names no inbound host for
// this cluster.
int getRemoteInboundScheddList(const string& cluster, SimpleVector<KwMachine*>& out, string& err);
// This cluster's outbound job queue daemons for cluster (the local
// stanza's outbound_hosts): 0 with at least one machine, else non-zero.
int getLocalOutboundScheddList(const string& cluster, SimpleVector<KwMachine*>& out);
// The job queue daemons of another cluster that this one sends to (its
// inbound hosts for this cluster, as getRemoteInboundScheddList); err may
// be null.
int getRemoteScheddList(const string& cluster, SimpleVector<KwMachine*>& out, string* err);

// 1 when multicluster is configured here and cluster is the local
// stanza's name.
int isThisMyLocalCluster(const string& cluster);
// 1 when host is a machine of this cluster (its MACHINE_LIST or
// CENTRAL_MANAGER_LIST names it).
int isHostOfThisCluster(const char* host);
// The local cluster's name, empty when multicluster is off.
string localClusterName();
// The configured cluster other than this one whose inbound or outbound
// hosts name host: that cluster's record, referenced, or null (also for a
// host of this cluster and while multicluster is off).
KwMCluster* remoteClusterOfHost(const char* host);
// The record of a configured cluster by name, referenced, or null.
KwMCluster* configuredCluster(const string& cluster);

// What the local cluster admits from the others (its stanza's include and
// exclude lists): the user of the job's credential; the group and the
// class of every step. 0 admitted; 1 refused, with a catalogued text in
// message. Without multicluster every job is admitted.
int checkClusterUserExcludeInclude(Job* job, string& message);
int checkClusterGroupExcludeInclude(Job* job, string& message);
int checkClusterClassExcludeInclude(Job* job, string& message);
// The rule of the three: a non-empty include list admits only its names,
// otherwise an excluded name is refused. 1 admitted.
int clusterListAdmits(const char* name, const SimpleVector<string>& include, const SimpleVector<string>& exclude);

#endif
