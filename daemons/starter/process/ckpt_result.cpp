// What the starter reads from its checkpoint programs.
#include "process/ckpt_result.h"

#include <cstring>

namespace {

int word_at(const unsigned char* header, int index)
{
    int v = 0;
    std::memcpy(&v, header + 4 * index, sizeof(v));
    return v;
}

}  // namespace

CkptProgramResult parseCkptProgramResult(const unsigned char* header, int headerBytes, const std::string& message)
{
    CkptProgramResult r;
    r.message = message;
    if (!header || headerBytes < 4) return r;
    r.returnCode = word_at(header, 0);
    if (r.returnCode == 0) return r;
    int* errors[] = {&r.primaryError, &r.secondaryError1, &r.secondaryError2};
    for (int i = 0; i < 3; i++)
        if (headerBytes >= 4 * (i + 2)) *errors[i] = word_at(header, i + 1);
    return r;
}

std::string tavrLaunchPrefix(const std::string& output)
{
    size_t nl = output.find('\n');
    return nl == std::string::npos ? std::string() : output.substr(0, nl);
}
