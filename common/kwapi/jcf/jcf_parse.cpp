// The job command file parser.
#include "kwapi/jcf/jcf_parse.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_store.h"
#include "records/job/credential.h"
#include "kwapi/expr/kw_expr.h"
#include "kwapi/jcf/jcf_reader.h"
#include "records/job/job.h"
#include "foundation/log/kw_error.h"
#include "foundation/log/kw_debug.h"
#include "records/job/node.h"
#include "records/job/rset_req.h"
#include "records/machine/cluster_info.h"
#include "records/machine/adapter_req.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"

extern char** environ;

namespace {

// The release level named in the "not supported by this version" message.
const char* const kJcfRelease = "1.0.0";
// Steps one job may have.
const int kMaxSteps = 10000;

std::vector<std::string> split_words(const std::string& s, const char* seps)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < s.size()) {
        size_t q = s.find_first_of(seps, p);
        if (q == std::string::npos) q = s.size();
        if (q > p) out.push_back(s.substr(p, q - p));
        p = q + 1;
    }
    return out;
}

// Decimal integer with an optional sign; 1 when the whole text is one.
int parse_ll(const std::string& text, long long& out)
{
    std::string t = config_trim(text);
    if (t.empty()) return 0;
    size_t i = 0;
    if (t[0] == '+' || t[0] == '-') i = 1;
    if (i >= t.size()) return 0;
    for (size_t k = i; k < t.size(); k++)
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return 0;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno == ERANGE || !end || *end) return 0;
    out = v;
    return 1;
}

int parse_int(const std::string& text, int& out, int minValue)
{
    long long v;
    if (!parse_ll(text, v) || v < minValue || v > INT_MAX) return 0;
    out = static_cast<int>(v);
    return 1;
}

// Multiplier of a size unit (bytes), 0 when unknown.
long long size_unit(const std::string& u)
{
    std::string l = config_lower(u);
    if (l.empty() || l == "b") return 1;
    if (l == "w") return 4;
    if (l == "kb" || l == "k") return 1LL << 10;
    if (l == "mb" || l == "m") return 1LL << 20;
    if (l == "gb" || l == "g") return 1LL << 30;
    if (l == "tb" || l == "t") return 1LL << 40;
    if (l == "pb" || l == "p") return 1LL << 50;
    if (l == "eb" || l == "e") return 1LL << 60;
    return 0;
}

// "number[unit]" in bytes (a fraction allowed before a unit).
int parse_size(const std::string& text, long long& out)
{
    std::string t = config_trim(text);
    size_t i = 0;
    while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) i++;
    if (i == 0) return 0;
    std::string num = t.substr(0, i);
    std::string unit = config_trim(t.substr(i));
    long long mul = size_unit(unit);
    if (mul == 0) return 0;
    if (num.find('.') != std::string::npos) {
        char* end = nullptr;
        double d = std::strtod(num.c_str(), &end);
        if (!end || *end) return 0;
        double r = d * static_cast<double>(mul);
        if (r >= 9.2e18) return 0;
        out = static_cast<long long>(r);
        return 1;
    }
    long long v;
    if (!parse_ll(num, v) || v < 0) return 0;
    if (v > LLONG_MAX / mul) return 0;
    out = v * mul;
    return 1;
}

// "[[hh:]mm:]ss" in seconds.
int parse_time(const std::string& text, long long& out)
{
    std::vector<std::string> parts;
    std::string t = config_trim(text);
    if (t.empty()) return 0;
    size_t p = 0;
    for (;;) {
        size_t q = t.find(':', p);
        parts.push_back(t.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos) break;
        p = q + 1;
    }
    if (parts.size() > 3) return 0;
    long long total = 0;
    for (size_t k = 0; k < parts.size(); k++) {
        long long v;
        if (!parse_ll(parts[k], v) || v < 0 || parts[k][0] == '+' || parts[k][0] == '-') return 0;
        if (k > 0 && v > 59) return 0;
        if (total > (LLONG_MAX - v) / 60) return 0;
        total = total * 60 + v;
    }
    out = total;
    return 1;
}

int is_unlimited(const std::string& t)
{
    std::string l = config_lower(config_trim(t));
    return l == "unlimited" || l == "rlim_infinity";
}

// kind: 0 size, 1 time, 2 count.
int parse_limit_part(const std::string& text, int kind, long long& out)
{
    if (is_unlimited(text)) {
        out = -1;
        return 1;
    }
    if (kind == 1) return parse_time(text, out);
    if (kind == 2) {
        long long v;
        if (!parse_ll(text, v) || v < 0) return 0;
        out = v;
        return 1;
    }
    return parse_size(text, out);
}

int limit_kind(int code)
{
    switch (code) {
    case KWC_CPU_LIMIT:
    case KWC_JOB_CPU_LIMIT:
    case KWC_WALL_CLOCK_LIMIT:
    case KWC_CKPT_TIME_LIMIT: return 1;
    case KWC_NPROC_LIMIT:
    case KWC_LOCKS_LIMIT:
    case KWC_NOFILE_LIMIT: return 2;
    default: return 0;
    }
}

int is_limit_code(int code)
{
    switch (code) {
    case KWC_CPU_LIMIT: case KWC_DATA_LIMIT: case KWC_CORE_LIMIT: case KWC_FILE_LIMIT: case KWC_STACK_LIMIT:
    case KWC_RSS_LIMIT: case KWC_AS_LIMIT: case KWC_NPROC_LIMIT: case KWC_MEMLOCK_LIMIT: case KWC_LOCKS_LIMIT:
    case KWC_NOFILE_LIMIT: case KWC_JOB_CPU_LIMIT: case KWC_WALL_CLOCK_LIMIT: case KWC_CKPT_TIME_LIMIT: return 1;
    default: return 0;
    }
}

struct Limit {
    long long hard = -1;
    long long soft = -1;
    int given = 0;
};

struct Network {
    int code = 0;           // 54, 55 or 71
    std::string type;
    int sharing = AdapterReq::SHARED;
    int subsystem = AdapterReq::IP;
    int commLevel = AdapterReq::AVERAGE;
    int instances = 1;
    long long rcxtBlocks = -1;
};

// The keyword values of one step, as read so far.
struct StepData {
    std::map<int, std::string> text;   // texts and paths (raw, macros unexpanded)
    std::map<int, int> line;           // line of the last statement of each code
    std::set<int> here;                // codes given in this step's own block
    std::map<int, Limit> limits;
    int notification = StepVars::NOTIFY_COMPLETE;
    int checkpoint = StepVars::CHECKPOINT_NO;
    int userPriority = 50;
    int hold = StepVars::NO_HOLD;
    unsigned int varFlags = StepVars::ROTATE;
    int bulkxfer = 0;
    int largePage = 0;
    int smt = StepVars::SMT_AS_IS;
    int nodeUsage = Step::SHARED;
    int mode = Step::SERIAL;
    int mpich = 0;
    int minNode = -1, maxNode = -1;
    int tasksPerNode = -1, totalTasks = -1;
    int blocking = StepVars::BLOCKING_UNSPECIFIED;
    int blockingFactor = 0;
    int qxSize = 0;
    int qxShapeX = 0, qxShapeY = 0, qxShapeZ = 0;
    int qxConnection = StepVars::MESH;
    int qxPartitionType = StepVars::HPC;
    long long startdate = 0;
    long long imageSize = 0;
    int preemptable = 1;
    std::vector<std::string> env;     // environment entries NAME=value
    int envGiven = 0;
    std::vector<Network> networks;
    std::vector<std::pair<std::string, long long>> resources;
    std::vector<std::string> qxUsers;
};

// The process's umask, read without changing it (another thread may be
// creating files meanwhile).
int process_umask()
{
    int mask = -1;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof(buf), f))
            if (std::strncmp(buf, "Umask:", 6) == 0) {
                mask = static_cast<int>(std::strtol(buf + 6, nullptr, 8));
                break;
            }
        std::fclose(f);
    }
    return mask >= 0 ? mask : 022;
}

