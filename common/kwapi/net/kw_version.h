// The version line every program prints for "-v": catalogued message 1/1,
// "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", with the program's name and the
// build's release, build level, build date, system label and build number.
#ifndef VORAX_KWAPI_NET_KW_VERSION_H
#define VORAX_KWAPI_NET_KW_VERSION_H

// The release level as a dotted number string ("0.1.0").
const char* kw_release_level();
// Prints the version line of program on standard output, through a
// standard-output printer made the default printer.
void kw_print_version(const char* program);

// The values every program prints in its version line after its name:
// release, service level, build date, system label and build number.
struct KwCommandVersion {
    const char* release;
    const char* serviceLevel;
    const char* buildDate;
    const char* system;
    int buildNumber;
};
const KwCommandVersion& kw_command_version();

#endif
