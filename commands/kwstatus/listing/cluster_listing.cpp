/*
 * Prints two listings for a KwCluster record: its multicluster definitions, fetched from job queue
 * daemons, and its floating resources, read straight from the record. The first settles on a
 * cluster name and a list of hosts, asks the hosts in turn through one reused query object and
 * prints the returned objects from a table of fields. The second loads the global
 * schedule_by_resources_list, decorates each resource name against it, then sorts and prints the
 * rows. The list therefore has to be loaded before a name is decorated, and the column widths have
 * to be settled before the first line goes out.
 */
#include "listing/cluster_listing.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "common/display_record.h"
#include "foundation/log/kw_debug.h"
#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "listing/kwstatus_options.h"
#include "listing/resource_listing.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/config/cluster_lists.h"
#include "records/machine/kw_machine.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_cluster.h"

// Rebuilds the global list on each call, so repeated calls do not pile up duplicates. A null
// cluster leaves it empty, and decorated_floating_name then treats every name as unlisted.
void GetScheduleByResourcesList(KwCluster* cluster)
{
    schedule_by_resources_list.clear();
    if (cluster == nullptr) return;
    for (int i = 0; i < cluster->scheduleByResources.size(); i++)
        schedule_by_resources_list.push_back(cluster->scheduleByResources[i].chars());
}

namespace {

// One cluster information object: each line whose field the object
// carries, in the listing's order, then an empty line.
void display_cluster_definition(Element* obj)
{
    // kind has to match what kw_get_data stores for the field: a char* for TEXT, an int for INT
    // and BOOL. The text's conversion has to agree as well: %1$d for INT, %1$s for the other two.
    struct Line {
        int field, number;
        const char* text;
        enum { TEXT, INT, BOOL } kind;
    };
    static const Line lines[] = {
        {KW_MCLUSTER_NAME, 138, "%1$s: type = cluster\n", Line::TEXT},
        {KW_MCLUSTER_LOCAL, 148, "\tLocal = %1$s\n", Line::BOOL},
        {KW_MCLUSTER_INBOUND_SCHEDD_PORT, 139, "\tinbound_schedd_port = %1$d\n", Line::INT},
        {KW_MCLUSTER_SECURE_SCHEDD_PORT, 158, "\tsecure_schedd_port = %1$d\n", Line::INT},
        {KW_MCLUSTER_SECURITY, 159, "\tmulticluster_security = %1$s\n", Line::TEXT},
        {KW_MCLUSTER_SSL_CIPHER_LIST, 160, "\tssl_cipher_list = %1$s\n", Line::TEXT},
        {KW_MCLUSTER_INBOUND_HOSTS, 140, "\tinbound_hosts = %1$s\n", Line::TEXT},
        {KW_MCLUSTER_OUTBOUND_HOSTS, 141, "\toutbound_hosts = %1$s\n", Line::TEXT},
        {KW_MCLUSTER_INCLUDE_USERS, 142, "\tinclude_users = %1$s\n", Line::TEXT},
        {KW_MCLUSTER_EXCLUDE_USERS, 143, "\texclude_users = %1$s\n", Line::TEXT},
        {KW_MCLUSTER_INCLUDE_GROUPS, 144, "\tinclude_groups = %1$s\n", Line::TEXT},
        {KW_MCLUSTER_EXCLUDE_GROUPS, 145, "\texclude_groups = %1$s\n", Line::TEXT},
        {KW_MCLUSTER_INCLUDE_CLASSES, 146, "\tinclude_classes = %1$s\n", Line::TEXT},
        {KW_MCLUSTER_EXCLUDE_CLASSES, 147, "\texclude_classes = %1$s\n", Line::TEXT},
        {KW_MCLUSTER_MAIN_SCALE_ACROSS, 242, "\tmain_scale_across_cluster  = %1$s\n", Line::BOOL},
        {KW_MCLUSTER_ALLOW_SCALE_ACROSS, 243, "\tallow_scale_across_jobs = %1$s\n", Line::BOOL},
    };
    for (const Line& l : lines) {
        if (l.kind == Line::TEXT) {
            // The returned text is freed here. Starting from null keeps the free harmless when the
            // call fails or stores nothing, and a null text drops the line.
            char* text = nullptr;
            if (kw_get_data(obj, l.field, &text) == 0 && text != nullptr) dprintfx(0x83, 0, 15, l.number, l.text, text);
            std::free(text);
            continue;
        }
        int v = 0;
        // Only a failed call drops a number. A zero is still printed, as "= 0" for a port or "=
        // False" for a BOOL.
        if (kw_get_data(obj, l.field, &v) != 0) continue;
        if (l.kind == Line::INT) dprintfx(0x83, 0, 15, l.number, l.text, v);
        else dprintfx(0x83, 0, 15, l.number, l.text, v ? "True" : "False");
    }
    dprintfx(3, 0, "\n");
}

}  // namespace

