// The security settings of the cluster configuration that the request
// commands check before they send: whether DCE is enabled, the security
// mechanism in force and the administrator and services groups.
#ifndef VORAX_COMMANDS_COMMON_SECURITY_SETTINGS_H
#define VORAX_COMMANDS_COMMON_SECURITY_SETTINGS_H

#include <string>

struct SecuritySettings {
    // Reads DCE_ENABLEMENT, SECURITY_MECHANISM, DCE_ADMIN_GROUP,
    // DCE_SERVICES_GROUP, SEC_ADMIN_GROUP and SEC_SERVICES_GROUP.
    static SecuritySettings read();

    // The mechanism is BRAVIS (compared without case).
    bool bravis() const;
    // The keyword DCE messages name for the administrator group:
    // "SEC_ADMIN_GROUP" under the mechanism "DCE", else "DCE_ADMIN_GROUP".
    const char* dceAdminKeyword() const;
    const char* dceServicesKeyword() const;

    // The group settings check of kwhold: with DCE enabled the DCE
    // administrator group, under BRAVIS the mechanism's administrator group
    // must be set; otherwise 2512-191 is printed and -1 answered. The group
    // the refusal of the command names (empty in every other case) is
    // stored in group.
    int checkAdminGroup(std::string& group) const;
    // The full check of the favor commands: with DCE enabled the caller's
    // DCE identity is needed (this system has none: 2512-190); under BRAVIS
    // the administrator group must be set (2512-191) and the central
    // manager decides the rest; otherwise the caller must be an
    // administrator (2512-025). -1 after the message, else 0; the group the
    // refusal of the command names (the SEC_ADMIN_GROUP value under BRAVIS,
    // else empty) is stored in group.
    int checkAdministrator(std::string& group) const;

    int dceEnabled = 0;
    std::string mechanism;
    std::string dceAdminGroup, dceServicesGroup;
    std::string secAdminGroup, secServicesGroup;
};

// Prints 2512-191 for the mechanism and keyword (one blank after "The").
void print_group_not_set(const char* mechanism, const char* keyword);
// Prints 2512-193: the central manager refused the command, BRAVIS being
// enabled and the caller no member of the administrator group named; the
// group's kind is "UNIX" unless another is given (kwacctmrg's "BRAVIS").
void print_admin_refusal(const std::string& group, const char* kind = "UNIX");
// Prints the refusal of an administrator command's configuration check:
// -1 2512-023, -2 2512-007, -3 2512-025; nothing for another value.
void print_config_refusal(int rc);

#endif
