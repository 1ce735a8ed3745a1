/*
 * Answers questions about command codes and route kinds from one constant table and one switch.
 * The position in the table is the code itself, so the name lookup and the known-code test read
 * the same entry and agree on which numbers exist. Nothing here changes at run time or depends on
 * an earlier call, so the functions can be called in any order and from several threads. The
 * daemon test stands apart: it looks only at the kind passed in and does not touch the table.
 */
#include "foundation/wire/all_commands.h"

namespace {
// Filled by position, so a gap in the numbering needs its nullptr: without the one at 13,
// GetActiveScheddsCmd would slide from 14 to 13 and the later names would follow it. The compiler
// rejects more entries than COMMAND_TABLE_SIZE, but with fewer it quietly leaves the tail null. A
// new code therefore needs its enumerator, its entry here at the same position and, when it is the
// highest, a new CMD_LAST.
const char* const kNames[COMMAND_TABLE_SIZE] = {
    "EOTCmd",  // 0
    nullptr,  // 1
    "MachineFailure",  // 2
    "JobStart",  // 3
    "JobFlags",  // 4
    "JobPrio",  // 5
    "JobRemove",  // 6
    "JobNew",  // 7
    "JobRemoved",  // 8
    "JobStarted",  // 9
    "JobCompleted",  // 10
    "JobRejected",  // 11
    "JobVacated",  // 12
    nullptr,  // 13
    "GetActiveScheddsCmd",  // 14
    "GetScheddListTx",  // 15
    nullptr,  // 16
    "RmStartdFilesTx",  // 17
    "QueryClusters",  // 18
    "ScheddInfo",  // 19
    "StartdInfo",  // 20
    "CleanMachCmd",  // 21
    "ScheddReset",  // 22
    "ScheddInfoCmd",  // 23
    "ScheddShutdown",  // 24
    "SendAllJobs",  // 25
    nullptr,  // 26
    "StartdShutdown",  // 27
    "XEvent",  // 28
    "VimbreEvent",  // 29
    "GetJobid",  // 30
    "QueryJobs",  // 31
    "QueryMachines",  // 32
    nullptr,  // 33
    "JobArrived",  // 34
    "ModifyJob",  // 35
    "ProtocolReset",  // 36
    nullptr,  // 37
    "Prio",  // 38
    "Remove",  // 39
    "Hold",  // 40
    "OrderUser",  // 41
    "OrderJob",  // 42
    nullptr,  // 43
    nullptr,  // 44
    "DrainSchedd",  // 45
    "ResumeSchedd",  // 46
    "FlushSchedd",  // 47
    "SuspendStartd",  // 48
    "GetHistory",  // 49
    "VerifyStartdCmd",  // 50
    "RequestSchedType",  // 51
    nullptr,  // 52
    "KillJob",  // 53
    nullptr,  // 54
    "VerifyJob",  // 55
    "VacateJob",  // 56
    nullptr,  // 57
    "CopyOutputFilesCmd",  // 58
    "SendExecutable",  // 59
    "AcctUpdate",  // 60
    "AcctEventStartd",  // 61
    nullptr,  // 62
    "JobStatus",  // 63
    "InitiateExec",  // 64
    "JobNotRun",  // 65
    "CMtimeout",  // 66
    "CM_Notify",  // 67
    "CMheartbeat",  // 68
    "CMrequest",  // 69
    "CMretiring",  // 70
    "Purge",  // 71
    "JobCheck",  // 72
    nullptr,  // 73
    nullptr,  // 74
    "Ping",  // 75
    "PassOpenSocketStartd",  // 76
    nullptr,  // 77
    "JobLimit",  // 78
    nullptr,  // 79
    "SendContextCmd",  // 80
    "SendCredentials",  // 81
    "DaemonInfo",  // 82
    nullptr,  // 83
    "Start",  // 84
    "DrainClass",  // 85
    "ResumeClass",  // 86
    "StarterFailure",  // 87
    "SendJobStep",  // 88
    "CompleteJob",  // 89
    "StepLimitCmd",  // 90
    nullptr,  // 91
    "SwitchTableFailureCmd",  // 92
    "CkptUpdate",  // 93
    "CkptOrder",  // 94
    "PreemptJob",  // 95
    "JobResume",  // 96
    "QueryWlmStatCmd",  // 97
    "PreemptedJob",  // 98
    "ResumedJob",  // 99
    nullptr,  // 100
    nullptr,  // 101
    "HierarchicalFailureCmd",  // 102
    "HierarchicalMessageCmd",  // 103
    "RemoteCMContact",  // 104
    nullptr,  // 105
    nullptr,  // 106
    nullptr,  // 107
    "SendJobMapCmd",  // 108
    "LocalResourcesTx",  // 109
    "ScaleAcrossDispatch",  // 110
    "BinaryControlLog",  // 111
    "BinaryControlSavelog",  // 112
    "ControlAccounting",  // 113
    "StartingJob",  // 114
    nullptr,  // 115
    "RefetchJobsTx",  // 116
    "UserTasksTerminatedTx",  // 117
    "EnableNegotiatorQueue",  // 118
    "QueryClasses",  // 119
    "SendAllAdapters",  // 120
    "DisableSavelog",  // 121
    "TaskInstancePidsUpdateCmd",  // 122
    "MakeReservation",  // 123
    "ChangeReservation",  // 124
    "RemoveReservation",  // 125
    "JobBind",  // 126
    "QueryReservations",  // 127
    "JobStepCmd",  // 128
    "AvailableStarterCmd",  // 129
    "SpawnParallelTaskManager",  // 130
    "SendAllReservationsCmd",  // 131
    "ReservationSync",  // 132
    "JobTerminate",  // 133
    "RunScheduler",  // 134
    "RemoteCmd",  // 135
    "RemoteReturnCmd",  // 136
    "RemoteJobCmd",  // 137
    "ForwardRemoteJobCmd",  // 138
    "RemoteMailCmd",  // 139
    nullptr,  // 140
    "QueryMClusterCmd",  // 141
    "ScheddRemoteCmd",  // 142
    "MoveJob",  // 143
    "RemoveMovedJobCmd",  // 144
    "ControlReservationAccounting",  // 145
    "RemoteCkptUpdate",  // 146
    "QueryJobSchedd",  // 147
    "RemoveDuplicateRemoteJobCmd",  // 148
    "ForwardMailCmd",  // 149
    "QueryHexaspanOne",  // 150
    "QxJobInfoCmd",  // 151
    "ClearJobQueueKeyCmd",  // 152
    "sendFairShareData",  // 153
    "QueryFairShare",  // 154
    "FairShareOrder",  // 155
    "MoveSpoolJobs",  // 156
    "LocalJobStart",  // 157
    "HierarchicalStatusCmd",  // 158
    nullptr,  // 159
    "HierarchicalAcctCmd",  // 160
    nullptr,  // 161
    nullptr,  // 162
    "SendMasterPortCmd",  // 163
    "MpichReadyCmd",  // 164
    nullptr,  // 165
    "MpichTerminateStepCmd",  // 166
    "SpawnMpichParallelTaskCmd",  // 167
    "SendTaskStatusCmd",  // 168
    "SendDaemonsRunsHere",  // 169
    "DumpLogs",  // 170
    "RecurringJobArrived",  // 171
    "MetaCmd",  // 172
    "DistributeJobCmd",  // 173
    "RemoteJobRejected",  // 174
    "RemoteJobStarted",  // 175
    "RemoteJobRemoved",  // 176
    "RemoteJobVacated",  // 177
    "RemoteJobCompleted",  // 178
    "RemoteStartingJob",  // 179
    "RemoteScheddReset",  // 180
    "RemoteSendAllJobs",  // 181
    "RemoteEnableNegotiatorQueue",  // 182
    "DistributeFailCmd",  // 183
    "PollingLocalCMCmd",  // 184
    "LocalCMResetCmd",  // 185
    "LocalCMShutdownCmd",  // 186
    "ClusterFailure",  // 187
    "QxJobErrorCmd",  // 188
};
}

