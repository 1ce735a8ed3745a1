// Command-line readers: word lists, job step identifiers, host lists; the
// exit code; the two fatal ends; clamps.
#ifndef VORAX_COMMANDS_COMMON_CMD_LISTS_H
#define VORAX_COMMANDS_COMMON_CMD_LISTS_H

#include <string>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "kwapi/client/api_process.h"

// The command's own name, first argument of every message.
extern const char* MyName;

// Readers over a cursor into a null-ended word array. Those that stop at a
// dash word leave the cursor on it.
char** GetStrings(char*** cursor);
char** GetStrings2(char*** cursor, int* count);
int GetProcs(char*** cursor, PROC_ID** ids);
int GetProcs2(char*** cursor, PROC_ID** ids, int* count);
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count, int* job_count);
char** GetHosts(char*** cursor, int canonical);
char** GetHosts2(char*** cursor, int* count);

// Adds the named clusters to the vector, each once; "any" ends the program
// (status 1); "all" adds the local cluster and its remote clusters when the
// local cluster belongs to a multicluster (the cluster argument; null or
// without one: nothing).
class KwCluster;
void GetClusters(char*** cursor, KwCluster* cluster, SimpleVector<string>& clusters);
// The values of -X (GetClusters against this cluster's configuration):
// 1; 0, after "No multicluster environment found." (15/137), when this
// cluster belongs to no multicluster.
int GetRemoteClusters(char** words, SimpleVector<string>& clusters);
// Reads the "%" category words of -f and -r through the program's
// CheckUserFormat; 0 when all were accepted, -1 otherwise; *count the words
// read.
int GetUserFormatList(char*** cursor, int* codes, int* count);
// The program's category check: 0 with *code, -1 unknown, -2 a duplicate of
// one of the n codes stored. A program without categories refuses every
// word.
int CheckUserFormat(const char* word, int* codes, int n, int* code);

// The entries joined with the separator, cut to at most limit characters
// (no limit when it is 0 or less).
template <class T> class Vector;
std::string VectorStringToChar4(const Vector<string>& strings, const char* separator, int limit);

int size_of_list(void** list);
char** create_new_list(char* text);
void add_string_to_list(char*** list, char* text);
// Frees every entry and the array.
void free_list(char** list);

void set_rc(int rc);
int get_rc();
int NLS_CommandLineCheck(int argc, char** argv, const char* name);
[[noreturn]] void OutOfMemory();
[[noreturn]] void InternalErrors();

int p_imax(int value, int max);
int z_imax(int value, int max);
double p_dmax(double value, double max);

// Room of the category code arrays of -f and -r.
enum { CMD_MAX_CATEGORIES = 32 };

#endif
