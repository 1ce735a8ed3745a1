// The console's test hook. Only while XVORAX_TEST_CONTROL names a FIFO
// owned by the console's user with mode 0600, an input source reads
// commands from it, one a line:
//   map                      every managed widget of every shell: its
//                            path, root x and y, width, height and window,
//                            one a line, then "end"
//   select <list> <n>...     selects lines n... (from 1) of the job list
//                            ("jobs") or the machine list ("machines")
//   lines <list>             the lines of that list, one a line, then "end"
//   activate <path>          calls the widget's activate callbacks
//   text <path> <value>      sets a text widget's value
// The answers go to standard output.
#ifndef VORAX_GUI_XVORAX_TEST_HOOK_H
#define VORAX_GUI_XVORAX_TEST_HOOK_H

#include <X11/Intrinsic.h>

// Installs the hook when the variable names an acceptable FIFO.
void install_test_hook(XtAppContext app);
// Shells made after start-up, walked by "map".
void remember_shell(Widget shell);

#endif
