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
// One floating resource of -F: its name (decorated), total and available
// amount.
struct CLUSTER_RES {
    std::string name;
    unsigned long long total, available;
};
// The sort order of -F: the names compared byte by byte.
int Comp_CLUSTER_RES(const CLUSTER_RES* a, const CLUSTER_RES* b);
// A resource name looked up in SCHEDULE_BY_RESOURCES: compared without
// case, 0 when equal.
int CmpNoCase(const std::string& a, const std::string& b);
// The floating resource's name as -F shows it; *marked is set when it is
// not in SCHEDULE_BY_RESOURCES.
std::string decorated_floating_name(const std::string& name, int* marked);

#endif
