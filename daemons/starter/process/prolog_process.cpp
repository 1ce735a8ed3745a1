#include "process/prolog_process.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "env/environment.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "jobmgr/job_mgr.h"
#include "kwapi/net/kw_single_net_process.h"
#include "starter/starter.h"

namespace {

const char* sid()
{
    return Starter::step_id.chars();
}

}  // namespace

PrologProcess::PrologProcess(JobMgr* mgr, Environment* env, StatusFile* file)
    : StarterProcess(mgr, UE_PROLOG), environment(env), statusFile(file), buffer(nullptr), capacity(0), held(0),
      pipeEnded(0), terminatedFlag(0)
{
}

PrologProcess::~PrologProcess()
{
    free(buffer);
}

char* PrologProcess::skipBlank(char* p)
{
    while (*p && isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

char* PrologProcess::skipId(char* p)
{
    while (*p && (isalnum(static_cast<unsigned char>(*p)) || *p == '_'))
        ++p;
    return p;
}

void PrologProcess::terminated()
{
    terminatedFlag = 1;
    if (pipeEnded)
        StarterProcess::terminated();
}

void PrologProcess::processLines()
{
    buffer[held] = '\0';
    for (;;) {
        char* nl = static_cast<char*>(memchr(buffer, '\n', held));
        if (!nl)
            break;
        *nl = '\0';
        unsigned int lineLen = static_cast<unsigned int>(nl - buffer);
        dprintfx(D_STARTD, 0, "%s Command from user environment prolog : %s\n", sid(), buffer);
        if (strncmp(buffer, "env", 3) != 0) {
            dprintfx(D_ALWAYS, 0, "%s Unknown command from user environment prolog: %s\n", sid(), buffer);
        } else {
            char* assignment = skipBlank(skipId(buffer));
            char* end = skipId(assignment);
            if (end != assignment && *end == '=') {
                string* entry = new string(assignment);
                if (environment)
                    environment->addUserVar(entry, statusFile);
                delete entry;
            } else {
                dprintfx(D_ALWAYS, 0, "%s env command syntax error (expecting id=value) : %s\n", sid(), assignment);
            }
        }
        unsigned int rest = held - lineLen - 1;
        memmove(buffer, nl + 1, rest);
        held = rest;
        buffer[held] = '\0';
    }
}

void PrologProcess::readPipe()
{
    if (!buffer) {
        held = 0;
        capacity = FIRST_CAPACITY;
        buffer = static_cast<char*>(malloc(capacity));
        if (!buffer) {
            dprintfx(D_ALWAYS, 0, "%s Memory alloc error for pipe read: errno=%d [%s]\n", sid(), ENOMEM,
                     strerror(ENOMEM));
            dprintfx(D_ALWAYS, 0, "%s Data in pipe will be ignored.\n", sid());
            return;
        }
    }
    if (held + 1 >= capacity) {
        if (capacity * 2 <= MAX_CAPACITY) {
            char* grown = static_cast<char*>(realloc(buffer, capacity * 2));
            if (!grown) {
                buffer[held] = '\0';
                dprintfx(D_ALWAYS, 0, "%s Memory alloc error for pipe read: errno=%d [%s], ignored.\n", sid(), ENOMEM,
                         strerror(ENOMEM));
                dprintfx(D_ALWAYS, 0, "%s So this buffer cannot handle long lines (buffer length is %d).\n", sid(),
                         static_cast<int>(capacity));
                dprintfx(D_ALWAYS, 0, "%s The data in buffer will be ignored: %s\n", sid(), buffer);
                held = 0;
            } else {
                buffer = grown;
                capacity *= 2;
            }
        } else {
            buffer[held] = '\0';
            dprintfx(D_ALWAYS, 0, "%s The line in pipe buffer is too long (exceeds line length limitation %d), %s\n",
                     sid(), static_cast<int>(MAX_CAPACITY), buffer);
            dprintfx(D_ALWAYS, 0, "%s The line will be ignored.\n", sid());
            held = 0;
        }
    }
    FileDesc* in = processPipe(0);
    ssize_t n = in ? ::read(in->fd(), buffer + held, capacity - held - 1) : -1;
    if (n <= 0) {
        if (n < 0)
            dprintfx(D_ALWAYS, 0, "%s Error from pipe read: errno=%d [%s]\n", sid(), errno, strerror(errno));
        pipeEnded = 1;
        if (held > 0) {
            buffer[held] = '\0';
            dprintfx(D_FULLDEBUG, 0, "%s Command data left in pipe buffer : %d %s\n", sid(), held, buffer);
        }
        if (terminatedFlag)
            StarterProcess::terminated();
        return;
    }
    held += static_cast<unsigned int>(n);
    processLines();
    if (held > 0)
        dprintfx(D_FULLDEBUG, 0, "%s Command data left in pipe buffer : %d %s\n", sid(), held, buffer);
    if (in)
        SingleThread::instance().register_fd(in->fd(), processPipeReady, this);
}
