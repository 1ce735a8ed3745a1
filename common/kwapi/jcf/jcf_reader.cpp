// The keyword table, the statement reader and the pair lists.
#include "kwapi/jcf/jcf_reader.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/containers/kw_string.h"
#include "kwapi/config/config_reader.h"

namespace {

// The position in this array is the message number jcf_msg_text takes, so an entry added or
// removed in the middle renumbers those after it. It is not the printed code: 2512-440 is entry 1,
// and 2512-460 is entry 20 because 459 is skipped. The %n$ forms let a text use its arguments out
// of order, so an argument's place and type must match what the caller passes. Some texts are two
// adjacent literals forming one entry; a comma between them would shift the rest.
const char* const g_msg_texts[] = {
    "",
    "%1$s: 2512-440 %2$s, line %3$d: \"%4$s\" is not a statement of the form \"# @ keyword = value\".\n",
    "%1$s: 2512-441 %2$s, line %3$d: \"%4$s\" is not a job command file keyword.\n",
    "%1$s: 2512-442 %2$s, line %3$d: the keyword \"%4$s\" is not supported.\n",
    "%1$s: 2512-443 %2$s, line %3$d: \"%5$s\" is not a valid value for the keyword \"%4$s\".\n",
    "%1$s: 2512-444 %2$s, line %3$d: the keyword \"%4$s\" needs a value.\n",
    "%1$s: 2512-445 %2$s, line %3$d: the %4$s expression \"%5$s\" is not valid: %6$s at position %7$d.\n",
    "%1$s: 2512-446 %2$s, line %3$d: the macro \"%5$s\" in the value of \"%4$s\" is not defined.\n",
    "%1$s: 2512-447 %2$s, line %3$d: the step name \"%5$s\" is already used by an earlier step of this job.\n",
    "%1$s: 2512-448 %2$s, line %3$d: the dependency names \"%5$s\", which is not an earlier step of this job.\n",
    "%1$s: 2512-449 %2$s: the job command file holds no \"# @ queue\" statement.\n",
    "%1$s: 2512-450 %2$s, line %3$d: the soft limit of \"%4$s\" is larger than its hard limit.\n",
    "%1$s: 2512-451 %2$s, line %3$d: \"%4$s\" is a job keyword; it is ignored in a later step.\n",
    "%1$s: 2512-452 %2$s, line %3$d: the keyword \"%4$s\" cannot be used in a step of job type %5$s.\n",
    "%1$s: 2512-453 %2$s, line %3$d: the keywords \"%4$s\" and \"%5$s\" cannot be used in the same step.\n",
    "%1$s: 2512-454 Cannot open the job command file %2$s, errno = %3$d [%4$s].\n",
    "%1$s: 2512-455 %2$s, line %3$d: the line is longer than %4$d characters.\n",
    "%1$s: 2512-456 %2$s, line %3$d: the value of \"%4$s\" continues past the end of the file.\n",
    "%1$s: 2512-457 %2$s, line %3$d: the keyword \"%4$s\" is given for a step after the last \"# @ queue\" statement.\n",
    "%1$s: 2512-458 %2$s: the job has more than %3$d steps.\n",
    "%1$s: 2512-460 Cannot obtain a job number from the job queue daemon on %2$s: %3$s.\n",
    "%1$s: 2512-461 The job queue daemon on %2$s is drained and accepts no jobs.\n",
    "%1$s: 2512-462 The job queue daemon on %2$s refused the job %3$s.\n",
    "%1$s: 2512-463 The job %2$s could not be sent to the job queue daemon on %3$s: %4$s.\n",
    "%1$s: 2512-464 Cannot write the job command file from standard input to a temporary file: %2$s.\n",
    "%1$s: 2512-465 No job queue daemon is configured to take the job.\n",
    "%1$s: 2512-466 The job queue daemon on %2$s could not copy a file of the job %3$s: %4$s\n",
    "%1$s: 2512-467 The user %2$s is not known on this machine.\n",
    "%1$s: 2512-468 Step %2$s: the class \"%3$s\" is not defined in the configuration.\n",
    "%1$s: 2512-469 The job command file %2$s is not a regular file.\n",
    "%1$s: 2512-470 The job command file %2$s holds more than %3$d bytes.\n",
    "%1$s: 2512-471 Cannot read the job command file %2$s, errno = %3$d [%4$s].\n",
    "%1$s: 2512-472 %2$s, line %3$d: the interpreter line \"%4$s\" ends in a carriage return (a DOS line end), "
    "so the program it names cannot be started.\n",
    "%1$s: 2512-473 Step %2$s: the %3$s is %4$d bytes long; one argument or environment entry of a program "
    "may hold at most %5$d bytes.\n",
    "%1$s: 2512-474 Step %2$s: the command line and environment of its program take %3$d bytes; a program "
    "started on this system may take at most %4$d.\n",
    "%1$s: 2512-475 Step %2$s: it needs %3$d machines, but MACHINE_LIST names only %4$d.\n",
    "%1$s: 2512-476 Step %2$s: it needs %3$d tasks, but max_total_tasks of the %4$s %5$s is %6$d.\n",
    "%1$s: 2512-477 Step %2$s: it asks for %3$d %4$s; this system runs at most %5$d.\n",
    "%1$s: 2512-478 The job %2$s was sent to the job queue daemon on %3$s, but its answer was lost (%4$s): "
    "the job may have been stored.\n",
};

}  // namespace

