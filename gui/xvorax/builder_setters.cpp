// The builder's field setters, its combo boxes and the class selection.
#include "builder_setters.h"

#include <Xm/ComboBox.h>
#include <Xm/List.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder_fields.h"
#include "builder_step.h"
#include "builder_window.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "detail_popups.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "runners.h"

// Puts typed, chosen or read values into the builder's current step, and fills the Motif boxes
// some of them come from. Text values end in set_string, which checks them and replaces the step's
// own copy; word, priority and job type setters check or convert first. The combo box callbacks
// decode Motif's string and call these same setters, so a choice in the window obeys the same
// rules as any other caller. Class names go a longer way: two kwclass runs, a parse of the
// listing, then the pick written into the class text field rather than into the step. The setters
// work on BuilderProcs, the job name on First_Proc, and do nothing while that pointer is null.
bool set_string(char** slot, const char* text, const char* field)
{
    // The whole text is checked before the old value is freed, so a refusal leaves the slot as it
    // was. A tab counts as a control character too. The cast is needed because iscntrl is
    // undefined for negative char values, which bytes above 127 can be.
    for (const char* p = text; p && *p; p++)
        if (std::iscntrl(static_cast<unsigned char>(*p))) {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 410,
                           "The value of %1$s holds a line break or another control character.  It is "
                           "ignored.\n",
                           field);
            found_errors = 1;
            return false;
        }
    // The old text goes before the new one is copied, so text must not point into the slot's own
    // value.
    std::free(*slot);
    *slot = text && *text ? xl_strdup(text) : nullptr;
    return true;
}

namespace {

BuilderStep* cur() { return BuilderProcs; }

// A word of a list (lower-cased in place first): empty and null pass.
bool in_list(char* word, const char* const* list)
{
    // Passing empty and null lets a word setter clear its slot without an error message.
    if (!word || !*word) return true;
    for (char* p = word; *p; p++) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // strcmp is exact, so the words of a list must themselves be in lower case; "ALL" matches
    // "all" only because of the lowering above.
    for (const char* const* l = list; *l; l++)
        if (std::strcmp(*l, word) == 0) return true;
    return false;
}

// A checked word setter: lowered, compared with its words, refused with
// its message.
void set_word(char** slot, const char* text, const char* field, const char* const* words, int number,
              const char* message, bool error)
{
    // in_list writes into the word it checks, so it gets a private copy and the caller's const
    // text stays as typed for the message below.
    std::string copy = text ? text : "";
    // A null text stays null instead of becoming an empty word; either one clears the slot in
    // set_string.
    char* word = text ? &copy[0] : nullptr;
    if (!in_list(word, words)) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, number, message, text);
        if (error) found_errors = 1;
        return;
    }
    // The lowered copy is what is stored: "Shared" typed for the node usage is kept as "shared".
    set_string(slot, word, field);
}

}  // namespace

// Each use makes one setter that only checks for a current step; the third argument is the name
// shown when set_string refuses the value. Null or empty text clears the member.
#define TEXT_SETTER(fn, member, field) \
    void fn(const char* t) { if (cur()) set_string(&cur()->member, t, field); }

