// The columns the user chooses for kwq: "-f" as a table, "-r" as raw
// lines whose fields are separated by "!".
#ifndef VORAX_COMMANDS_KWQ_LISTING_CUSTOM_LISTING_H
#define VORAX_COMMANDS_KWQ_LISTING_CUSTOM_LISTING_H

#include "listing/kwq_step.h"

// Sets the column entries of the categories (entry 28 + the bit of each).
void init_user_disp_recs();
// Header (1), separator (2), line (4) and width (8) passes of "-f".
void Display_F_Format(int pass, _kwq_step* step, int* codes, int count);
void Display_R_Format(_kwq_step* step, int* codes, int count);

#endif
