// The job command file writer: a parsed Job written back as a job command
// file that the parser reads to the same steps. The form is the one the
// console's job builder writes: "#!/bin/ksh", the job keywords of the
// first step, one block of "# @ keyword = value" lines per step closed by
// "# @ queue" and an empty line, one more empty line, then the script.
#ifndef VORAX_KWAPI_JCF_JCF_WRITER_H
#define VORAX_KWAPI_JCF_JCF_WRITER_H

#include <string>
#include <vector>

class Job;

// The file text of the job (script lines written as given, each with a
// line end added when it has none).
std::string jcf_write_job(Job& job, const std::vector<std::string>* script);

// Writes the text into a new file: created exclusively (an existing file
// or a link at the path is refused, never followed or overwritten) with
// mode 0666 less the umask. 1, or 0 with the reason in why.
int jcf_write_file(const char* path, Job& job, const std::vector<std::string>* script, std::string& why);

#endif