// The result is a string literal that lives as long as the program, so callers may keep it but
// must not free it. It is never null and can go straight into a message.
const char* transaction_name(AllCommands code)
{
    int c = static_cast<int>(code);
    // The range tests must come first, since they guard the index in the third. Code 189 stops at
    // the second test, code 13 passes both and stops at its null entry, and code 3 goes on to
    // return "JobStart".
    if (c < 0 || c > CMD_LAST || kNames[c] == nullptr) return "Unknown";
    return kNames[c];
}

// Takes a plain int, so a number can be tested before it is turned into an AllCommands. The
// conditions mirror those in transaction_name: 188 gives 1, while 13, -1 and 189 give 0. Keep the
// two in step if the rule changes.
int command_code_is_known(int code)
{
    return code >= 0 && code <= CMD_LAST && kNames[code] != nullptr;
}

// Expects one kind number, not a whole route word with both nibbles still in place.
int kw_route_kind_is_daemon(int kind)
{
    switch (kind) {
    case KW_ROUTE_SCHEDD:
    case KW_ROUTE_NEGOTIATOR:
    case KW_ROUTE_STARTD:
    case KW_ROUTE_STARTER:
    case KW_ROUTE_MASTER:
        return 1;
    // Catches the unset kind, commands, the file and API kinds, kind 10 and numbers without a
    // name. A daemon kind added to the enum also lands here, without an error, until it gets a
    // case above.
    default:
        return 0;
    }
}
