// The accounting collection command lines.
#include "report_window.h"

#include <cstring>
#include <string>

#include "config_facts.h"
#include "debug_print.h"
#include "kwapi/process/shell_quote.h"
#include "senders.h"

char* cmdCollectAcctMrg(const char* directory)
{
    std::string line = "kwacctmrg -h ";
    for (const std::string& m : machine_selection) line += shell_quote(m) + " ";
    if (directory && *directory) line += "-d " + shell_quote(directory);
    return xl_strdup(line.c_str());
}

char* cmdCollectAcctRes(const char* directory)
{
    std::string line = "kwacctmrg -R ";
    if (!machine_selection.empty()) {
        line += " -h ";
        for (const std::string& m : machine_selection) line += shell_quote(m) + " ";
    }
    if (directory && *directory) line += "-d " + shell_quote(directory);
    xvorax_dprintf(XD_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
    return xl_strdup(line.c_str());
}
