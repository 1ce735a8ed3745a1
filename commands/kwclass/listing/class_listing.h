// The listings of kwclass: the short table (one row per class: name, CPU
// limits, free and maximum slots, description), the long entry of a class,
// and the notes that name the classes whose slot figures are held down by
// MAX_STARTERS or MAXJOBS.
#ifndef VORAX_COMMANDS_KWCLASS_LISTING_CLASS_LISTING_H
#define VORAX_COMMANDS_KWCLASS_LISTING_CLASS_LISTING_H

#include <string>
#include <vector>

#include "common/display_record.h"
#include "foundation/containers/kw_string.h"

class Element;

// -W: no truncation of names and comments; the columns grow to the widest
// value.
extern int W_option;

// One row of the short table.
struct CLASS_STD_RECORD {
    std::string name;
    long long jobCpuLimit = -1;   // hard, seconds
    long long cpuLimit = -1;      // hard, seconds
    int freeSlots = 0;
    int maxSlots = 0;
    std::string comment;
};

// The twelve column descriptors: the first heading line (0-5) and the
// second (6-11) over six columns.
extern DISPLAY_RECORD dispRecs[12];
void init_default_disp_recs();

// Modes of FormatClassShortRecord: measuring widens the Name, Free, Max and
// Description columns to the values; formatting joins the six cells.
enum { CLASS_FORMAT = 4, CLASS_MEASURE = 8 };
void FormatClassShortRecord(string& out, int mode, const char* name, long long jobCpuLimit, long long cpuLimit,
                            int freeSlots, int maxSlots, const char* comment);
// The heading lines and the rule, then every row (the rows are measured
// first with -W).
void DisplayShortTable(const std::vector<CLASS_STD_RECORD>& rows);

// A comment without its surrounding double quotes (a leading one, and a
// trailing one when there is a leading one).
std::string RemoveQuotes(const char* comment);
// "User " and the name, right-aligned in width characters, cut at width.
std::string pad_class_user_name(const char* user, int width);

// The long entry of one class object; the Allow_Scale_Across line only
// when scaleAcross is set.
void PrintClassLong(Element* cls, int scaleAcross);

// The classes whose figures a limit holds down (constraint flag bits of
// the class object: 1 free slots by MAX_STARTERS, 2 maximum slots by
// MAX_STARTERS, 4 free slots by MAXJOBS).
struct ConstraintLists {
    std::vector<std::string> classes_with_freevalue_limited_by_max_starters;
    std::vector<std::string> classes_with_maxvalue_limited_by_max_starters;
    std::vector<std::string> classes_with_freevalue_limited_by_max_jobs;
    void add(const char* name, int flags);
    void clear();
};
// The notes over every class of the lists, or (class list given) over the
// named classes in the order named; nothing when none qualifies.
void DisplayConstrainedGlobalInfo(const ConstraintLists& l);
void DisplayConstrainedClassListInfo(const ConstraintLists& l, char** selected);

#endif
