#include "listing/cluster_listing.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/display_record.h"
#include "foundation/log/kw_debug.h"
#include "common/cmd_lists.h"
#include "listing/kwstatus_options.h"
#include "records/machine/kw_cluster.h"

void GetScheduleByResourcesList(KwCluster* cluster)
{
    schedule_by_resources_list.clear();
    if (cluster == nullptr) return;
    for (int i = 0; i < cluster->scheduleByResources.size(); i++)
        schedule_by_resources_list.push_back(cluster->scheduleByResources[i].chars());
}

int ProcessClusterInfo(char** hosts, KwCluster* cluster)
{
    // The job queue daemons' multicluster definitions are asked for only
    // in a multicluster set.
    if (cluster == nullptr || !cluster->multiclusterIndicator) {
        dprintfx(0x83, 0, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
        return 0;
    }
    // The job queue daemons do not answer the cluster information query in
    // this release: each one asked is reported unreachable.
    std::vector<std::string> asked;
    for (char** h = hosts; h != nullptr && *h != nullptr; h++)
        if (**h) asked.push_back(*h);
    if (asked.empty()) {
        char here[256] = "";
        gethostname(here, sizeof here - 1);
        asked.push_back(here);
    }
    const char* name = cluster->name.chars();
    for (const std::string& h : asked) {
        dprintfx(0x83, 0, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n", MyName, h.c_str(),
                 name);
        dprintfx(0x83, 0, 15, 135,
                 "%1$s: 2512-302 Unable to retrieve multicluster information from Schedd \"%2$s\" in cluster \"%3$s\".\n",
                 MyName, h.c_str(), name);
    }
    return 1;
}

std::string decorated_floating_name(const std::string& name, int* marked)
{
    bool listed = false;
    for (const std::string& s : schedule_by_resources_list) listed = listed || strcasecmp(s.c_str(), name.c_str()) == 0;
    if (listed) return !W_option && name.size() > 30 ? name.substr(0, 29) + "-" : name;
    if (marked) *marked = 1;
    return W_option || name.size() < 30 ? name + "*" : name.substr(0, 28) + "-*";
}

int ProcessClusterResourceInfo(KwCluster* cluster)
{
    GetScheduleByResourcesList(cluster);
    struct Res {
        std::string name;
        unsigned long long total, available;
    };
    std::vector<Res> res;
    int marked = 0, large = 0;
    const int n = cluster == nullptr ? 0 : cluster->floatingNames.size();
    for (int i = 0; i < n; i++) {
        if (i >= cluster->floatingTotals.size() || i >= cluster->floatingAvailable.size() ||
            cluster->floatingNames[i].empty()) {
            dprintfx(0x83, 0, 15, 109,
                     "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                     "manager.\n",
                     MyName);
            return 1;
        }
        Res r{decorated_floating_name(cluster->floatingNames[i].chars(), &marked), cluster->floatingTotals[i],
              cluster->floatingAvailable[i]};
        if (r.total > 10000000000000ULL) large = 1;
        res.push_back(r);
    }
    if (res.empty()) {
        dprintfx(0x83, 0, 15, 106, "%1$s: No floating consumable resource is defined in this Vorlane cluster.\n", MyName);
        return 0;
    }
    std::sort(res.begin(), res.end(), [](const Res& a, const Res& b) { return a.name < b.name; });
    DISPLAY_RECORD cols[3];
    set_disp_rec(&cols[0], "Floating Resource", 15, 227, 30);
    set_disp_rec(&cols[1], "Available", 15, 228, large ? 20 : 13);
    set_disp_rec(&cols[2], "Total", 15, 229, large ? 20 : 13);
    if (W_option)
        for (const Res& r : res) resize_disp_rec(&cols[0], r.name.c_str());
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
        resize_disp_rec(&cols[i], h[i].c_str());
    }
    print(h[0], h[1], h[2]);
    string s0, s1, s2;
    print_separator(s0, &cols[0], "-");
    print_separator(s1, &cols[1], "-");
    print_separator(s2, &cols[2], "-");
    print_listing_line((std::string(s0.chars()) + " " + s1.chars() + " " + s2.chars()).c_str());
    for (const Res& r : res) print(r.name, std::to_string(r.available), std::to_string(r.total));
    if (marked) {
        NewLine();
        dprintfx(0x83, 0, 15, 110, "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    }
    return 0;
}