TEXT_SETTER(cmdSetExecutable, executable, "Executable")
TEXT_SETTER(cmdSetParameters, arguments, "Arguments")
TEXT_SETTER(cmdSetStdin, input, "Stdin")
TEXT_SETTER(cmdSetStdout, output, "Stdout")
TEXT_SETTER(cmdSetStderr, error, "Stderr")
TEXT_SETTER(cmdSetNotifyUser, notify_user, "NotifyUser")
TEXT_SETTER(cmdSetStartDate, start_date, "StartDate")
TEXT_SETTER(cmdSetStartTime, start_time, "StartTime")
TEXT_SETTER(cmdSetClass, class_, "Class")
TEXT_SETTER(cmdSetHold, hold, "Hold")
TEXT_SETTER(cmdSetEnvironment, environment, "Environment")
TEXT_SETTER(cmdSetShell, shell, "Shell")
TEXT_SETTER(cmdSetGroup, group, "Group")
TEXT_SETTER(cmdSetStepName, step_name, "StepName")
TEXT_SETTER(cmdSetDependency, dependency, "Depend")
TEXT_SETTER(cmdSetComment, comment, "Comment")
TEXT_SETTER(cmdSetSubmitHost, submit_host, "submit_host")
TEXT_SETTER(cmdSetParPath, par_path, "parallel_path")
TEXT_SETTER(cmdSetCkptExecDir, ckpt_execute_dir, "ckpt_execute_dir")
TEXT_SETTER(cmdSetCkptLimit, ckpt_time_limit, "ckpt_time_limit")
TEXT_SETTER(cmdSetCpuLimit, cpu_limit, "Cpu_Limit")
TEXT_SETTER(cmdSetFileLimit, file_limit, "File_Limit")
TEXT_SETTER(cmdSetStackLimit, stack_limit, "Stack_Limit")
TEXT_SETTER(cmdSetRssLimit, rss_limit, "Rss_Limit")
TEXT_SETTER(cmdSetDataLimit, data_limit, "Data_Limit")
TEXT_SETTER(cmdSetAsLimit, as_limit, "As_Limit")
TEXT_SETTER(cmdSetNprocLimit, nproc_limit, "Nproc_Limit")
TEXT_SETTER(cmdSetMemlockLimit, memlock_limit, "Memlock_Limit")
TEXT_SETTER(cmdSetLocksLimit, locks_limit, "Locks_Limit")
TEXT_SETTER(cmdSetNofileLimit, nofile_limit, "Nofile_Limit")
TEXT_SETTER(cmdSetCoreLimit, core_limit, "Core_Limit")
TEXT_SETTER(cmdSetJobCPULimit, job_cpu_limit, "job_cpu_limit")
TEXT_SETTER(cmdSetWallClockLimit, wall_clock_limit, "wall_clock_limit")

char* get_real_cwd(const char* dir, const char*)
{
    char buf[PATH_MAX];
    // realpath succeeds only for a path that exists, so null here also means that the directory is
    // not there.
    return dir && realpath(dir, buf) ? xl_strdup(buf) : nullptr;
}

void cmdSetWorkdir(const char* t)
{
    if (!cur()) return;
    // The path must be resolved before the chdir below: a relative "sub" resolved after it would
    // be looked up inside sub itself. When it cannot be resolved, the text is stored as typed.
    char* real = t && *t ? get_real_cwd(t, this_user.name) : nullptr;
    // The directory changes for the whole process, so later relative paths start there. It is left
    // alone when the value was refused or is empty, and a failed chdir is only logged: the stored
    // value stays.
    if (set_string(&cur()->initialdir, real ? real : t, "Workdir") && t && *t && chdir(t) != 0)
        xvorax_dprintf(XD_FULLDEBUG, 0, "Cannot change directory to %s, errno = %d\n", t, errno);
    std::free(real);
}

void cmdSetImageSize(const char* t)
{
    // Empty text keeps the earlier image size, whereas the plain text setters above clear their
    // member.
    if (cur() && t && *t) set_string(&cur()->image_size, t, "ImageSize");
}

void cmdSetAccountNo(const char* t)
{
    if (!cur()) return;
    // The block is made when the step has none; calloc leaves account_no null, which set_string
    // can free.
    if (!cur()->account) cur()->account = static_cast<AccountBlock*>(std::calloc(1, sizeof(AccountBlock)));
    set_string(&cur()->account->account_no, t, "AccountNo");
}

