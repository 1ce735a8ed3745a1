// The builder window's dialog hooks.
#include "builder_dialogs.h"

#include <cstdarg>
#include <cstdio>

#include "builder_tools.h"
#include "builder_window.h"
#include "ckpt_dialog.h"
#include "cluster_dialog.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "mcm_dialog.h"
#include "network_dialog.h"
#include "nodes_dialog.h"
#include "requirements_dialog.h"
#include "resources_dialog.h"

namespace {

void commit_all()
{
    requirements_commit();
    limits_commit();
    nodes_commit();
    qx_commit();
    network_commit();
    ckpt_commit();
}
void clear_all()
{
    requirements_clear();
    resources_clear();
    script_clear();
    network_clear();
    nodes_clear();
    ckpt_clear();
    limits_clear();
    qx_clear();
    for (Widget w : {clinfile_window, cloutfile_window}) clear_cluster_files(w, cluster_rows(w));
}
void show_all()
{
    requirements_show();
    resources_show();
    network_show();
    nodes_show();
    ckpt_show();
    limits_show();
    mcm_qx_show();
}
void close_all()
{
    requirements_close();
    if (script_window) XtPopdown(script_window);
    for (Widget w : {network_window, nodes_window, geometry_window, ckpt_window, limits_window, qx_window, mcmopts_window,
                     clinfile_window, cloutfile_window})
        if (w) XtPopdown(w);
}

}  // namespace

void builder_dialogs_attach()
{
    builder_commit_dialogs = commit_all;
    builder_clear_dialogs = clear_all;
    builder_show_dialogs = show_all;
    builder_close_dialogs = close_all;
}

void dialog_error(Widget over, int help, int number, const char* text, ...)
{
    char line[4096];
    va_list ap;
    va_start(ap, text);
    std::vsnprintf(line, sizeof line, vorax_catgets(catd, 33, number, text), ap);
    va_end(ap);
    if (!over) over = job_build_window;
    if (!over) {
        xvorax_dprintf(XD_ALWAYS, 0, "%s\n", line);
        return;
    }
    tkErrorDialogue(over, "error", title_text(103, "Error"), line, nullptr, nullptr, nullptr, nullptr, help);
}
