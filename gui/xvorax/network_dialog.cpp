// The builder's Network dialog and the network settings of a step.
#include "network_dialog.h"

#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder_dialogs.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_window.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "main_window.h"
#include "requirements_dialog.h"

// Edits the network settings of the current builder step, held in BuilderProcs, through a dialog
// with one panel for MPI and one for ZOMA. Settings reach the step by three ways: the radio
// buttons call their setters at once, network_commit reads the adapter and text fields, and
// build_set_network and build_adapter_to_network translate command file text. In the other
// direction network_show clears the panels and fills them from the step. The panels array holds
// the widgets and stays null until Build_Network has run, so code that may run earlier tests them.
// The flags found_adapter and conv_varn_user keep an adapter requirement and a network setting
// from being used together.
Widget mpi = nullptr, zoma = nullptr;
Widget network_window = nullptr;
// The cells of the panels' FieldSpec records, set when their widgets are
// made.
FieldSpec* NetMpiUsage = nullptr;
FieldSpec* NetMpiMode = nullptr;
FieldSpec* NetMpiSClass = nullptr;
FieldSpec* NetMpiInstances = nullptr;
FieldSpec* NetMpiRcxtBlocks = nullptr;
FieldSpec* NetZomaUsage = nullptr;
FieldSpec* NetZomaMode = nullptr;
FieldSpec* NetZomaSClass = nullptr;
FieldSpec* NetZomaInstances = nullptr;
FieldSpec* NetZomaRcxtBlocks = nullptr;

namespace {

void msg1(int number, const char* text, const char* a = "", const char* b = "")
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, number, text, a, b);
}

void error_over(Widget parent, int number, const char* text, int help)
{
    // Without a given parent the error goes over the builder window; if that does not exist
    // either, it is written as a message, so the refusal is still reported.
    if (!parent) parent = job_build_window;
    if (!parent) {
        msg1(number, text);
        return;
    }
    tkErrorDialogue(parent, "error", title_text(103, "Error"), vorax_catgets(catd, 33, number, text), nullptr,
                    nullptr, nullptr, nullptr, help);
}

void store(char** slot, const char* text) { set_string(slot, text, "network"); }

// The fields of one protocol of the current step.
struct Proto {
    // These are the addresses of the step's own slots, so storing through them changes
    // BuilderProcs directly. A Proto belongs to the step that was current when proto was called;
    // fetch a new one after BuilderProcs changes.
    char **net, **type, **usage, **mode, **level, **instances, **rcxt;
};

Proto proto(int p)
{
    // BuilderProcs must not be null here. Network_show and is_net_set test it themselves, while
    // the setters rely on their callers.
    BuilderStep* s = BuilderProcs;
    if (p == 0)
        return {&s->net_mpi, &s->net_mpi_type, &s->net_mpi_usage, &s->net_mpi_mode, &s->net_mpi_comm_level,
                &s->net_mpi_instances, &s->net_mpi_rcxtblocks};
    return {&s->net_zoma, &s->net_zoma_type, &s->net_zoma_usage, &s->net_zoma_mode, &s->net_zoma_comm_level,
            &s->net_zoma_instances, &s->net_zoma_rcxtblocks};
}

// The index is the protocol number used throughout, and the text is also the stem of the widget
// names and of the name forms, so a changed spelling has to be followed in name_form, cmdSetNet
// and set_get_net.
const char* kNames[] = {"MPI", "ZOMA"};

// The widgets of one panel, null until the dialog is built. The toggles
// in the order Shared, Not_Shared, IP, US, Low, Average, High.
struct Panel {
    Widget check, share, combo, level, instances, rcxt;
    // Positions 0 and 1 are usage, 2 and 3 mode, 4 to 6 level. kToggleNames, kWords and
    // network_show count on the same positions.
    Widget toggles[7];
};
Panel panels[2];

const char* const kToggleNames[] = {"Shared", "Not_Shared", "IP", "US", "Low", "Average", "High"};

void share_shown(int on);

// Anything that is not the ZOMA panel counts as MPI, a null panel included.
int protocol_of(Widget panel) { return panel && panel == zoma ? 1 : 0; }

// A name form "*MPI_Shared": the protocol (-1 when neither) and the value
// (after the first underscore, up to a blank).
int name_form(const char* form, std::string* value)
{
    if (!form) return -1;
    // The split is at the first underscore because values may contain one themselves:
    // "*MPI_Not_Shared" gives protocol 0 and the value "Not_Shared". A form that is null or has no
    // underscore leaves the value untouched.
    const char* us = std::strchr(form, '_');
    if (!us) return -1;
    std::string head(form, us);
    if (!head.empty() && head[0] == '*') head.erase(0, 1);
    const int p = head == "MPI" ? 0 : head == "ZOMA" ? 1 : -1;
    const char* end = us + 1;
    while (*end && *end != ' ') end++;
    value->assign(us + 1, end);
    return p;
}

// The row (the label and field pair, or a radio group's form) of a widget.
void row_sensitive(Widget w, bool on)
{
    // Sensitivity is set on the parent because Xt passes it down to the children, which greys the
    // label together with its field.
    if (w) XtSetSensitive(XtParent(w), on ? True : False);
}

void mode_rows(int p, bool us)
{
    // Level and rCxt blocks are usable only in US mode. The level entry is already the whole radio
    // group, while rcxt is the bare text field and so goes through its row.
    if (panels[p].level) XtSetSensitive(panels[p].level, us ? True : False);
    row_sensitive(panels[p].rcxt, us);
}

