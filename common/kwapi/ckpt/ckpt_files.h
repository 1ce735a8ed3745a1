// The generations of a step's checkpoint files and the error file of a
// failed restart (docs/formats.md, "Checkpoint generations and error
// file"). Two generations, 0 and 1, are written alternately.
#ifndef VORAX_KWAPI_CKPT_CKPT_FILES_H
#define VORAX_KWAPI_CKPT_CKPT_FILES_H

#include <string>

// Subdirectory form: the generation that base + "/ckpt_current" names
// ("ckpt_0" or "ckpt_1", a relative link); -1 when there is none.
int getReplikonCkptTag(const char* base);
// Plain form: the newer of base + ".0" and base + ".1" (regular files, by
// modification time; 0 on a tie); -1 when neither is there.
int getCkptFileTag(const char* base);

// What a failed checkpoint or restart left in its error file.
struct CkptErrorInfo {
    int primary = 0;
    unsigned int secondary[2] = {0, 0};
    std::string message;
};
// Reads the error file of a failed operation ("Restart") on ckptFile:
// 0 with its codes and message; 1 when the file is missing or not of the
// form, the codes then made from err (primary err, secondary 0) and the
// message "<operation> of <ckptFile> failed: <error text>".
int readCkptErrorFile(const char* errorFile, int err, const char* operation, const char* ckptFile,
                      CkptErrorInfo& out);

#endif