// Numbers from 1 to 100 are stored, larger ones become 100 with a message, and negative numbers or
// words are refused. So "40" gives 40, "250" gives 100, and "-5" leaves the earlier value.
void cmdSetPriority(const char* t)
{
    if (!cur() || !t || !*t) return;
    char* end = nullptr;
    // strtol sets errno only on failure, so an old ERANGE left here would be taken for an overflow
    // of this number.
    errno = 0;
    long n = std::strtol(t, &end, 10);
    // Out of range values are steered into the branches below: a huge positive one ends as 100, a
    // huge negative one as not valid.
    if (errno == ERANGE) n = n > 0 ? LONG_MAX : -1;
    if (n >= 1 && n <= 100) {
        cur()->user_priority = static_cast<int>(n);
        return;
    }
    if (n > 100) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 177,
                       "2539-069 The maximum value for user priority, 100, is used instead of %1$s\n", t);
        cur()->user_priority = 100;
        return;
    }
    // strtol gives 0 for "abc" as well as for "0". The span tells them apart: "+00" consists
    // wholly of the listed characters, "abc" has a span of 0 against a length of 3.
    if (n == 0 && std::strspn(t, " +-0") == std::strlen(t)) {
        cur()->user_priority = 0;
        return;
    }
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 175, "2539-067 User priority, %1$s, is not valid.  It is ignored.n`",
                   t);
    // Init_Proc starts the priority at -1, so a value of 0 or more was set earlier and still
    // holds. Without one to fall back on, the bad text counts as an error.
    if (cur()->user_priority >= 0)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 176, "2539-068 Previously set user priority value, %1$ld, is used.\n",
                       static_cast<long>(cur()->user_priority));
    else
        found_errors = 1;
}

// combo_selected hands the chosen entry's text to the setter, so an entry added for copy
// environment, node usage, SMT or bulk transfer must also be in that setter's kWords. The blank
// entry needs no match, as it is turned into null first.
const char* const Hold_Choices[] = {"user", "system", "usersys", " ", nullptr};
const char* const CopyEnv_Choices[] = {" ", "all", "master", nullptr};
const char* const NodeUsage_Choices[] = {"shared", "not_shared", "slice_not_shared", " ", nullptr};
const char* const SMT_Choices[] = {" ", "yes", "no", "as_is", nullptr};
// The order matters here: the position in this list is the stored value, blank 0, Yes 1, Mandatory
// 2, No 3.
const char* const LargePage_Choices[] = {" ", "Yes", "Mandatory", "No", nullptr};
const char* const BulkXfer_Choices[] = {" ", "yes", "no", nullptr};
const char* const Rset_Choices[] = {" ", "rset_mcm_affinity", nullptr};

void cmdSetCopyEnv(const char* t)
{
    static const char* const kWords[] = {"all", "master", nullptr};
    if (cur())
        set_word(&cur()->env_copy, t, "CopyEnvironment", kWords, 310,
                 "2539-126 %1$s is not a valid Copy Environment option. It is ignored.\n", false);
}

void cmdSetNodeUsage(const char* t)
{
    static const char* const kWords[] = {"shared", "not_shared", "slice_not_shared", nullptr};
    // A wrong word also raises found_errors here; the copy environment, SMT and bulk transfer
    // setters only log it.
    if (cur())
        set_word(&cur()->node_usage, t, "NodeUsage", kWords, 205,
                 "2539-097 Node Usage, %1$s, is not valid.  It is ignored.\n", true);
}

void cmdSetSMT(const char* t)
{
    static const char* const kWords[] = {"yes", "no", "as_is", nullptr};
    if (cur())
        set_word(&cur()->smt, t, "SMT", kWords, 219, "2539-125 %1$s is not a valid SMT option. It is ignored.\n",
                 false);
}

void cmdSetBulkXfer(const char* t)
{
    static const char* const kWords[] = {"yes", "no", nullptr};
    if (cur())
        set_word(&cur()->bulkxfer, t, "BulkXfer", kWords, 309,
                 "2539-125 %1$s is not a valid Bulk Transfer option. It is ignored.\n", false);
}