bool mode_is_us(int p)
{
    char* m = *proto(p).mode;
    // The comparison is exact, so the mode must be stored in upper case, as the setters and the
    // names in kToggleNames do. An unset mode counts as not US.
    return m && std::strcmp(m, "US") == 0;
}

void set_instances(int p, const char* text)
{
    char** slot = proto(p).instances;
    // Empty text clears the setting. Otherwise "max" in either case or a number above zero is
    // stored as typed; other text is reported, marks found_errors and leaves the earlier setting
    // in place.
    if (!text || !*text) {
        store(slot, nullptr);
        return;
    }
    if (strcasecmp(text, "max") == 0 || std::atol(text) > 0) {
        store(slot, text);
        return;
    }
    msg1(302, "2539-108 Instances, %1$s, is not valid.  It is ignored.\n", text);
    found_errors = 1;
}

void set_rcxt(int p, const char* text)
{
    char** slot = proto(p).rcxt;
    if (!text || !*text) {
        store(slot, nullptr);
        return;
    }
    // The mode is looked up in the step, so it has to be stored before the blocks. In a command
    // file value "css0,us,rcxtblocks=2" is taken, while "css0,rcxtblocks=2,us" is refused unless
    // the step already had US. This refusal does not set found_errors, unlike a bad number.
    if (!mode_is_us(p)) {
        msg1(321, "2539-111 Cannot set rCxt Blocks with a communication mode of IP. It is ignored.\n");
        return;
    }
    if (std::atol(text) <= 0) {
        msg1(320, "2539-110 rCxtBlocks, %1$s, is not valid.  It is ignored.\n", text);
        found_errors = 1;
        return;
    }
    store(slot, text);
}

// The box's state undone; the refusal shown over the Requirements dialog,
// raised (else over the given widget).
bool adapter_conflict(Widget toggle, Widget over)
{
    // A conflict exists only while an adapter requirement is present and is not being converted.
    // For varn_user build_adapter_to_network sets both flags, which lets the conversion switch the
    // network box on without being stopped here.
    if (found_adapter != 1 || conv_varn_user != 0) return false;
    tkToggleSet(toggle, 0, 0);
    if (requirements_window) {
        Build_Requirements(nullptr, nullptr, reinterpret_cast<XtPointer>(1));
        over = requirements_window;
    }
    error_over(over, 233, "2539-154 Cannot set both Adapter Requirement and Network.", 198);
    return true;
}

// The editable part of a Motif combo box is a child named Text. It is needed because a network
// that is not in the list can still be typed or shown.
Widget combo_text(Widget combo) { return combo ? XtNameToWidget(combo, "*Text") : nullptr; }

// The combo box's list holds the name.
bool list_holds(Widget combo, const char* name)
{
    // Without a combo box the configured names are searched directly, so command file text can be
    // checked before the dialog has been built.
    if (!combo) {
        for (int i = 0; i < builder_info.network_count; i++)
            if (builder_info.networks[i] && std::strcmp(builder_info.networks[i], name) == 0) return true;
        return false;
    }
    Widget list = nullptr;
    // The list belongs to the combo box and must not be destroyed here; the compound string made
    // for the lookup is ours and is freed on the way out.
    XtVaGetValues(combo, XmNlist, &list, nullptr);
    if (!list) return false;
    XmString s = XmStringCreateLocalized(const_cast<char*>(name));
    const bool has = XmListItemExists(list, s);
    XmStringFree(s);
    return has;
}

void select_in(Widget combo, const char* name)
{
    // Callers test list_holds first, so the name is known to be in the list by the time it is
    // selected.
    if (!combo) return;
    XmString s = XmStringCreateLocalized(const_cast<char*>(name));
    XmComboBoxSelectItem(combo, s);
    XmStringFree(s);
}

void toggle_on(int p, int which)
{
    if (Widget t = panels[p].toggles[which]) tkToggleSet(t, 1, 1);
}

}  // namespace

void cmdSetNet(const char* name)
{
    if (!name) return;
    // An empty name clears both protocols. Naming one leaves the other alone, so a step can have
    // MPI and ZOMA together, and an unknown name changes nothing.
    if (!*name) {
        store(&BuilderProcs->net_mpi, nullptr);
        store(&BuilderProcs->net_zoma, nullptr);
    } else if (std::strcmp(name, "MPI") == 0) {
        store(&BuilderProcs->net_mpi, "MPI");
    } else if (std::strcmp(name, "ZOMA") == 0) {
        store(&BuilderProcs->net_zoma, "ZOMA");
    }
}

void cmdClearNet(const char* name)
{
    // Only the mark that the protocol is in use is removed. Type, usage, mode, level and counts
    // stay in the step, and network_show passes over them while the mark is absent.
    if (name && std::strcmp(name, "MPI") == 0) store(&BuilderProcs->net_mpi, nullptr);
    if (name && std::strcmp(name, "ZOMA") == 0) store(&BuilderProcs->net_zoma, nullptr);
}

void cmdSetMPINetType(const char* text) { store(&BuilderProcs->net_mpi_type, text); }
void cmdSetZOMANetType(const char* text) { store(&BuilderProcs->net_zoma_type, text); }

void cmdSetNetUsage1(int v)
{
    // One number carries protocol and choice: v / 2 is the protocol and v % 2 the value. So 3
    // means ZOMA with not_shared, and 0 means MPI with shared. The radio button tables use the
    // same numbers.
    if (v < 0 || v > 3) return;
    store(proto(v / 2).usage, v % 2 ? "not_shared" : "shared");
}