int ProcessClusterInfo(char** hosts, KwCluster* cluster, CmdFrame* frame)
{
    // The job queue daemons' multicluster definitions are asked for only
    // in a multicluster set.
    if (cluster == nullptr || !cluster->multiclusterIndicator) {
        dprintfx(0x83, 0, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
        return 0;
    }
    // The cluster shown: the one -X names (KW_CLUSTER_LIST), else this one.
    const char* env = std::getenv("KW_CLUSTER_LIST");
    // An empty KW_CLUSTER_LIST counts as unset. Otherwise its whole text is used as one cluster
    // name, and remote is 1 even if that name is this cluster's own.
    int remote = env && *env;
    std::string name = remote ? env : cluster->name.chars();
    KwQuery* query = kw_query(KW_QUERY_CLUSTER_INFO);
    if (query == nullptr) InternalErrors();
    // A host list asks every daemon of it; otherwise the cluster's inbound
    // job queue daemons (another cluster) or this cluster's outbound ones,
    // until one answers.
    std::vector<std::string> asked;
    // Judged by the first pointer, not by its text: a list holding only empty strings is still a
    // host list. Nothing is then looked up, asked stays empty and the "No Schedd host found" line
    // ends the listing.
    const bool listed = hosts != nullptr && hosts[0] != nullptr;
    for (char** h = hosts; h != nullptr && *h != nullptr; h++)
        if (**h) asked.push_back(*h);
    if (!listed) {
        SimpleVector<KwMachine*> list;
        string why;
        int got = remote ? getRemoteInboundScheddList(string(name.c_str()), list, why)
                         : getLocalOutboundScheddList(string(name.c_str()), list);
        for (int i = 0; got == 0 && i < list.size(); i++) asked.push_back(list[i]->name.chars());
        // Only this cluster can fall back on the local host. When the lookup for another cluster
        // fails, asked stays empty.
        if (got != 0 && !remote) asked.push_back(ApiProcess::create(1)->officialHostname());
    }
    int rc = 0;
    for (const std::string& h : asked) {
        dprintfx(0x83, 0, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n", MyName, h.c_str(),
                 name.c_str());
        // The query is reused for each host, so the previous answer's objects are released before
        // the next request is set.
        kw_free_objs(query);
        if (kw_set_request(query, QueryParms::QUERY_ALL, nullptr, 0) != 0) InternalErrors();
        int count = 0, err = 0;
        // The layer's connection trace is not the command's output.
        if (frame) frame->toNull();
        Element* obj = kw_get_objs(query, KW_SCHEDD, h.c_str(), &count, &err);
        if (frame) frame->toStdout();
        // A real failure moves on to the next host, in the unlisted case too. rc then stays 1 even
        // when a later host answers.
        if (obj == nullptr && err < 0 && err != KWQ_NOTHING_MATCHED) {
            dprintfx(0x83, 0, 15, 135,
                     "%1$s: 2512-302 Unable to retrieve multicluster information from Schedd \"%2$s\" in cluster "
                     "\"%3$s\".\n",
                     MyName, h.c_str(), name.c_str());
            rc = 1;
            kw_error(nullptr, 1);
            continue;
        }
        if (obj == nullptr) {
            dprintfx(0x83, 0, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
            kw_error(nullptr, 1);
        }
        // The daemon may belong to another cluster than the one named. If "east" was asked for and
        // the first object is the daemon's own cluster "west", its definitions are skipped and the
        // next host is tried.
        if (obj != nullptr && remote) {
            KwMCluster* first = dynamic_cast<KwMCluster*>(obj);
            if (first && first->answeringLocal && !(first->name == name.c_str())) {
                dprintfx(0x83, 0, 15, 157, "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster \"%4$s\".\n\n",
                         MyName, h.c_str(), first->name.chars(), name.c_str());
                continue;
            }
        }
        // Remembered now because the loop below runs obj down to null, and the version lines are
        // wanted only after something was shown.
        int shown = obj != nullptr;
        for (; obj != nullptr; obj = kw_next_obj(query)) display_cluster_definition(obj);
        KwQueryClusterInfo* info = dynamic_cast<KwQueryClusterInfo*>(query);
        if (shown && remote && info && !info->versionText().empty()) {
            dprintfx(0x83, 0, 15, 233, "\n%1$s schedd gateway Version:\n", name.c_str());
            dprintfx(0x83, 0, 15, 234, "%1$s:   %2$s\n", h.c_str(), info->versionText().chars());
        }
        // Without a host list the first host that gets this far ends the search, and a "nothing
        // matched" reply counts as an answer.
        if (!listed) break;
    }
    if (asked.empty())
        dprintfx(0x83, 0, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", MyName, name.c_str());
    // The last answer's objects go first, then the query that delivered them.
    kw_free_objs(query);
    kw_deallocate(query);
    return rc;
}

// The names arrive decorated, so the mark takes part in the order: "ab*" sorts before "abc", since
// '*' precedes the letters in ASCII.
int Comp_CLUSTER_RES(const CLUSTER_RES* a, const CLUSTER_RES* b)
{
    return strcmp(a->name.c_str(), b->name.c_str());
}

int CmpNoCase(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str());
}

// Without -W the result fits 30 characters, mark included. A listed name of 31 is cut to 29 plus
// "-"; an unlisted one of 29 gains "*", and one of 30 becomes 28 plus "-*". marked may be null and
// is never cleared here, so one flag can collect over many names.
std::string decorated_floating_name(const std::string& name, int* marked)
{
    bool listed = false;
    for (const std::string& s : schedule_by_resources_list) listed = listed || CmpNoCase(s, name) == 0;
    if (listed) return !W_option && name.size() > 30 ? name.substr(0, 29) + "-" : name;
    if (marked) *marked = 1;
    return W_option || name.size() < 30 ? name + "*" : name.substr(0, 28) + "-*";
}

// Some floating resource's total is above 10000000000000: the amount
// columns are 20 wide instead of 13.
int F_resource_larger = 0;

int ProcessClusterResourceInfo(KwCluster* cluster)
{
    GetScheduleByResourcesList(cluster);
    std::vector<CLUSTER_RES> res;
    int marked = 0;
    F_resource_larger = 0;
    // A null cluster counts as having no resources and ends in the "No floating consumable
    // resource" line with return code 0.
    const int n = cluster == nullptr ? 0 : cluster->floatingNames.size();
    for (int i = 0; i < n; i++) {
        // Names, totals and available amounts are parallel vectors matched by index. A missing
        // amount or an empty name ends the listing with 1 before any row has been printed.
        if (i >= cluster->floatingTotals.size() || i >= cluster->floatingAvailable.size() ||
            cluster->floatingNames[i].empty()) {
            dprintfx(0x83, 0, 15, 109,
                     "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                     "manager.\n",
                     MyName);
            return 1;
        }
        CLUSTER_RES r{decorated_floating_name(cluster->floatingNames[i].chars(), &marked), cluster->floatingTotals[i],
              cluster->floatingAvailable[i]};
        if (r.total > 10000000000000ULL) F_resource_larger = 1;
        res.push_back(r);
    }
    if (res.empty()) {
        dprintfx(0x83, 0, 15, 106, "%1$s: No floating consumable resource is defined in this Vorlane cluster.\n", MyName);
        return 0;
    }
    // std::sort needs a strict "less than", hence the test for a negative result; equal names must
    // give false.
    std::sort(res.begin(), res.end(),
              [](const CLUSTER_RES& a, const CLUSTER_RES& b) { return Comp_CLUSTER_RES(&a, &b) < 0; });
    DISPLAY_RECORD cols[3];
    set_disp_rec(&cols[0], "Floating Resource", 15, 227, 30);
    set_disp_rec(&cols[1], "Available", 15, 228, F_resource_larger ? 20 : 13);
    set_disp_rec(&cols[2], "Total", 15, 229, F_resource_larger ? 20 : 13);
    // Needed only with -W: otherwise the decorated names already fit the 30 wide column.
    if (W_option)
        for (const CLUSTER_RES& r : res) resize_disp_rec(&cols[0], r.name.c_str());
    auto print = [&](const std::string& a, const std::string& b, const std::string& c) {
        string x, y, z;
        print_with_width(x, &cols[0], a.c_str(), 0);
        print_with_width(y, &cols[1], b.c_str(), 0);
        print_with_width(z, &cols[2], c.c_str(), 0);
        print_listing_line((std::string(x.chars()) + " " + y.chars() + " " + z.chars()).c_str());
    };
    std::string h[3];
    for (int i = 0; i < 3; i++) {
        h[i] = disp_heading(&cols[i]).chars();
        // Headings are fitted before anything is printed, so that heading, separator and rows are
        // all laid out with the same widths.
        resize_disp_rec(&cols[i], h[i].c_str());
    }
    print(h[0], h[1], h[2]);
    string s0, s1, s2;
    const std::string unit = separator_unit();
    print_separator(s0, &cols[0], unit.c_str());
    print_separator(s1, &cols[1], unit.c_str());
    print_separator(s2, &cols[2], unit.c_str());
    print_listing_line((std::string(s0.chars()) + " " + s1.chars() + " " + s2.chars()).c_str());
    auto amount = [](unsigned long long v) {
        string t;
        dprintfToBuf(t, 3, "%-llu", v);
        return std::string(t.chars());
    };
    for (const CLUSTER_RES& r : res) print(r.name, amount(r.available), amount(r.total));
    if (marked) {
        NewLine();
        dprintfx(0x83, 0, 15, 110, "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    }
    return 0;
}
