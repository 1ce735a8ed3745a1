// The job command file writer's formatter.
#include "cmd_file_writer.h"

#include <cstdarg>
#include <cstdio>

#include "config_facts.h"

char* format_line(const char* format, ...)
{
    char buf[FORMAT_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return xl_strdup(buf);
}