void cmdSetNetUsage(const char* form)
{
    std::string v;
    const int p = name_form(form, &v);
    // The value is stored as spelled in the form, so "Not_Shared" from here and "not_shared" from
    // the radio button can both occur; network_show compares without regard to case.
    if (p >= 0) store(proto(p).usage, v.c_str());
}

void cmdSetNetMode1(int v)
{
    if (v < 0 || v > 3) return;
    const int p = v / 2;
    store(proto(p).mode, v % 2 ? "US" : "IP");
    // The rows follow at once, because level and rCxt blocks apply to US only. For example, 1
    // stores US for MPI and enables its rows, while 2 stores IP for ZOMA and disables them.
    mode_rows(p, v % 2 == 1);
}

void cmdSetNetMode(const char* form)
{
    std::string v;
    const int p = name_form(form, &v);
    if (p < 0) return;
    store(proto(p).mode, v.c_str());
    mode_rows(p, v != "IP");
}

void cmdSetNetSClass1(int v)
{
    static const char* const kLevels[] = {"low", "average", "high"};
    // There are three levels per protocol, so the protocol is v / 3 and the level v % 3: 4 gives
    // ZOMA with average.
    if (v < 0 || v > 5) return;
    store(proto(v / 3).level, kLevels[v % 3]);
}

void cmdSetNetSClass(const char* form)
{
    std::string v;
    const int p = name_form(form, &v);
    if (p < 0) return;
    const char* mode = *proto(p).mode;
    if (mode && std::strcmp(mode, "US") != 0)
        msg1(277, "2539-195  Cannot set communication level with a communication mode of IP. It is ignored.\n");
    store(proto(p).level, v.c_str());
}

// The field tables and network_commit take a setter with the text as its only argument, so the
// protocol is bound by having one function for each panel.
void cmdSetMpiInstances(const char* text) { set_instances(0, text); }
void cmdSetZomaInstances(const char* text) { set_instances(1, text); }
void cmdSetMpiRcxtBlocks(const char* text) { set_rcxt(0, text); }
void cmdSetZomaRcxtBlocks(const char* text) { set_rcxt(1, text); }
// While this is set, network_commit leaves the ZOMA panel unread and network_show greys it.
void cmdSetNetMPI_ZOMA(int v) { BuilderProcs->net_mpi_zoma = v; }

