#include "fairshare/cm_fair_share.h"

#include <cfloat>

#include "kwapi/config/config_store.h"
#include "foundation/log/kw_debug.h"

int FairShare::isOn = 0;
int FairShare::fair_share_total_shares = 0;
int FairShare::fair_share_interval = 0;

int cmFairShare::number_of_processors = 0;
int cmFairShare::number_of_QX_cnodes = 0;
double cmFairShare::cpu_per_share = 0.0;
double cmFairShare::cnode_seconds_per_share = 0.0;

void FairShare::readConfiguration()
{
    ConfigStore& c = ConfigStore::instance();
    fair_share_total_shares = c.get_int("FAIR_SHARE_TOTAL_SHARES", 0);
    fair_share_interval = c.get_int("FAIR_SHARE_INTERVAL", 168);
    isOn = fair_share_total_shares > 0 ? 1 : 0;
}

void FairShare::printData(const char* label)
{
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: fair_share_total_shares=%d, fair_share_interval=%d hours\n", label,
             fair_share_total_shares, fair_share_interval);
}

namespace {

// One per-share figure: interval x count x 1200 / shares.
void per_share(const char* label, const char* changedLine, int count, double& value)
{
    double total = static_cast<double>(FairShare::fair_share_interval) * count * 1200.0;
    double fresh;
    if (FairShare::fair_share_total_shares == 0) {
        fresh = DBL_MAX;
        total = 0.0;
    } else {
        fresh = total / FairShare::fair_share_total_shares;
    }
    if (fresh != value)
        dprintfx(0, D_FAIRSHARE_HI, changedLine, label, value, fresh, total);
    value = fresh;
}

}  // namespace

void cmFairShare::calculateCpuPerShare(const char* label)
{
    per_share(label,
              "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; "
              "total_effective_cpu = %.9g seconds.\n",
              number_of_processors, cpu_per_share);
}

void cmFairShare::calculateCnodeSecondsPerShare(const char* label)
{
    per_share(label,
              "FAIRSHARE: %s: cnode_seconds_per_share has changed from %.9g seconds to %.9g seconds; "
              "total_effective_cnode_seconds = %.9g seconds.\n",
              number_of_QX_cnodes, cnode_seconds_per_share);
}

void cmFairShare::addProcessors(int count, const char* machine, const char* label)
{
    int before = number_of_processors;
    number_of_processors += count > 0 ? count : 0;
    dprintfx(0, D_FAIRSHARE_HI,
             "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
             label, before, number_of_processors, machine, count);
    if (FairShare::isOn)
        calculateCpuPerShare(label);
}