void cmdSetRset(const char* t)
{
    if (!cur()) return;
    set_string(&cur()->rset, t, "Rset");
    // The test reads the stored value, not t, so after a refused text the MCM fields still match
    // what the step holds. Other rset names are accepted and turn those fields off.
    builder_set_mcm_sensitive(cur()->rset && strcasecmp(cur()->rset, "rset_mcm_affinity") == 0);
}

void cmdSetLargePage(int v)
{
    if (cur()) cur()->large_page = v;
}

void cmdSetNumber(const char* t)
{
    // Empty text leaves the number unchanged.
    if (cur() && t && *t) cur()->number = std::atoi(t);
}

void cmdSetNotification(int v)
{
    // Values outside 0 to 4 are dropped without a message, and the earlier choice stays.
    if (cur() && v >= 0 && v <= 4) cur()->notification = v;
}

void cmdSetRestart(int v)
{
    if (cur()) set_string(&cur()->restart, v ? "yes" : "no", "Restart");
}

void cmdSetSameNodes(int v)
{
    // With -1 the step keeps what it has; other non-zero values mean yes.
    if (cur() && v != -1) set_string(&cur()->restart_on_same_nodes, v ? "yes" : "no", "SameNodes");
}

void cmdSetCoschedule(int v)
{
    if (cur()) cur()->coschedule = v;
}

void cmdSetJobType(int v)
{
    // store_job_type keeps the code and its text in step with each other.
    if (cur()) store_job_type(cur(), v);
}

void cmdSetJobName(const char* t)
{
    // The name belongs to the whole job and is kept in the first step, whichever step is current.
    if (!First_Proc) return;
    if (First_Proc->job_name)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 100, "Resetting Job Name to %1$s\n", t ? t : "");
    else
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 101, "Setting Job Name to %1$s\n", t ? t : "");
    set_string(&First_Proc->job_name, t, "job_name");
}

namespace {

void fill_combo(Widget box, const char* const* list)
{
    int n = 0;
    while (list[n]) n++;
    // The extra entry keeps the allocation from being empty when the list has no items.
    XmString* items = reinterpret_cast<XmString*>(XtCalloc(static_cast<Cardinal>(n + 1), sizeof(XmString)));
    for (int i = 0; i < n; i++) items[i] = XmStringCreateLocalized(const_cast<char*>(list[i]));
    // The visible count must be at least 1 even for an empty list, such as a user without groups.
    XtVaSetValues(box, XmNitems, items, XmNitemCount, n, XmNvisibleItemCount, n > 0 ? n : 1, nullptr);
    // Motif copies the items when the resource is set, so the strings and the array are released
    // here.
    for (int i = 0; i < n; i++) XmStringFree(items[i]);
    XtFree(reinterpret_cast<char*>(items));
}

// The text of a combo box's report: its item, or null for none.
std::string combo_text(XtPointer call, bool* selected)
{
    auto* cb = static_cast<XmComboBoxCallbackStruct*>(call);
    *selected = false;
    // A report without an item gives empty text and selected false, which the callers treat as
    // nothing chosen.
    if (!cb || !cb->item_or_text) return "";
    char* text = nullptr;
    text = static_cast<char*>(XmStringUnparse(cb->item_or_text, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                              XmOUTPUT_ALL));
    std::string out = text ? text : "";
    XtFree(text);
    *selected = cb->item_position > 0;
    return out;
}

// Shared by the combo boxes whose setter takes text. With editable true, as for group and rset,
// text typed by the user goes to the setter even if it is not in the list.
void combo_selected(Widget w, XtPointer call, TextSetter setter, int help, bool editable)
{
    bool selected = false;
    if (!call) return;
    std::string text = combo_text(call, &selected);
    if (!selected && !editable) {
        // Empty text that matches no entry is passed over silently; only real text brings up the
        // dialogue.
        if (!text.empty())
            tkErrorDialogue(w, "error", title_text(103, "Error"),
                            vorax_catgets(catd, 33, 123, "2539-007 Not a valid selection.  Field is not set."),
                            nullptr, nullptr, nullptr, nullptr, help);
        return;
    }
    // The blank entry becomes null, which clears the step's value.
    setter(text == " " ? nullptr : text.c_str());
}

}  // namespace