void build_set_network(Widget panel, int protocol, const char* value, const char* source, int show)
{
    // Takes a command file value such as "css0,Not_Shared,US,instances=04" apart. The first piece
    // becomes the network type; the others are matched as words or as name=number pairs, giving
    // usage "Not_Shared", mode "US" and instances "4". With show the widgets are set as well as
    // the step; without it only the step is filled, though the mode setter still adjusts rows that
    // exist.
    if (protocol != 0 && protocol != 1) return;
    const char* name = kNames[protocol];
    std::string v = value ? value : "";
    // Lower case lets the later strncmp tests use fixed spellings, and also turns a network name
    // like CSS0 into css0. The cast is needed because tolower is undefined for negative char
    // values.
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> pieces;
    // The loop adds a piece before it looks for the end, so an empty value still yields one piece
    // and pieces[0] below exists.
    for (size_t from = 0;;) {
        const size_t comma = v.find(',', from);
        pieces.push_back(v.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    const std::string& net = pieces[0];
    (void)panel;
    const Panel& w = panels[protocol];
    if (show) {
        Widget button = w.check;
        Widget combo = w.combo;
        // The refusal comes before anything is stored, so the step keeps its earlier settings when
        // the dialog has not been built.
        if (!button || !combo) {
            msg1(450, "2539-140  Problem setting network.%1$s from %2$s. It is ignored.\n", name,
                 source ? source : "");
            return;
        }
        if (list_holds(combo, net.c_str())) {
            select_in(combo, net.c_str());
        } else {
            // An unlisted network is reported but not refused: the name is written into the text
            // part and goes on to the step like a listed one.
            msg1(220, "2539-141 %1$s is not a configured adapter name or network type. Verify the network "
                      "statement before submitting the job.\n",
                 net.c_str());
            if (Widget t = combo_text(combo)) XmTextFieldSetString(t, const_cast<char*>(net.c_str()));
        }
        tkToggleSet(button, 1, 1);
        // Options from an earlier value are switched off first, so that the toggles on at the end
        // are the ones named in this value.
        for (Widget t : w.toggles)
            if (t) tkToggleSet(t, 0, 0);
    }
    cmdSetNet(name);
    (protocol == 0 ? cmdSetMPINetType : cmdSetZOMANetType)(net.c_str());

    // The toggle number indexes both the panel's toggles and kToggleNames. The setter receives a
    // name form built from them, for example "not_shared" for MPI becomes "*MPI_Not_Shared".
    struct Word {
        const char* word;
        int toggle;
        void (*set)(const char*);
    } const kWords[] = {
        {"shared", 0, cmdSetNetUsage}, {"not_shared", 1, cmdSetNetUsage}, {"us", 3, cmdSetNetMode},
        {"ip", 2, cmdSetNetMode},      {"low", 4, cmdSetNetSClass},      {"average", 5, cmdSetNetSClass},
        {"high", 6, cmdSetNetSClass},
    };
    // At most four options after the network are read. An empty piece, as in "css0,,us", is
    // skipped but still counts as one of the four.
    for (size_t i = 1; i < pieces.size() && i <= 4; i++) {
        const char* o = pieces[i].c_str();
        while (std::isspace(static_cast<unsigned char>(*o))) o++;
        if (!*o) continue;
        bool done = false;
        for (const Word& k : kWords) {
            // Only the length of the known word is compared, so blanks after the word do no harm.
            const size_t n = std::strlen(k.word);
            if (strncasecmp(o, k.word, n) != 0) continue;
            const std::string form = std::string("*") + name + "_" + kToggleNames[k.toggle];
            if (show) toggle_on(protocol, k.toggle);
            k.set(form.c_str());
            done = true;
            break;
        }
        if (done) continue;
        const bool rcxt = std::strncmp(o, "rcxtblocks", 10) == 0;
        const bool inst = std::strncmp(o, "instances", 9) == 0;
        if (rcxt || inst) {
            const char* eq = std::strchr(o, '=');
            // An option without an equals sign has no number to take and is passed over without a
            // message.
            if (!eq) continue;
            eq++;
            while (std::isspace(static_cast<unsigned char>(*eq))) eq++;
            std::string n = eq;
            if (inst && strcasecmp(eq, "max") == 0) {
                n = eq;
            } else if (std::atol(eq) < (inst ? 1 : 0)) {
                if (inst) msg1(302, "2539-108 Instances, %1$s, is not valid.  It is ignored.\n", eq);
                else msg1(320, "2539-110 rCxtBlocks, %1$s, is not valid.  It is ignored.\n", eq);
                // The emptied text goes on to the field and the setter, so a bad number removes an
                // earlier setting. The setters' own refusals, by contrast, keep it.
                n.clear();
            } else {
                // Writing the number back from its parsed form drops leading zeros and trailing
                // text, so "04" is stored as "4".
                n = std::to_string(std::atol(eq));
            }
            if (Widget t = show ? (inst ? w.instances : w.rcxt) : nullptr)
                XmTextFieldSetString(t, const_cast<char*>(n.c_str()));
            if (inst) set_instances(protocol, n.c_str());
            else set_rcxt(protocol, n.c_str());
            continue;
        }
        msg1(276, "2539-142  %1$s is not a valid adapter usage, mode, level, or instance. It is ignored.\n", o);
    }
}

void build_adapter_to_network(const char* adapter)
{
    // The flag is reset first, so a requirement without an adapter, or with one that can be
    // converted, does not leave a conflict behind from an earlier call.
    found_adapter = 0;
    if (!adapter) return;
    Widget box = panels[0].check;
    // An existing network setting wins over the adapter. Once the dialog is built its check box is
    // asked, since the step may not yet have the box's state; before that the step itself is
    // asked.
    if ((box && XmToggleButtonGetState(box)) || (!box && BuilderProcs->net_mpi)) {
        msg1(229, "2539-150  The Adapter %1$s in the \"Requirements\" line is ignored because there is already a "
                  "network keyword in the job cmd file.\n",
             adapter);
        return;
    }
    // Names are matched by prefix and without regard to case, so "Ethernet" gives en0. A null
    // network marks varn_user, which has no direct equivalent and is left for the user to decide.
    static const struct {
        const char* prefix;
        const char* net;
    } kMap[] = {{"varn_ip", "css0"}, {"varn_user", nullptr}, {"ethernet", "en0"},
                {"fddi", "fi0"},     {"tokenring", "tr0"},   {"fcs", "fcs0"}};
    const char* net = nullptr;
    // Needed beside net because a null net has two meanings: nothing matched, or varn_user
    // matched.
    bool known = false;
    for (const auto& m : kMap)
        if (strncasecmp(adapter, m.prefix, std::strlen(m.prefix)) == 0) {
            net = m.net;
            known = true;
            break;
        }
    if (!known) {
        msg1(230, "2539-151  The Adapter %1$s in the \"Requirements\" line is ignored because it is not "
                  "recognized.\n",
             adapter);
        return;
    }
    if (!net) {
        // Both flags go up together: the first records the adapter, and the second suspends the
        // conflict test while build_confirm_varn_user offers the choices.
        found_adapter = 1;
        conv_varn_user = 1;
        return;
    }
    Widget combo = panels[0].combo;
    if (!list_holds(combo, net)) {
        msg1(231, "2539-152  The Adapter %1$s in the \"Requirements\" line is ignored because it is not "
                  "configured.\n",
             adapter);
        return;
    }
    // The widget steps do nothing when the dialog is absent, and the setters below fill the step
    // in either case. "ethernet" ends as protocol MPI, type "en0" and mode "IP".
    if (box) tkToggleSet(box, 1, 1);
    select_in(combo, net);
    toggle_on(0, 2);
    cmdSetNet("MPI");
    cmdSetMPINetType(net);
    cmdSetNetMode("*MPI_IP");
    conv_adapter = 1;
    if (!conv_varn_user)
        msg1(113, "The information in the Network window is generated from the Adapter %1$s in the "
                  "\"Requirements\" line.\n",
             adapter);
}

namespace {

// adapt2net_cb recognises the choice by comparing its text with these entries, so their order is
// fixed: position 1 selects ZOMA and position 2 leaves without converting.
const char* kConvItems[] = {"network.MPI", "network.ZOMA", "Nothing; Ignore it"};

void adapt2net_cb(Widget w, XtPointer, XtPointer call)
{
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* text = nullptr;
    if (cb && cb->value) XmStringGetLtoR(cb->value, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text);
    std::string chosen = text ? text : "";
    // The text from XmStringGetLtoR belongs to the caller. It has been copied into chosen before
    // this, and XtFree accepts null.
    XtFree(text);
    if (w) XtUnmanageChild(w);
    if (chosen == kConvItems[2]) return;
    msg1(113, "The information in the Network window is generated from the Adapter %1$s in the \"Requirements\" "
              "line.\n",
         "varn_user");
    const bool z = chosen == kConvItems[1];
    // The fixed value goes through the same parser as command file text and yields network css0
    // with mode US. Because show is 1, the panels have to exist by now.
    build_set_network(z ? zoma : mpi, z ? 1 : 0, "css0,us", "file", 1);
}

}  // namespace

void build_confirm_varn_user()
{
    if (!job_build_window) return;
    Widget box = tkCreateChoicesBox(job_build_window, title_text(70, "Convert Adapter=='varn_user' to:"),
                                    "adapt2net", title_text(69, "Conversion Instructions"), 3,
                                    const_cast<char**>(kConvItems), adapt2net_cb, adapt2net_cb, 202, 1, nullptr,
                                    0, nullptr);
    XmString sel = XmStringCreateLocalized(const_cast<char*>(title_text(85, "Select one.")));
    XtVaSetValues(box, XmNselectionLabelString, sel, nullptr);
    XmStringFree(sel);
    // The text field and the Cancel button are taken away, which leaves the list as the place to
    // choose from.
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_TEXT));
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
    // List positions start at 1. The True argument runs the list's selection callback, so the box
    // already has a value if the user confirms without touching the list.
    XmListSelectPos(XmSelectionBoxGetChild(box, XmDIALOG_LIST), 1, True);
}