// The resource-set request of a step: "rset_mcm_affinity" and
// "rset_consumable_cpus" name the kinds, any other word is the name of a
// user-defined set; the MCM affinity words (already checked) fill the
// three option groups.
void applyRset(RSetReq& r, const std::string& rset, const std::string& options)
{
    if (!rset.empty()) {
        std::string l = config_lower(rset);
        if (l == "rset_mcm_affinity") {
            r.requestType = RSET_MCM_AFFINITY;
        } else if (l == "rset_consumable_cpus") {
            r.requestType = RSET_CONSUMABLE_CPUS;
        } else {
            r.requestType = RSET_USER_DEFINED;
            r.rsetName = rset.c_str();
        }
    }
    static const struct { const char* word; int group; int value; } words[] = {
        {"mcm_mem_req", 0, MCM_MEM_REQUIRED},     {"mcm_mem_pref", 0, MCM_MEM_PREFERRED},
        {"mcm_mem_none", 0, MCM_MEM_NONE},        {"mcm_sni_req", 1, MCM_ADAPTER_REQUIRED},
        {"mcm_sni_pref", 1, MCM_ADAPTER_PREFERRED}, {"mcm_sni_none", 1, MCM_ADAPTER_NONE},
        {"mcm_distribute", 2, MCM_DISTRIBUTE},    {"mcm_accumulate", 2, MCM_ACCUMULATE}};
    for (const std::string& w : split_words(options, " \t,"))
        for (const auto& e : words)
            if (config_lower(w) == e.word) {
                int& slot = e.group == 0 ? r.mcm.memoryAffinity
                          : e.group == 1 ? r.mcm.adapterAffinity : r.mcm.taskAllocation;
                slot = e.value;
            }
}

const char* job_type_name(int mode, int mpich)
{
    if (mode == Step::PARALLEL) return mpich ? "MPICH" : "parallel";
    if (mode == Step::HEXASPAN) return "hexaspanone";
    return "serial";
}

class Parser {
public:
    Parser(const char* p, const JcfParseOptions& o) : path(p ? p : ""), opt(o) {}
    int run(Job** out, KwError** err);

    KwError* errors = nullptr;
    int errorCount = 0;

private:
    void msg(int severity, int number, std::initializer_list<std::string> args);
    void lineMsg(int number, int line, const std::string& kw, std::initializer_list<std::string> more = {});
    void badValue(int line, const std::string& kw, const std::string& value)
    {
        lineMsg(JCFMSG_BAD_VALUE, line, kw, {value});
    }
    void statement(const JcfStatement& st, int nqs);
    void keyword(int code, const std::string& kw, const std::string& value, int line);
    int checkExpr(const char* what, const std::string& kw, const std::string& value, int line);
    void closeStep(int line);
    Step* buildStep(StepData& d, int number);
    void keepClusterFiles(int code, SimpleVector<string>& local, SimpleVector<string>& remote);
    int expand(const std::string& in, const StepData& d, const std::string& kw, int line, std::string& out);
    void setupOwner();
    void pvmRefused();
    int nqsMode = 0;

    std::string path;
    JcfParseOptions opt;
    Job* job = nullptr;
    StepData cur;
    int stepsClosed = 0;
    int pendingKeywords = 0;    // keywords since the last queue
    int pendingLine = 0;
    std::string pendingKeyword;
    std::vector<std::string> stepNames;
    std::string jobName;
    std::vector<std::string> clusterList;   // requested clusters, job level
    std::string owner, ownerHome, ownerShell;
    std::string defaultClass = "No_Class", defaultGroup = "No_Group";
    std::string submitHost, submitDir, absPath;
    // Keywords whose values are checked but have no place in the job's
    // records yet: logged once per parse, so the loss is never silent.
    std::set<std::string> notKeptLogged;
    void notKept(const std::string& kw, int line);
};

void Parser::msg(int severity, int number, std::initializer_list<std::string> args)
{
    KwError* e = new KwError(0, severity, 0, JCF_MSG_SET, number, jcf_msg_text(number));
    e->arg(opt.program.c_str());
    for (const std::string& a : args) e->arg(a.c_str());
    if (severity > 0) errorCount++;
    if (errors) errors->append(e);
    else errors = e;
}

void Parser::lineMsg(int number, int line, const std::string& kw, std::initializer_list<std::string> more)
{
    KwError* e = new KwError(0, number == JCFMSG_JOB_KEYWORD ? 0 : 1, 0, JCF_MSG_SET, number,
                             jcf_msg_text(number));
    e->arg(opt.program.c_str());
    e->arg(path.c_str());
    e->arg(static_cast<long long>(line));
    e->arg(kw.c_str());
    for (const std::string& a : more) e->arg(a.c_str());
    if (e->severity > 0) errorCount++;
    if (errors) errors->append(e);
    else errors = e;
}

void Parser::notKept(const std::string& kw, int line)
{
    std::string key = config_lower(kw);
    if (!notKeptLogged.insert(key).second) return;
    dprintfx(D_ALWAYS, 0,
             "%s: %s, line %d: the value of \"%s\" is checked but not kept with the job (not available in this "
             "release).\n",
             opt.program.c_str(), path.c_str(), line, kw.c_str());
}

// Parallel Virtual Machine jobs are not run by this release.
void Parser::pvmRefused()
{
    KwError* e = new KwError(0, 1, 0, 26, 148, "%1$s: 2512-618 Version %2$s of Vorlane does not support %3$s.\n");
    e->arg(opt.program.c_str()).arg(kJcfRelease).arg("PVM3");
    errorCount++;
    if (errors) errors->append(e);
    else errors = e;
}

void Parser::setupOwner()
{
    owner = opt.userName;
    struct passwd pw;
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (owner.empty()) {
        getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res);
        if (res) owner = res->pw_name;
    } else {
        getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &res);
    }
    if (res) {
        ownerHome = res->pw_dir ? res->pw_dir : "";
        ownerShell = res->pw_shell && res->pw_shell[0] ? res->pw_shell : "/bin/sh";
    } else {
        ownerShell = "/bin/sh";
    }
    submitHost = opt.submitHost;
    if (submitHost.empty()) {
        char h[256] = {0};
        if (gethostname(h, sizeof(h) - 1) == 0) submitHost = h;
    }
    submitDir = opt.submitDir;
    if (submitDir.empty()) {
        char d[4096];
        if (getcwd(d, sizeof(d))) submitDir = d;
    }
    absPath = path;
    if (!absPath.empty() && absPath[0] != '/') absPath = submitDir + "/" + absPath;
    if (opt.config && !owner.empty()) {
        ConfigStanza* us = opt.config->get_stanza(owner.c_str(), STANZA_USER);
        if (us) {
            std::vector<std::string> cls = us->list_value("default_class");
            if (!cls.empty()) defaultClass = cls[0];
            const char* g = us->value("default_group");
            if (g && *g) defaultGroup = config_trim(g);
            us->rel_ref("jcf_parse");
        }
    }
}

int Parser::checkExpr(const char* what, const std::string& kw, const std::string& value, int line)
{
    ExprError e;
    std::memset(&e, 0, sizeof(e));
    EXPR* x = scan_expr_text(what, value.c_str(), &e);
    if (x) {
        free_expr(x);
        return 1;
    }
    lineMsg(JCFMSG_BAD_EXPR, line, kw, {value, e.text ? e.text : "syntax error", std::to_string(e.position)});
    return 0;
}

int yes_no(const std::string& v, int& out)
{
    std::string l = config_lower(v);
    if (l == "yes") out = 1;
    else if (l == "no") out = 0;
    else return 0;
    return 1;
}

// "name(count) ..." with counts optionally carrying a size unit (converted
// to megabytes, rounded up).
int parse_resources(const std::string& v, std::vector<std::pair<std::string, long long>>& out)
{
    out.clear();
    size_t p = 0;
    std::set<std::string> seen;
    while (p < v.size()) {
        while (p < v.size() && (std::isspace(static_cast<unsigned char>(v[p])) || v[p] == ',')) p++;
        if (p >= v.size()) break;
        size_t n = p;
        while (n < v.size() && (std::isalnum(static_cast<unsigned char>(v[n])) || v[n] == '_')) n++;
        if (n == p || !std::isalpha(static_cast<unsigned char>(v[p]))) return 0;
        std::string name = v.substr(p, n - p);
        if (n >= v.size() || v[n] != '(') return 0;
        size_t c = v.find(')', n);
        if (c == std::string::npos) return 0;
        std::string amount = config_trim(v.substr(n + 1, c - n - 1));
        long long count;
        size_t i = 0;
        while (i < amount.size() && std::isdigit(static_cast<unsigned char>(amount[i]))) i++;
        if (i == 0) return 0;
        std::string unit = config_trim(amount.substr(i));
        if (!parse_ll(amount.substr(0, i), count) || count < 0) return 0;
        if (!unit.empty()) {
            long long mul = size_unit(unit);
            if (mul == 0) return 0;
            long long bytes;
            if (!parse_size(amount, bytes)) return 0;
            count = (bytes + (1LL << 20) - 1) >> 20;
        }
        std::string key = config_lower(name);
        if (seen.count(key)) return 0;
        seen.insert(key);
        out.push_back({name, count});
        p = c + 1;
    }
    return out.empty() ? 0 : 1;
}

