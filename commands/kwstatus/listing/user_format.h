// kwstatus -f (the columns the user names, in the order named) and -r (the
// same fields without header, one line per machine, "!" between fields).
#ifndef VORAX_COMMANDS_KWSTATUS_LISTING_USER_FORMAT_H
#define VORAX_COMMANDS_KWSTATUS_LISTING_USER_FORMAT_H

#include "common/display_record.h"
#include "listing/mach_status_short.h"

// The width flags of -f, set once per table by Set_F_FORMAT_Flags.
extern int F_FORMAT_virt_mem_64, F_FORMAT_real_mem_64, F_FORMAT_exe_disk_64, F_FORMAT_load_avg_large;

// The category word (without "%"): 0 and its code; -2 and the code for one
// of the n codes given already; -1 and code -1 for an unknown word.
int CheckUserFormat(const char* keyword, int* codes_so_far, int count, int* code);
void Set_F_FORMAT_Flags(const MACH_STATUS_SHORT* recs, int count);
// The column of a category code after the table is filled (by
// Set_F_FORMAT_Flags and the first header call); null for an unknown code.
DISPLAY_RECORD* user_format_column(int code);
void init_user_format_columns();
// Call type 1 the header, 8 measure the record (under -W), 4 the record's
// row.
void DisplayUser_F_Format(int type, const int* codes, int count, const MACH_STATUS_SHORT* r);
void DisplayUser_R_Format(const int* codes, int count, const MACH_STATUS_SHORT* r);

#endif
