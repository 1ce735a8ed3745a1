// The job command file writer: the builder's steps as a job command file
// (a shell script whose "# @ " comment lines carry the keywords, one block
// a step, the first step's script at the end), the composition of a
// step's requirement and preference terms, and the common formatter of
// the console's command lines.
#ifndef VORAX_GUI_XVORAX_CMD_FILE_WRITER_H
#define VORAX_GUI_XVORAX_CMD_FILE_WRITER_H

#include <string>

struct BuilderStep;

enum { FORMAT_LINE_SIZE = 25100, TERM_SIZE = 1024, REQUIREMENTS_SIZE = 26880 };

// printf-style into a buffer of FORMAT_LINE_SIZE bytes; a new copy.
char* format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One term's set form ("(Arch == \"x\")", the Machine set "{...} )", or
// the equalities of several words joined by " && "); a new text.
char* cmdStringToSet(const char* value, const char* name);
// One term's value form, without quotes; a new text.
char* cmdStringToReqPref(const char* value, const char* name);
// A step's requirements (prefs 0) or preferences (prefs 1) rebuilt from
// its terms: null when no term is set.
void compose_requirements(BuilderStep* step, int prefs);
// The step's qx_requirements rebuilt from its memory and expression.
void compose_qx_requirements(BuilderStep* step);

// The scheduler facts the node, task and network lines follow.
struct WriterFacts {
    bool non_default;   // the scheduler type is not KW_DEFAULT
    bool backfill;      // BACKFILL or GANG
};
WriterFacts writer_facts();
// One step's block, "# @ queue" and its empty line included; *ckpt_block
// is set when the step meets the checkpoint-file block's condition.
std::string step_block_text(BuilderStep* step, const WriterFacts& facts, bool* ckpt_block);
// The whole file for the chain from first: the first line, the job
// lines, every block, the empty line and the first step's script.
std::string job_file_text(BuilderStep* first, const WriterFacts& facts, bool* executable);

// The builder's Save and the submit and view copies: the chain written to
// path. A user's Save (internal 0) opens the path as any file; an internal
// copy creates it exclusively (a fresh name of the console's private
// folder). Every write and the close are checked: on a failure the error
// box shows 2539-102 and an internal copy is removed. True when written.
bool cmdSaveJob(const char* path, int internal);
// The Save prompt's callback: asks before overwriting an existing file.
void check_for_file(char* path, int why);
// The confirmation of the overwrite or the error question: saves the
// copied path and frees it.
void really_save(char* path);

#endif