// "{(0,1) (2,3)}": task ids, each once, together 0 .. n-1.
int check_task_geometry(const std::string& v)
{
    std::string t = config_trim(v);
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') return 0;
    std::set<long long> ids;
    size_t p = 1;
    int groups = 0;
    while (p < t.size() - 1) {
        char c = t[p];
        if (std::isspace(static_cast<unsigned char>(c))) {
            p++;
            continue;
        }
        if (c != '(') return 0;
        size_t e = t.find(')', p);
        if (e == std::string::npos || e >= t.size() - 1) return 0;
        std::vector<std::string> parts = split_words(t.substr(p + 1, e - p - 1), ",");
        if (parts.empty()) return 0;
        for (const std::string& s : parts) {
            long long id;
            std::string w = config_trim(s);
            if (w.empty() || !std::isdigit(static_cast<unsigned char>(w[0])) || !parse_ll(w, id)) return 0;
            if (!ids.insert(id).second) return 0;
        }
        groups++;
        p = e + 1;
    }
    if (groups == 0) return 0;
    long long expect = 0;
    for (long long id : ids)
        if (id != expect++) return 0;
    return 1;
}

int valid_name_word(const std::string& v)
{
    if (v.empty() || v.size() > 1024) return 0;
    for (char c : v)
        if (std::isspace(static_cast<unsigned char>(c)) || !std::isprint(static_cast<unsigned char>(c))) return 0;
    return 1;
}

void Parser::statement(const JcfStatement& st, int nqs)
{
    switch (st.kind) {
    case JcfStatement::MALFORMED: lineMsg(JCFMSG_NOT_STATEMENT, st.line, st.keyword); return;
    case JcfStatement::TOO_LONG:
        lineMsg(JCFMSG_LINE_TOO_LONG, st.line, std::to_string(static_cast<int>(JCF_MAX_LINE)));
        return;
    case JcfStatement::CONT_EOF: lineMsg(JCFMSG_CONT_EOF, st.line, st.keyword); return;
    default: break;
    }
    const JcfKeyword* k = nqs ? jcf_find_nqs_keyword(st.keyword.c_str()) : jcf_find_keyword(st.keyword.c_str());
    if (!k) {
        lineMsg(JCFMSG_UNKNOWN_KEYWORD, st.line, st.keyword);
        return;
    }
    if (k->code == KWC_QUEUE) {
        if (!st.value.empty()) {
            badValue(st.line, st.keyword, st.value);
            return;
        }
        closeStep(st.line);
        return;
    }
    if (pendingKeywords == 0) {
        pendingLine = st.line;
        pendingKeyword = st.keyword;
    }
    pendingKeywords++;
    keyword(k->code, st.keyword, st.value, st.line);
}