// NQS names: the qsub options that carry the same setting.
extern const JcfKeyword keytab[] = {
    {nullptr, "executable", KWC_EXECUTABLE},
    {nullptr, "arguments", KWC_ARGUMENTS},
    {nullptr, "input", KWC_INPUT},
    {"-o", "output", KWC_OUTPUT},
    {"-e", "error", KWC_ERROR},
    {nullptr, "initialdir", KWC_INITIALDIR},
    {"-mu", "notify_user", KWC_NOTIFY_USER},
    {nullptr, "notification", KWC_NOTIFICATION},
    {nullptr, "checkpoint", KWC_CHECKPOINT},
    {"-x", "environment", KWC_ENVIRONMENT},
    {"-r", "job_name", KWC_JOB_NAME},
    {"-s", "shell", KWC_SHELL},
    {"-a", "startdate", KWC_STARTDATE},
    {"-p", "user_priority", KWC_USER_PRIORITY},
    {"-q", "class", KWC_CLASS},
    {nullptr, "requirements", KWC_REQUIREMENTS},
    {nullptr, "preferences", KWC_PREFERENCES},
    {nullptr, "queue", KWC_QUEUE},
    {nullptr, "arch", KWC_ARCH},
    {nullptr, "opsys", KWC_OPSYS},
    {nullptr, "memory", KWC_MEMORY},
    {nullptr, "machine", KWC_MACHINE},
    {nullptr, "disk", KWC_DISK},
    {nullptr, "feature", KWC_FEATURE},
    {nullptr, "qx_node_mode", KWC_QX_NODE_MODE},
    {nullptr, "restart", KWC_RESTART},
    {nullptr, "image_size", KWC_IMAGE_SIZE},
    {"-lt", "cpu_limit", KWC_CPU_LIMIT},
    {"-ld", "data_limit", KWC_DATA_LIMIT},
    {"-lc", "core_limit", KWC_CORE_LIMIT},
    {"-lf", "file_limit", KWC_FILE_LIMIT},
    {"-ls", "stack_limit", KWC_STACK_LIMIT},
    {"-lw", "rss_limit", KWC_RSS_LIMIT},
    {nullptr, "hold", KWC_HOLD},
    {nullptr, "preemptable", KWC_PREEMPTABLE},
    {nullptr, "account_no", KWC_ACCOUNT_NO},
    {nullptr, "comment", KWC_COMMENT},
    {nullptr, "min_processors", KWC_MIN_PROCESSORS},
    {nullptr, "max_processors", KWC_MAX_PROCESSORS},
    {nullptr, "job_type", KWC_JOB_TYPE},
    {nullptr, "step_name", KWC_STEP_NAME},
    {nullptr, "dependency", KWC_DEPENDENCY},
    {nullptr, "parallel_path", KWC_PARALLEL_PATH},
    {nullptr, "pool", KWC_POOL},
    {nullptr, "adapter", KWC_ADAPTER},
    {"-lT", "job_cpu_limit", KWC_JOB_CPU_LIMIT},
    {nullptr, "group", KWC_GROUP},
    {nullptr, "number", KWC_NUMBER},
    {nullptr, "wall_clock_limit", KWC_WALL_CLOCK_LIMIT},
    {nullptr, "network.zoma", KWC_NETWORK_ZOMA},
    {nullptr, "network.mpi", KWC_NETWORK_MPI},
    {nullptr, "node", KWC_NODE},
    {nullptr, "node_usage", KWC_NODE_USAGE},
    {nullptr, "tasks_per_node", KWC_TASKS_PER_NODE},
    {nullptr, "total_tasks", KWC_TOTAL_TASKS},
    {nullptr, "pvm_type", KWC_PVM_TYPE},
    {nullptr, "kw_version", KWC_KW_VERSION},
    {nullptr, "blocking", KWC_BLOCKING},
    {nullptr, "task_geometry", KWC_TASK_GEOMETRY},
    {nullptr, "resources", KWC_RESOURCES},
    {nullptr, "restart_from_ckpt", KWC_RESTART_FROM_CKPT},
    {nullptr, "ckpt_dir", KWC_CKPT_DIR},
    {nullptr, "ckpt_file", KWC_CKPT_FILE},
    {nullptr, "restart_on_same_nodes", KWC_RESTART_ON_SAME_NODES},
    {nullptr, "ckpt_time_limit", KWC_CKPT_TIME_LIMIT},
    {nullptr, "network.mpi_zoma", KWC_NETWORK_MPI_ZOMA},
    {nullptr, "large_page", KWC_LARGE_PAGE},
    {nullptr, "largepagememory", KWC_LARGEPAGEMEMORY},
    {nullptr, "totalmemory", KWC_TOTALMEMORY},
    {nullptr, "connectivity", KWC_CONNECTIVITY},
    {nullptr, "bulkxfer", KWC_BULKXFER},
    {nullptr, "cluster_option", KWC_CLUSTER_OPTION},
    {nullptr, "env_copy", KWC_ENV_COPY},
    {nullptr, "cluster_list", KWC_CLUSTER_LIST},
    {nullptr, "cluster_input_file", KWC_CLUSTER_INPUT_FILE},
    {nullptr, "cluster_output_file", KWC_CLUSTER_OUTPUT_FILE},
    {nullptr, "rset", KWC_RSET},
    {nullptr, "mcm_affinity_options", KWC_MCM_AFFINITY_OPTIONS},
    {nullptr, "ckpt_execute_dir", KWC_CKPT_EXECUTE_DIR},
    {nullptr, "qx_size", KWC_QX_SIZE},
    {nullptr, "qx_shape", KWC_QX_SHAPE},
    {nullptr, "qx_connection", KWC_QX_CONNECTION},
    {nullptr, "qx_rotate", KWC_QX_ROTATE},
    {nullptr, "qx_partition_type", KWC_QX_PARTITION_TYPE},
    {nullptr, "qx_partition", KWC_QX_PARTITION},
    {nullptr, "coschedule", KWC_COSCHEDULE},
    {nullptr, "qx_requirements", KWC_QX_REQUIREMENTS},
    {nullptr, "smt", KWC_SMT},
    {nullptr, "qx_user_list", KWC_QX_USER_LIST},
    {nullptr, "node_resources", KWC_NODE_RESOURCES},
    {nullptr, "dstg_resources", KWC_DSTG_RESOURCES},
    {nullptr, "as_limit", KWC_AS_LIMIT},
    {nullptr, "nproc_limit", KWC_NPROC_LIMIT},
    {nullptr, "memlock_limit", KWC_MEMLOCK_LIMIT},
    {nullptr, "locks_limit", KWC_LOCKS_LIMIT},
    {nullptr, "nofile_limit", KWC_NOFILE_LIMIT},
};
// Counted from the table, so the lookups below pick up a new row without another change. A const
// at namespace scope has internal linkage unless it is declared extern.
extern const int JCF_KEYTAB_SIZE = sizeof(keytab) / sizeof(keytab[0]);

