// What the starter reads from its checkpoint programs. The checkpoint
// program writes a 16-byte header on its standard output, four 32-bit
// integers in the machine's byte order (return code, primary error, two
// secondary errors), then a free message up to end of file. The launch
// helper's output is its launch prefix up to the first newline.
#ifndef VORAX_DAEMONS_STARTER_PROCESS_CKPT_RESULT_H
#define VORAX_DAEMONS_STARTER_PROCESS_CKPT_RESULT_H

#include <string>

struct CkptProgramResult {
    int returnCode = -1;
    int primaryError = 0;
    int secondaryError1 = 0;
    int secondaryError2 = 0;
    std::string message;
};

enum { CKPT_RESULT_HEADER_BYTES = 16 };

// The result of the header bytes read (headerBytes of them, at most 16):
// fewer than 4 give return code -1; the error values are taken only when
// the return code is not 0, each only when the header went far enough to
// hold it.
CkptProgramResult parseCkptProgramResult(const unsigned char* header, int headerBytes, const std::string& message);

// The launch prefix in the helper's output: the text before the first
// newline; empty while there is no newline.
std::string tavrLaunchPrefix(const std::string& output);

#endif