void Parser::keyword(int code, const std::string& kw, const std::string& v, int line)
{
    StepData& d = cur;
    int n = 0;
    // An empty value is allowed only where it means "none".
    if (v.empty() && code == KWC_ENVIRONMENT && nqsMode) return keyword(code, kw, "COPY_ALL", line);
    if (v.empty() && code != KWC_ENVIRONMENT && code != KWC_ARGUMENTS && code != KWC_COMMENT) {
        lineMsg(JCFMSG_NO_VALUE, line, kw);
        return;
    }
    auto keep = [&]() {
        d.text[code] = v;
        d.line[code] = line;
        d.here.insert(code);
    };
    auto given = [&]() {
        d.line[code] = line;
        d.here.insert(code);
    };
    if (is_limit_code(code)) {
        Limit l;
        std::vector<std::string> parts;
        size_t comma = v.find(',');
        std::string hardText = config_trim(v.substr(0, comma));
        std::string softText = comma == std::string::npos ? std::string() : config_trim(v.substr(comma + 1));
        int kind = limit_kind(code);
        if ((hardText.empty() && softText.empty()) || (!hardText.empty() && !parse_limit_part(hardText, kind, l.hard)) ||
            (!softText.empty() && !parse_limit_part(softText, kind, l.soft)) ||
            (comma != std::string::npos && softText.empty())) {
            badValue(line, kw, v);
            return;
        }
        if (softText.empty()) l.soft = l.hard;
        if (l.hard >= 0 && (l.soft < 0 || l.soft > l.hard)) {
            lineMsg(JCFMSG_SOFT_OVER_HARD, line, kw);
            return;
        }
        l.given = 1;
        d.limits[code] = l;
        given();
        return;
    }
    switch (code) {
    case KWC_EXECUTABLE:
    case KWC_INPUT:
    case KWC_OUTPUT:
    case KWC_ERROR:
    case KWC_INITIALDIR:
    case KWC_SHELL:
    case KWC_CKPT_DIR:
    case KWC_CKPT_FILE:
    case KWC_CKPT_EXECUTE_DIR:
        keep();
        return;
    case KWC_PARALLEL_PATH:
        keep();
        notKept(kw, line);
        return;
    case KWC_ARGUMENTS:
    case KWC_COMMENT:
    case KWC_ACCOUNT_NO:
        keep();
        return;
    case KWC_NOTIFY_USER:
    case KWC_CLASS:
    case KWC_GROUP:
    case KWC_QX_PARTITION:
    case KWC_CLUSTER_OPTION:
    case KWC_RSET:
        if (!valid_name_word(v)) return badValue(line, kw, v);
        keep();
        return;
    case KWC_NOTIFICATION: {
        static const char* const words[] = {"always", "error", "start", "never", "complete"};
        for (int i = 0; i < 5; i++)
            if (config_lower(v) == words[i]) {
                d.notification = i;
                given();
                return;
            }
        return badValue(line, kw, v);
    }
    case KWC_CHECKPOINT: {
        std::string l = config_lower(v);
        if (l == "no") d.checkpoint = StepVars::CHECKPOINT_NO;
        else if (l == "yes" || l == "user_initiated") d.checkpoint = StepVars::CHECKPOINT_YES;
        else if (l == "interval" || l == "system_initiated") d.checkpoint = StepVars::CHECKPOINT_INTERVAL;
        else return badValue(line, kw, v);
        given();
        return;
    }
    case KWC_ENVIRONMENT: {
        std::vector<std::string> env;
        auto put = [&](const std::string& name, const std::string& entry) {
            for (std::string& e : env)
                if (e.compare(0, name.size() + 1, name + "=") == 0) {
                    e = entry;
                    return;
                }
            env.push_back(entry);
        };
        auto validName = [](const std::string& s) {
            if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
            for (char c : s)
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
            return true;
        };
        for (const std::string& raw : split_words(v, ";")) {
            std::string e = config_trim(raw);
            if (e.empty()) continue;
            if (strcasecmp(e.c_str(), "COPY_ALL") == 0) {
                char** envp = opt.environ ? opt.environ : ::environ;
                for (char** p = envp; p && *p; p++) {
                    const char* eq = std::strchr(*p, '=');
                    if (!eq) continue;
                    put(std::string(*p, eq - *p), *p);
                }
            } else if (e[0] == '$') {
                std::string name = e.substr(1);
                if (!validName(name)) return badValue(line, kw, v);
                char** envp = opt.environ ? opt.environ : ::environ;
                for (char** p = envp; p && *p; p++)
                    if (std::strncmp(*p, name.c_str(), name.size()) == 0 && (*p)[name.size()] == '=')
                        put(name, *p);
            } else if (e[0] == '!') {
                std::string name = e.substr(1);
                if (!validName(name)) return badValue(line, kw, v);
                for (size_t i = 0; i < env.size(); i++)
                    if (env[i].compare(0, name.size() + 1, name + "=") == 0) {
                        env.erase(env.begin() + static_cast<long>(i));
                        break;
                    }
            } else {
                size_t eq = e.find('=');
                if (eq == std::string::npos) return badValue(line, kw, v);
                std::string name = config_trim(e.substr(0, eq));
                if (!validName(name)) return badValue(line, kw, v);
                put(name, name + "=" + config_trim(e.substr(eq + 1)));
            }
        }
        d.env = env;
        d.envGiven = 1;
        given();
        return;
    }
    case KWC_JOB_NAME:
    case KWC_CLUSTER_LIST:
        if (stepsClosed > 0) {
            lineMsg(JCFMSG_JOB_KEYWORD, line, kw);
            return;
        }
        if (code == KWC_CLUSTER_LIST) {
            std::vector<std::string> names = split_words(v, " \t,");
            if (names.empty()) return badValue(line, kw, v);
            clusterList = names;
        } else {
            if (!valid_name_word(v)) return badValue(line, kw, v);
            jobName = v;
        }
        keep();
        return;
    case KWC_STARTDATE: {
        if (v.find_first_of(" \t") == std::string::npos) return;   // a date alone is ignored
        long long when;
        if (!jcf_parse_startdate(v, when)) return badValue(line, kw, v);
        d.startdate = when;
        given();
        return;
    }
    case KWC_USER_PRIORITY:
        if (!parse_int(v, d.userPriority, 0)) return badValue(line, kw, v);
        given();
        return;
    case KWC_REQUIREMENTS:
    case KWC_PREFERENCES:
    case KWC_QX_REQUIREMENTS:
        if (!checkExpr(code == KWC_REQUIREMENTS ? "requirements"
                                                : code == KWC_PREFERENCES ? "preferences" : "qx_requirements",
                       kw, v, line))
            return;
        keep();
        return;
    case KWC_DEPENDENCY: {
        // Every name outside quotes must be an earlier step's name; the
        // completion-code words CC_* are the expression's constants.
        size_t p = 0;
        while (p < v.size()) {
            char c = v[p];
            if (c == '"') {
                size_t e = v.find('"', p + 1);
                p = e == std::string::npos ? v.size() : e + 1;
                continue;
            }
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                size_t e = p;
                while (e < v.size() && (std::isalnum(static_cast<unsigned char>(v[e])) || v[e] == '_')) e++;
                std::string name = v.substr(p, e - p);
                int known = name.compare(0, 3, "CC_") == 0;
                for (const std::string& s : stepNames)
                    if (s == name) known = 1;
                if (!known) {
                    lineMsg(JCFMSG_BAD_DEPENDENCY, line, kw, {name});
                    return;
                }
                p = e;
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(c))) {
                while (p < v.size() && (std::isalnum(static_cast<unsigned char>(v[p])) || v[p] == '.')) p++;
                continue;
            }
            p++;
        }
        if (!checkExpr("dependency", kw, v, line)) return;
        keep();
        return;
    }
    case KWC_ARCH: case KWC_OPSYS: case KWC_MEMORY: case KWC_MACHINE: case KWC_DISK: case KWC_FEATURE:
    case KWC_POOL: case KWC_ADAPTER: case KWC_KW_VERSION: case KWC_LARGEPAGEMEMORY: case KWC_TOTALMEMORY:
    case KWC_CONNECTIVITY:
        lineMsg(JCFMSG_NOT_SUPPORTED, line, kw);
        return;
    case KWC_QX_NODE_MODE: {
        std::string u = config_lower(v);
        if (u != "co" && u != "vn") return badValue(line, kw, v);
        return;   // read, changes no field
    }
    case KWC_RESTART:
    case KWC_RESTART_FROM_CKPT:
    case KWC_RESTART_ON_SAME_NODES:
    case KWC_COSCHEDULE: {
        if (!yes_no(v, n)) return badValue(line, kw, v);
        unsigned int bit = code == KWC_RESTART ? StepVars::RESTART
                         : code == KWC_RESTART_FROM_CKPT ? StepVars::RESTART_FROM_CKPT
                         : code == KWC_RESTART_ON_SAME_NODES ? StepVars::RESTART_ON_SAME_NODES
                                                             : StepVars::COSCHEDULE;
        if (n) d.varFlags |= bit;
        else d.varFlags &= ~bit;
        given();
        return;
    }
    case KWC_IMAGE_SIZE: {
        long long bytes;
        long long kb;
        if (parse_ll(v, kb) && kb >= 0) {
            d.imageSize = kb;
        } else if (parse_size(v, bytes)) {
            d.imageSize = (bytes + 1023) / 1024;
        } else {
            return badValue(line, kw, v);
        }
        given();
        return;
    }
    case KWC_HOLD: {
        std::string l = config_lower(v);
        if (l == "user") d.hold = StepVars::USER_HOLD;
        else if (l == "system") d.hold = StepVars::SYSTEM_HOLD;
        else if (l == "usersys") d.hold = StepVars::USERSYS_HOLD;
        else return badValue(line, kw, v);
        given();
        return;
    }
    case KWC_PREEMPTABLE:
        if (!yes_no(v, d.preemptable)) return badValue(line, kw, v);
        given();
        return;
    case KWC_MIN_PROCESSORS:
        if (!parse_int(v, d.minNode, 1)) return badValue(line, kw, v);
        given();
        return;
    case KWC_MAX_PROCESSORS:
        if (!parse_int(v, d.maxNode, 1)) return badValue(line, kw, v);
        given();
        return;
    case KWC_JOB_TYPE: {
        std::string l = config_lower(v);
        if (l == "serial") { d.mode = Step::SERIAL; d.mpich = 0; }
        else if (l == "parallel") { d.mode = Step::PARALLEL; d.mpich = 0; }
        else if (l == "mpich") { d.mode = Step::PARALLEL; d.mpich = 1; }
        else if (l == "hexaspanone") { d.mode = Step::HEXASPAN; d.mpich = 0; }
        else if (l == "pvm3" || l == "pvm") {
            pvmRefused();
            return;
        } else {
            return badValue(line, kw, v);
        }
        given();
        return;
    }
    case KWC_PVM_TYPE:
        pvmRefused();
        return;
    case KWC_STEP_NAME: {
        if (v.size() > 255 || !(std::isalpha(static_cast<unsigned char>(v[0])) || v[0] == '_'))
            return badValue(line, kw, v);
        for (char c : v)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return badValue(line, kw, v);
        if (v.compare(0, 3, "CC_") == 0) return badValue(line, kw, v);
        for (const std::string& s : stepNames)
            if (s == v) {
                lineMsg(JCFMSG_DUP_STEP_NAME, line, kw, {v});
                return;
            }
        keep();
        return;
    }
    case KWC_NUMBER: {
        int num;
        if (!parse_int(v, num, 0)) return badValue(line, kw, v);
        notKept(kw, line);
        return;
    }
    case KWC_NETWORK_ZOMA:
    case KWC_NETWORK_MPI:
    case KWC_NETWORK_MPI_ZOMA: {
        std::vector<std::string> f;
        size_t p = 0;
        for (;;) {
            size_t q = v.find(',', p);
            f.push_back(config_trim(v.substr(p, q == std::string::npos ? std::string::npos : q - p)));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        Network net;
        net.code = code;
        if (f[0].empty() || !valid_name_word(f[0])) return badValue(line, kw, v);
        net.type = f[0];
        size_t i = 1;
        if (i < f.size() && !f[i].empty()) {
            std::string u = config_lower(f[i]);
            if (u == "shared") net.sharing = AdapterReq::SHARED;
            else if (u == "not_shared") net.sharing = AdapterReq::NOT_SHARED;
            else return badValue(line, kw, v);
        }
        i = 2;
        if (i < f.size() && !f[i].empty()) {
            std::string m = config_lower(f[i]);
            if (m == "ip") net.subsystem = AdapterReq::IP;
            else if (m == "us") net.subsystem = AdapterReq::US;
            else return badValue(line, kw, v);
        }
        i = 3;
        if (i < f.size() && !f[i].empty()) {
            std::string c = config_lower(f[i]);
            if (c == "low") net.commLevel = AdapterReq::LOW;
            else if (c == "average") net.commLevel = AdapterReq::AVERAGE;
            else if (c == "high") net.commLevel = AdapterReq::HIGH;
            else return badValue(line, kw, v);
        }
        for (i = 4; i < f.size(); i++) {
            if (f[i].empty()) continue;
            std::string l = config_lower(f[i]);
            if (l.compare(0, 10, "instances=") == 0) {
                std::string x = l.substr(10);
                if (x == "max") net.instances = -1;
                else if (!parse_int(x, net.instances, 1)) return badValue(line, kw, v);
            } else if (l.compare(0, 11, "rcxtblocks=") == 0) {
                int r;
                if (!parse_int(l.substr(11), r, 0)) return badValue(line, kw, v);
                net.rcxtBlocks = r;
                notKept(kw + " rcxtblocks", line);
            } else {
                return badValue(line, kw, v);
            }
        }
        if (f.size() > 6) return badValue(line, kw, v);
        if (!d.here.count(KWC_NETWORK_ZOMA) && !d.here.count(KWC_NETWORK_MPI) &&
            !d.here.count(KWC_NETWORK_MPI_ZOMA))
            d.networks.clear();   // the inherited ones are replaced
        for (const Network& o : d.networks)
            if (o.code == code) return badValue(line, kw, v);
        d.networks.push_back(net);
        given();
        return;
    }
    case KWC_NODE: {
        size_t c = v.find(',');
        std::string a = config_trim(v.substr(0, c));
        std::string b = c == std::string::npos ? std::string() : config_trim(v.substr(c + 1));
        int mn = -1, mx = -1;
        if (!a.empty() && !parse_int(a, mn, 1)) return badValue(line, kw, v);
        if (!b.empty() && !parse_int(b, mx, 1)) return badValue(line, kw, v);
        if ((a.empty() && b.empty()) || (c != std::string::npos && b.empty())) return badValue(line, kw, v);
        if (mn < 0) mn = 1;
        if (mx < 0) mx = mn;
        if (mx < mn) return badValue(line, kw, v);
        d.minNode = mn;
        d.maxNode = mx;
        given();
        return;
    }
    case KWC_NODE_USAGE: {
        std::string l = config_lower(v);
        if (l == "shared") d.nodeUsage = Step::SHARED;
        else if (l == "not_shared") d.nodeUsage = Step::NOT_SHARED;
        else if (l == "slice_not_shared") d.nodeUsage = Step::SLICE_NOT_SHARED;
        else return badValue(line, kw, v);
        given();
        return;
    }
    case KWC_TASKS_PER_NODE:
    case KWC_TASKS_PER_NODE2:
        if (!parse_int(v, d.tasksPerNode, 1)) return badValue(line, kw, v);
        given();
        return;
    case KWC_TOTAL_TASKS:
        if (!parse_int(v, d.totalTasks, 1)) return badValue(line, kw, v);
        given();
        return;
    case KWC_BLOCKING:
        if (config_lower(v) == "unlimited") {
            d.blocking = StepVars::BLOCKING_UNLIMITED;
            d.blockingFactor = 0;
        } else if (std::isdigit(static_cast<unsigned char>(v[0])) && parse_int(v, n, 1)) {
            d.blocking = 2;
            d.blockingFactor = n;
        } else {
            return badValue(line, kw, v);
        }
        given();
        return;
    case KWC_TASK_GEOMETRY:
        if (!check_task_geometry(v)) return badValue(line, kw, v);
        keep();
        return;
    case KWC_RESOURCES: {
        std::vector<std::pair<std::string, long long>> r;
        if (!parse_resources(v, r)) return badValue(line, kw, v);
        d.resources = r;
        keep();
        return;
    }
    case KWC_NODE_RESOURCES:
    case KWC_DSTG_RESOURCES: {
        std::vector<std::pair<std::string, long long>> r;
        if (!parse_resources(v, r)) return badValue(line, kw, v);
        keep();
        notKept(kw, line);
        return;
    }
    case KWC_LARGE_PAGE: {
        std::string l = config_lower(v);
        if (l == "y" || l == "yes") d.largePage = 1;
        else if (l == "m" || l == "mandatory") d.largePage = 2;
        else if (l == "n" || l == "no") d.largePage = 0;
        else return badValue(line, kw, v);
        given();
        return;
    }
    case KWC_BULKXFER:
        if (!yes_no(v, d.bulkxfer)) return badValue(line, kw, v);
        given();
        return;
    case KWC_ENV_COPY: {
        std::string l = config_lower(v);
        if (l != "master" && l != "all") return badValue(line, kw, v);
        d.text[code] = l;
        given();
        notKept(kw, line);
        return;
    }
    case KWC_CLUSTER_INPUT_FILE:
    case KWC_CLUSTER_OUTPUT_FILE: {
        size_t c = v.find(',');
        if (c == std::string::npos || config_trim(v.substr(0, c)).empty() || config_trim(v.substr(c + 1)).empty() ||
            v.find(',', c + 1) != std::string::npos)
            return badValue(line, kw, v);
        if (!d.here.count(code)) d.text[code].clear();
        std::string& all = d.text[code];
        if (!all.empty()) all += "\n";
        all += config_trim(v.substr(0, c)) + "," + config_trim(v.substr(c + 1));
        given();
        return;
    }
    case KWC_MCM_AFFINITY_OPTIONS: {
        static const char* const groups[3][3] = {{"mcm_mem_req", "mcm_mem_pref", "mcm_mem_none"},
                                                 {"mcm_sni_req", "mcm_sni_pref", "mcm_sni_none"},
                                                 {"mcm_distribute", "mcm_accumulate", nullptr}};
        int seen[3] = {0, 0, 0};
        for (const std::string& w : split_words(v, " \t,")) {
            int found = 0;
            for (int g = 0; g < 3 && !found; g++)
                for (int k = 0; k < 3 && !found; k++)
                    if (groups[g][k] && config_lower(w) == groups[g][k]) {
                        if (seen[g]) return badValue(line, kw, v);
                        seen[g] = found = 1;
                    }
            if (!found) return badValue(line, kw, v);
        }
        keep();
        return;
    }
    case KWC_QX_SIZE:
        if (!parse_int(v, d.qxSize, 1)) return badValue(line, kw, v);
        given();
        return;
    case KWC_QX_SHAPE: {
        std::vector<std::string> p = split_words(config_lower(v), "x");
        int x, y, z;
        if (p.size() != 3 || std::count(v.begin(), v.end(), 'x') + std::count(v.begin(), v.end(), 'X') != 2 ||
            !parse_int(p[0], x, 1) || !parse_int(p[1], y, 1) || !parse_int(p[2], z, 1))
            return badValue(line, kw, v);
        d.qxShapeX = x;
        d.qxShapeY = y;
        d.qxShapeZ = z;
        given();
        return;
    }
    case KWC_QX_CONNECTION: {
        std::string l = config_lower(v);
        if (l == "torus") d.qxConnection = StepVars::TORUS;
        else if (l == "mesh") d.qxConnection = StepVars::MESH;
        else if (l == "prefer_torus") d.qxConnection = StepVars::PREFER_TORUS;
        else return badValue(line, kw, v);
        given();
        return;
    }
    case KWC_QX_ROTATE: {
        std::string l = config_lower(v);
        if (l == "true") d.varFlags |= StepVars::ROTATE;
        else if (l == "false") d.varFlags &= ~static_cast<unsigned int>(StepVars::ROTATE);
        else return badValue(line, kw, v);
        given();
        return;
    }
    case KWC_QX_PARTITION_TYPE: {
        static const char* const t[] = {"hpc", "htc_smp", "htc_dual", "htc_vn", "htc_linux_smp"};
        for (int i = 0; i < 5; i++)
            if (config_lower(v) == t[i]) {
                d.qxPartitionType = i;
                given();
                return;
            }
        return badValue(line, kw, v);
    }
    case KWC_QX_USER_LIST: {
        std::vector<std::string> u = split_words(v, " \t,");
        if (u.empty()) return badValue(line, kw, v);
        d.qxUsers = u;
        given();
        return;
    }
    case KWC_SMT: {
        std::string l = config_lower(v);
        if (l == "yes") d.smt = StepVars::SMT_YES;
        else if (l == "no") d.smt = StepVars::SMT_NO;
        else if (l == "as_is") d.smt = StepVars::SMT_AS_IS;
        else return badValue(line, kw, v);
        given();
        return;
    }
    default:
        lineMsg(JCFMSG_NOT_SUPPORTED, line, kw);
        return;
    }
}

