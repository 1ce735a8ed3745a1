// The word readers of the command programs and the console: word lists,
// host lists and job step identifiers out of an argument vector, and the
// vector made of a blank-separated text.
//
// Every list is a malloc'd array with at least one null entry after its
// last word (room for 128 words, then 32 more at a time); its words are
// malloc'd copies. Memory running out is reported ("2512-010", set 1
// number 9) under the program's name (dprintf_command) and answers null or
// 0; a word that is no job step identifier is reported ("2512-232", set
// 12 number 8).
#ifndef VORAX_KWAPI_CLIENT_WORD_LISTS_H
#define VORAX_KWAPI_CLIENT_WORD_LISTS_H

#include <cstdlib>
#include <cstring>

#include "kwapi/client/api_process.h"

// Capacity of a new list and its growth step.
enum { WORD_LIST_INITIAL = 128, WORD_LIST_GROWTH = 32 };

// A growable list of T: WORD_LIST_INITIAL entries, then steps of
// WORD_LIST_GROWTH, the new part cleared, at least one cleared entry
// after the last one used. The readers here and the commands' own
// (the cluster list) build their lists with it.
template <class T>
struct WordListGrowth {
    T* data = nullptr;
    int cap = 0;
    int count = 0;
    bool start()
    {
        data = static_cast<T*>(std::calloc(WORD_LIST_INITIAL + 1, sizeof(T)));
        cap = WORD_LIST_INITIAL;
        return data != nullptr;
    }
    bool room()
    {
        if (count < cap) return true;
        T* n = static_cast<T*>(std::realloc(data, sizeof(T) * static_cast<size_t>(cap + WORD_LIST_GROWTH + 1)));
        if (!n) return false;
        data = n;
        std::memset(data + count, 0, sizeof(T) * (WORD_LIST_GROWTH + 1));
        cap += WORD_LIST_GROWTH;
        return true;
    }
};

// Frees a list of malloc'd words and its words.
inline void drop_word_list(WordListGrowth<char*>& g)
{
    for (int i = 0; i < g.count; i++) std::free(g.data[i]);
    std::free(g.data);
    g.data = nullptr;
}

// The words from the cursor on (a null-ended word array), each copied, or
// its canonical host name (adjustHostName) when canonical is set. With
// stopAtDash a word beginning with "-" ends the list; the cursor is left
// on the word that ended it. *count (when given) the number of words.
// Null for an empty cursor.
char** kw_read_words(char*** cursor, int* count, int canonical, int stopAtDash);
// The job step identifiers from the cursor on (ConvertToProcId), in an
// array ended by an entry of job number 0. ownHosts: each entry's host is
// a malloc'd copy (released with the entry), else the converter's text
// (valid for the process). 1 when every word was read, 0 after the first
// that is not an identifier (reported, nothing kept).
int kw_read_procs(char*** cursor, PROC_ID** ids, int* count, int stopAtDash, int ownHosts);

// The blank-separated words of a text as a null-ended vector (a malloc'd
// array of malloc'd words; free_argv releases it); an empty vector for a
// text of blanks only.
char** mkargv(const char* text);
void free_argv(char** argv);
// A copy of every word of the vector.
char** get_strings(char** argv);
// The host list of the names: each name's canonical form. The machine
// list and name-service setting are accepted for the callers' sake; the
// names are resolved by the system's resolver whatever they say.
char** get_hosts(char** argv, void* machineList, int nameService);
// Reads the identifiers of the vector into *procs (hosts owned by the
// entries); 1, or 0 when a word is no identifier or none was given.
int get_procs(char** argv, PROC_ID** procs, void* machineList, int nameService);

#endif
