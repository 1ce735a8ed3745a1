// The commands every daemon serves without registering them: the master's
// log orders 111 (log output on or off), 112 (saving of logs on or off) and
// 170 (dump of the logs).
#ifndef VORAX_KWAPI_NET_KW_BUILTIN_COMMANDS_H
#define VORAX_KWAPI_NET_KW_BUILTIN_COMMANDS_H

class CommandTable;

void kw_register_builtin_commands(CommandTable* table);
// The switch that code 112 sets: 1 while the daemon keeps its log buffer
// (the lines selected while log output is switched off), 0 otherwise.
int kw_save_logs_switch();
// The daemon's configured log buffer size (bytes; 0 or less: none), set by
// KwNetProcess::init_log. The buffer is kept at this size from then on, and
// code 112 switches it off (emptied) and on again at this size.
void kw_set_log_buffer_size(long maxBytes);
long kw_log_buffer_size();

#endif
