// The known settings of the configuration files: type, default and bounds.
#include "kwapi/config/config_store.h"

#include "kwapi/config/config_reader.h"

#include <climits>
#include <string>
#include <unordered_map>

namespace {

// Supplies the fixed catalogue of configuration keywords and the lookup that finds a keyword's row
// in any letter case. make_table joins a literal list with rows generated for each daemon, and
// config_setting_table keeps the one result in a static. setting_keys derives from it a lowered
// copy of the keywords and an index, both tied to the table by row number, so the table must not
// change once it is built. Each part is made on first use and the index pulls in the table, so
// callers need no set-up call.
const long long NOMIN = LLONG_MIN;
// NOMIN and NOMAX stand for an open end, and a row with both spans the whole long long range. The
// integer rows marked BR_NONE carry both, which keeps a default such as the "-1" of
// MAX_RESERVATIONS inside its own row's limits.
const long long NOMAX = LLONG_MAX;

// Must run only once in a process. The generated keywords collect in a function static, so a
// second run would append the same 41 names again; 82 names outgrow the reserved 64, and the move
// would invalidate the keyword pointers held by the first table.
std::vector<SettingDef> make_table()
{
    // The columns are keyword, type, default as text, lower bound, upper bound and the bounds
    // rule. The 0, 0 of the string, list, expression, boolean and double rows is only a filler
    // under BR_NONE and no range: NEGOTIATOR_LOADAVG_INCREMENT has it beside a default of "0.5". A
    // new integer row needs real bounds or NOMIN and NOMAX, and its default should lie between
    // them, as it does in the present rows. RESTARTS_PER_HOUR is the one row with BR_CLAMP.
    std::vector<SettingDef> t = {
        // Scheduling and the negotiator.
        {"SCHEDULER_TYPE", ST_STRING, "KW_DEFAULT", 0, 0, BR_NONE},
        {"MACHPRIO", ST_EXPR, "0 - (LoadAvg)", 0, 0, BR_NONE},
        {"SYSPRIO", ST_EXPR, "0", 0, 0, BR_NONE},
        {"MAX_TOP_DOGS", ST_INT, "1", 0, NOMAX, BR_DEFAULT},
        {"NEGOTIATOR_CYCLE_TIME_LIMIT", ST_INT, "0", 0, NOMAX, BR_DEFAULT},
        {"SYSPRIO_THRESHOLD_TO_IGNORE_STEP", ST_INT, "-2147483648", NOMIN, NOMAX, BR_NONE},
        {"VM_IMAGE_ALGORITHM", ST_STRING, "", 0, 0, BR_NONE},
        {"SCHEDULE_BY_RESOURCES", ST_LIST, "", 0, 0, BR_NONE},
        {"FAIR_SHARE_INTERVAL", ST_INT, "168", 1, NOMAX, BR_DEFAULT},
        {"FAIR_SHARE_TOTAL_SHARES", ST_INT, "0", 0, NOMAX, BR_DEFAULT},
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", ST_INT, "300", 1, NOMAX, BR_DEFAULT},
        {"CENTRAL_MANAGER_TIMEOUT", ST_INT, "6", 1, NOMAX, BR_DEFAULT},
        {"CENTRAL_MANAGER_LIST", ST_LIST, "", 0, 0, BR_NONE},
        {"MACHINE_LIST", ST_LIST, "", 0, 0, BR_NONE},
        {"MACHINE_AUTHENTICATE", ST_BOOL, "false", 0, 0, BR_NONE},
        {"VORAX_ADMIN", ST_LIST, "", 0, 0, BR_NONE},
        {"VORAX_USER", ST_STRING, "", 0, 0, BR_NONE},
        {"CONNECTION_LIMIT", ST_INT, "256", 1, 65536, BR_DEFAULT},
        {"CONNECTION_RESERVED", ST_INT, "32", 0, 65536, BR_DEFAULT},
        {"CONNECTION_LIMIT_PER_PEER", ST_INT, "32", 1, 65536, BR_DEFAULT},
        {"CONNECTION_AUTH_TIMEOUT", ST_INT, "10", 1, 3600, BR_DEFAULT},
        {"CONNECTION_FIRST_RECORD_TIMEOUT", ST_INT, "20", 0, 3600, BR_DEFAULT},
        {"PUBLIC_SCHEDDS", ST_LIST, "", 0, 0, BR_NONE},
        {"SUBMIT_ONLY_MACHINES", ST_LIST, "", 0, 0, BR_NONE},
        {"SECURITY_MECHANISM", ST_STRING, "", 0, 0, BR_NONE},
        {"DCE_ENABLEMENT", ST_INT, "0", 0, 1, BR_DEFAULT},
        {"DCE_ADMIN_GROUP", ST_STRING, "", 0, 0, BR_NONE},
        {"DCE_SERVICES_GROUP", ST_STRING, "", 0, 0, BR_NONE},
        {"SEC_ADMIN_GROUP", ST_STRING, "", 0, 0, BR_NONE},
        {"SEC_SERVICES_GROUP", ST_STRING, "", 0, 0, BR_NONE},
        {"REPLIKON_ENABLEMENT", ST_BOOL, "false", 0, 0, BR_NONE},
        {"REPLIKON_VIPSERVER_PORT", ST_INT, "0", NOMIN, 65535, BR_DEFAULT},
        {"REPLIKON_VIPSERVER_HOST", ST_STRING, "", 0, 0, BR_NONE},
        {"REPLIKON_VIPSERVER_NETWORKS", ST_LIST, "", 0, 0, BR_NONE},
        {"REPLIKON_PROGRAM", ST_STRING, "", 0, 0, BR_NONE},
        {"KW_RSH_COMMAND", ST_STRING, "default", 0, 0, BR_NONE},
        {"GLOBAL_HISTORY", ST_STRING, "", 0, 0, BR_NONE},
        {"ACCT", ST_LIST, "", 0, 0, BR_NONE},
        {"HISTORY_PERMISSION", ST_STRING, "", 0, 0, BR_NONE},
        {"POLLING_FREQUENCY", ST_INT, "5", 1, NOMAX, BR_DEFAULT},
        {"POLLS_PER_UPDATE", ST_INT, "24", 1, NOMAX, BR_DEFAULT},
        {"JOB_ACCT_Q_POLICY", ST_INT, "300", 1, NOMAX, BR_DEFAULT},
        {"JOB_LIMIT_POLICY", ST_INT, "0", 0, NOMAX, BR_DEFAULT},
        {"ACTION_ON_SWITCH_TABLE_ERROR", ST_STRING, "", 0, 0, BR_NONE},
        {"DRAIN_ON_SWITCH_TABLE_ERROR", ST_BOOL, "false", 0, 0, BR_NONE},
        {"RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", ST_BOOL, "false", 0, 0, BR_NONE},
        {"PROCESS_TRACKING", ST_BOOL, "false", 0, 0, BR_NONE},
        {"RSET_SUPPORT", ST_STRING, "RSET_USER_DEFINED", 0, 0, BR_NONE},
        {"CPU_AFFINITY", ST_STRING, "", 0, 0, BR_NONE},
        {"PROCESS_TRACKING_EXTENSION", ST_STRING, "", 0, 0, BR_NONE},
        {"PROCESS_TRACKING_BACKEND", ST_STRING, "", 0, 0, BR_NONE},
        {"PROCESS_TRACKING_INSMOD", ST_STRING, "", 0, 0, BR_NONE},
        {"PREEMPTION_SUPPORT", ST_INT, "0", 0, 3, BR_DEFAULT},
        {"PREEMPTION_ENABLED", ST_BOOL, "false", 0, 0, BR_NONE},
        {"DEFAULT_PREEMPT_METHOD", ST_STRING, "SUSPEND", 0, 0, BR_NONE},
        {"RESERVATION_OVERRUN", ST_INT, "0", 0, 1, BR_DEFAULT},
        {"RESERVATION_PRIORITY", ST_STRING, "", 0, 0, BR_NONE},
        {"MAX_RESERVATIONS", ST_INT, "-1", NOMIN, NOMAX, BR_NONE},
        {"RESERVATION_MIN_ADVANCE_TIME", ST_INT, "0", 0, NOMAX, BR_DEFAULT},
        {"RESERVATION_SETUP_TIME", ST_INT, "60", 0, NOMAX, BR_DEFAULT},
        {"NEGOTIATOR_REMOVE_COMPLETED", ST_INT, "0", 0, NOMAX, BR_DEFAULT},
        {"NEGOTIATOR_CYCLE_DELAY", ST_INT, "0", 0, NOMAX, BR_DEFAULT},
        {"NEGOTIATOR_INTERVAL", ST_INT, "60", 0, NOMAX, BR_DEFAULT},
        {"NEGOTIATOR_RESCAN_QUEUE", ST_INT, "90", NOMIN, NOMAX, BR_NONE},
        {"NEGOTIATOR_PARALLEL_HOLD", ST_INT, "300", NOMIN, NOMAX, BR_NONE},
        {"NEGOTIATOR_REJECT_DEFER", ST_INT, "120", 0, NOMAX, BR_DEFAULT},
        {"MACHINE_UPDATE_INTERVAL", ST_INT, "300", 0, NOMAX, BR_DEFAULT},
        {"NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", ST_INT, "0", 0, NOMAX, BR_DEFAULT},
        {"NEGOTIATOR_LOADAVG_INCREMENT", ST_DOUBLE, "0.5", 0, 0, BR_NONE},
        {"RESOURCES_ENFORCED", ST_BOOL, "false", 0, 0, BR_NONE},
        {"FLOATING_RESOURCES", ST_LIST, "", 0, 0, BR_NONE},
        {"CONSUMABLE_CPUS_CHECK", ST_INT, "0", 0, 2, BR_DEFAULT},
        {"DSTG_MODE", ST_STRING, "JIT", 0, 0, BR_NONE},
        {"DSTG_TIME", ST_INT, "0", 0, NOMAX, BR_DEFAULT},
        {"DSTG_MIN_SCHEDULING_INTERVAL", ST_INT, "900", 0, NOMAX, BR_DEFAULT},
        {"SCALE_ACROSS_ENABLED", ST_BOOL, "false", 0, 0, BR_NONE},
        {"SCALE_ACROSS_TIMEOUT", ST_INT, "300", 1, NOMAX, BR_DEFAULT},
        {"CLUSTER_METRIC", ST_STRING, "", 0, 0, BR_NONE},
        {"MULTICLUSTER_TIMEOUT", ST_INT, "300", 1, NOMAX, BR_DEFAULT},
        // Ours: the key material of the TLS link between clusters.
        {"MULTICLUSTER_SSL_DIR", ST_STRING, "/etc/vorax/ssl", 0, 0, BR_NONE},
        // The parallel machine line.
        {"MACHINE_LINE_SUPPORT", ST_BOOL, "false", 0, 0, BR_NONE},
        {"MACHINE_LINE_ACTIVE", ST_BOOL, "false", 0, 0, BR_NONE},
        {"MACHINE_LINE_PARTITION_REUSE", ST_BOOL, "false", 0, 0, BR_NONE},
        {"MACHINE_LINE_MIN_PARTITION_SIZE", ST_INT, "32", 1, NOMAX, BR_DEFAULT},
        {"MACHINE_LINE_BRIDGE_LIBRARY", ST_STRING, "", 0, 0, BR_NONE},
        {"MACHINE_LINE_BRIDGE_CONFIG", ST_STRING, "", 0, 0, BR_NONE},
        {"CLUSTER_USER_MAPPER", ST_STRING, "", 0, 0, BR_NONE},
        {"SCHEDD_INTERVAL", ST_INT, "120", 1, NOMAX, BR_DEFAULT},
        {"CKPT_CLEANUP_INTERVAL", ST_INT, "-1", NOMIN, NOMAX, BR_NONE},
        {"CKPT_CLEANUP_PROGRAM", ST_STRING, "", 0, 0, BR_NONE},
        {"MIN_CKPT_INTERVAL", ST_INT, "900", 1, NOMAX, BR_DEFAULT},
        {"MAX_CKPT_INTERVAL", ST_INT, "7200", 1, NOMAX, BR_DEFAULT},
        {"MAX_JOB_REJECT", ST_INT, "-1", NOMIN, NOMAX, BR_NONE},
        {"ACTION_ON_MAX_REJECT", ST_STRING, "HOLD", 0, 0, BR_NONE},
        {"JOB_USER_PROLOG", ST_STRING, "", 0, 0, BR_NONE},
        {"JOB_USER_EPILOG", ST_STRING, "", 0, 0, BR_NONE},
        {"PUBLISH_OBITUARIES", ST_BOOL, "true", 0, 0, BR_NONE},
        {"OBITUARY_LOG_LENGTH", ST_INT, "25", 0, NOMAX, BR_DEFAULT},
        {"FS_INTERVAL", ST_INT, "5", NOMIN, NOMAX, BR_NONE},
        {"FS_NOTIFY", ST_LIST, "-1 -1", 0, 0, BR_NONE},
        {"FS_SUSPEND", ST_LIST, "-1 -1", 0, 0, BR_NONE},
        {"FS_TERMINATE", ST_LIST, "-1 -1", 0, 0, BR_NONE},
        {"INODE_NOTIFY", ST_LIST, "-1 -1", 0, 0, BR_NONE},
        {"INODE_SUSPEND", ST_LIST, "-1 -1", 0, 0, BR_NONE},
        {"INODE_TERMINATE", ST_LIST, "-1 -1", 0, 0, BR_NONE},
        {"SAVELOGS", ST_STRING, "", 0, 0, BR_NONE},
        {"SAVELOGS_ENABLED", ST_BOOL, "false", 0, 0, BR_NONE},
        {"ADMIN_FILE", ST_STRING, "", 0, 0, BR_NONE},
        {"LOCAL_CONFIG", ST_STRING, "", 0, 0, BR_NONE},
        {"NEGOTIATOR_STREAM_PORT", ST_INT, "9614", 1, 65535, BR_DEFAULT},
        {"CM_PORT", ST_INT, "9614", 1, 65535, BR_DEFAULT},
        {"COLLECTOR_DGRAM_PORT", ST_INT, "9612", 1, 65535, BR_DEFAULT},
        {"SCHEDD_STREAM_PORT", ST_INT, "9605", 1, 65535, BR_DEFAULT},
        {"SCHEDD_STATUS_PORT", ST_INT, "9606", 1, 65535, BR_DEFAULT},
        {"STARTD_STREAM_PORT", ST_INT, "9611", 1, 65535, BR_DEFAULT},
        {"STARTD_DGRAM_PORT", ST_INT, "9615", 1, 65535, BR_DEFAULT},
        {"MASTER_STREAM_PORT", ST_INT, "9616", 1, 65535, BR_DEFAULT},
        {"MASTER_DGRAM_PORT", ST_INT, "9617", 1, 65535, BR_DEFAULT},
        {"DEFAULT_NETWORK", ST_STRING, "", 0, 0, BR_NONE},
        {"NETWORK_IDS", ST_LIST, "", 0, 0, BR_NONE},
        {"COMMAND_DEBUG", ST_STRING, "", 0, 0, BR_NONE},
        // Local machine settings.
        {"MASTER", ST_STRING, "", 0, 0, BR_NONE},
        {"BIN", ST_STRING, "", 0, 0, BR_NONE},
        {"COMM", ST_STRING, "", 0, 0, BR_NONE},
        {"LOG", ST_STRING, "", 0, 0, BR_NONE},
        {"SPOOL", ST_STRING, "", 0, 0, BR_NONE},
        {"EXECUTE", ST_STRING, "", 0, 0, BR_NONE},
        {"HISTORY", ST_STRING, "", 0, 0, BR_NONE},
        {"RESERVATION_HISTORY", ST_STRING, "", 0, 0, BR_NONE},
        {"RELEASEDIR", ST_STRING, "", 0, 0, BR_NONE},
        {"RESTARTS_PER_HOUR", ST_INT, "12", 0, 120, BR_CLAMP},
        {"START_DAEMONS", ST_BOOL, "true", 0, 0, BR_NONE},
        {"PVM_ROOT", ST_STRING, "", 0, 0, BR_NONE},
        {"SCHEDD_RUNS_HERE", ST_BOOL, "true", 0, 0, BR_NONE},
        {"STARTD_RUNS_HERE", ST_BOOL, "true", 0, 0, BR_NONE},
        {"X_RUNS_HERE", ST_BOOL, "false", 0, 0, BR_NONE},
        {"JOB_PROLOG", ST_STRING, "", 0, 0, BR_NONE},
        {"JOB_EPILOG", ST_STRING, "", 0, 0, BR_NONE},
        // Seconds a prolog or epilog (administrator's or user environment)
        // may run before the starter kills its process group; 0 no limit.
        {"JOB_PROLOG_TIME_LIMIT", ST_INT, "0", 0, NOMAX, BR_DEFAULT},
        {"JOB_EPILOG_TIME_LIMIT", ST_INT, "0", 0, NOMAX, BR_DEFAULT},
        // The program that brings up a virtual interface of a step of the
        // checkpoint product.
        {"TAVR_IFCFG", ST_STRING, "/usr/libexec/tavr-ifcfg", 0, 0, BR_NONE},
        {"CUSTOM_METRIC_COMMAND", ST_STRING, "", 0, 0, BR_NONE},
        {"MAX_STARTERS", ST_INT, "1", 0, NOMAX, BR_DEFAULT},
        {"DSTG_MAX_STARTERS", ST_INT, "0", 0, NOMAX, BR_DEFAULT},
        {"PRESTARTED_STARTERS", ST_INT, "1", NOMIN, NOMAX, BR_NONE},
        {"CLASS", ST_LIST, "", 0, 0, BR_NONE},
        {"XAUTHORITY_FILE", ST_STRING, "", 0, 0, BR_NONE},
        {"KEYBOARD_DEVICE", ST_STRING, "", 0, 0, BR_NONE},
        {"MOUSE_DEVICE", ST_STRING, "", 0, 0, BR_NONE},
        {"START", ST_EXPR, "TRUE", 0, 0, BR_NONE},
        {"SUSPEND", ST_EXPR, "FALSE", 0, 0, BR_NONE},
        {"CONTINUE", ST_EXPR, "TRUE", 0, 0, BR_NONE},
        {"VACATE", ST_EXPR, "FALSE", 0, 0, BR_NONE},
        {"KILL", ST_EXPR, "FALSE", 0, 0, BR_NONE},
    };
    // Each daemon's program, log, core directory and log settings.
    static const char* const daemons[] = {"NEGOTIATOR", "SCHEDD", "STARTD", "KBDD", "MASTER", "STARTER", "MONITOR"};
    static std::vector<std::string> names;   // keeps the generated keywords alive
    // Six of the daemons give six names and MASTER gives five, 41 in all, so this room is enough
    // without a regrowth. A longer daemon list or another name pattern raises that sum.
    names.reserve(64);
    for (const char* d : daemons) {
        std::string D(d);
        // MASTER already has its own row among the local machine settings above. A second row
        // would repeat the keyword, and the lookup would still answer with the earlier one. The
        // log and core directory names of MASTER are made here like those of the others.
        if (D != "MASTER") names.push_back(D);
        // The next loop reads the kind of a setting back from the spelling of its name. A pattern
        // added here therefore needs a branch of its own there, or it ends up as a string with an
        // empty default.
        names.push_back(D + "_LOG");
        names.push_back(D + "_COREDIR");
        names.push_back("MAX_" + D + "_LOG");
        names.push_back(D + "_LOG_BUFFER_SIZE");
        names.push_back("TRUNC_" + D + "_LOG_ON_OPEN");
    }
    // The pointers are taken in a second pass, after the last push_back. A short std::string can
    // keep its characters inside the object itself, so a vector that regrew between the two steps
    // would move them and leave earlier rows pointing at freed memory. The debug keywords further
    // down are string literals and need no such storage.
    for (const std::string& n : names) {
        const char* k = n.c_str();
        // For SCHEDD the branches sort the names like this: MAX_SCHEDD_LOG becomes the 64-bit row
        // with a minimum of 4096, SCHEDD_LOG_BUFFER_SIZE an integer, TRUNC_SCHEDD_LOG_ON_OPEN a
        // boolean and SCHEDD_COREDIR a string with the default "/tmp". SCHEDD and SCHEDD_LOG match
        // none of the tests and take the last branch. A test for "_LOG" alone would not do, since
        // four of the six names contain it.
        if (n.compare(0, 4, "MAX_") == 0) t.push_back({k, ST_INT64, "67108864", 4096, NOMAX, BR_DEFAULT});
        else if (n.find("_LOG_BUFFER_SIZE") != std::string::npos) t.push_back({k, ST_INT, "0", 0, NOMAX, BR_DEFAULT});
        else if (n.compare(0, 6, "TRUNC_") == 0) t.push_back({k, ST_BOOL, "false", 0, 0, BR_NONE});
        else if (n.find("_COREDIR") != std::string::npos) t.push_back({k, ST_STRING, "/tmp", 0, 0, BR_NONE});
        else t.push_back({k, ST_STRING, "", 0, 0, BR_NONE});
    }
    // Debug flags of the daemons, by the names the daemons use.
    for (const char* k : {"CM_DEBUG", "SCHEDD_DEBUG", "STARTD_DEBUG", "KBDD_DEBUG", "MASTER_DEBUG", "STARTER_DEBUG"})
        t.push_back({k, ST_STRING, "", 0, 0, BR_NONE});
    return t;
}

}  // namespace

