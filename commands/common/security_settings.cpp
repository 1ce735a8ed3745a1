// The security settings the request commands check.
#include "common/security_settings.h"

#include <strings.h>

#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/kw_user.h"

// Each call builds a new copy of the settings from the store, so a later change in the store does
// not reach an object already read. DCE counts as enabled only for the value 1; a setting of 2
// leaves it off.
SecuritySettings SecuritySettings::read()
{
    ConfigStore& c = ConfigStore::instance();
    SecuritySettings s;
    s.dceEnabled = c.get_int("DCE_ENABLEMENT", 0) == 1;
    s.mechanism = c.get_string("SECURITY_MECHANISM");
    s.dceAdminGroup = c.get_string("DCE_ADMIN_GROUP");
    s.dceServicesGroup = c.get_string("DCE_SERVICES_GROUP");
    s.secAdminGroup = c.get_string("SEC_ADMIN_GROUP");
    s.secServicesGroup = c.get_string("SEC_SERVICES_GROUP");
    return s;
}

bool SecuritySettings::bravis() const { return strcasecmp(mechanism.c_str(), "BRAVIS") == 0; }

// The mechanism is compared without case, so "dce" selects the SEC keyword too.
const char* SecuritySettings::dceAdminKeyword() const
{
    return strcasecmp(mechanism.c_str(), "DCE") == 0 ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
}

const char* SecuritySettings::dceServicesKeyword() const
{
    return strcasecmp(mechanism.c_str(), "DCE") == 0 ? "SEC_SERVICES_GROUP" : "DCE_SERVICES_GROUP";
}

// DCE is looked at first: when it is enabled, its group decides even if the mechanism is BRAVIS.
// With neither in force the answer is 0 and group stays empty, so 0 alone does not mean that a
// group was stored.
int SecuritySettings::checkAdminGroup(std::string& group) const
{
    group.clear();
    if (dceEnabled) {
        if (dceAdminGroup.empty()) {
            print_group_not_set("DCE", dceAdminKeyword());
            return -1;
        }
        group = dceAdminGroup;
    } else if (bravis()) {
        if (secAdminGroup.empty()) {
            print_group_not_set("BRAVIS", "SEC_ADMIN_GROUP");
            return -1;
        }
        group = secAdminGroup;
    }
    return 0;
}

// Clearing group first means that a failed check does not leave a name from an earlier call. The
// order of the tests matters: enabled DCE ends in a refusal whatever the mechanism is, and BRAVIS
// returns before the local administrator test is reached.
int SecuritySettings::checkAdministrator(std::string& group) const
{
    group.clear();
    if (dceEnabled) {
        // This system has no DCE: no caller has a DCE identity.
        dprintfx(0x83, 0, 8, 28,
                 "%1$s: 2512-190 DCE is enabled for this Vorlane cluster. However, %2$s is unable to determine your "
                 "DCE identity. Your DCE credentials may have expired.\n",
                 MyName, MyName);
        return -1;
    }
    if (bravis()) {
        if (secAdminGroup.empty()) {
            print_group_not_set("BRAVIS", "SEC_ADMIN_GROUP");
            return -1;
        }
        // With SEC_ADMIN_GROUP set to "ops", group becomes "ops" and the answer is 0. Membership
        // is not tested here; the name is kept for print_admin_refusal, should the central manager
        // refuse the request.
        group = secAdminGroup;
        return 0;
    }
    // This local test applies only when neither DCE nor BRAVIS is in force.
    if (!user_is_kw_administrator(MyName)) {
        dprintfx(0x83, 0, 1, 18, "%1$s: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n",
                 MyName);
        return -1;
    }
    return 0;
}

void print_group_not_set(const char* mechanism, const char* keyword)
{
    dprintfx(0x83, 0, 8, 35,
             "%1$s: 2512-191 %2$s is enabled for this Vorlane cluster. The %3$s keyword of the configuration file "
             "must be assigned a value.\n",
             MyName, mechanism, keyword);
}

// Only prints: ending the command is left to the caller. Other values, 0 among them, print
// nothing, so a result can be passed on without testing it first.
void print_config_refusal(int rc)
{
    switch (rc) {
    case -1: dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName); break;
    case -2:
        dprintfx(0x83, 0, 1, 8,
                 "%1$s: 2512-007 VORAX_ADMIN not specified in configuration file!\nNo administrator commands are "
                 "permitted.\n",
                 MyName);
        break;
    case -3:
        dprintfx(0x83, 0, 1, 18, "%1$s: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n",
                 MyName);
        break;
    default: break;
    }
}

// The mechanism name in the text is fixed, so this suits only a refusal under BRAVIS. The group is
// passed as a C string because the variadic call formats it with %s.
void print_admin_refusal(const std::string& group, const char* kind)
{
    dprintfx(0x83, 0, 8, 36,
             "%1$s: 2512-193 %2$s is enabled for this Vorlane cluster. Only members of the %3$s group %4$s are "
             "permitted to issue this command.\n",
             MyName, "BRAVIS", kind, group.c_str());
}
