// Job command file reading: the keyword table, the statement reader and the
// script reader.
//
// A job command file is a shell script. Its keyword statements are comment
// lines "# @ keyword = value": a "#", optional blanks, "@", optional
// blanks, the keyword, "=", the value. Blanks around the keyword and the
// value are dropped (so "# @ coschedule = yes " reads as "yes"). The
// statement "# @ queue" (no "=") closes a step. A statement whose value
// ends in "\" continues on the next line; that line's own "#" and "@"
// prefix, when present, is dropped. Keywords compare without regard to
// letter case. Every other line whose first character is not "#" belongs
// to the script.
//
// The older format is the same statements written without blanks
// ("#@keyword=value"); the reader takes both, so the kind passed to
// read_jcf_file changes nothing for them. An NQS script carries its
// settings as "#@$" lines ("#@$-o path", "#@$-x"), matched exactly
// against the NQS names of the table.
#ifndef VORAX_KWAPI_JCF_JCF_READER_H
#define VORAX_KWAPI_JCF_JCF_READER_H

#include <cstdio>
#include <string>
#include <vector>

// Message set of the job command file messages.
enum { JCF_MSG_SET = 9 };

enum JcfMsg {
    JCFMSG_NOT_STATEMENT = 1,   // 2512-440
    JCFMSG_UNKNOWN_KEYWORD = 2, // 2512-441
    JCFMSG_NOT_SUPPORTED = 3,   // 2512-442
    JCFMSG_BAD_VALUE = 4,       // 2512-443
    JCFMSG_NO_VALUE = 5,        // 2512-444
    JCFMSG_BAD_EXPR = 6,        // 2512-445
    JCFMSG_UNDEF_MACRO = 7,     // 2512-446
    JCFMSG_DUP_STEP_NAME = 8,   // 2512-447
    JCFMSG_BAD_DEPENDENCY = 9,  // 2512-448
    JCFMSG_NO_QUEUE = 10,       // 2512-449
    JCFMSG_SOFT_OVER_HARD = 11, // 2512-450
    JCFMSG_JOB_KEYWORD = 12,    // 2512-451 (information)
    JCFMSG_WRONG_JOB_TYPE = 13, // 2512-452
    JCFMSG_CONFLICT = 14,       // 2512-453
    JCFMSG_OPEN_FAILED = 15,    // 2512-454
    JCFMSG_LINE_TOO_LONG = 16,  // 2512-455
    JCFMSG_CONT_EOF = 17,       // 2512-456
    JCFMSG_AFTER_QUEUE = 18,    // 2512-457
    JCFMSG_TOO_MANY_STEPS = 19, // 2512-458
    JCFMSG_NO_JOB_NUMBER = 20,  // 2512-460
    JCFMSG_DRAINED = 21,        // 2512-461
    JCFMSG_REFUSED = 22,        // 2512-462
    JCFMSG_SEND_FAILED = 23,    // 2512-463
    JCFMSG_STDIN_FAILED = 24,   // 2512-464
    JCFMSG_NO_SCHEDD = 25,      // 2512-465
    JCFMSG_FILE_COPY = 26,      // 2512-466
    JCFMSG_UNKNOWN_USER = 27,   // 2512-467
    JCFMSG_NO_CLASS = 28,       // 2512-468
    JCFMSG_NOT_REGULAR = 29,    // 2512-469
    JCFMSG_FILE_TOO_BIG = 30,   // 2512-470
    JCFMSG_READ_FAILED = 31,    // 2512-471
    JCFMSG_CR_INTERPRETER = 32, // 2512-472
    JCFMSG_EXEC_STRING = 33,    // 2512-473
    JCFMSG_EXEC_TOTAL = 34,     // 2512-474
    JCFMSG_TOO_MANY_NODES = 35, // 2512-475
    JCFMSG_TASK_LIMIT = 36,     // 2512-476
    JCFMSG_TOO_MANY_TASKS = 37, // 2512-477
    JCFMSG_OUTCOME_UNKNOWN = 38 // 2512-478
};

// Default text of a message of set 9.
const char* jcf_msg_text(int number);

// Kinds of input file.
enum JcfFileKind { JCF_KIND_OLD = 0, JCF_KIND_OWN = 1, JCF_KIND_NQS = 2 };

// Longest line the reader takes (longer ones are refused, not cut), and
// the most bytes it reads of one file: a larger file, or one that grows
// past the bound while it is read (a device, a file still being written),
// is refused rather than read for ever.
enum { JCF_MAX_LINE = 65536 };
enum : long long { JCF_MAX_FILE = 64LL * 1024 * 1024 };

// One entry of the keyword table: the NQS name (null when NQS has none),
// the job command file name and the keyword code.
struct JcfKeyword {
    const char* nqsName;
    const char* jcfName;
    int code;
};