// Gives the shared table by reference, so row numbers and row addresses mean the same thing to
// each caller. The key list and the index below rely on that order.
const std::vector<SettingDef>& config_setting_table()
{
    // The language runs this initialiser once, on the first call, and makes other threads wait
    // until it is done. That is what keeps the run-once condition of make_table, so the table
    // should be reached through this function and not by calling make_table again.
    static const std::vector<SettingDef> table = make_table();
    return table;
}

namespace {

// The table's keywords in lower case, made once: every reading of the
// configuration and every typed get looks them up. Never destroyed, like
// the store that reads them: nothing at a program's end takes them apart.
struct SettingKeys {
    // Entry i belongs to row i of the table, also when a keyword is repeated, so one index serves
    // both.
    std::vector<std::string> lowered;                   // beside the table
    std::unordered_map<std::string, size_t> first;      // lowered keyword -> its first row
};

// Builds the lowered list and the index on the first call and returns the same object afterwards.
// The call to config_setting_table inside completes the table before its first row is read,
// whichever of the public functions a program calls first.
const SettingKeys& setting_keys()
{
    // The pointer is stored only after the lambda has filled the whole object, and other threads
    // wait for that. Since the object is const from then on, readers need no lock.
    static const SettingKeys* keys = [] {
        SettingKeys* k = new SettingKeys;
        const std::vector<SettingDef>& t = config_setting_table();
        // One entry per row is the most either container can get, so the vector does not regrow
        // and the map does not rehash while the loop fills them.
        k->lowered.reserve(t.size());
        k->first.reserve(t.size());
        for (size_t i = 0; i < t.size(); ++i) {
            // A key is added for each row without a test for repeats, because leaving one out
            // would shift the later entries against the table.
            k->lowered.push_back(config_lower(t[i].keyword));
            // emplace leaves a key that is already there alone. If a keyword stood in rows 5 and
            // 40, the index would keep 5 while the lowered list held both.
            k->first.emplace(k->lowered.back(), i);
        }
        return k;
    }();
    return *keys;
}

}  // namespace

// Position i here and row i of config_setting_table name the same setting, so a caller can walk
// the two side by side without lowering the keywords again.
const std::vector<std::string>& config_setting_keys() { return setting_keys().lowered; }

// Lowers the argument the same way as the index keys, so "cm_port" and "CM_PORT" both reach the
// row whose default is "9614". The result points into the shared table, so the caller must not
// free it. An unknown keyword gives null, which callers have to test for.
const SettingDef* config_setting_def(const char* keyword)
{
    // A null keyword gets the same answer as an unknown one, so callers have a single case to
    // handle.
    if (!keyword) return nullptr;
    const SettingKeys& k = setting_keys();
    auto it = k.first.find(config_lower(keyword));
    // The index holds a row number, not a pointer, and the number is turned into an address in the
    // table here.
    return it == k.first.end() ? nullptr : &config_setting_table()[it->second];
}
