// The message catalogue "vorax.cat" (an X/Open catalogue built by gencat).
//
// Lookup order for a catalogue name without a '/':
//   1. the directories in the environment variable VORAX_CATALOG_PATH
//      (colon-separated); when it is set and not empty, only these are
//      searched, so that a test or an administrator can point it at an
//      empty directory to get the default texts;
//   2. the build's catalogue directory (VORAX_CATALOG_DIR);
//   3. catopen's own search through NLSPATH and the locale.
// Set-user-id programs ignore VORAX_CATALOG_PATH.
#ifndef VORAX_FOUNDATION_LOG_KW_CATALOG_H
#define VORAX_FOUNDATION_LOG_KW_CATALOG_H

// Opens the catalogue; null when it is found nowhere.
void* vorax_catopen(const char* name);
void vorax_catclose(void* catd);

// The catalogued text of (set, number), or def when the catalogue is null,
// has no such message, or its text does not take the same arguments as
// def (a text whose conversions disagree with the caller's arguments, or
// that contains %n, is never used).
const char* vorax_catgets(void* catd, int set, int number, const char* def);

// 1 when every argument that fmt converts is converted by def with the
// same type, and fmt uses no %n; 0 otherwise.
int vorax_formats_compatible(const char* fmt, const char* def);

#endif
