// The fair-share table kwfs lists from the central manager's answer.
#ifndef VORAX_COMMANDS_KWFS_LISTING_FAIR_SHARE_LISTING_H
#define VORAX_COMMANDS_KWFS_LISTING_FAIR_SHARE_LISTING_H

class Element;

// Lists the one fair-share object of a query's answer: the central
// manager's time, the total shares, the interval, then one line per user
// and group, with a column of the machine line's used shares when qx is
// set. An answer of any other number of objects lists nothing; returns
// whether anything was listed.
bool print_fair_share_listing(Element* obj, int count, bool qx);

#endif
