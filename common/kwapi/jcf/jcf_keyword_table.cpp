// The keyword table of the job command file parser: one handler per
// keyword code, which checks the value and puts it into the step being
// read. Keywords that only choose among words, or read one number, share
// a handler and carry their words or their field in the table.
#include "kwapi/jcf/jcf_parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_stanza.h"
#include "kwapi/jcf/jcf_text.h"

// Turns one keyword statement of a job command file into changes to the step being read.
// JcfParser::keyword settles empty values, entry_of finds the row for the code, and the row's
// handler checks the value and writes it into the StepData, or reports it and leaves. The parser's
// stepNames and stepsClosed decide what some handlers accept, so statements must arrive in the
// order of the file. The building of the step later reads the texts, the typed fields, and the
// record of which keywords the step's own block gave.
extern char** environ;

namespace jcf {

namespace {

// One keyword statement being read into the step.
struct Call {
    // The members are references into the caller's data, so a Call must not be kept after its
    // handler returns.
    JcfParser& p;
    StepData& d;
    int code;
    const std::string& kw;
    const std::string& v;
    int line;

    // Returns nothing, so that a handler can report and leave in one statement, "return c.bad()".
    void bad() const { p.badValue(line, kw, v); }
    // The keyword was given in this step's own block.
    void given() const
    {
        // The line is kept for messages made when the step is built, long after the statement was
        // read; a repeated keyword leaves its last line here. The set tells a value given in this
        // block from one inherited from an earlier step, which the job type and conflict checks
        // depend on.
        d.line[code] = line;
        d.here.insert(code);
    }
    // Given, and its text kept as written.
    void keep() const
    {
        d.text[code] = v;
        given();
    }
};

// A choice of a word keyword. Several words may carry the same value, as "y" and "yes" do for
// large pages.
struct Word {
    const char* word;   // lower case
    int value;
};

// Declared ahead because Handler takes an Entry and Entry holds a Handler.
struct Entry;
typedef void (*Handler)(const Call& c, const Entry& e);

// A row of the table. Columns that a handler does not read are null or 0, but onWord follows field
// and words, onFlag follows words and onNumber follows field without a test, so a row must fill
// what its handler reads.
struct Entry {
    int code;
    Handler handler;
    // A pointer to member, so that one handler can serve many keywords; the field it names must be
    // a plain int of StepData.
    int StepData::*field;   // word and number keywords
    const Word* words;      // word and flag keywords: ended by a null word
    int minValue;           // number keywords
    unsigned int bit;       // flag keywords: the bit of the step's flags
};

// ---------------------------------------------------------------- shared handlers

// One of the table's words (any case) into the field.
void onWord(const Call& c, const Entry& e)
{
    // The value alone is lowered, so a table word with a capital letter would never match.
    std::string l = config_lower(c.v);
    for (const Word* w = e.words; w->word; w++)
        if (l == w->word) {
            // For example "Mandatory" for the large page keyword becomes "mandatory" and stores 2.
            // An unknown word falls out of the loop and leaves the field as it was.
            c.d.*e.field = w->value;
            c.given();
            return;
        }
    c.bad();
}

// A word (any case) that sets (value 1) or clears the keyword's bit.
void onFlag(const Call& c, const Entry& e)
{
    std::string l = config_lower(c.v);
    for (const Word* w = e.words; w->word; w++)
        if (l == w->word) {
            // Clearing matters as much as setting: the bit may already be on from an earlier
            // statement or step, and "no" has to take it off. The other bits of varFlags are left
            // alone.
            if (w->value) c.d.varFlags |= e.bit;
            else c.d.varFlags &= ~e.bit;
            c.given();
            return;
        }
    c.bad();
}

// A number of at least minValue into the field.
void onNumber(const Call& c, const Entry& e)
{
    // The row's least value does the range check: a total task count of 0 is refused because its
    // row says 1, while a user priority of 0 passes.
    if (!parse_int(c.v, c.d.*e.field, e.minValue)) return c.bad();
    c.given();
}

// "hard[,soft]" of a limit keyword.
void onLimit(const Call& c, const Entry&)
{
    Limit l;
    size_t comma = c.v.find(',');
    // Without a comma the position is npos, and substr then takes the whole value as the hard
    // part.
    std::string hardText = config_trim(c.v.substr(0, comma));
    std::string softText = comma == std::string::npos ? std::string() : config_trim(c.v.substr(comma + 1));
    int kind = limit_kind(c.code);
    // Refuses a value with both parts empty, a part that does not parse, and a comma with nothing
    // after it ("100,"). An empty hard part before a soft one (",50") passes, and the hard limit
    // then keeps the initial value of Limit.
    if ((hardText.empty() && softText.empty()) || (!hardText.empty() && !parse_limit_part(hardText, kind, l.hard)) ||
        (!softText.empty() && !parse_limit_part(softText, kind, l.soft)) ||
        (comma != std::string::npos && softText.empty()))
        return c.bad();
    // A single value sets both: "100" gives hard 100 and soft 100.
    if (softText.empty()) l.soft = l.hard;
    // Negative values are not compared as amounts. With a hard limit of 100, a soft one of 200 or
    // a negative one is refused; with a negative hard limit the soft one is not checked against
    // it.
    if (l.hard >= 0 && (l.soft < 0 || l.soft > l.hard)) {
        c.p.lineMsg(JCFMSG_SOFT_OVER_HARD, c.line, c.kw);
        return;
    }
    // Marks the limit as the job's own, so that the class stanza's value does not replace it when
    // the step is built.
    l.given = 1;
    c.d.limits[c.code] = l;
    c.given();
}

// A text kept as written (paths keep their macros until the step is built).
void onText(const Call& c, const Entry&) { c.keep(); }

// A text checked but not kept with the job yet.
void onTextNotKept(const Call& c, const Entry&)
{
    c.keep();
    c.p.notKept(c.kw, c.line);
}

// One name word.
void onName(const Call& c, const Entry&)
{
    if (!valid_name_word(c.v)) return c.bad();
    c.keep();
}

// An expression, checked by the expression scanner and kept as written.
void onExpression(const Call& c, const Entry&)
{
    // The name the expression checker gets for this expression. Any code other than the first two
    // falls to the last name, so a further expression keyword needs its own branch here.
    const char* what = c.code == KWC_REQUIREMENTS  ? "requirements"
                     : c.code == KWC_PREFERENCES ? "preferences"
                                                 : "qx_requirements";
    // A refused expression is dropped without a call to bad, and the text stored earlier stays.
    if (!c.p.checkExpr(what, c.kw, c.v, c.line)) return;
    c.keep();
}

// A keyword of the machine side that a job cannot set.
void onNotSupported(const Call& c, const Entry&) { c.p.lineMsg(JCFMSG_NOT_SUPPORTED, c.line, c.kw); }

// Parallel Virtual Machine jobs are refused.
void onPvm(const Call& c, const Entry&) { c.p.pvmRefused(); }

// ---------------------------------------------------------------- own handlers

void onEnvironment(const Call& c, const Entry&)
{
    const std::string& v = c.v;
    // Built aside and copied into the step at the end, so an error halfway through leaves the
    // step's earlier environment whole.
    std::vector<std::string> env;
    // Keeps one entry per name: a later value takes the place of the earlier one, so "A=1; B=2;
    // A=3" gives A=3, B=2. Comparing the name together with its "=" keeps PATH from matching
    // PATHX.
    auto put = [&](const std::string& name, const std::string& entry) {
        for (std::string& e : env)
            if (e.compare(0, name.size() + 1, name + "=") == 0) {
                e = entry;
                return;
            }
        env.push_back(entry);
    };
    // A letter or underscore, then letters, digits or underscores. The casts are needed because
    // the character tests are undefined for negative char values.
    auto validName = [](const std::string& s) {
        if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
        for (char ch : s)
            if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
        return true;
    };
    // An environment handed in through the options takes precedence over that of the running
    // process.
    char** envp = c.p.opt.environ ? c.p.opt.environ : ::environ;
    // The parts act from left to right on the list so far: "COPY_ALL; !HOME; LANG=C" copies
    // everything, drops HOME, then sets LANG. With "!HOME" first, the copy would bring HOME back.
    for (const std::string& raw : split_words(v, ";")) {
        std::string e = config_trim(raw);
        if (e.empty()) continue;
        if (strcasecmp(e.c_str(), "COPY_ALL") == 0) {
            for (char** p = envp; p && *p; p++) {
                const char* eq = std::strchr(*p, '=');
                // An entry without "=" has no name to file it under and is left out.
                if (!eq) continue;
                put(std::string(*p, eq - *p), *p);
            }
        } else if (e[0] == '$') {
            std::string name = e.substr(1);
            if (!validName(name)) return c.bad();
            // Equal leading characters prove the entry is at least as long as the name, so looking
            // at the next character stays inside the string. A variable that is not set adds
            // nothing and is no error.
            for (char** p = envp; p && *p; p++)
                if (std::strncmp(*p, name.c_str(), name.size()) == 0 && (*p)[name.size()] == '=') put(name, *p);
        } else if (e[0] == '!') {
            std::string name = e.substr(1);
            if (!validName(name)) return c.bad();
            // One removal is enough because put never leaves two entries of the same name.
            // Removing a name that is not in the list is no error.
            for (size_t i = 0; i < env.size(); i++)
                if (env[i].compare(0, name.size() + 1, name + "=") == 0) {
                    env.erase(env.begin() + static_cast<long>(i));
                    break;
                }
        } else {
            // The first "=" divides, so the value may contain more of them: "OPTS=a=b" sets OPTS
            // to a=b. Blanks around both sides go, and "A = 1" becomes A=1.
            size_t eq = e.find('=');
            if (eq == std::string::npos) return c.bad();
            std::string name = config_trim(e.substr(0, eq));
            if (!validName(name)) return c.bad();
            put(name, name + "=" + config_trim(e.substr(eq + 1)));
        }
    }
    c.d.env = env;
    // The flag tells an environment given as empty from one not given: an empty value leaves the
    // list empty but still sets it, and the step then gets an empty environment list of its own.
    c.d.envGiven = 1;
    c.given();
}

// job_name and cluster_list belong to the job: read in the first step only.
int firstStepOnly(const Call& c)
{
    // No step has been closed yet, so the statement still belongs to the first one. Otherwise the
    // message is made here and the caller just returns.
    if (c.p.stepsClosed == 0) return 1;
    c.p.lineMsg(JCFMSG_JOB_KEYWORD, c.line, c.kw);
    return 0;
}

void onJobName(const Call& c, const Entry&)
{
    if (!firstStepOnly(c)) return;
    if (!valid_name_word(c.v)) return c.bad();
    // Held by the parser, since the name is the whole job's; keep also notes it in the step.
    c.p.jobName = c.v;
    c.keep();
}

void onClusterList(const Call& c, const Entry&)
{
    if (!firstStepOnly(c)) return;
    std::vector<std::string> names = split_words(c.v, " \t,");
    if (names.empty()) return c.bad();
    c.p.clusterList = names;
    c.keep();
}

void onStartdate(const Call& c, const Entry&)
{
    // Returns without marking the keyword as given, so a start date from an earlier step stays in
    // force.
    if (c.v.find_first_of(" \t") == std::string::npos) return;   // a date alone is ignored
    long long when;
    if (!jcf_parse_startdate(c.v, when)) return c.bad();
    c.d.startdate = when;
    c.given();
}

// Every name outside quotes must be an earlier step's name; the
// completion-code words CC_* are the expression's constants.
void onDependency(const Call& c, const Entry&)
{
    const std::string& v = c.v;
    size_t p = 0;
    while (p < v.size()) {
        char ch = v[p];
        if (ch == '"') {
            // An unclosed quote skips to the end of the text, which leaves it to the expression
            // check below.
            size_t e = v.find('"', p + 1);
            p = e == std::string::npos ? v.size() : e + 1;
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_') {
            size_t e = p;
            while (e < v.size() && (std::isalnum(static_cast<unsigned char>(v[e])) || v[e] == '_')) e++;
            std::string name = v.substr(p, e - p);
            // The prefix alone is enough here; the rest of the word is not compared with a list of
            // constants. In "step1 == 0 && step2 != CC_X", step1 and step2 are looked up and CC_X
            // passes.
            int known = name.compare(0, 3, "CC_") == 0;
            for (const std::string& s : c.p.stepNames)
                if (s == name) known = 1;
            if (!known) {
                c.p.lineMsg(JCFMSG_BAD_DEPENDENCY, c.line, c.kw, {name});
                return;
            }
            p = e;
            continue;
        }
        // Letters that follow a digit are swallowed with it, so the "e5" of "1e5" is not taken for
        // a step name.
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            while (p < v.size() && (std::isalnum(static_cast<unsigned char>(v[p])) || v[p] == '.')) p++;
            continue;
        }
        p++;
    }
    // Comes after the scan for names, and the text is stored once both have passed.
    if (!c.p.checkExpr("dependency", c.kw, v, c.line)) return;
    c.keep();
}

// Read, changes no field.
void onQxNodeMode(const Call& c, const Entry&)
{
    // Accepts either word in any case; as nothing is marked given, later checks do not see the
    // keyword.
    std::string u = config_lower(c.v);
    if (u != "co" && u != "vn") return c.bad();
}

// Kilobytes, or a size with its unit (rounded up to kilobytes).
void onImageSize(const Call& c, const Entry&)
{
    long long bytes;
    long long kb;
    // The plain number is tried first, so "2048" means 2048 kilobytes, not bytes. A size with a
    // unit is taken in bytes: 1025 bytes give (1025 + 1023) / 1024 = 2 kilobytes.
    if (parse_ll(c.v, kb) && kb >= 0) c.d.imageSize = kb;
    else if (config_parse_size(c.v, bytes)) c.d.imageSize = (bytes + 1023) / 1024;
    else return c.bad();
    c.given();
}

void onJobType(const Call& c, const Entry&)
{
    StepData& d = c.d;
    std::string l = config_lower(c.v);
    // Each accepted word sets both fields, or a step of type "serial" would keep the mpich mark
    // inherited from an earlier one. Whether other keywords suit the type is checked when the step
    // is built, so their order in the block does not matter.
    if (l == "serial") { d.mode = Step::SERIAL; d.mpich = 0; }
    else if (l == "parallel") { d.mode = Step::PARALLEL; d.mpich = 0; }
    else if (l == "mpich") { d.mode = Step::PARALLEL; d.mpich = 1; }
    else if (l == "hexaspanone") { d.mode = Step::HEXASPAN; d.mpich = 0; }
    else if (l == "pvm3" || l == "pvm") return c.p.pvmRefused();
    else return c.bad();
    c.given();
}

void onStepName(const Call& c, const Entry&)
{
    const std::string& v = c.v;
    // Reading the first character relies on keyword having turned empty values away. The name must
    // be one word to the scan in onDependency, hence letters, digits and underscores.
    if (v.size() > 255 || !(std::isalpha(static_cast<unsigned char>(v[0])) || v[0] == '_')) return c.bad();
    for (char ch : v)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return c.bad();
    // onDependency takes any word with this prefix for a constant, so a step so named could not be
    // told from one.
    if (v.compare(0, 3, "CC_") == 0) return c.bad();
    // Compared with regard to case, as onDependency does: "Prep" and "prep" are two steps.
    for (const std::string& s : c.p.stepNames)
        if (s == v) {
            c.p.lineMsg(JCFMSG_DUP_STEP_NAME, c.line, c.kw, {v});
            return;
        }
    c.keep();
}

void onNumberNotKept(const Call& c, const Entry&)
{
    // Receives the number for the check alone; no field of the step changes.
    int num;
    if (!parse_int(c.v, num, 0)) return c.bad();
    c.p.notKept(c.kw, c.line);
}

// "type[,usage[,mode[,level[,instances=n|max][,rcxtblocks=n]]]]"
void onNetwork(const Call& c, const Entry&)
{
    const std::string& v = c.v;
    StepData& d = c.d;
    std::vector<std::string> f;
    size_t p = 0;
    // Split by hand to keep empty fields, because the first four have fixed places: "sn,,us" gives
    // "sn", "" and "us", so the mode is still found third.
    for (;;) {
        size_t q = v.find(',', p);
        f.push_back(config_trim(v.substr(p, q == std::string::npos ? std::string::npos : q - p)));
        if (q == std::string::npos) break;
        p = q + 1;
    }
    // Fields left out or empty keep the initial values of Network. The entry joins the step's list
    // at the end, so a bad field adds nothing.
    Network net;
    net.code = c.code;
    if (f[0].empty() || !valid_name_word(f[0])) return c.bad();
    net.type = f[0];
    if (f.size() > 1 && !f[1].empty()) {
        std::string u = config_lower(f[1]);
        if (u == "shared") net.sharing = AdapterReq::SHARED;
        else if (u == "not_shared") net.sharing = AdapterReq::NOT_SHARED;
        else return c.bad();
    }
    if (f.size() > 2 && !f[2].empty()) {
        std::string m = config_lower(f[2]);
        if (m == "ip") net.subsystem = AdapterReq::IP;
        else if (m == "us") net.subsystem = AdapterReq::US;
        else return c.bad();
    }
    if (f.size() > 3 && !f[3].empty()) {
        std::string l = config_lower(f[3]);
        if (l == "low") net.commLevel = AdapterReq::LOW;
        else if (l == "average") net.commLevel = AdapterReq::AVERAGE;
        else if (l == "high") net.commLevel = AdapterReq::HIGH;
        else return c.bad();
    }
    // From the fifth field on the order is free, and each field is known by its prefix.
    // "sn,shared,us,high,instances=2" has its one such field at index 4.
    for (size_t i = 4; i < f.size(); i++) {
        if (f[i].empty()) continue;
        std::string l = config_lower(f[i]);
        if (l.compare(0, 10, "instances=") == 0) {
            std::string x = l.substr(10);
            // The count -1 stands for "max"; it cannot be typed as a number, since the least
            // accepted is 1.
            if (x == "max") net.instances = -1;
            else if (!parse_int(x, net.instances, 1)) return c.bad();
        } else if (l.compare(0, 11, "rcxtblocks=") == 0) {
            // 0 is accepted, but the step's adapter request takes over just a count above 0.
            int r;
            if (!parse_int(l.substr(11), r, 0)) return c.bad();
            net.rcxtBlocks = r;
        } else {
            return c.bad();
        }
    }
    if (f.size() > 6) return c.bad();
    // The first network statement of the block, whichever of the three keywords it uses, drops the
    // networks of earlier steps; later ones add to it. The test must come before given, which
    // enters this code in the set.
    if (!d.here.count(KWC_NETWORK_ZOMA) && !d.here.count(KWC_NETWORK_MPI) && !d.here.count(KWC_NETWORK_MPI_ZOMA))
        d.networks.clear();   // the inherited ones are replaced
    // Each of the three keywords may stand once in a block.
    for (const Network& o : d.networks)
        if (o.code == c.code) return c.bad();
    d.networks.push_back(net);
    c.given();
}

// "min[,max]" nodes.
void onNode(const Call& c, const Entry&)
{
    size_t comma = c.v.find(',');
    std::string a = config_trim(c.v.substr(0, comma));
    std::string b = comma == std::string::npos ? std::string() : config_trim(c.v.substr(comma + 1));
    // -1 marks a part that was left out. "4" gives 4 to 4, ",8" gives 1 to 8, and "4," and "8,4"
    // are refused.
    int mn = -1, mx = -1;
    if (!a.empty() && !parse_int(a, mn, 1)) return c.bad();
    if (!b.empty() && !parse_int(b, mx, 1)) return c.bad();
    if ((a.empty() && b.empty()) || (comma != std::string::npos && b.empty())) return c.bad();
    if (mn < 0) mn = 1;
    if (mx < 0) mx = mn;
    if (mx < mn) return c.bad();
    // Both bounds are stored together, so a new minimum never meets an old maximum.
    c.d.minNode = mn;
    c.d.maxNode = mx;
    c.given();
}

void onBlocking(const Call& c, const Entry&)
{
    int n = 0;
    if (config_lower(c.v) == "unlimited") {
        c.d.blocking = StepVars::BLOCKING_UNLIMITED;
        // Clears a factor that an earlier statement or step may have left.
        c.d.blockingFactor = 0;
    } else if (std::isdigit(static_cast<unsigned char>(c.v[0])) && parse_int(c.v, n, 1)) {
        c.d.blocking = 2;
        c.d.blockingFactor = n;
    } else {
        return c.bad();
    }
    c.given();
}

void onTaskGeometry(const Call& c, const Entry&)
{
    // The text is checked here but kept as written; a parallel step receives it as its task
    // geometry.
    if (!check_task_geometry(c.v)) return c.bad();
    c.keep();
}

// resources go to the step's parallel tasks, node_resources to its node.
void onResources(const Call& c, const Entry&)
{
    // Parsed into a list of its own that replaces the stored one whole: resources of an earlier
    // step or statement are not added to.
    std::vector<std::pair<std::string, long long>> r;
    if (!parse_resources(c.v, r)) return c.bad();
    (c.code == KWC_NODE_RESOURCES ? c.d.nodeResources : c.d.resources) = r;
    c.keep();
}

void onResourcesNotKept(const Call& c, const Entry&)
{
    std::vector<std::pair<std::string, long long>> r;
    if (!parse_resources(c.v, r)) return c.bad();
    c.keep();
    c.p.notKept(c.kw, c.line);
}

void onEnvCopy(const Call& c, const Entry&)
{
    std::string l = config_lower(c.v);
    if (l != "master" && l != "all") return c.bad();
    // Stored in lower case rather than through keep, so whoever reads it has two spellings to
    // compare.
    c.d.text[c.code] = l;
    c.given();
    c.p.notKept(c.kw, c.line);
}

// "local, remote": the pairs of one step's own block add up.
void onClusterFile(const Call& c, const Entry&)
{
    const std::string& v = c.v;
    // Exactly one comma with text on both sides. When the pairs are read back they are cut at the
    // first comma, so a file name cannot contain one.
    size_t comma = v.find(',');
    if (comma == std::string::npos || config_trim(v.substr(0, comma)).empty() ||
        config_trim(v.substr(comma + 1)).empty() || v.find(',', comma + 1) != std::string::npos)
        return c.bad();
    // The block's first pair drops those inherited from an earlier step. Like the network test,
    // this must run before given.
    if (!c.d.here.count(c.code)) c.d.text[c.code].clear();
    std::string& all = c.d.text[c.code];
    // Pairs are joined by line ends: "a,b" and then "c, d" give "a,b", a line end and "c,d", the
    // form that keepClusterFiles takes apart.
    if (!all.empty()) all += "\n";
    all += config_trim(v.substr(0, comma)) + "," + config_trim(v.substr(comma + 1));
    c.given();
}

// At most one word of each of the three groups.
void onMcmAffinity(const Call& c, const Entry&)
{
    static const char* const groups[3][3] = {{"mcm_mem_req", "mcm_mem_pref", "mcm_mem_none"},
                                             {"mcm_sni_req", "mcm_sni_pref", "mcm_sni_none"},
                                             {"mcm_distribute", "mcm_accumulate", nullptr}};
    // One mark per group. "mcm_mem_req mcm_sni_pref" passes; "mcm_mem_req,mcm_mem_none" is
    // refused, and so is the same word twice.
    int seen[3] = {0, 0, 0};
    for (const std::string& w : split_words(c.v, " \t,")) {
        int found = 0;
        for (int g = 0; g < 3 && !found; g++)
            for (int k = 0; k < 3 && !found; k++)
                if (groups[g][k] && config_lower(w) == groups[g][k]) {
                    if (seen[g]) return c.bad();
                    seen[g] = found = 1;
                }
        if (!found) return c.bad();
    }
    // applyRset splits this text again with the same separators and passes over words it does not
    // know, so a new word has to be added there as well as here.
    c.keep();
}

// "XxYxZ".
void onQxShape(const Call& c, const Entry&)
{
    const std::string& v = c.v;
    std::vector<std::string> p = split_words(config_lower(v), "x");
    int x, y, z;
    // Counting the separators refuses a form like "4xx4x2", whatever the split does with an empty
    // part. "4X4x2" gives 4, 4 and 2.
    if (p.size() != 3 || std::count(v.begin(), v.end(), 'x') + std::count(v.begin(), v.end(), 'X') != 2 ||
        !parse_int(p[0], x, 1) || !parse_int(p[1], y, 1) || !parse_int(p[2], z, 1))
        return c.bad();
    c.d.qxShapeX = x;
    c.d.qxShapeY = y;
    c.d.qxShapeZ = z;
    c.given();
}

void onQxUserList(const Call& c, const Entry&)
{
    std::vector<std::string> u = split_words(c.v, " \t,");
    if (u.empty()) return c.bad();
    // The new list replaces the inherited one; users do not add up across statements.
    c.d.qxUsers = u;
    c.given();
}

// ---------------------------------------------------------------- the table

const Word kNotification[] = {{"always", 0}, {"error", 1}, {"start", 2}, {"never", 3}, {"complete", 4},
                              {nullptr, 0}};
// Two pairs of words share a value, so which of the two was written cannot be told afterwards.
const Word kCheckpoint[] = {{"no", StepVars::CHECKPOINT_NO},
                            {"yes", StepVars::CHECKPOINT_YES},
                            {"user_initiated", StepVars::CHECKPOINT_YES},
                            {"interval", StepVars::CHECKPOINT_INTERVAL},
                            {"system_initiated", StepVars::CHECKPOINT_INTERVAL},
                            {nullptr, 0}};
// "usersys" is a value of its own here; the building of the step turns it into both hold flags.
const Word kHold[] = {{"user", StepVars::USER_HOLD},
                      {"system", StepVars::SYSTEM_HOLD},
                      {"usersys", StepVars::USERSYS_HOLD},
                      {nullptr, 0}};
// Serves onWord, which stores the 1 or 0, and onFlag, which sets or clears a bit by it.
const Word kYesNo[] = {{"yes", 1}, {"no", 0}, {nullptr, 0}};
const Word kTrueFalse[] = {{"true", 1}, {"false", 0}, {nullptr, 0}};
const Word kNodeUsage[] = {{"shared", Step::SHARED},
                           {"not_shared", Step::NOT_SHARED},
                           {"slice_not_shared", Step::SLICE_NOT_SHARED},
                           {nullptr, 0}};
const Word kLargePage[] = {{"y", 1}, {"yes", 1}, {"m", 2}, {"mandatory", 2}, {"n", 0}, {"no", 0}, {nullptr, 0}};
const Word kQxConnection[] = {{"torus", StepVars::TORUS},
                              {"mesh", StepVars::MESH},
                              {"prefer_torus", StepVars::PREFER_TORUS},
                              {nullptr, 0}};
const Word kQxPartitionType[] = {{"hpc", 0},    {"htc_smp", 1},       {"htc_dual", 2},
                                 {"htc_vn", 3}, {"htc_linux_smp", 4}, {nullptr, 0}};
const Word kSmt[] = {{"yes", StepVars::SMT_YES},
                     {"no", StepVars::SMT_NO},
                     {"as_is", StepVars::SMT_AS_IS},
                     {nullptr, 0}};

// Handler, then (word and number keywords) field, words, least value, bit.
const Entry kTable[] = {
    // Limits: "hard[,soft]".
    {KWC_CPU_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_DATA_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_CORE_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_FILE_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_STACK_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_RSS_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_AS_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_NPROC_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_MEMLOCK_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_LOCKS_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_NOFILE_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_JOB_CPU_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_WALL_CLOCK_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    {KWC_CKPT_TIME_LIMIT, onLimit, nullptr, nullptr, 0, 0},
    // Texts and paths.
    {KWC_EXECUTABLE, onText, nullptr, nullptr, 0, 0},
    {KWC_INPUT, onText, nullptr, nullptr, 0, 0},
    {KWC_OUTPUT, onText, nullptr, nullptr, 0, 0},
    {KWC_ERROR, onText, nullptr, nullptr, 0, 0},
    {KWC_INITIALDIR, onText, nullptr, nullptr, 0, 0},
    {KWC_SHELL, onText, nullptr, nullptr, 0, 0},
    {KWC_CKPT_DIR, onText, nullptr, nullptr, 0, 0},
    {KWC_CKPT_FILE, onText, nullptr, nullptr, 0, 0},
    {KWC_CKPT_EXECUTE_DIR, onText, nullptr, nullptr, 0, 0},
    {KWC_ARGUMENTS, onText, nullptr, nullptr, 0, 0},
    {KWC_COMMENT, onText, nullptr, nullptr, 0, 0},
    {KWC_ACCOUNT_NO, onText, nullptr, nullptr, 0, 0},
    {KWC_PARALLEL_PATH, onTextNotKept, nullptr, nullptr, 0, 0},
    // Name words.
    {KWC_NOTIFY_USER, onName, nullptr, nullptr, 0, 0},
    {KWC_CLASS, onName, nullptr, nullptr, 0, 0},
    {KWC_GROUP, onName, nullptr, nullptr, 0, 0},
    {KWC_QX_PARTITION, onName, nullptr, nullptr, 0, 0},
    {KWC_CLUSTER_OPTION, onName, nullptr, nullptr, 0, 0},
    {KWC_RSET, onName, nullptr, nullptr, 0, 0},
    // Word choices.
    {KWC_NOTIFICATION, onWord, &StepData::notification, kNotification, 0, 0},
    {KWC_CHECKPOINT, onWord, &StepData::checkpoint, kCheckpoint, 0, 0},
    {KWC_HOLD, onWord, &StepData::hold, kHold, 0, 0},
    {KWC_PREEMPTABLE, onWord, &StepData::preemptable, kYesNo, 0, 0},
    {KWC_BULKXFER, onWord, &StepData::bulkxfer, kYesNo, 0, 0},
    {KWC_NODE_USAGE, onWord, &StepData::nodeUsage, kNodeUsage, 0, 0},
    {KWC_LARGE_PAGE, onWord, &StepData::largePage, kLargePage, 0, 0},
    {KWC_QX_CONNECTION, onWord, &StepData::qxConnection, kQxConnection, 0, 0},
    {KWC_QX_PARTITION_TYPE, onWord, &StepData::qxPartitionType, kQxPartitionType, 0, 0},
    {KWC_SMT, onWord, &StepData::smt, kSmt, 0, 0},
    // Flags of the step.
    {KWC_RESTART, onFlag, nullptr, kYesNo, 0, StepVars::RESTART},
    {KWC_RESTART_FROM_CKPT, onFlag, nullptr, kYesNo, 0, StepVars::RESTART_FROM_CKPT},
    {KWC_RESTART_ON_SAME_NODES, onFlag, nullptr, kYesNo, 0, StepVars::RESTART_ON_SAME_NODES},
    {KWC_COSCHEDULE, onFlag, nullptr, kYesNo, 0, StepVars::COSCHEDULE},
    {KWC_QX_ROTATE, onFlag, nullptr, kTrueFalse, 0, StepVars::ROTATE},
    // Numbers.
    {KWC_USER_PRIORITY, onNumber, &StepData::userPriority, nullptr, 0, 0},
    {KWC_MIN_PROCESSORS, onNumber, &StepData::minNode, nullptr, 1, 0},
    {KWC_MAX_PROCESSORS, onNumber, &StepData::maxNode, nullptr, 1, 0},
    {KWC_TASKS_PER_NODE, onNumber, &StepData::tasksPerNode, nullptr, 1, 0},
    {KWC_TASKS_PER_NODE2, onNumber, &StepData::tasksPerNode, nullptr, 1, 0},
    {KWC_TOTAL_TASKS, onNumber, &StepData::totalTasks, nullptr, 1, 0},
    {KWC_QX_SIZE, onNumber, &StepData::qxSize, nullptr, 1, 0},
    {KWC_NUMBER, onNumberNotKept, nullptr, nullptr, 0, 0},
    // Expressions.
    {KWC_REQUIREMENTS, onExpression, nullptr, nullptr, 0, 0},
    {KWC_PREFERENCES, onExpression, nullptr, nullptr, 0, 0},
    {KWC_QX_REQUIREMENTS, onExpression, nullptr, nullptr, 0, 0},
    {KWC_DEPENDENCY, onDependency, nullptr, nullptr, 0, 0},
    // The machine side's keywords.
    {KWC_ARCH, onNotSupported, nullptr, nullptr, 0, 0},
    {KWC_OPSYS, onNotSupported, nullptr, nullptr, 0, 0},
    {KWC_MEMORY, onNotSupported, nullptr, nullptr, 0, 0},
    {KWC_MACHINE, onNotSupported, nullptr, nullptr, 0, 0},
    {KWC_DISK, onNotSupported, nullptr, nullptr, 0, 0},
    {KWC_FEATURE, onNotSupported, nullptr, nullptr, 0, 0},
    {KWC_POOL, onNotSupported, nullptr, nullptr, 0, 0},
    {KWC_ADAPTER, onNotSupported, nullptr, nullptr, 0, 0},
    {KWC_KW_VERSION, onNotSupported, nullptr, nullptr, 0, 0},
    {KWC_LARGEPAGEMEMORY, onNotSupported, nullptr, nullptr, 0, 0},
    {KWC_TOTALMEMORY, onNotSupported, nullptr, nullptr, 0, 0},
    {KWC_CONNECTIVITY, onNotSupported, nullptr, nullptr, 0, 0},
    // The rest, each its own.
    {KWC_ENVIRONMENT, onEnvironment, nullptr, nullptr, 0, 0},
    {KWC_JOB_NAME, onJobName, nullptr, nullptr, 0, 0},
    {KWC_CLUSTER_LIST, onClusterList, nullptr, nullptr, 0, 0},
    {KWC_STARTDATE, onStartdate, nullptr, nullptr, 0, 0},
    {KWC_QX_NODE_MODE, onQxNodeMode, nullptr, nullptr, 0, 0},
    {KWC_IMAGE_SIZE, onImageSize, nullptr, nullptr, 0, 0},
    {KWC_JOB_TYPE, onJobType, nullptr, nullptr, 0, 0},
    {KWC_PVM_TYPE, onPvm, nullptr, nullptr, 0, 0},
    {KWC_STEP_NAME, onStepName, nullptr, nullptr, 0, 0},
    {KWC_NETWORK_ZOMA, onNetwork, nullptr, nullptr, 0, 0},
    {KWC_NETWORK_MPI, onNetwork, nullptr, nullptr, 0, 0},
    {KWC_NETWORK_MPI_ZOMA, onNetwork, nullptr, nullptr, 0, 0},
    {KWC_NODE, onNode, nullptr, nullptr, 0, 0},
    {KWC_BLOCKING, onBlocking, nullptr, nullptr, 0, 0},
    {KWC_TASK_GEOMETRY, onTaskGeometry, nullptr, nullptr, 0, 0},
    {KWC_RESOURCES, onResources, nullptr, nullptr, 0, 0},
    {KWC_NODE_RESOURCES, onResources, nullptr, nullptr, 0, 0},
    {KWC_DSTG_RESOURCES, onResourcesNotKept, nullptr, nullptr, 0, 0},
    {KWC_ENV_COPY, onEnvCopy, nullptr, nullptr, 0, 0},
    {KWC_CLUSTER_INPUT_FILE, onClusterFile, nullptr, nullptr, 0, 0},
    {KWC_CLUSTER_OUTPUT_FILE, onClusterFile, nullptr, nullptr, 0, 0},
    {KWC_MCM_AFFINITY_OPTIONS, onMcmAffinity, nullptr, nullptr, 0, 0},
    {KWC_QX_SHAPE, onQxShape, nullptr, nullptr, 0, 0},
    {KWC_QX_USER_LIST, onQxUserList, nullptr, nullptr, 0, 0},
};

// Any other keyword of the job command file tables is not one a job sets.
const Entry kNotSupported = {-1, onNotSupported, nullptr, nullptr, 0, 0};

// The first row with the code wins, so a second row for it would have no effect. A code without a
// row gets the "not supported" handler rather than an error of its own. The reference stays valid,
// as the rows are constants of this namespace.
const Entry& entry_of(int code)
{
    for (const Entry& e : kTable)
        if (e.code == code) return e;
    return kNotSupported;
}

}  // namespace

// Chooses how the text of a limit is read. Both the job's own value and the class stanza's default
// go through it, so the two are read alike. A new limit keyword that is not listed here falls to
// 0.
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

void JcfParser::keyword(int code, const std::string& kw, const std::string& v, int line)
{
    // An empty value is allowed only where it means "none".
    if (v.empty() && code == KWC_ENVIRONMENT && nqsMode) return keyword(code, kw, "COPY_ALL", line);
    // Handlers other than those of these three keywords can count on a value that is not empty;
    // some look at its first character straight away.
    if (v.empty() && code != KWC_ENVIRONMENT && code != KWC_ARGUMENTS && code != KWC_COMMENT) {
        lineMsg(JCFMSG_NO_VALUE, line, kw);
        return;
    }
    const Entry& e = entry_of(code);
    // The Call is a temporary that lives until the handler returns, which is long enough for the
    // references in it.
    e.handler(Call{*this, cur, code, kw, v, line}, e);
}

}  // namespace jcf