void sensitize_protocol(Widget panel, const char* name, int on)
{
    if (!panel || !name) return;
    // These suffixes must match the names given in bldCreate_Protocol, for example MPICB for the
    // combo box and MPItext for the form with the text fields. The check box is not among them, so
    // it stays usable and can turn the protocol on again.
    for (const char* f : {"*%sCBlabel", "*%sCB", "*%sradiolabel", "*%sradio", "*%stext"}) {
        char path[64];
        std::snprintf(path, sizeof path, f, name);
        if (Widget w = XtNameToWidget(panel, path)) XtSetSensitive(w, on ? True : False);
    }
}

void clear_protocol(Widget panel, const char* name)
{
    // Without configured networks, or before the panel is built, there is nothing to clear.
    if (!builder_info.network_count || !panel || !name) return;
    if (std::strcmp(name, "MPI") != 0 && std::strcmp(name, "ZOMA") != 0) {
        xvorax_dprintf(XD_FULLDEBUG, 0, "Cannot clear radio buttons for unknown protocol %s", name);
        return;
    }
    const Panel& w = panels[protocol_of(panel)];
    if (w.check) tkToggleSet(w.check, 0, 0);
    sensitize_protocol(panel, name, 0);
    if (w.combo) {
        Widget list = nullptr;
        XtVaGetValues(w.combo, XmNlist, &list, nullptr);
        // Deselecting list items runs no callback, so the text part would keep the old name; it is
        // emptied separately.
        if (list) XmListDeselectAllItems(list);
        if (Widget t = combo_text(w.combo)) XmTextFieldSetString(t, const_cast<char*>(""));
    }
    for (Widget t : {w.instances, w.rcxt})
        if (t) XmTextFieldSetString(t, const_cast<char*>(""));
    for (Widget t : w.toggles)
        if (t) tkToggleSet(t, 0, 0);
}

int is_net_set()
{
    if (!builder_info.network_count || !BuilderProcs) return 0;
    // A step with another type code reports no network even if a box is on. The answer comes from
    // the check boxes, not from the stored settings, and is 0 until the dialog is built.
    if (BuilderProcs->job_type_code != 1 && BuilderProcs->job_type_code != 3) return 0;
    for (const Panel& p : panels)
        if (p.check && XmToggleButtonGetState(p.check)) return 1;
    return 0;
}

// Moves the adapter choice and the instances of one panel into the step. It returns 0 on success
// and 1 when the name is unknown or no adapter was given, so network_commit can skip the rest of
// that panel.
int set_get_net(const char* name)
{
    const int p = name && std::strcmp(name, "MPI") == 0 ? 0 : name && std::strcmp(name, "ZOMA") == 0 ? 1 : -1;
    if (p < 0) {
        xvorax_dprintf(XD_FULLDEBUG, 0, "An unknown network protocol %s was used.\n",
                       name ? name : "");
        return 1;
    }
    cmdSetNet(name);
    char* text = panels[p].combo ? XmTextFieldGetString(combo_text(panels[p].combo)) : nullptr;
    // Worked out before the text is freed, because the error branch below still needs the answer.
    const bool empty = !text || !*text;
    if (!empty) (p == 0 ? cmdSetMPINetType : cmdSetZOMANetType)(text);
    XtFree(text);
    if (empty) {
        // The dialog is brought up before the error, so that the user sees the empty field the
        // message speaks of.
        if (network_window) XtPopup(network_window, XtGrabNone);
        error_over(network_window, 228, "You must select or enter a value for the Adapter/Network Selection Box.",
                   190);
        found_errors = 1;
        return 1;
    }
    if (panels[p].instances) {
        char* t = XmTextFieldGetString(panels[p].instances);
        set_instances(p, t);
        XtFree(t);
    }
    return 0;
}

void bldProtocol_cb(Widget w, XtPointer, XtPointer call)
{
    auto* cb = static_cast<XmToggleButtonCallbackStruct*>(call);
    // The callback data gives the new state; when called without it, the button itself is asked.
    const int on = cb ? cb->set : XmToggleButtonGetState(w);
    if (on && adapter_conflict(w, network_window)) return;
    // The button sits in a check box container made by check_box, and that container sits in the
    // panel, hence two steps up.
    Widget panel = XtParent(XtParent(w));
    const int p = protocol_of(panel);
    sensitize_protocol(panel, kNames[p], on);
    // Switching on only enables the fields; the protocol is entered in the step by network_commit
    // once an adapter is known. Switching off removes it at once.
    if (!on) cmdClearNet(kNames[p]);
}