namespace {

// A file being read with a bound on the bytes taken from it.
struct Input {
    // Borrowed from the caller; nothing that works on an Input closes it.
    FILE* f;
    long long left;     // bytes that may still be read
    int over = 0;       // the file holds more than the bound
};

// Reads one line into out (without its line end). 0 at the end of file
// (or at the bound); -1 when the line is longer than the limit (the rest
// of it is skipped).
int read_line(Input& in, std::string& out)
{
    out.clear();
    int c;
    int any = 0;
    int tooLong = 0;
    // getc_unlocked takes no lock on the stream, so no other thread may use it during the read.
    // Once over is set, later calls stop here and report the end.
    while (!in.over && (c = getc_unlocked(in.f)) != EOF) {
        // Tested only after a byte has arrived, so a file of exactly the allowed size ends with
        // over still 0. With a bound of 3, "ab\n" passes and a fourth byte sets over.
        if (in.left <= 0) {
            in.over = 1;
            break;
        }
        // Line ends and the skipped part of a long line count against the bound too.
        in.left--;
        // Tells an empty line, which returns 1 with out empty, from the end of the file, which
        // returns 0.
        any = 1;
        if (c == '\n') break;
        // A line of exactly JCF_MAX_LINE characters is accepted. Beyond that the loop goes on to
        // the line end without storing, so the next call starts on the next line and line counting
        // stays right.
        if (out.size() >= static_cast<size_t>(JCF_MAX_LINE)) {
            tooLong = 1;
            continue;
        }
        out += static_cast<char>(c);
    }
    // A last line without a line end, or one cut short by the bound, is still handed out; the
    // following call then returns 0.
    if (!any) return 0;
    return tooLong ? -1 : 1;
}

// A fixed set of six characters, independent of the locale and usable with negative char values,
// which isspace does not accept.
int is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Appends a continuation line's text to a value, one blank between them,
// as config_trim(config_trim(value) + " " + config_trim(next)) would, in
// time linear in the line: the value is never copied.
void append_continuation(std::string& value, const std::string& next, size_t from)
{
    while (!value.empty() && is_blank(value.back())) value.pop_back();
    // from must not be greater than next.size(), or the append below would throw; equal is fine
    // and means there is no text.
    size_t b = from, e = next.size();
    while (b < e && is_blank(next[b])) b++;
    while (e > b && is_blank(next[e - 1])) e--;
    // A blank continuation line adds nothing, not even the joining blank, so the value does not
    // end in a blank.
    if (b == e) return;
    if (!value.empty()) value += ' ';
    // For example, value "a b " with next "#  c  " and from 1 becomes "a b c".
    value.append(next, b, e - b);
}

// The text after a "#", blanks, "@" prefix, or -1 when the line has none.
// NQS lines ("#@$") are not keyword statements of this format.
long statement_start(const std::string& line)
{
    // The "#" must stand in the first column; an indented one does not start a statement.
    if (line.empty() || line[0] != '#') return -1;
    size_t p = 1;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
    if (p >= line.size() || line[p] != '@') return -1;
    p++;
    // Also turns away "# @$", since blanks before the "@" have been skipped by now.
    if (p < line.size() && line[p] == '$') return -1;
    // The offset just behind the "@": 3 for "# @ class = x". It equals the line's length when
    // nothing follows, which is still valid for substr.
    return static_cast<long>(p);
}

}  // namespace


