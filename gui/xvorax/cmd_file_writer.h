// The job command file writer's formatter, the common formatter of the
// console's command lines.
#ifndef VORAX_GUI_XVORAX_CMD_FILE_WRITER_H
#define VORAX_GUI_XVORAX_CMD_FILE_WRITER_H

enum { FORMAT_LINE_SIZE = 25100 };

// printf-style into a buffer of FORMAT_LINE_SIZE bytes; a new copy.
char* format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