void Build_Hold_Choices(Widget w, XtPointer, XtPointer) { fill_combo(w, Hold_Choices); }
void Build_CopyEnv_Choices(Widget w, XtPointer, XtPointer) { fill_combo(w, CopyEnv_Choices); }
void Build_NodeUsage_Choices(Widget w, XtPointer, XtPointer) { fill_combo(w, NodeUsage_Choices); }
void Build_SMT_Choices(Widget w, XtPointer, XtPointer) { fill_combo(w, SMT_Choices); }
void Build_LargePage_Choices(Widget w, XtPointer, XtPointer) { fill_combo(w, LargePage_Choices); }
void Build_BulkXfer_Choices(Widget w, XtPointer, XtPointer) { fill_combo(w, BulkXfer_Choices); }
void Build_Rset_Choices(Widget w, XtPointer, XtPointer) { fill_combo(w, Rset_Choices); }
void Build_Group_Choices(Widget w, XtPointer, XtPointer)
{
    std::vector<const char*> list;
    for (int i = 0; i < builder_info.group_count; i++) list.push_back(builder_info.groups[i]);
    list.push_back(nullptr);
    // The vector only borrows the group names; fill_combo makes its own strings, so it may go out
    // of scope afterwards.
    fill_combo(w, list.data());
}

void hold_selected_cb(Widget w, XtPointer, XtPointer call) { combo_selected(w, call, cmdSetHold, 147, false); }
void copyenv_selected_cb(Widget w, XtPointer, XtPointer call) { combo_selected(w, call, cmdSetCopyEnv, 262, false); }
void nodeusetype_selected_cb(Widget w, XtPointer, XtPointer call)
{
    combo_selected(w, call, cmdSetNodeUsage, 175, false);
}
void smt_selected_cb(Widget w, XtPointer, XtPointer call) { combo_selected(w, call, cmdSetSMT, 310, false); }
void bulkxfer_selected_cb(Widget w, XtPointer, XtPointer call) { combo_selected(w, call, cmdSetBulkXfer, 259, false); }
void group_selected_cb(Widget w, XtPointer, XtPointer call) { combo_selected(w, call, cmdSetGroup, 123, true); }
void rset_selected_cb(Widget w, XtPointer, XtPointer call) { combo_selected(w, call, cmdSetRset, 271, true); }
void largepage_selected_cb(Widget w, XtPointer, XtPointer call)
{
    bool selected = false;
    if (!call) return;
    std::string text = combo_text(call, &selected);
    if (!selected) {
        if (!text.empty())
            tkErrorDialogue(w, "error", title_text(103, "Error"),
                            vorax_catgets(catd, 33, 123, "2539-007 Not a valid selection.  Field is not set."),
                            nullptr, nullptr, nullptr, nullptr, 245);
        return;
    }
    // Positions count from 1 and the stored codes from 0: "Mandatory" is item 3 and is stored as
    // 2. That is why this box does not go through combo_selected.
    cmdSetLargePage(static_cast<XmComboBoxCallbackStruct*>(call)->item_position - 1);
}