// Gives an empty string, not null, for 0 and for numbers past the table. The result points to
// static text and must not be freed.
const char* jcf_msg_text(int number)
{
    if (number <= 0 || number >= static_cast<int>(sizeof(g_msg_texts) / sizeof(g_msg_texts[0]))) return "";
    return g_msg_texts[number];
}

// Ignores case and returns a pointer into keytab, or null for an unknown name. Each row needs a
// jcfName, as it is compared without a null check.
const JcfKeyword* jcf_find_keyword(const char* name)
{
    if (!name) return nullptr;
    for (int i = 0; i < JCF_KEYTAB_SIZE; i++)
        if (strcasecmp(keytab[i].jcfName, name) == 0) return &keytab[i];
    return nullptr;
}

// Unlike the search by job command file name, this one must respect case: "-lt" is cpu_limit while
// "-lT" is job_cpu_limit. Rows without an NQS name are passed over.
const JcfKeyword* jcf_find_nqs_keyword(const char* name)
{
    if (!name) return nullptr;
    for (int i = 0; i < JCF_KEYTAB_SIZE; i++)
        if (keytab[i].nqsName && std::strcmp(keytab[i].nqsName, name) == 0) return &keytab[i];
    return nullptr;
}

// If two rows had the same code, the name in the earlier one would be returned; null means no row
// has it.
const char* jcf_keyword_name(int code)
{
    for (int i = 0; i < JCF_KEYTAB_SIZE; i++)
        if (keytab[i].code == code) return keytab[i].jcfName;
    return nullptr;
}

