// The one numbering of command codes that every program shares. A code
// identifies a transaction between two programs: the sender builds its
// outbound transaction with it and the receiving daemon uses the same
// number as the index into its command table.
#ifndef VORAX_FOUNDATION_WIRE_ALL_COMMANDS_H
#define VORAX_FOUNDATION_WIRE_ALL_COMMANDS_H

// Command codes. Each enumerator carries the prefix CMD_ and the name the
// receiving daemons store in their command tables (where the daemons store
// different names, the first daemon's). Codes without a table entry are
// named for what they carry. Codes that are not listed are neither
// registered nor sent by any program.
enum AllCommands : int {
    CMD_EOTCmd = 0,
    CMD_MachineFailure = 2,
    CMD_JobStart = 3,
    CMD_JobFlags = 4,
    CMD_JobPrio = 5,
    CMD_JobRemove = 6,
    CMD_JobNew = 7,
    CMD_JobRemoved = 8,
    CMD_JobStarted = 9,
    CMD_JobCompleted = 10,
    CMD_JobRejected = 11,
    CMD_JobVacated = 12,
    CMD_GetActiveScheddsCmd = 14,
    CMD_GetScheddListTx = 15,
    CMD_RmStartdFilesTx = 17,
    CMD_QueryClusters = 18,
    CMD_ScheddInfo = 19,
    CMD_StartdInfo = 20,
    CMD_CleanMachCmd = 21,
    CMD_ScheddReset = 22,
    CMD_ScheddInfoCmd = 23,
    CMD_ScheddShutdown = 24,
    CMD_SendAllJobs = 25,
    CMD_StartdShutdown = 27,
    CMD_XEvent = 28,
    CMD_VimbreEvent = 29,
    CMD_GetJobid = 30,
    CMD_QueryJobs = 31,
    CMD_QueryMachines = 32,
    CMD_JobArrived = 34,
    CMD_ModifyJob = 35,
    CMD_ProtocolReset = 36,
    CMD_Prio = 38,
    CMD_Remove = 39,
    CMD_Hold = 40,
    CMD_OrderUser = 41,
    CMD_OrderJob = 42,
    CMD_DrainSchedd = 45,
    CMD_ResumeSchedd = 46,
    CMD_FlushSchedd = 47,
    CMD_SuspendStartd = 48,
    CMD_GetHistory = 49,
    CMD_VerifyStartdCmd = 50,
    CMD_RequestSchedType = 51,
    CMD_KillJob = 53,
    CMD_VerifyJob = 55,
    CMD_VacateJob = 56,
    CMD_CopyOutputFilesCmd = 58,
    CMD_SendExecutable = 59,
    CMD_AcctUpdate = 60,
    CMD_AcctEventStartd = 61,
    CMD_JobStatus = 63,
    CMD_InitiateExec = 64,
    CMD_JobNotRun = 65,
    CMD_CMtimeout = 66,
    CMD_CM_Notify = 67,
    CMD_CMheartbeat = 68,
    CMD_CMrequest = 69,
    CMD_CMretiring = 70,
    CMD_Purge = 71,
    CMD_JobCheck = 72,
    CMD_Ping = 75,
    CMD_PassOpenSocketStartd = 76,
    CMD_JobLimit = 78,
    CMD_SendContextCmd = 80,
    CMD_SendCredentials = 81,
    CMD_DaemonInfo = 82,
    CMD_Start = 84,
    CMD_DrainClass = 85,
    CMD_ResumeClass = 86,
    CMD_StarterFailure = 87,
    CMD_SendJobStep = 88,
    CMD_CompleteJob = 89,
    CMD_StepLimitCmd = 90,
    CMD_SwitchTableFailureCmd = 92,
    CMD_CkptUpdate = 93,
    CMD_CkptOrder = 94,
    CMD_PreemptJob = 95,
    CMD_JobResume = 96,
    CMD_QueryWlmStatCmd = 97,
    CMD_PreemptedJob = 98,
    CMD_ResumedJob = 99,
    CMD_HierarchicalFailureCmd = 102,
    CMD_HierarchicalMessageCmd = 103,
    CMD_RemoteCMContact = 104,
    CMD_SendJobMapCmd = 108,
    CMD_LocalResourcesTx = 109,
    CMD_ScaleAcrossDispatch = 110,
    CMD_BinaryControlLog = 111,
    CMD_BinaryControlSavelog = 112,
    CMD_ControlAccounting = 113,
    CMD_StartingJob = 114,
    CMD_RefetchJobsTx = 116,
    CMD_UserTasksTerminatedTx = 117,
    CMD_EnableNegotiatorQueue = 118,
    CMD_QueryClasses = 119,
    CMD_SendAllAdapters = 120,
    CMD_DisableSavelog = 121,
    CMD_TaskInstancePidsUpdateCmd = 122,
    CMD_MakeReservation = 123,
    CMD_ChangeReservation = 124,
    CMD_RemoveReservation = 125,
    CMD_JobBind = 126,
    CMD_QueryReservations = 127,
    CMD_JobStepCmd = 128,
    CMD_AvailableStarterCmd = 129,
    CMD_SpawnParallelTaskManager = 130,
    CMD_SendAllReservationsCmd = 131,
    CMD_ReservationSync = 132,
    CMD_JobTerminate = 133,
    CMD_RunScheduler = 134,
    CMD_RemoteCmd = 135,
    CMD_RemoteReturnCmd = 136,
    CMD_RemoteJobCmd = 137,
    CMD_ForwardRemoteJobCmd = 138,
    CMD_RemoteMailCmd = 139,
    CMD_QueryMClusterCmd = 141,
    CMD_ScheddRemoteCmd = 142,
    CMD_MoveJob = 143,
    CMD_RemoveMovedJobCmd = 144,
    CMD_ControlReservationAccounting = 145,
    CMD_RemoteCkptUpdate = 146,
    CMD_QueryJobSchedd = 147,
    CMD_RemoveDuplicateRemoteJobCmd = 148,
    CMD_ForwardMailCmd = 149,
    CMD_QueryHexaspanOne = 150,
    CMD_QxJobInfoCmd = 151,
    CMD_ClearJobQueueKeyCmd = 152,
    CMD_sendFairShareData = 153,
    CMD_QueryFairShare = 154,
    CMD_FairShareOrder = 155,
    CMD_MoveSpoolJobs = 156,
    CMD_LocalJobStart = 157,
    CMD_HierarchicalStatusCmd = 158,
    CMD_HierarchicalAcctCmd = 160,
    CMD_SendMasterPortCmd = 163,
    CMD_MpichReadyCmd = 164,
    CMD_MpichTerminateStepCmd = 166,
    CMD_SpawnMpichParallelTaskCmd = 167,
    CMD_SendTaskStatusCmd = 168,
    CMD_SendDaemonsRunsHere = 169,
    CMD_DumpLogs = 170,
    CMD_RecurringJobArrived = 171,
    CMD_MetaCmd = 172,
    CMD_DistributeJobCmd = 173,
    CMD_RemoteJobRejected = 174,
    CMD_RemoteJobStarted = 175,
    CMD_RemoteJobRemoved = 176,
    CMD_RemoteJobVacated = 177,
    CMD_RemoteJobCompleted = 178,
    CMD_RemoteStartingJob = 179,
    CMD_RemoteScheddReset = 180,
    CMD_RemoteSendAllJobs = 181,
    CMD_RemoteEnableNegotiatorQueue = 182,
    CMD_DistributeFailCmd = 183,
    CMD_PollingLocalCMCmd = 184,
    CMD_LocalCMResetCmd = 185,
    CMD_LocalCMShutdownCmd = 186,
    CMD_ClusterFailure = 187,
    CMD_QxJobErrorCmd = 188,
    CMD_LAST = 188            // no code is above this one
};

