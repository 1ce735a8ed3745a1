// The commands every daemon serves without registering them: the master's
// log orders 111 (log output on or off), 112 (saving of logs on or off) and
// 170 (dump of the logs).
#ifndef VORAX_KW_BUILTIN_COMMANDS_H
#define VORAX_KW_BUILTIN_COMMANDS_H

class CommandTable;

void kw_register_builtin_commands(CommandTable* table);
// The switch that code 112 sets (1 on, the default 0).
int kw_save_logs_switch();

#endif