// Returns 1 when the whole file was read, 0 for a null file or a read error, and -1 when the file
// exceeds maxBytes. Statements are appended to out without clearing it, and those gathered before
// a failure stay there. Syntax problems do not change the result: they are entries whose kind is
// MALFORMED, TOO_LONG or CONT_EOF, which the caller has to look at.
int jcf_read_statements(FILE* f, int kind, std::vector<JcfStatement>& out, std::vector<std::string>* script,
                        long long maxBytes)
{
    if (!f) return 0;
    Input in{f, maxBytes};
    std::string line;
    int lineNo = 0;
    int rc;
    while ((rc = read_line(in, line)) != 0) {
        lineNo++;
        if (rc < 0) {
            JcfStatement st;
            // Recorded as an entry of its own and reading goes on, so problems further down are
            // collected in the same pass.
            st.kind = JcfStatement::TOO_LONG;
            st.line = lineNo;
            out.push_back(st);
            continue;
        }
        if (kind == JCF_KIND_NQS) {
            if (line.compare(0, 3, "#@$") == 0) {
                std::string rest = config_trim(line.substr(3));
                if (rest.empty()) continue;
                size_t sp = rest.find_first_of(" \t");
                JcfStatement st;
                st.line = lineNo;
                // "#@$-lt 100" gives keyword "-lt" and value "100". An option standing alone has
                // sp at npos, so substr takes the whole text and the value is empty.
                st.keyword = rest.substr(0, sp);
                st.value = sp == std::string::npos ? "" : config_trim(rest.substr(sp));
                out.push_back(st);
                continue;
            }
        } else {
            long p = statement_start(line);
            if (p >= 0) {
                std::string text = line.substr(static_cast<size_t>(p));
                JcfStatement st;
                st.line = lineNo;
                // Only the first "=" separates, so "# @ environment = A=1" keeps "A=1" as its
                // value.
                size_t eq = text.find('=');
                if (eq == std::string::npos) {
                    std::string word = config_trim(text);
                    // The one keyword accepted without an "=". Other words end up as MALFORMED,
                    // with the text kept in keyword for the message.
                    if (strcasecmp(word.c_str(), "queue") == 0) {
                        st.keyword = word;
                    } else if (word.empty()) {
                        continue;   // a lone "# @" is a comment
                    } else {
                        st.kind = JcfStatement::MALFORMED;
                        st.keyword = word;
                    }
                    out.push_back(st);
                    continue;
                }
                st.keyword = config_trim(text.substr(0, eq));
                std::string value = config_trim(text.substr(eq + 1));
                // Continuation lines: each line is appended where the
                // value ends.
                std::string next;
                // The value is trimmed at this point, so blanks after the backslash do not stop a
                // continuation. The test repeats on the joined value, which lets a statement run
                // over many lines.
                while (!value.empty() && value.back() == '\\') {
                    value.pop_back();
                    int r = read_line(in, next);
                    // Also reached when the byte bound cuts the file off here. The text joined so
                    // far is kept in the statement.
                    if (r == 0) {
                        st.kind = JcfStatement::CONT_EOF;
                        break;
                    }
                    // Continuation lines are counted so that later statements get their true line,
                    // while st.line stays at the line where this one began.
                    lineNo++;
                    if (r < 0) {
                        st.kind = JcfStatement::TOO_LONG;
                        break;
                    }
                    long q = statement_start(next);
                    // Three forms of continuation are accepted: "# @ text" starts after the "@",
                    // "# text" after the "#", and a plain line at its first character. A full
                    // statement such as "# @ class = x" after a backslash is therefore taken as
                    // value text, not as a new statement.
                    size_t from = q >= 0 ? static_cast<size_t>(q) : !next.empty() && next[0] == '#' ? 1 : 0;
                    append_continuation(value, next, from);
                }
                while (!value.empty() && is_blank(value.back())) value.pop_back();
                st.value = std::move(value);
                // Covers lines such as "# @ = x". This replaces a TOO_LONG or CONT_EOF set in the
                // loop, and the message text is that of the first line only.
                if (st.keyword.empty()) {
                    st.kind = JcfStatement::MALFORMED;
                    st.keyword = config_trim(text);
                }
                out.push_back(st);
                continue;
            }
        }
        // Statements and their continuation lines never get here. Other lines beginning with "#",
        // the "#!" line among them, are left out of script as well, while a line holding only
        // blanks is kept.
        if (script && !line.empty() && line[0] != '#') script->push_back(line);
    }
    // read_line sees a read error as the end of the file, so only this test tells a broken read
    // from a complete one. It comes before the bound test and wins over it.
    if (std::ferror(f)) return 0;
    return in.over ? -1 : 1;
}