// Entries of a command table: codes 0 to CMD_LAST.
enum { COMMAND_TABLE_SIZE = CMD_LAST + 1 };

// Connection kind of a transaction.
enum SocketType : int {
    KW_SOCK_STREAM = 1,
    KW_SOCK_DGRAM = 2,
};

// Kinds of sender and receiver in a transaction's route flag (the top two
// nibbles of the route word). The route words of the exchanges are fixed
// per exchange; these names only say what each nibble means.
enum KW_RouteDaemon : int {
    KW_ROUTE_NOT_SET = 0,
    KW_ROUTE_COMMAND = 1,          // a command or API client
    KW_ROUTE_SCHEDD = 2,           // job queue daemon
    KW_ROUTE_NEGOTIATOR = 3,
    KW_ROUTE_STARTD = 4,           // execution daemon
    KW_ROUTE_STARTER = 5,
    KW_ROUTE_JOB_QUEUE_FILE = 6,   // the job queue daemon's spool records
    KW_ROUTE_HISTORY_FILE = 7,     // job history records
    KW_ROUTE_API_PROCESS = 8,      // an API process, a command waiting on a reply port
    KW_ROUTE_MASTER = 9,
    KW_ROUTE_KIND_10 = 10,         // receiver nibble of one route selector; not a process
    KW_ROUTE_CKPT = KW_ROUTE_API_PROCESS,   // former name of kind 8
};

// Non-zero when a route kind is one of the daemons (job queue daemon,
// negotiator, execution daemon, starter, master): the senders whose
// protocol version describes their machine's daemons.
int kw_route_kind_is_daemon(int kind);

// The name of a code ("EOTCmd", "JobStart", ...); "Unknown" for a code that
// is not part of the numbering, including every code outside 0..CMD_LAST.
const char* transaction_name(AllCommands code);
// Non-zero when the code is part of the numbering.
int command_code_is_known(int code);

#endif
