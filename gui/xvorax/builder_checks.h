// The builder's checks of two keyword values, shared by the dialogs that
// take them and the reader that restores a job command file: a task
// geometry (braces around groups of task numbers in parentheses, the
// numbers 0 to N-1 each once) and a resources statement (consumable
// resources with their amounts), whose amounts go to the resources
// dialog's controls.
#ifndef VORAX_GUI_XVORAX_BUILDER_CHECKS_H
#define VORAX_GUI_XVORAX_BUILDER_CHECKS_H

#include <string>

#include "builder_step.h"

// The first fault of a task geometry text: 0 for a valid (or empty) one,
// else the catalogue number (set 33) of its message, 246 to 258; for 256,
// *largest is the largest task number seen.
int geometry_fault(const char* text, int* largest);
// The catalogued message of a fault (2539-166 to 2539-178).
std::string geometry_message(int fault, int largest);
// 0 for a valid geometry, -1 otherwise. Typed by the user (quiet 0): the
// fault's message in an error box "error" over the parent (the nodes
// dialog, else the main window); restoring (quiet 1): no box.
int build_check_geometry(BuilderStep* step, const char* text, int quiet);

// Our rule for a consumable resource's name: a letter, then letters,
// digits and "_".
int IsAValidConsumableResourceName(const char* name);

// Where an accepted amount goes: the control of the index-th configured
// resource (builder_info.resource_names); a test or the resources dialog
// sets it.
extern void (*resource_control_set)(int index, const char* amount);
// Parses a resources statement: each item checked in turn, its amount
// (with its unit for the two memory resources) shown in its resource's
// control; an item of a resource that is not configured is skipped with
// 2539-188. 0 when the whole statement was taken, -1 at the first fault
// (after its message).
int build_restore_resources(const char* text);

#endif