// One "#@$" line at any place within the bound makes the whole file NQS; otherwise, and for a null
// file, the answer is JCF_KIND_OWN. The stream has to be seekable because it is read here and then
// read again by the caller.
int type_of_input_file(FILE* f, long long maxBytes)
{
    if (!f) return JCF_KIND_OWN;
    std::rewind(f);
    Input in{f, maxBytes};
    std::string line;
    int kind = JCF_KIND_OWN;
    int rc;
    while ((rc = read_line(in, line)) != 0) {
        // Overlong lines are not considered, even if they begin with "#@$".
        if (rc > 0 && line.compare(0, 3, "#@$") == 0) {
            kind = JCF_KIND_NQS;
            break;
        }
    }
    std::rewind(f);
    return kind;
}

namespace {

// Builds a flat array with keywords at even places and their values at the odd places after them.
// Entries of other kinds are dropped without a message.
char** make_pairs(const std::vector<JcfStatement>& st)
{
    size_t n = 0;
    for (const JcfStatement& s : st)
        if (s.kind == JcfStatement::KEYWORD) n++;
    // The extra pair stays null from calloc and marks the end for jcf_free_pairs: three keywords
    // take 8 pointers, the last two null.
    char** pairs = static_cast<char**>(std::calloc(2 * (n + 1), sizeof(char*)));
    if (!pairs) return nullptr;
    size_t i = 0;
    for (const JcfStatement& s : st) {
        if (s.kind != JcfStatement::KEYWORD) continue;
        pairs[2 * i] = strdup(s.keyword.c_str());
        pairs[2 * i + 1] = strdup(s.value.c_str());
        i++;
    }
    return pairs;
}

}  // namespace

// NQS is replaced by JCF_KIND_OWN, so this reads "# @" statements even if the caller passes the
// other kind. Null means the read failed or went over the bound, or there was no memory; a file
// without keywords gives an array holding just the null pair. The caller releases the result with
// jcf_free_pairs.
char** read_jcf_file(FILE* f, int kind, int)
{
    std::vector<JcfStatement> st;
    if (jcf_read_statements(f, kind == JCF_KIND_NQS ? JCF_KIND_OWN : kind, st, nullptr) != 1) return nullptr;
    return make_pairs(st);
}

// Here the keywords in the pairs are the option names as written, such as "-lt";
// jcf_find_nqs_keyword maps them to table rows.
char** read_nqs_file(FILE* f, int)
{
    std::vector<JcfStatement> st;
    if (jcf_read_statements(f, JCF_KIND_NQS, st, nullptr) != 1) return nullptr;
    return make_pairs(st);
}

// Stops at the first null keyword, so an array passed in must end with the null pair make_pairs
// leaves. Null is accepted.
void jcf_free_pairs(char** pairs)
{
    if (!pairs) return;
    for (size_t i = 0; pairs[2 * i]; i++) {
        std::free(pairs[2 * i]);
        std::free(pairs[2 * i + 1]);
    }
    std::free(pairs);
}

// The caller must free the returned copy. Null is the end of the file, while an empty line gives
// an empty string. A line that is too long comes back cut to JCF_MAX_LINE characters with no sign
// of it, and the byte bound starts afresh with each call.
char* kw_getline(FILE* f)
{
    std::string line;
    Input in{f, JCF_MAX_FILE};
    int rc = read_line(in, line);
    if (rc == 0) return nullptr;
    return strdup(line.c_str());
}

// A "#@$" line counts as a comment here because statement_start turns it away. A lone "# @" gives
// 0, although jcf_read_statements skips it.
int ckcommentln(const char* line)
{
    if (!line || line[0] != '#') return 0;
    return statement_start(line) < 0 ? 1 : 0;
}

// Returns the number of bytes outside printable ASCII, blank, tab, newline and carriage return, so
// 0 means none were found, as it does for null. It counts bytes, not characters: a two-byte UTF-8
// letter adds 2.
int nls_verify_string(const char* text, const char*)
{
    int bad = 0;
    // Read as unsigned char so that bytes from 0x80 up compare as large values instead of negative
    // ones.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; p++)
        if (!(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || (*p >= 0x21 && *p <= 0x7e))) bad++;
    return bad;
}
