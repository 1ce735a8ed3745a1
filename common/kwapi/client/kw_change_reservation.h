// The library call of kwchres: a list of changes to one reservation,
// turned into the change request (ChangeReservation, 124) the central
// manager applies whole or not at all and answers with one code.
#ifndef VORAX_KWAPI_CLIENT_KW_CHANGE_RESERVATION_H
#define VORAX_KWAPI_CLIENT_KW_CHANGE_RESERVATION_H

// The change codes of a change list entry (the node-selection methods of
// kwmkres take the same numbers).
enum KwResChangeCode {
    RESERVATION_START_TIME = 0,          // text: "[mm/dd[/[cc]yy] ]HH:MM", or a first occurrence
    RESERVATION_ADD_START_TIME = 1,      // int: signed minutes
    RESERVATION_DURATION = 2,            // int: minutes
    RESERVATION_ADD_DURATION = 3,        // int: signed minutes
    RESERVATION_BY_NODE = 4,             // int: nodes
    RESERVATION_ADD_NUM_NODE = 5,        // int: signed nodes
    RESERVATION_BY_HOSTLIST = 6,         // list: hosts (may hold "free")
    RESERVATION_ADD_HOSTS = 7,           // list
    RESERVATION_DEL_HOSTS = 8,           // list
    RESERVATION_BY_JOBSTEP = 9,          // text: "[host.]jobid.stepid"
    RESERVATION_BY_JCF = 10,             // text: a job command file
    RESERVATION_USERLIST = 11,           // list
    RESERVATION_ADD_USERS = 12,          // list
    RESERVATION_DEL_USERS = 13,          // list
    RESERVATION_GROUPLIST = 14,          // list
    RESERVATION_ADD_GROUPS = 15,         // list
    RESERVATION_DEL_GROUPS = 16,         // list
    RESERVATION_MODE_SHARED = 17,        // int: 1 on, 0 off
    RESERVATION_MODE_REMOVE_ON_IDLE = 18,// int: 1 on, 0 off
    RESERVATION_OWNER = 19,              // text: user
    RESERVATION_GROUP = 20,              // text: group
    RESERVATION_BY_QX_CNODE = 21,        // int: c-nodes of the machine line
    RESERVATION_BY_HOSTFILE = 22,        // text: a host file
    RESERVATION_BINDING_METHOD = 23,     // int: 4 firm, 8 soft
    RESERVATION_EXPIRATION = 24,         // text: "[mm/dd[/[cc]yy] ]HH:MM"
    RESERVATION_RECURRENCE = 25,         // text: a crontab rule
    RESERVATION_OCCURRENCE = 26,         // int: 1, only the current or next occurrence
};

// One change: its code and its value (a text, a pointer to an int or a
// null-ended array of names, as the code says). The caller owns both.
struct KW_res_change {
    int type;
    void* value;
};

// The change list holds at most this many changes before its closing
// null.
const int KW_RES_CHANGE_MAX = 255;

// Sends the changes of the null-ended list to the reservation *id
// ("[host.]rid[.r[.oid]]"). Minutes become seconds and one-time forms
// seconds since the epoch (local time); a host file is read into a host
// list and a job command file is submitted (after every other change was
// formed) and sent as its first step. 0 accepted, -5 no answer in time,
// -18 a request this library cannot form (messages in *err: a start or
// expiration that is no time, a value out of range, one attribute changed
// twice, a job step that is no step id, a file that names no host, a job
// not submitted, an unknown code, more than KW_RES_CHANGE_MAX changes),
// another reservation return code when the central manager refused it.
int kw_change_reservation(int version, void** err, char** id, KW_res_change** list);

#endif