// Macro expansion of a path keyword's value.
int Parser::expand(const std::string& in, const StepData& d, const std::string& kw, int line, std::string& out)
{
    out.clear();
    size_t p = 0;
    while (p < in.size()) {
        if (in[p] == '$' && p + 1 < in.size() && in[p + 1] == '$') {
            out += opt.jobNumber >= 0 ? "$" : "$$";
            p += 2;
            continue;
        }
        if (in[p] == '$' && p + 1 < in.size() && in[p + 1] == '(') {
            size_t e = in.find(')', p + 2);
            if (e == std::string::npos) {
                lineMsg(JCFMSG_UNDEF_MACRO, line, kw, {in.substr(p)});
                return 0;
            }
            std::string name = config_lower(in.substr(p + 2, e - p - 2));
            std::string val;
            int ok = 1;
            auto textOf = [&](int code) {
                auto it = d.text.find(code);
                return it == d.text.end() ? std::string() : it->second;
            };
            if (name == "host" || name == "hostname") val = submitHost.substr(0, submitHost.find('.'));
            else if (name == "domain") {
                size_t dot = submitHost.find('.');
                val = dot == std::string::npos ? std::string() : submitHost.substr(dot + 1);
            } else if (name == "user") val = owner;
            else if (name == "home") val = ownerHome;
            else if (name == "class") {
                val = textOf(KWC_CLASS);
                if (val.empty()) val = defaultClass;
            } else if (name == "job_name") val = jobName;
            else if (name == "step_name") {
                val = textOf(KWC_STEP_NAME);
                if (val.empty()) val = std::to_string(stepsClosed);
            } else if (name == "jobid" || name == "cluster" || name == "stepid" || name == "process") {
                if (opt.jobNumber < 0) val = in.substr(p, e - p + 1);   // replaced with the number
                else if (name == "jobid" || name == "cluster") val = std::to_string(opt.jobNumber);
                else val = std::to_string(stepsClosed);
            } else ok = 0;
            if (!ok) {
                lineMsg(JCFMSG_UNDEF_MACRO, line, kw, {in.substr(p, e - p + 1)});
                return 0;
            }
            out += val;
            p = e + 1;
            continue;
        }
        out += in[p++];
    }
    return 1;
}