// Keyword codes (the numbering every program shares).
enum JcfCode {
    KWC_EXECUTABLE = 0, KWC_ARGUMENTS = 1, KWC_INPUT = 2, KWC_OUTPUT = 3, KWC_ERROR = 4, KWC_INITIALDIR = 5,
    KWC_NOTIFY_USER = 7, KWC_NOTIFICATION = 8, KWC_CHECKPOINT = 9, KWC_ENVIRONMENT = 10, KWC_JOB_NAME = 11,
    KWC_SHELL = 12, KWC_STARTDATE = 13, KWC_USER_PRIORITY = 15, KWC_CLASS = 16, KWC_REQUIREMENTS = 17,
    KWC_PREFERENCES = 18, KWC_QUEUE = 19, KWC_ARCH = 20, KWC_OPSYS = 21, KWC_MEMORY = 22, KWC_MACHINE = 23,
    KWC_DISK = 26, KWC_FEATURE = 27, KWC_QX_NODE_MODE = 28, KWC_RESTART = 29, KWC_IMAGE_SIZE = 30,
    KWC_CPU_LIMIT = 31, KWC_DATA_LIMIT = 32, KWC_CORE_LIMIT = 33, KWC_FILE_LIMIT = 34, KWC_STACK_LIMIT = 35,
    KWC_RSS_LIMIT = 36, KWC_HOLD = 37, KWC_PREEMPTABLE = 38, KWC_ACCOUNT_NO = 39, KWC_COMMENT = 40,
    KWC_MIN_PROCESSORS = 41, KWC_MAX_PROCESSORS = 42, KWC_JOB_TYPE = 43, KWC_STEP_NAME = 44,
    KWC_DEPENDENCY = 45, KWC_PARALLEL_PATH = 46, KWC_POOL = 47, KWC_ADAPTER = 49, KWC_JOB_CPU_LIMIT = 50,
    KWC_GROUP = 51, KWC_NUMBER = 52, KWC_WALL_CLOCK_LIMIT = 53, KWC_NETWORK_ZOMA = 54, KWC_NETWORK_MPI = 55,
    KWC_NODE = 56, KWC_NODE_USAGE = 57, KWC_TASKS_PER_NODE = 58, KWC_TASKS_PER_NODE2 = 59,
    KWC_TOTAL_TASKS = 60, KWC_PVM_TYPE = 61, KWC_KW_VERSION = 62, KWC_BLOCKING = 63, KWC_TASK_GEOMETRY = 64,
    KWC_RESOURCES = 65, KWC_RESTART_FROM_CKPT = 66, KWC_CKPT_DIR = 67, KWC_CKPT_FILE = 68,
    KWC_RESTART_ON_SAME_NODES = 69, KWC_CKPT_TIME_LIMIT = 70, KWC_NETWORK_MPI_ZOMA = 71, KWC_LARGE_PAGE = 72,
    KWC_LARGEPAGEMEMORY = 73, KWC_TOTALMEMORY = 74, KWC_CONNECTIVITY = 75, KWC_BULKXFER = 76,
    KWC_CLUSTER_OPTION = 77, KWC_ENV_COPY = 78, KWC_CLUSTER_LIST = 79, KWC_CLUSTER_INPUT_FILE = 80,
    KWC_CLUSTER_OUTPUT_FILE = 81, KWC_RSET = 82, KWC_MCM_AFFINITY_OPTIONS = 83, KWC_CKPT_EXECUTE_DIR = 84,
    KWC_QX_SIZE = 85, KWC_QX_SHAPE = 86, KWC_QX_CONNECTION = 87, KWC_QX_ROTATE = 88,
    KWC_QX_PARTITION_TYPE = 89, KWC_QX_PARTITION = 90, KWC_COSCHEDULE = 91, KWC_QX_REQUIREMENTS = 92,
    KWC_SMT = 93, KWC_QX_USER_LIST = 94, KWC_NODE_RESOURCES = 95, KWC_DSTG_RESOURCES = 96, KWC_AS_LIMIT = 97,
    KWC_NPROC_LIMIT = 98, KWC_MEMLOCK_LIMIT = 99, KWC_LOCKS_LIMIT = 100, KWC_NOFILE_LIMIT = 101
};

extern const JcfKeyword keytab[];
extern const int JCF_KEYTAB_SIZE;

// The entry of a job command file keyword (any letter case), or null.
const JcfKeyword* jcf_find_keyword(const char* name);
// The entry of an NQS name (exact), or null.
const JcfKeyword* jcf_find_nqs_keyword(const char* name);
// The job command file name of a code, or null.
const char* jcf_keyword_name(int code);

// One statement of a file, with the line it starts on.
struct JcfStatement {
    enum Kind { KEYWORD = 0, MALFORMED = 1, TOO_LONG = 2, CONT_EOF = 3 };
    int kind = KEYWORD;
    int line = 0;
    std::string keyword;    // as written (a MALFORMED statement: the whole text)
    std::string value;      // blanks around it removed; empty for "queue"
};

// Reads the statements and (when script is given) the script lines of an
// open file, from its current position. NQS files give their "#@$" lines.
// A continued value is joined in time linear in its length. Returns 1; 0
// on a read error (errno set); -1 when the file holds more than maxBytes
// (what came before the bound is in out).
int jcf_read_statements(FILE* f, int kind, std::vector<JcfStatement>& out, std::vector<std::string>* script,
                        long long maxBytes = JCF_MAX_FILE);

// The kind of an open file: JCF_KIND_NQS when it holds a "#@$" line in its
// first maxBytes, else JCF_KIND_OWN. The file is rewound.
int type_of_input_file(FILE* f, long long maxBytes = JCF_MAX_FILE);

// The pair lists: an array of {keyword, value} texts (malloc'd), ended by
// an entry whose keyword is null; freed with jcf_free_pairs. Malformed
// statements are left out. Null when the file cannot be read or holds more
// than JCF_MAX_FILE bytes.
char** read_jcf_file(FILE* f, int kind, int flags);
char** read_nqs_file(FILE* f, int flags);
void jcf_free_pairs(char** pairs);

// One line without its line end (malloc'd), or null at the end of file.
char* kw_getline(FILE* f);
// 1 when the line is a comment line that is not a keyword statement.
int ckcommentln(const char* line);
// Number of characters of the text outside printable ASCII (blanks, tabs
// and line ends allowed); the program name is for the caller's messages.
int nls_verify_string(const char* text, const char* program);

#endif
