// The multicluster roles of the configuration: schedd lists, the cluster of
// a host, and the admission lists.
#include "kwapi/config/cluster_lists.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/config/config_store.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

const char* const kLabel = "cluster_lists";

// The local multicluster record, referenced, or null while multicluster is
// off.
KwMCluster* local_record()
{
    KwCluster* c = KwConfig::this_cluster;
    if (c == nullptr || !c->multiclusterIndicator) return nullptr;
    return c->getMCluster();
}

// The hosts of a list that name the cluster, in order, as machines.
void machines_of(const Vector<string>& hosts, const char* forCluster, SimpleVector<KwMachine*>& out)
{
    for (int i = 0; i < hosts.size(); i++) {
        string host = KwMCluster::hostOfWord(hosts[i]);
        if (!KwMCluster::listNames(hosts, host.chars(), forCluster)) continue;
        Machine* m = Machine::get_machine(host.chars());
        KwMachine* km = dynamic_cast<KwMachine*>(m);
        // The registry keeps the record for the life of the process.
        if (m) m->rel_ref(kLabel);
        if (km == nullptr) continue;
        int present = 0;
        for (int j = 0; j < out.size(); j++)
            if (out[j] == km) present = 1;
        if (!present) out.insert(km);
    }
}

int admits_name(const char* name, const Vector<string>& include, const Vector<string>& exclude)
{
    return clusterListAdmits(name, include, exclude);
}

}  // namespace

int clusterListAdmits(const char* name, const SimpleVector<string>& include, const SimpleVector<string>& exclude)
{
    const char* n = name ? name : "";
    if (include.size() > 0) {
        for (int i = 0; i < include.size(); i++)
            if (include[i] == n) return 1;
        return 0;
    }
    for (int i = 0; i < exclude.size(); i++)
        if (exclude[i] == n) return 0;
    return 1;
}

string localClusterName()
{
    KwMCluster* l = local_record();
    if (l == nullptr) return string();
    string n = l->name;
    l->rel_ref(kLabel);
    return n;
}

int isThisMyLocalCluster(const string& cluster)
{
    string n = localClusterName();
    return !n.empty() && n == cluster ? 1 : 0;
}

int isHostOfThisCluster(const char* host)
{
    if (host == nullptr || host[0] == '\0') return 0;
    for (const char* list : {"MACHINE_LIST", "CENTRAL_MANAGER_LIST"})
        for (const std::string& n : ConfigStore::instance().get_list(list))
            if (Machine::nameCompare(n.c_str(), host) == 0) return 1;
    return 0;
}

KwMCluster* configuredCluster(const string& cluster)
{
    if (cluster.empty()) return nullptr;
    return KwMCluster::find(cluster.chars());
}

int getRemoteInboundScheddList(const string& cluster, SimpleVector<KwMachine*>& out, string& err)
{
    out.clear();
    KwMCluster* local = local_record();
    if (local == nullptr) {
        dprintfToBuf(err, D_ALWAYS | D_NOHEADER | D_CATALOG, 15, 137, "%1$s: No multicluster environment found.\n",
                     dprintf_command());
        return 1;
    }
    string here = local->name;
    local->rel_ref(kLabel);
    // The local cluster's own inbound daemons serve a job submitted for it
    // (accepted here when this daemon is the first of them).
    KwMCluster* target = configuredCluster(cluster);
    if (target == nullptr) {
        dprintfToBuf(err, D_ALWAYS | D_NOHEADER | D_CATALOG, 56, 74,
                     "%1$s: Cluster \"%2$s\" is not a remote cluster of the multicluster configuration of cluster "
                     "\"%3$s\".\n",
                     dprintf_command(), cluster.chars(), here.chars());
        return 2;
    }
    machines_of(target->inbound_hosts, cluster == here ? "" : here.chars(), out);
    target->rel_ref(kLabel);
    if (out.size() == 0) {
        dprintfToBuf(err, D_ALWAYS | D_NOHEADER | D_CATALOG, 1, 134,
                     "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                     dprintf_command(), cluster.chars());
        return 3;
    }
    return 0;
}

int getRemoteScheddList(const string& cluster, SimpleVector<KwMachine*>& out, string* err)
{
    string text;
    int rc = getRemoteInboundScheddList(cluster, out, text);
    if (err) *err = text;
    return rc;
}

int getLocalOutboundScheddList(const string& cluster, SimpleVector<KwMachine*>& out)
{
    out.clear();
    KwMCluster* local = local_record();
    if (local == nullptr) return 1;
    machines_of(local->outbound_hosts, cluster.chars(), out);
    local->rel_ref(kLabel);
    return out.size() > 0 ? 0 : 1;
}

KwMCluster* remoteClusterOfHost(const char* host)
{
    if (host == nullptr || host[0] == '\0') return nullptr;
    string here = localClusterName();
    if (here.empty()) return nullptr;
    KwMCluster* found = nullptr;
    for (KwMCluster* c : KwMCluster::allRegistered()) {
        if (found == nullptr && !(c->name == here) &&
            (KwMCluster::listNames(c->inbound_hosts, host, "") || KwMCluster::listNames(c->outbound_hosts, host, ""))) {
            found = c;
            continue;   // its reference is the caller's
        }
        c->rel_ref("std::vector<KwMCluster*> KwMCluster::allRegistered()");
    }
    return found;
}

int checkClusterUserExcludeInclude(Job* job, string& message)
{
    KwMCluster* local = local_record();
    if (local == nullptr || job == nullptr) {
        if (local) local->rel_ref(kLabel);
        return 0;
    }
    Credential* c = job->credential();
    const char* user = c ? c->uname.chars() : "";
    int ok = admits_name(user, local->include_users, local->exclude_users);
    if (!ok)
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_CATALOG, 56, 71,
                     "%1$sThe user %2$s of job %3$s is not admitted to cluster %4$s.\n", "", user,
                     job->id().chars(), local->name.chars());
    local->rel_ref(kLabel);
    return ok ? 0 : 1;
}

namespace {

// The one step check of groups and classes: the first step whose value the
// lists refuse, its text formatted with the message number.
int check_steps(Job* job, string& message, int number, const char* text,
                const Vector<string> KwMCluster::*include, const Vector<string> KwMCluster::*exclude,
                const SharedText StepVars::*field)
{
    KwMCluster* local = local_record();
    if (local == nullptr || job == nullptr) {
        if (local) local->rel_ref(kLabel);
        return 0;
    }
    int refused = 0;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st && !refused; st = job->getNextJobStep(cur)) {
        StepVars* v = st->stepVars();
        const char* value = v ? (v->*field).chars() : "";
        if (admits_name(value, local->*include, local->*exclude)) continue;
        refused = 1;
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_CATALOG, 56, number, text, "", value, st->id().chars(),
                     local->name.chars());
    }
    local->rel_ref(kLabel);
    return refused;
}

}  // namespace

int checkClusterGroupExcludeInclude(Job* job, string& message)
{
    return check_steps(job, message, 72, "%1$sThe group %2$s of step %3$s is not admitted to cluster %4$s.\n",
                       &KwMCluster::include_groups, &KwMCluster::exclude_groups, &StepVars::group);
}

int checkClusterClassExcludeInclude(Job* job, string& message)
{
    return check_steps(job, message, 73, "%1$sThe class %2$s of step %3$s is not admitted to cluster %4$s.\n",
                       &KwMCluster::include_classes, &KwMCluster::exclude_classes, &StepVars::jobClass);
}
