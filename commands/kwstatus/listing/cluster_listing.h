// kwstatus -C (the cluster's multicluster definition) and -F (the
// cluster's floating resources), and the SCHEDULE_BY_RESOURCES names the
// resource marks compare against.
#ifndef VORAX_COMMANDS_KWSTATUS_LISTING_CLUSTER_LISTING_H
#define VORAX_COMMANDS_KWSTATUS_LISTING_CLUSTER_LISTING_H

#include <string>

class CmdFrame;
class KwCluster;

void GetScheduleByResourcesList(KwCluster* cluster);
// The return code of the listing. The frame, when given, keeps the
// layer's connection trace out of the output.
int ProcessClusterInfo(char** hosts, KwCluster* cluster, CmdFrame* frame = nullptr);
int ProcessClusterResourceInfo(KwCluster* cluster);
// The floating resource's name as -F shows it; *marked is set when it is
// not in SCHEDULE_BY_RESOURCES.
std::string decorated_floating_name(const std::string& name, int* marked);

#endif
