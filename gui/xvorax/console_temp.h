// The console's private folder for the files it writes for its own use
// (the submit copies of the builder, the view copies): made at first use
// under TMPDIR (else /tmp) with a fresh name and mode 0700, so that no
// other local user can plant or take a name in it.
#ifndef VORAX_GUI_XVORAX_CONSOLE_TEMP_H
#define VORAX_GUI_XVORAX_CONSOLE_TEMP_H

#include <string>

// The folder, or "" when it cannot be made (logged).
const std::string& console_private_dir();
// A name of the folder that does not exist yet: "<prefix><n><suffix>",
// n the first free number from 0; "" when there is no folder.
std::string console_private_name(const char* prefix, const char* suffix);

#endif