void bldMPI_ZOMA_cb(Widget w, XtPointer, XtPointer call)
{
    auto* cb = static_cast<XmToggleButtonCallbackStruct*>(call);
    const int on = cb ? cb->set : XmToggleButtonGetState(w);
    // The conflict test comes before the step is changed, so a refused share leaves net_mpi_zoma
    // as it was.
    if (on && adapter_conflict(w, network_window)) return;
    cmdSetNetMPI_ZOMA(on ? 1 : 0);
    share_shown(on);
}

namespace {

void share_shown(int on)
{
    if (panels[0].share) tkToggleSet(panels[0].share, on, 0);
    // While windows are shared, the MPI panel stands for both protocols, and its label says so.
    if (panels[0].check) {
        XmString s = XmStringCreateLocalized(const_cast<char*>(on ? "MPI_ZOMA" : "MPI"));
        XtVaSetValues(panels[0].check, XmNlabelString, s, nullptr);
        XmStringFree(s);
    }
    if (!zoma) return;
    XtSetSensitive(zoma, on ? False : True);
    // When sharing ends, the ZOMA fields come back only if the ZOMA box is on; otherwise they stay
    // grey as for any unused protocol.
    if (on) sensitize_protocol(zoma, "ZOMA", 0);
    else if (panels[1].check && XmToggleButtonGetState(panels[1].check)) sensitize_protocol(zoma, "ZOMA", 1);
}

XtPointer int_data(long v) { return reinterpret_cast<XtPointer>(v); }

void help_on(Widget w, int help) { XtAddCallback(w, XmNhelpCallback, tkHelp, int_data(help)); }

Widget check_box(Widget panel, const char* name, const char* label, Widget above, XtCallbackProc cb, int help)
{
    // The container is created unmanaged and managed only after its attachments are set. The
    // button is returned, not the container, so callers that place something below it use
    // XtParent.
    Widget box = XmCreateSimpleCheckBox(panel, const_cast<char*>(name), nullptr, 0);
    Widget button = XtVaCreateManagedWidget("button_0", xmToggleButtonWidgetClass, box, nullptr);
    XmString s = XmStringCreateLocalized(const_cast<char*>(label));
    XtVaSetValues(button, XmNlabelString, s, nullptr);
    XmStringFree(s);
    XtAddCallback(button, XmNvalueChangedCallback, cb, nullptr);
    help_on(box, help);
    if (above) XtVaSetValues(box, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, nullptr);
    else XtVaSetValues(box, XmNtopAttachment, XmATTACH_FORM, nullptr);
    XtVaSetValues(box, XmNleftAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(box);
    return button;
}

Widget stacked(Widget w, Widget above)
{
    // Both widgets must be children of the same form, since attachments refer to siblings.
    // Returning the widget lets a creation call be wrapped directly.
    XtVaSetValues(w, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_FORM, nullptr);
    return w;
}

// The null entry ends the list; text_field is given no count.
Arg kInputColumns[] = {{const_cast<char*>(XmNcolumns), 8}, {nullptr, 0}};

FieldSpec MPI_Usage_Kids[] = {radio_kid("MPI_Shared", 0, 191), radio_kid("MPI_Not_Shared", 1, 191), {}};
FieldSpec MPI_Mode_Kids[] = {radio_kid("MPI_IP", 0, 192), radio_kid("MPI_US", 1, 192), {}};
FieldSpec MPI_Level_Kids[] = {
    radio_kid("MPI_Low", 0, 192), radio_kid("MPI_Average", 1, 192), radio_kid("MPI_High", 2, 192), {}};
// The ZOMA numbers continue after the MPI ones, 2 and 3 here and 3 to 5 for the levels, because
// both panels share one setter that reads the protocol from the number.
FieldSpec ZOMA_Usage_Kids[] = {radio_kid("ZOMA_Shared", 2, 191), radio_kid("ZOMA_Not_Shared", 3, 191), {}};
FieldSpec ZOMA_Mode_Kids[] = {radio_kid("ZOMA_IP", 2, 192), radio_kid("ZOMA_US", 3, 192), {}};
FieldSpec ZOMA_Level_Kids[] = {
    radio_kid("ZOMA_Low", 3, 192), radio_kid("ZOMA_Average", 4, 192), radio_kid("ZOMA_High", 5, 192), {}};

// The radio groups and text fields of each panel.
FieldSpec NetMpiRadioButtons[] = {
    radio_group("MPI_Usage", cmdSetNetUsage1, &NetMpiUsage, MPI_Usage_Kids, 191),
    radio_group("MPI_Mode", cmdSetNetMode1, &NetMpiMode, MPI_Mode_Kids, 192),
    radio_group("MPI_Level", cmdSetNetSClass1, &NetMpiSClass, MPI_Level_Kids, 215),
    {},
};
// Usage, mode and level must keep this order: bldCreate_Protocol numbers the toggles by walking
// the groups and takes the last group as the level row.
FieldSpec NetZomaRadioButtons[] = {
    radio_group("ZOMA_Usage", cmdSetNetUsage1, &NetZomaUsage, ZOMA_Usage_Kids, 191),
    radio_group("ZOMA_Mode", cmdSetNetMode1, &NetZomaMode, ZOMA_Mode_Kids, 192),
    radio_group("ZOMA_Level", cmdSetNetSClass1, &NetZomaSClass, ZOMA_Level_Kids, 215),
    {},
};
FieldSpec NetMpiInput[] = {
    text_field("MPI_Instances", cmdSetMpiInstances, &NetMpiInstances, 249, nullptr, kInputColumns),
    text_field("MPI_RcxtBlocks", cmdSetMpiRcxtBlocks, &NetMpiRcxtBlocks, 277, nullptr, kInputColumns),
    {},
};
FieldSpec NetZomaInput[] = {
    text_field("ZOMA_Instances", cmdSetZomaInstances, &NetZomaInstances, 249, nullptr, kInputColumns),
    text_field("ZOMA_RcxtBlocks", cmdSetZomaRcxtBlocks, &NetZomaRcxtBlocks, 277, nullptr, kInputColumns),
    {},
};

void bldCreate_Protocol(Widget frame, int p)
{
    const char* name = kNames[p];
    Panel& w = panels[p];
    // The panel stays unmanaged until all its children are in place, so its layout is not worked
    // out again for each of them.
    Widget panel = XtVaCreateWidget(name, xmFormWidgetClass, frame, nullptr);
    help_on(panel, p == 0 ? 187 : 188);
    (p == 0 ? mpi : zoma) = panel;
    std::string n = name;
    // The MPI label is padded to eight characters, the length of the MPI_ZOMA label that
    // share_shown may put there.
    w.check = check_box(panel, (n + "CK").c_str(), p == 0 ? "MPI     " : "ZOMA", nullptr, bldProtocol_cb, 189);
    // This is the lowest widget so far, the one the next is attached below. Only the MPI panel has
    // the share box in between.
    Widget last = XtParent(w.check);
    if (p == 0) {
        w.share = check_box(panel, (n + "CKmpi_zoma").c_str(),
                            title_text(126, "Share windows between MPI and ZOMA"), last, bldMPI_ZOMA_cb, 248);
        last = XtParent(w.share);
    }
    XmString s = XmStringCreateLocalized(const_cast<char*>(title_text(89, "Adapter/Network")));
    Widget cbl = stacked(XtVaCreateManagedWidget((n + "CBlabel").c_str(), xmLabelWidgetClass, panel,
                                                 XmNlabelString, s, nullptr),
                         last);
    XmStringFree(s);
    help_on(cbl, 190);
    w.combo = stacked(XtVaCreateManagedWidget((n + "CB").c_str(), xmComboBoxWidgetClass, panel, XmNcomboBoxType,
                                              XmDROP_DOWN_COMBO_BOX, nullptr),
                      cbl);
    help_on(w.combo, 190);
    for (int i = 0; i < builder_info.network_count; i++) {
        XmString item = XmStringCreateLocalized(builder_info.networks[i]);
        // Position 0 adds at the end, and True refuses a name already in the list, so add_networks
        // can offer the same names again later.
        XmComboBoxAddItem(w.combo, item, 0, True);
        XmStringFree(item);
    }
    if (Widget t = combo_text(w.combo)) XtAddCallback(t, XmNmodifyVerifyCallback, tkName, int_data(1));
    s = XmStringCreateLocalized(const_cast<char*>(title_text(90, "Optional Settings")));
    Widget rl = stacked(XtVaCreateManagedWidget((n + "radiolabel").c_str(), xmLabelWidgetClass, panel,
                                                XmNlabelString, s, nullptr),
                        w.combo);
    XmStringFree(s);
    Widget radio = stacked(XtVaCreateWidget((n + "radio").c_str(), xmFormWidgetClass, panel, nullptr), rl);
    Widget left = nullptr;
    int t = 0;
    for (FieldSpec* g = p == 0 ? NetMpiRadioButtons : NetZomaRadioButtons; g->label; g++) {
        left = build_radio_field(radio, g, left, 1, 0);
        // The tables give 2 + 2 + 3 toggles, which fills the seven places exactly. Another radio
        // button in a table needs a larger array and new positions wherever they are counted.
        for (FieldSpec* k = g->kids; k->label; k++) w.toggles[t++] = k->widget;
    }
    w.level = left;
    // The level group starts grey because no mode is set yet; mode_rows enables it when US is
    // chosen.
    XtSetSensitive(w.level, False);
    XtManageChild(radio);
    Widget text = stacked(XtVaCreateWidget((n + "text").c_str(), xmFormWidgetClass, panel, nullptr), radio);
    Widget above = nullptr;
    for (FieldSpec* f = p == 0 ? NetMpiInput : NetZomaInput; f->label; f++) {
        Widget row = XtVaCreateWidget("form", xmFormWidgetClass, text, XmNleftAttachment, XmATTACH_FORM, nullptr);
        if (above) XtVaSetValues(row, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, nullptr);
        else XtVaSetValues(row, XmNtopAttachment, XmATTACH_FORM, nullptr);
        above = row;
        help_on(row, f->help);
        Widget label = XtVaCreateManagedWidget(f->label, xmLabelWidgetClass, row, XmNtopAttachment, XmATTACH_FORM,
                                               XmNleftAttachment, XmATTACH_FORM, nullptr);
        Widget field = add_widget(row, "input", f);
        XtVaSetValues(field, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget,
                      label, nullptr);
        if (f->ref) *f->ref = f;
        XtManageChild(row);
    }
    // The loop above fills these cells through each record's ref, so they can be read only after
    // it.
    w.instances = (p == 0 ? NetMpiInstances : NetZomaInstances)->widget;
    w.rcxt = (p == 0 ? NetMpiRcxtBlocks : NetZomaRcxtBlocks)->widget;
    XtAddCallback(w.instances, XmNmodifyVerifyCallback, tkDgtMaxo, nullptr);
    XtAddCallback(w.rcxt, XmNmodifyVerifyCallback, tkDgto, nullptr);
    XtManageChild(text);
    XtSetSensitive(w.combo, False);
    // A new panel has its box off, so its fields start disabled until bldProtocol_cb or
    // network_show enables them.
    sensitize_protocol(panel, name, 0);
    XtManageChild(panel);
}

void network_close(Widget, XtPointer, XtPointer)
{
    if (network_window) XtPopdown(network_window);
}

// Build_Network passes the number of entries as 2, so an added action has to be counted there too.
ActionItem network_Actions[] = {
    {"Close", 0, network_close, nullptr, 0},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(182L), 182},
};

void add_networks()
{
    for (const Panel& p : panels) {
        if (!p.combo) continue;
        for (int i = 0; i < builder_info.network_count; i++) {
            XmString item = XmStringCreateLocalized(builder_info.networks[i]);
            XmComboBoxAddItem(p.combo, item, 0, True);
            XmStringFree(item);
        }
    }
}

void text_of(Widget field, TextSetter set)
{
    if (!field) return;
    // The text is freed as soon as the setter returns, so a setter must not keep the pointer it is
    // given.
    char* t = XmTextFieldGetString(field);
    set(t);
    XtFree(t);
}

}  // namespace

