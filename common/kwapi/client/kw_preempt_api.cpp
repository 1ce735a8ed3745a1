// The public preemption call.
#include "kwapi/client/kw_preempt_api.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/client/kw_command.h"
#include "records/command/cmd_parms.h"

namespace {

// Carries the command's name and code into KwCommand, whose sendTransaction result and delivered
// flag kw_preempt_jobs turns into its own result.
class KwPreemptCommand : public KwCommand {
public:
    KwPreemptCommand() : KwCommand(string("kw_preempt_jobs"), CMD_PreemptJob) {}
};

int all_digits(const char* b, const char* e)
{
    // An empty range is no number, so "host.12." is not taken for a step.
    if (b >= e) return 0;
    for (const char* p = b; p < e; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    return 1;
}

// A step when the last two dot-separated parts are numbers and a host
// part stands before them.
int names_step(const char* w)
{
    // For "host.12.3" last stands at ".3" and prev walks back to the "1" of "12". For "host.12"
    // prev ends at the start of the word, so it names a whole job; ".12.3" fails too, as no host
    // part precedes its dot.
    const char* last = std::strrchr(w, '.');
    if (!last || !all_digits(last + 1, w + std::strlen(w))) return 0;
    const char* prev = last;
    while (prev > w && prev[-1] != '.') prev--;
    return prev > w + 1 && all_digits(prev, last);
}

void put(SimpleVector<string>& v, char** l)
{
    for (char** p = l; p && *p; p++) v.insert(string(*p));
}

// Takes over e: the caller's pointer receives it, or it is deleted when the caller passed none.
void fail(KwError** err, KwError* e)
{
    if (err) *err = e;
    else delete e;
}

KwError* bad_request(const char* what)
{
    KwError* e = new KwError(0, KwError::ERROR, 0, 28, 31, "%1$s: The preempt request is not valid: %2$s.\n");
    e->arg(dprintf_command()).arg(what);
    return e;
}

}  // namespace

int preemptMethodEnum(const char* text)
{
    // The position is the method number, so "rm" gives 2; the order here and the upper limit of 4
    // in kw_preempt_jobs have to change together.
    static const char* const names[] = {"su", "vc", "rm", "sh", "uh"};
    if (!text) return -1;
    for (int i = 0; i < 5; i++)
        if (strcasecmp(text, names[i]) == 0) return i;
    return -1;
}

int kw_preempt_jobs(int version, KwError** err, KwPreemptRequest** list)
{
    // Cleared before the first check, so after KW_PREEMPT_SENT the caller finds null here.
    if (err) *err = nullptr;
    if (version != KW_PREEMPT_INTERFACE_VERSION) {
        fail(err, bad_request("unknown interface version"));
        return KW_PREEMPT_BAD_REQUEST;
    }
    KwPreemptRequest* r = list ? list[0] : nullptr;
    if (!r) {
        fail(err, bad_request("no request given"));
        return KW_PREEMPT_BAD_REQUEST;
    }
    if (r->resume != 0 && r->resume != 1) {
        fail(err, bad_request("the resume flag is neither 0 nor 1"));
        return KW_PREEMPT_BAD_REQUEST;
    }
    // The -1 preemptMethodEnum gives for an unknown text passes as the default, so callers check
    // that result themselves.
    if (r->method < -1 || r->method > 4) {
        fail(err, bad_request("unknown preempt method"));
        return KW_PREEMPT_BAD_REQUEST;
    }

    KwPreemptParms* p = new KwPreemptParms();
    // This reference keeps the parameters alive through sendTransaction; it is dropped only once
    // the result is in.
    p->get_ref("kw_preempt_jobs");
    p->requestKind = r->resume ? KwPreemptParms::RESUME : KwPreemptParms::PREEMPT;
    p->method = r->method < 0 ? 0 : r->method;
    put(p->userList, r->userList);
    put(p->hostList, r->hostList);
    for (char** w = r->jobList; w && *w; w++) (names_step(*w) ? p->stepList : p->jobList).insert(string(*w));

    KwPreemptCommand cmd;
    int rc = cmd.sendTransaction(p, KW_CM);
    p->rel_ref("kw_preempt_jobs");
    if (rc == 1) return KW_PREEMPT_SENT;
    if (rc == -1) {
        KwError* e = new KwError(0, KwError::ERROR, 0, 1, 18,
                                 "%1$s: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n");
        e->arg(dprintf_command());
        fail(err, e);
        return KW_PREEMPT_REFUSED;
    }
    // A -2 alone does not tell whether the request went out. With delivered set it falls through
    // to the last message, though the result is the same.
    if (rc == -2 && !cmd.delivered) {
        KwError* e = new KwError(0, KwError::ERROR, 0, 28, 62,
                                 "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to "
                                 "central manager.\n");
        e->arg(dprintf_command()).arg(static_cast<long long>(CMD_PreemptJob));
        fail(err, e);
        return KW_PREEMPT_NOT_SENT;
    }
    KwError* e = new KwError(0, KwError::ERROR, 0, 28, 30,
                             "%1$s: The central manager did not accept the preempt request (%2$d); it may not serve "
                             "it.\n");
    e->arg(dprintf_command()).arg(static_cast<long long>(CMD_PreemptJob));
    fail(err, e);
    return KW_PREEMPT_NOT_SENT;
}