char** parse_class_names(const char* listing, int count, int* found)
{
    *found = 0;
    // At most count - 4 names are kept: a count of 7 leaves room for 3, and further ones are
    // dropped. The spare calloc entry stays null and ends the list.
    const int room = count - 4 > 0 ? count - 4 : 0;
    char** names = static_cast<char**>(std::calloc(static_cast<size_t>(room + 1), sizeof(char*)));
    const char* p = listing;
    while (p && *p) {
        const char* e = std::strchr(p, '\n');
        std::string line(p, e ? static_cast<size_t>(e - p) : std::strlen(p));
        p = e ? e + 1 : nullptr;
        // A line starting with ten "=" opens a block, and the line right after it holds the name.
        // A rule with nothing after it ends the scan.
        if (line.compare(0, 10, "==========") != 0 || !p) continue;
        e = std::strchr(p, '\n');
        std::string next(p, e ? static_cast<size_t>(e - p) : std::strlen(p));
        p = e ? e + 1 : nullptr;
        if (next.size() <= 22) continue;
        // The name is the first word from column 22 on: "Name:" and 17 blanks, then "small", gives
        // "small". Lines too short or blank from there on are skipped.
        size_t i = next.find_first_not_of(' ', 22);
        if (i == std::string::npos) continue;
        size_t j = next.find(' ', i);
        if (*found < room) names[(*found)++] = xl_strdup(next.substr(i, j == std::string::npos ? j : j - i).c_str());
    }
    return names;
}

namespace {

// A command's whole output, read to its end (the reads counted).
std::string run_to_end(const char* command, int* reads)
{
    std::string out;
    int fd = -1;
    *reads = 0;
    // A command that cannot be started looks like one that printed nothing.
    if (!start_child(command, &fd, nullptr)) return out;
    char buf[RUNNER_READ_SIZE];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is repeated; another error ends the loop like the end of
        // output, keeping what was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

void class_selected_cb(Widget, XtPointer, XtPointer call)
{
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    if (!cb || !cb->value || !BuildClass) return;
    char* text = static_cast<char*>(
        XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string name = text ? text : "";
    XtFree(text);
    // Only the first word of the entry is the class name; without a blank, find gives npos and the
    // whole text is kept.
    name = name.substr(0, name.find(' '));
    // The name goes into the text field, not directly to cmdSetClass.
    XmTextFieldSetString(BuildClass->widget, const_cast<char*>(name.c_str()));
}

// The chosen class's details in a strings window.
void class_details_cb(Widget, XtPointer, XtPointer call)
{
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* text = cb && cb->value ? static_cast<char*>(XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT,
                                                                      XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL))
                                 : nullptr;
    std::string name = text ? text : "";
    XtFree(text);
    name = name.substr(0, name.find(' '));
    char** lines = name.empty() ? nullptr : cmdClassDetails(name.c_str());
    if (!lines) {
        // Reached for an empty selection as well as for a failed lookup.
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 224, "2539-145 Could not get details for the selected class.\n");
        return;
    }
    tkStringsPopup(lines, title_text(92, "Class Details"), 168);
    // The lines belong to this callback and are released once the popup call returns.
    free_strings(lines);
}

}  // namespace

void Build_Class_Choices(Widget, XtPointer, XtPointer)
{
    int reads = 0;
    std::string plain = run_to_end("kwclass 2>&1", &reads);
    // The reads until the end: one a line, and the end itself.
    int lines = 0;
    for (char c : plain) lines += c == '\n';
    // One more than the number of line ends: six lines of output give 7, and so room for 3 names
    // in parse_class_names.
    const int count = plain.empty() ? 0 : lines + 1;
    // No output or a single line, which may be an error text since stderr is read too, means there
    // is nothing to choose from.
    if (count <= 2) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 225, "2539-146 No Class Choices are available\n");
        return;
    }
    // The room comes from the first run and the names from this one, so classes added in between
    // may be left out.
    std::string listing = run_to_end("kwclass -l 2>&1", &reads);
    int found = 0;
    char** names = parse_class_names(listing.c_str(), count, &found);
    tkCreateChoicesBox(job_build_window, title_text(71, "List of Classes"), "class_select",
                       title_text(72, "Class Selections"), found, names, class_selected_cb, nullptr, 127, 1,
                       class_details_cb, 1, nullptr);
    free_strings(names);
}