void Build_Network(Widget, XtPointer, XtPointer)
{
    // The first call builds both panels and returns before the popup below. Later calls reread the
    // configuration, add new networks to the lists and show the window.
    if (!network_window) {
        network_window = tkBuildShell("network", network_close);
        Widget work = tkCreate_Custom_Dialogue(network_window, "network", network_Actions, 2, 0);
        // With a base of 100 the position 50 used below is the middle, so each panel gets half the
        // width.
        XtVaSetValues(work, XmNfractionBase, 100, nullptr);
        Widget left = XtVaCreateManagedWidget("mpifrm", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                              XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                              XmATTACH_POSITION, XmNrightPosition, 50, XmNbottomAttachment,
                                              XmATTACH_FORM, nullptr);
        Widget right = XtVaCreateManagedWidget("zomafrm", xmFrameWidgetClass, work, XmNtopAttachment,
                                               XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget,
                                               left, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
                                               XmATTACH_FORM, nullptr);
        bldCreate_Protocol(left, 0);
        bldCreate_Protocol(right, 1);
        XtManageChild(work);
        builder_dialogs_attach();
        return;
    }
    // The configuration is read before the lists are extended, since add_networks takes the names
    // from builder_info.
    xl_get_builder_config(this_user.name);
    add_networks();
    XtPopup(network_window, XtGrabNone);
    // This has to follow XtPopup, which makes sure the shell is realized and has a window to
    // raise.
    XRaiseWindow(XtDisplay(network_window), XtWindow(network_window));
}

