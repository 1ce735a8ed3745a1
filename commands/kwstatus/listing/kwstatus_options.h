// What the options of kwstatus set and every listing reads: -W, -D, the
// cluster's SCHEDULE_BY_RESOURCES names and the footnote marks that the
// machine records raise while they are built.
#ifndef VORAX_COMMANDS_KWSTATUS_LISTING_KWSTATUS_OPTIONS_H
#define VORAX_COMMANDS_KWSTATUS_LISTING_KWSTATUS_OPTIONS_H

#include <string>
#include <vector>

extern int W_option;
extern int Cmd_Debug;
extern std::vector<std::string> schedule_by_resources_list;
// A resource is not in the SCHEDULE_BY_RESOURCES list ("*").
extern int schedule_by_resources_flag1;
// A total comes from the execution daemon ("+").
extern int resources_from_startd;
// A resource was created automatically ("<").
extern int resource_generated;
// Some machine of the -R table has its execution daemon down ("#").
extern int some_startd_is_down;

#endif