void Parser::closeStep(int line)
{
    if (stepsClosed >= kMaxSteps) {
        if (stepsClosed == kMaxSteps) msg(1, JCFMSG_TOO_MANY_STEPS, {path, std::to_string(kMaxSteps)});
        stepsClosed++;
        return;
    }
    (void)line;
    Step* s = buildStep(cur, stepsClosed);
    if (s) {
        job->addStep(s);
        keepClusterFiles(KWC_CLUSTER_INPUT_FILE, job->clusterInputLocal, job->clusterInputRemote);
        keepClusterFiles(KWC_CLUSTER_OUTPUT_FILE, job->clusterOutputLocal, job->clusterOutputRemote);
    }
    std::string name;
    auto it = cur.text.find(KWC_STEP_NAME);
    name = it != cur.text.end() ? it->second : std::to_string(stepsClosed);
    stepNames.push_back(name);
    stepsClosed++;
    pendingKeywords = 0;
    // The next step starts from this one.
    cur.here.clear();
    cur.text.erase(KWC_STEP_NAME);
    cur.text.erase(KWC_DEPENDENCY);
}

// The cluster files a step's own block names belong to the job: each
// "local,remote" pair once, in the order first given, names as written.
void Parser::keepClusterFiles(int code, SimpleVector<string>& local, SimpleVector<string>& remote)
{
    if (!cur.here.count(code)) return;
    auto it = cur.text.find(code);
    if (it == cur.text.end()) return;
    size_t p = 0;
    const std::string& all = it->second;
    while (p < all.size()) {
        size_t e = all.find('\n', p);
        std::string pair = all.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? all.size() : e + 1;
        size_t c = pair.find(',');
        if (c == std::string::npos) continue;
        string l(pair.substr(0, c).c_str()), r(pair.substr(c + 1).c_str());
        int seen = 0;
        for (int i = 0; i < local.size() && i < remote.size() && !seen; i++)
            seen = local[i] == l && remote[i] == r;
        if (seen) continue;
        local.insert(l);
        remote.insert(r);
    }
}

