// The builder's Requirements and Preferences dialogs (one field per machine
// attribute and a free expression each), their setters on the current step,
// the feature and pool choosers, and the check that says whether a scanned
// requirement expression can be taken apart into the dialogs' fields.
#ifndef VORAX_GUI_XVORAX_REQUIREMENTS_DIALOG_H
#define VORAX_GUI_XVORAX_REQUIREMENTS_DIALOG_H

#include <X11/Intrinsic.h>

#include "kwapi/expr/kw_expr.h"

struct FieldSpec;

extern Widget requirements_window;
extern Widget preferences_window;

// The attribute terms: setter suffix, step field suffix, field name, help.
#define XVORAX_TERMS(X)                                               \
    X(Architecture, arch, "Architecture", 32)                         \
    X(OpSys, opsys, "OpSys", 33)                                      \
    X(Disk, disk, "Disk", 34)                                         \
    X(Memory, memory, "Memory", 35)                                   \
    X(LargeMemory, large_page_memory, "LargePageMemory", 246)         \
    X(TotalMemory, total_memory, "TotalMemory", 247)                  \
    X(Machine, machine, "Machines", 36)                               \
    X(Feature, feature, "Features", 37)                               \
    X(Pool, pool, "Pool", 129)                                        \
    X(KW_Version, kw_version, "KW_Version", 203)                      \
    X(Connectivity, connectivity, "Connectivity", 256)

#define XVORAX_TERM_DECL(fn, member, name, help)     \
    void cmdSetReq##fn(const char* text);            \
    void cmdSetPrf##fn(const char* text);            \
    extern FieldSpec* BuildReq##fn;                  \
    extern FieldSpec* BuildPrf##fn;
XVORAX_TERMS(XVORAX_TERM_DECL)
#undef XVORAX_TERM_DECL

extern FieldSpec* BuildRequirement;
extern FieldSpec* BuildPreference;

// The adapter terms: no control of the dialogs leads to them.
void cmdSetReqAdapter(const char* text);
void cmdSetPrfAdapter(const char* text);
extern const char* const Adapter_Choices[];

void cmdSetRequirement(const char* text);
void cmdSetPreference(const char* text);

void Build_Requirements(Widget w, XtPointer client, XtPointer call);
void Build_Preferences(Widget w, XtPointer client, XtPointer call);
void Build_ReqFeature_Choices(Widget w, XtPointer client, XtPointer call);
void Build_PrfFeature_Choices(Widget w, XtPointer client, XtPointer call);
void Build_ReqPool_Choices(Widget w, XtPointer client, XtPointer call);
void Build_PrfPool_Choices(Widget w, XtPointer client, XtPointer call);
void req_feature_selected_cb(Widget w, XtPointer client, XtPointer call);
void prf_feature_selected_cb(Widget w, XtPointer client, XtPointer call);
void req_pool_selected_cb(Widget w, XtPointer client, XtPointer call);
void prf_pool_selected_cb(Widget w, XtPointer client, XtPointer call);

// 0: simple terms each named once with its own comparison; 4: valid but not
// to be taken apart; 16: a name outside the attribute table. found_adapter
// counts the Adapter terms.
int display_requirements(const KW_TOKEN* tokens, int count);

// The value a term of the step now holds shown in its field (the reader,
// while the first step is read): prefs 0 requirements, 1 preferences; field
// the step's member.
void show_requirement_term(int prefs, char* const* field);

// The dialogs' parts of the builder window's commit, clear and show.
void requirements_commit();
void requirements_clear();
void requirements_show();
void requirements_close();

#endif
