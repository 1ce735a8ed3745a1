// The builder window's dialog hooks.
#include "builder_dialogs.h"

#include "builder_window.h"
#include "network_dialog.h"

namespace {

void commit_all() { network_commit(); }
void clear_all() { network_clear(); }
void show_all() { network_show(); }
void close_all()
{
    if (network_window) XtPopdown(network_window);
}

}  // namespace

void builder_dialogs_attach()
{
    builder_commit_dialogs = commit_all;
    builder_clear_dialogs = clear_all;
    builder_show_dialogs = show_all;
    builder_close_dialogs = close_all;
}