Step* Parser::buildStep(StepData& d, int number)
{
    auto textOf = [&](int code) {
        auto it = d.text.find(code);
        return it == d.text.end() ? std::string() : it->second;
    };
    auto lineOf = [&](int code) {
        auto it = d.line.find(code);
        return it == d.line.end() ? 0 : it->second;
    };
    auto nameOf = [&](int code) {
        const char* n = jcf_keyword_name(code);
        return std::string(n ? n : "?");
    };
    int before = errorCount;
    std::string typeName = job_type_name(d.mode, d.mpich);
    // Keywords of this step's own block that its job type does not take.
    static const int parallelOnly[] = {KWC_TASKS_PER_NODE, KWC_TOTAL_TASKS, KWC_BLOCKING, KWC_TASK_GEOMETRY,
                                       KWC_NETWORK_ZOMA, KWC_NETWORK_MPI, KWC_NETWORK_MPI_ZOMA};
    static const int qxOnly[] = {KWC_QX_SIZE, KWC_QX_SHAPE, KWC_QX_CONNECTION, KWC_QX_PARTITION,
                                 KWC_QX_REQUIREMENTS, KWC_QX_PARTITION_TYPE, KWC_QX_USER_LIST};
    if (d.mode != Step::PARALLEL) {
        for (int c : parallelOnly)
            if (d.here.count(c)) lineMsg(JCFMSG_WRONG_JOB_TYPE, lineOf(c), nameOf(c), {typeName});
        if ((d.here.count(KWC_NODE) || d.here.count(KWC_MIN_PROCESSORS) || d.here.count(KWC_MAX_PROCESSORS)) &&
            (d.minNode > 1 || d.maxNode > 1)) {
            int c = d.here.count(KWC_NODE) ? KWC_NODE : d.here.count(KWC_MIN_PROCESSORS) ? KWC_MIN_PROCESSORS
                                                                                          : KWC_MAX_PROCESSORS;
            lineMsg(JCFMSG_WRONG_JOB_TYPE, lineOf(c), nameOf(c), {typeName});
        }
    }
    if (d.mode != Step::HEXASPAN) {
        for (int c : qxOnly)
            if (d.here.count(c)) lineMsg(JCFMSG_WRONG_JOB_TYPE, lineOf(c), nameOf(c), {typeName});
    }
    if (d.mode == Step::PARALLEL) {
        auto conflict = [&](int a, int b) {
            if (d.here.count(a) && d.here.count(b))
                lineMsg(JCFMSG_CONFLICT, std::max(lineOf(a), lineOf(b)), nameOf(a), {nameOf(b)});
        };
        conflict(KWC_TASKS_PER_NODE, KWC_TOTAL_TASKS);
        conflict(KWC_TASK_GEOMETRY, KWC_TASKS_PER_NODE);
        conflict(KWC_TASK_GEOMETRY, KWC_TOTAL_TASKS);
        conflict(KWC_TASK_GEOMETRY, KWC_NODE);
        conflict(KWC_BLOCKING, KWC_TASKS_PER_NODE);
        conflict(KWC_BLOCKING, KWC_TASK_GEOMETRY);
        conflict(KWC_BLOCKING, KWC_NODE);
        if (d.here.count(KWC_BLOCKING) && !d.here.count(KWC_TOTAL_TASKS))
            lineMsg(JCFMSG_CONFLICT, lineOf(KWC_BLOCKING), nameOf(KWC_BLOCKING), {nameOf(KWC_TOTAL_TASKS)});
    }
    if (d.minNode > 0 && d.maxNode > 0 && d.maxNode < d.minNode) {
        int c = lineOf(KWC_MAX_PROCESSORS) > lineOf(KWC_MIN_PROCESSORS) ? KWC_MAX_PROCESSORS : KWC_MIN_PROCESSORS;
        badValue(lineOf(c), nameOf(c), std::to_string(c == KWC_MAX_PROCESSORS ? d.maxNode : d.minNode));
    }

    // Paths, with their macros.
    std::map<int, std::string> paths;
    static const int pathCodes[] = {KWC_EXECUTABLE, KWC_ARGUMENTS, KWC_INPUT, KWC_OUTPUT, KWC_ERROR,
                                    KWC_INITIALDIR, KWC_CKPT_DIR, KWC_CKPT_FILE, KWC_CKPT_EXECUTE_DIR};
    for (int c : pathCodes) {
        auto it = d.text.find(c);
        if (it == d.text.end()) continue;
        std::string out;
        if (expand(it->second, d, nameOf(c), lineOf(c), out)) paths[c] = out;
    }
    if (errorCount != before) return nullptr;

    // Class stanza defaults.
    std::string cls = textOf(KWC_CLASS);
    if (cls.empty()) cls = defaultClass;
    std::map<int, Limit> limits = d.limits;
    std::string ckptDir = paths.count(KWC_CKPT_DIR) ? paths[KWC_CKPT_DIR] : std::string();
    if (opt.config) {
        ConfigStanza* cs = opt.config->get_stanza(cls.c_str(), STANZA_CLASS);
        if (cs) {
            static const int limitCodes[] = {KWC_CPU_LIMIT, KWC_DATA_LIMIT, KWC_CORE_LIMIT, KWC_FILE_LIMIT,
                                             KWC_STACK_LIMIT, KWC_RSS_LIMIT, KWC_AS_LIMIT, KWC_NPROC_LIMIT,
                                             KWC_MEMLOCK_LIMIT, KWC_LOCKS_LIMIT, KWC_NOFILE_LIMIT,
                                             KWC_JOB_CPU_LIMIT, KWC_WALL_CLOCK_LIMIT, KWC_CKPT_TIME_LIMIT};
            for (int c : limitCodes) {
                if (limits.count(c) && limits[c].given) continue;
                const char* sv = cs->value(nameOf(c).c_str());
                if (!sv || !*sv) continue;
                Limit l;
                if (jcf_parse_limit(sv, limit_kind(c), l.hard, l.soft)) limits[c] = l;
            }
            if (ckptDir.empty()) {
                const char* cd = cs->value("ckpt_dir");
                if (cd) ckptDir = config_trim(cd);
            }
            cs->rel_ref("jcf_parse");
        }
    }

    Step* s = Step::createNew();
    s->number = number;
    s->name = textOf(KWC_STEP_NAME).empty() ? string(number) : string(textOf(KWC_STEP_NAME).c_str());
    s->mode = d.mode;
    s->nodeUsage = d.nodeUsage;
    s->dependency = textOf(KWC_DEPENDENCY).c_str();
    s->prio = d.userPriority;
    s->preemptable = d.preemptable;
    char um[16];
    int mask = opt.umask >= 0 ? opt.umask : process_umask();
    std::snprintf(um, sizeof(um), "%o", mask & 0777);
    s->umask = um;
    unsigned int flags = 0;
    if (d.hold == StepVars::USER_HOLD || d.hold == StepVars::USERSYS_HOLD) flags |= Step::USER_HOLD;
    if (d.hold == StepVars::SYSTEM_HOLD || d.hold == StepVars::USERSYS_HOLD) flags |= Step::SYSTEM_HOLD;
    if (d.bulkxfer) flags |= Step::BULKXFER;
    s->flags(flags);
    if (d.mode == Step::PARALLEL) s->taskGeometry = textOf(KWC_TASK_GEOMETRY).c_str();
    applyRset(s->rset, textOf(KWC_RSET), textOf(KWC_MCM_AFFINITY_OPTIONS));

    StepVars* v = new StepVars();
    s->stepVars(v);
    v->account = textOf(KWC_ACCOUNT_NO).c_str();
    v->checkpoint = d.checkpoint;
    v->ckptDir = ckptDir.c_str();
    v->ckptFile = paths[KWC_CKPT_FILE].c_str();
    if (paths.count(KWC_CKPT_EXECUTE_DIR)) {
        v->ckptExecuteDir = paths[KWC_CKPT_EXECUTE_DIR].c_str();
        v->ckptExecDirSrc = StepVars::FROM_JOB;
    }
    v->jobClass = cls.c_str();
    v->comment = textOf(KWC_COMMENT).c_str();
    if (d.envGiven) {
        v->envRef.environment = new Vector<string>(0, 5);
        for (const std::string& e : d.env) v->envRef.environment->insert(string(e.c_str()));
    }
    std::string initDir = paths.count(KWC_INITIALDIR) ? paths[KWC_INITIALDIR] : submitDir;
    if (!initDir.empty() && initDir[0] != '/') initDir = submitDir + "/" + initDir;
    v->initialDir = initDir.c_str();
    v->inputFile = paths.count(KWC_INPUT) ? paths[KWC_INPUT].c_str() : "/dev/null";
    v->outputFile = paths.count(KWC_OUTPUT) ? paths[KWC_OUTPUT].c_str() : "/dev/null";
    v->errorFile = paths.count(KWC_ERROR) ? paths[KWC_ERROR].c_str() : "/dev/null";
    v->imageSize = d.imageSize;
    v->largePage = d.largePage;
    v->shell = textOf(KWC_SHELL).empty() ? ownerShell.c_str() : textOf(KWC_SHELL).c_str();
    std::string grp = textOf(KWC_GROUP);
    v->group = grp.empty() ? defaultGroup.c_str() : grp.c_str();
    v->hold = d.hold;
    v->notification = d.notification;
    v->notifyUser = textOf(KWC_NOTIFY_USER).c_str();
    v->startdate = static_cast<int>(d.startdate);
    v->userPriority = d.userPriority;
    v->blocking = d.mode == Step::PARALLEL ? d.blocking : StepVars::BLOCKING_UNSPECIFIED;
    v->blockingFactor = d.mode == Step::PARALLEL ? d.blockingFactor : 0;
    v->flags = d.varFlags;
    if (d.mpich && d.mode == Step::PARALLEL) v->flags |= StepVars::MPICH;
    if (config_lower(textOf(KWC_CLUSTER_OPTION)) == "scale_across") v->flags |= StepVars::SCALE_ACROSS;
    v->cluster_option = textOf(KWC_CLUSTER_OPTION).c_str();
    v->smtRequired = d.smt;
    auto setLimit = [&](KwLimit& target, int code) {
        auto it = limits.find(code);
        if (it == limits.end()) return;
        target.hard = it->second.hard;
        target.soft = it->second.soft;
    };
    setLimit(v->cpuLimit, KWC_CPU_LIMIT);
    setLimit(v->dataLimit, KWC_DATA_LIMIT);
    setLimit(v->coreLimit, KWC_CORE_LIMIT);
    setLimit(v->fileLimit, KWC_FILE_LIMIT);
    setLimit(v->stackLimit, KWC_STACK_LIMIT);
    setLimit(v->rssLimit, KWC_RSS_LIMIT);
    setLimit(v->asLimit, KWC_AS_LIMIT);
    setLimit(v->nprocLimit, KWC_NPROC_LIMIT);
    setLimit(v->memlockLimit, KWC_MEMLOCK_LIMIT);
    setLimit(v->locksLimit, KWC_LOCKS_LIMIT);
    setLimit(v->nofileLimit, KWC_NOFILE_LIMIT);
    setLimit(v->stepCpuLimit, KWC_JOB_CPU_LIMIT);
    setLimit(v->wallClockLimit, KWC_WALL_CLOCK_LIMIT);
    setLimit(v->initialWallClockLimit, KWC_WALL_CLOCK_LIMIT);
    setLimit(v->ckptTimeLimit, KWC_CKPT_TIME_LIMIT);
    if (d.mode == Step::HEXASPAN) {
        v->qxSize = d.qxSize;
        v->qxShape = Size3D(d.qxShapeX, d.qxShapeY, d.qxShapeZ);
        v->qxConnection = d.qxConnection;
        v->qxPartitionName = textOf(KWC_QX_PARTITION).c_str();
        v->qxRequirements = textOf(KWC_QX_REQUIREMENTS).c_str();
        v->qxPartitionType = d.qxPartitionType;
        for (const std::string& u : d.qxUsers) v->qxUserList.insert(string(u.c_str()));
    }

    // One node with the master task and the parallel tasks.
    Node* node = new Node();
    int parallel = d.mode == Step::PARALLEL;
    int mn = parallel && d.minNode > 0 ? d.minNode : 1;
    int mx = parallel && d.maxNode > 0 ? d.maxNode : mn;
    if (mx < mn) mx = mn;
    node->minInstances = mn;
    node->maxInstances = mx;
    node->requirements = textOf(KWC_REQUIREMENTS).c_str();
    node->preferences = textOf(KWC_PREFERENCES).c_str();
    TaskVars* tv = new TaskVars();
    std::string exe = paths.count(KWC_EXECUTABLE) ? paths[KWC_EXECUTABLE] : absPath;
    tv->executable(string(exe.c_str()));
    tv->execArgs = paths[KWC_ARGUMENTS].c_str();
    struct stat sb;
    if (exe.find("$(") == std::string::npos && ::stat(exe.c_str(), &sb) == 0) tv->execSize = sb.st_size;
    Task* master = new Task();
    master->parallelType = Task::MASTER;
    master->numTasks = 1;
    master->taskVars(tv);
    Task* tasks = new Task();
    tasks->parallelType = Task::PARALLEL;
    int per = 1;
    if (parallel) {
        if (d.tasksPerNode > 0) per = d.tasksPerNode;
        else if (d.totalTasks > 0) per = (d.totalTasks + mn - 1) / mn;
        s->totalTasks = d.totalTasks > 0 ? d.totalTasks : per * mn;
    } else {
        s->totalTasks = 1;
    }
    tasks->numTasks = per;
    tasks->taskVars(new TaskVars(*tv));
    for (const auto& r : d.resources) tasks->addResourceReq(r.first.c_str(), r.second);
    node->addTask(master);
    node->addTask(tasks);
    s->addNode(node);
    if (parallel) {
        for (const Network& n : d.networks) {
            const char* proto = n.code == KWC_NETWORK_ZOMA ? "ZOMA" : n.code == KWC_NETWORK_MPI ? "MPI" : "MPI_ZOMA";
            AdapterReq* a = new AdapterReq(string(n.type.c_str()), string(proto), n.subsystem, n.sharing,
                                           n.instances, n.commLevel);
            a->comm = proto;
            a->get_ref(nullptr);
            s->adapterReqs.insert_last(a);
        }
    }
    // The job's executables, each once.
    int known = 0;
    for (int i = 0; i < job->executables.size(); i++)
        if (job->executables[i] == exe.c_str()) known = 1;
    if (!known) job->executables.insert(string(exe.c_str()));
    return s;
}

