// The listings of kwqres over the reservation objects of the query: the
// standard table, the long listing and the raw lines, with the option
// state the command line sets.
#ifndef VORAX_COMMANDS_KWQRES_LISTING_RESERVATION_LISTING_H
#define VORAX_COMMANDS_KWQRES_LISTING_RESERVATION_LISTING_H

#include <string>
#include <vector>

#include "common/display_record.h"

class KwQuery;
class Element;
class Reservation;

// query_mode bits.
enum { KWQRES_LONG = 2, KWQRES_RAW = 4 };

extern int query_mode;
extern int s_option, W_option, R_option, b_option, e_option;
extern int begin_time_int, end_time_int;
// Every requested identifier in full form (with its occurrence number
// when one was given), sorted and without duplicates; the listings
// consume it.
extern std::vector<std::string> reservationlist_with_oid;
extern int res_rec_size;
extern int display_record_number;
// The columns of the standard table.
extern DISPLAY_RECORD dispRecs[7];
// Whether the cluster has Hexaspan support (the seventh column and the QX
// lines): MACHINE_LINE_SUPPORT of the cluster's configuration.
extern int hexaspan_support;

// Puts the option state back to its start (for a second run in one
// process).
void reset_listing_state();

// The state word: short ("W") in the table, long ("WAITING") in the long
// and raw listings.
const char* reservation_state_string(int state);
const char* enum_to_connection(int connection);
// Machine names (kind 4) up to their first dot; job-step identifiers
// (kind 8) with the host up to its first dot.
std::string chop_domain(const std::string& name, int kind);

// The first occurrence number of a recurring reservation within the
// window (bounds 0: not given) in *first, the last in *last (-2: no
// limit); -1 when none.
int CalculateOid(Reservation* r, int* first, int* last, int begin, int end);

void init_default_disp_recs();
// type 8 collects the rows of the objects; 1 prints the heading line, 2
// the rule line, 4 the rows (collecting them first when type 8 did not).
void DisplayStandardList(int type, KwQuery* query, Element* first);
// The long (query_mode 2) or raw (4) listing of the objects.
void DisplayLongList(KwQuery* query, Element* first);

// The lines that describe a recurrence rule, as the long listing prints
// them.
std::vector<std::string> recurrence_description(const std::string& rule);

#endif