void network_commit()
{
    for (int p = 0; p < 2; p++) {
        const Panel& w = panels[p];
        // A protocol whose box is off is left alone here. Usage, mode and level are not read
        // either, since the radio buttons have already stored them; set_rcxt depends on that
        // stored mode.
        if (!w.check || !XmToggleButtonGetState(w.check)) continue;
        if (p == 1 && BuilderProcs->net_mpi_zoma) continue;
        if (set_get_net(kNames[p]) != 0) continue;
        text_of(w.instances, p == 0 ? cmdSetMpiInstances : cmdSetZomaInstances);
        text_of(w.rcxt, p == 0 ? cmdSetMpiRcxtBlocks : cmdSetZomaRcxtBlocks);
    }
}

void network_clear()
{
    clear_protocol(mpi, "MPI");
    clear_protocol(zoma, "ZOMA");
    // Sharing is undone after the boxes are cleared; with the ZOMA box still on, share_shown would
    // enable the ZOMA fields again.
    share_shown(0);
}

void network_show()
{
    // Clearing comes first, so a protocol the step does not use, or a missing step, leaves an
    // empty panel rather than the previous step's settings.
    network_clear();
    BuilderStep* s = BuilderProcs;
    if (!s || !mpi) return;
    // The stored values are shown as they are (not parsed again: a value
    // with all five options set would lose its last one).
    for (int p = 0; p < 2; p++) {
        const Proto f = proto(p);
        const Panel& w = panels[p];
        if (!*f.net) continue;
        tkToggleSet(w.check, 1, 0);
        sensitize_protocol(p == 0 ? mpi : zoma, kNames[p], 1);
        if (*f.type) {
            if (list_holds(w.combo, *f.type)) select_in(w.combo, *f.type);
            else if (Widget t = combo_text(w.combo)) XmTextFieldSetString(t, *f.type);
        }
        const char* values[] = {*f.usage, *f.mode, *f.level};
        for (int t = 0; t < 7; t++) {
            // Maps the toggle position to its setting: 3 (US) gives group 1, so it is compared
            // with the stored mode. An unset value leaves all toggles of its group off.
            const int g = t < 2 ? 0 : t < 4 ? 1 : 2;
            tkToggleSet(w.toggles[t], values[g] && strcasecmp(values[g], kToggleNames[t]) == 0, 0);
        }
        // sensitize_protocol has enabled only the enclosing forms; the level group and the rCxt
        // row have their own state, which depends on the stored mode.
        mode_rows(p, mode_is_us(p));
        XmTextFieldSetString(w.instances, const_cast<char*>(*f.instances ? *f.instances : ""));
        XmTextFieldSetString(w.rcxt, const_cast<char*>(*f.rcxt ? *f.rcxt : ""));
    }
    // This comes last because sharing greys the ZOMA panel, overriding what the loop may have
    // enabled there.
    share_shown(s->net_mpi_zoma ? 1 : 0);
}