int Parser::run(Job** out, KwError** err)
{
    *out = nullptr;
    *err = nullptr;
    // Opened without following a link at the last component.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        msg(1, JCFMSG_OPEN_FAILED, {path, std::to_string(e), std::strerror(e)});
        *err = errors;
        return -1;
    }
    setupOwner();
    int kind = type_of_input_file(f);
    nqsMode = kind == JCF_KIND_NQS;
    std::vector<JcfStatement> st;
    jcf_read_statements(f, kind, st, nullptr);
    std::fclose(f);

    job = Job::createNew();
    job->get_ref("jcf_parse");
    Credential* cred = new Credential();
    if (!owner.empty() && !cred->getCredentials(owner.c_str()))
        msg(1, JCFMSG_UNKNOWN_USER, {owner});
    job->credential(*cred);
    job->submitHostName = submitHost.c_str();
    job->submitDir = submitDir.c_str();
    job->scheddHostName = opt.scheddHost.c_str();
    job->queueTime = static_cast<int>(std::time(nullptr));
    job->jobType = Job::BATCH;

    for (const JcfStatement& s : st) statement(s, nqsMode);
    if (nqsMode) {
        // An NQS script is one step whose program is the script itself.
        cur.mode = Step::NQS;
        if (pendingKeywords == 0) pendingLine = 1;
        closeStep(0);
    } else if (stepsClosed == 0) {
        msg(1, JCFMSG_NO_QUEUE, {path});
    } else if (pendingKeywords > 0) {
        lineMsg(JCFMSG_AFTER_QUEUE, pendingLine, pendingKeyword);
    }
    job->jobName = jobName.c_str();
    if (!clusterList.empty()) {
        // The requested clusters travel in the job's multicluster record;
        // several names or the reserved word "any" ask for a metric choice.
        ClusterInfo* ci = new ClusterInfo();
        for (const std::string& n : clusterList) {
            ci->requested_clusters.insert(string(n.c_str()));
            if (config_lower(n) == "any") ci->metric_request = 1;
        }
        if (clusterList.size() > 1) ci->metric_request = 1;
        job->clusterInfo(ci);
    }
    if (opt.jobNumber >= 0 && errorCount == 0) {
        job->jobNumber = opt.jobNumber;
        job->createId();
        UiLink<JobStep>* c = nullptr;
        for (Step* s = job->getFirstJobStep(c); s; s = job->getNextJobStep(c)) s->createId();
        if (job->jobName.empty()) job->jobName = job->identifier;
    }
    *err = errors;
    if (errorCount > 0) {
        job->rel_ref("jcf_parse");
        job = nullptr;
        return -1;
    }
    *out = job;
    return 0;
}

}  // namespace

int jcf_parse_limit(const std::string& text, int isTime, long long& hard, long long& soft)
{
    size_t comma = text.find(',');
    std::string h = config_trim(text.substr(0, comma));
    std::string s = comma == std::string::npos ? std::string() : config_trim(text.substr(comma + 1));
    int kind = isTime ? 1 : 0;
    hard = soft = -1;
    if (h.empty() || !parse_limit_part(h, kind, hard)) return 0;
    if (comma != std::string::npos && (s.empty() || !parse_limit_part(s, kind, soft))) return 0;
    if (comma == std::string::npos) soft = hard;
    if (hard >= 0 && (soft < 0 || soft > hard)) return 0;
    return 1;
}

std::string jcf_format_limit(long long hard, long long soft, int)
{
    auto one = [](long long v) { return v < 0 ? std::string("unlimited") : std::to_string(v); };
    if (soft == hard) return one(hard);
    return one(hard) + "," + one(soft);
}

int jcf_parse_startdate(const std::string& text, long long& when)
{
    std::vector<std::string> parts = split_words(config_trim(text), " \t");
    if (parts.size() != 2) return 0;
    std::string date = parts[0], time = parts[1];
    if (date.find(':') != std::string::npos) std::swap(date, time);
    int mo, dd, yy, hh, mi, ss = 0;
    char c1, c2;
    if (std::sscanf(date.c_str(), "%d%c%d%c%d", &mo, &c1, &dd, &c2, &yy) != 5 || c1 != '/' || c2 != '/') return 0;
    for (char c : date)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '/') return 0;
    for (char c : time)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != ':') return 0;
    int colons = static_cast<int>(std::count(time.begin(), time.end(), ':'));
    if (colons == 1) {
        if (std::sscanf(time.c_str(), "%d:%d", &hh, &mi) != 2) return 0;
    } else if (colons == 2) {
        if (std::sscanf(time.c_str(), "%d:%d:%d", &hh, &mi, &ss) != 3) return 0;
    } else {
        return 0;
    }
    if (yy < 100) yy += yy < 70 ? 2000 : 1900;
    if (mo < 1 || mo > 12 || dd < 1 || dd > 31 || yy > 2100 || hh > 23 || mi > 59 || ss > 59) return 0;
    struct tm tmv;
    std::memset(&tmv, 0, sizeof(tmv));
    tmv.tm_year = yy - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = dd;
    tmv.tm_hour = hh;
    tmv.tm_min = mi;
    tmv.tm_sec = ss;
    tmv.tm_isdst = -1;
    time_t t = mktime(&tmv);
    if (t == static_cast<time_t>(-1) || tmv.tm_mday != dd) return 0;
    when = static_cast<long long>(t);
    return 1;
}

std::string jcf_format_startdate(long long when)
{
    time_t t = static_cast<time_t>(when);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%m/%d/%Y %H:%M:%S", &tmv);
    return buf;
}

int jcf_parse_file(const char* path, const JcfParseOptions& opt, Job** job, KwError** err)
{
    Job* dummyJob = nullptr;
    KwError* dummyErr = nullptr;
    if (!job) job = &dummyJob;
    if (!err) err = &dummyErr;
    Parser p(path, opt);
    int rc = p.run(job, err);
    if (err == &dummyErr) delete dummyErr;
    return rc;
}

namespace {

// Replaces the job-number macros (and "$$") once the number is known.
std::string job_macros(const string& in, int jobNumber, int stepNumber)
{
    std::string t(in.chars());
    if (t.find('$') == std::string::npos) return t;
    std::string out;
    size_t p = 0;
    while (p < t.size()) {
        if (t[p] == '$' && p + 1 < t.size() && t[p + 1] == '$') {
            out += '$';
            p += 2;
            continue;
        }
        if (t[p] == '$' && p + 1 < t.size() && t[p + 1] == '(') {
            size_t e = t.find(')', p + 2);
            if (e != std::string::npos) {
                std::string name = config_lower(t.substr(p + 2, e - p - 2));
                if (name == "jobid" || name == "cluster") {
                    out += std::to_string(jobNumber);
                    p = e + 1;
                    continue;
                }
                if (name == "stepid" || name == "process") {
                    out += std::to_string(stepNumber);
                    p = e + 1;
                    continue;
                }
            }
        }
        out += t[p++];
    }
    return out;
}

void expand_job(string& field, int jobNumber, int stepNumber)
{
    field = job_macros(field, jobNumber, stepNumber).c_str();
}

}  // namespace

int jcf_set_job_number(Job& job, int number, const char* scheddHost, KwError**)
{
    job.jobNumber = number;
    if (scheddHost) job.scheddHostName = scheddHost;
    job.createId();
    if (job.jobName.empty()) job.jobName = job.identifier;
    UiLink<JobStep>* c = nullptr;
    for (Step* s = job.getFirstJobStep(c); s; s = job.getNextJobStep(c)) {
        s->createId();
        StepVars* v = s->stepVars();
        if (v) {
            for (string* f : {&v->inputFile, &v->outputFile, &v->errorFile, &v->initialDir, &v->ckptDir,
                              &v->ckptFile, &v->ckptExecuteDir})
                expand_job(*f, number, s->number);
        }
        UiList<Node>::cursor_t nc = nullptr;
        for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
            UiList<Task>::cursor_t tc = nullptr;
            for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
                TaskVars* tv = t->taskVars();
                if (!tv) continue;
                tv->executable(string(job_macros(tv->exec, number, s->number).c_str()));
                expand_job(tv->execArgs, number, s->number);
            }
        }
    }
    for (int i = 0; i < job.executables.size(); i++) expand_job(job.executables[i], number, 0);
    return 0;
}

int kwparseM(const char* file, Job** job, void*, void*, int, void*, int jobnum, const char* host,
             ConfigStore* config, KwError** err, int, const char* submitdir, const char*, int)
{
    JcfParseOptions opt;
    opt.program = "kwparse";
    opt.jobNumber = jobnum;
    if (host) opt.scheddHost = host;
    if (submitdir) opt.submitDir = submitdir;
    opt.config = config;
    return jcf_parse_file(file, opt, job, err) == 0 ? 0 : 1;
}

int kwparseV(Job* job, ConfigStore* config, KwError** err, int)
{
    if (!job) return 1;
    if (!config) return 0;
    int bad = 0;
    UiLink<JobStep>* c = nullptr;
    for (Step* s = job->getFirstJobStep(c); s; s = job->getNextJobStep(c)) {
        StepVars* v = s->stepVars();
        if (!v) continue;
        if (config->stanza_count(STANZA_CLASS) > 0) {
            ConfigStanza* cs = config->find_stanza(v->jobClass.chars(), STANZA_CLASS);
            if (cs) {
                cs->rel_ref("kwparseV");
            } else {
                KwError* e = new KwError(0, 1, 0, JCF_MSG_SET, JCFMSG_NO_CLASS, jcf_msg_text(JCFMSG_NO_CLASS));
                e->arg("kwparse").arg(s->id().chars()).arg(v->jobClass.chars());
                if (err) {
                    if (*err) (*err)->append(e);
                    else *err = e;
                } else {
                    delete e;
                }
                bad = 1;
            }
        }
    }
    return bad;
}
