// The word readers.
#include "kwapi/client/word_lists.h"

#include <cstdlib>
#include <cstring>

#include "foundation/log/kw_debug.h"

namespace {

bool dash(const char* w) { return w && w[0] == '-'; }

void no_memory()
{
    dprintfx(0x83, 0, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", dprintf_command());
}



void drop_procs(WordListGrowth<PROC_ID>& g, int ownHosts)
{
    if (ownHosts)
        for (int i = 0; i < g.count; i++) std::free(g.data[i].host);
    std::free(g.data);
    g.data = nullptr;
}

}  // namespace

char** kw_read_words(char*** cursor, int* count, int canonical, int stopAtDash)
{
    if (count) *count = 0;
    if (!cursor || !*cursor || !**cursor) return nullptr;
    WordListGrowth<char*> g;
    if (!g.start()) {
        no_memory();
        return nullptr;
    }
    char** w = *cursor;
    for (; *w && !(stopAtDash && dash(*w)); w++) {
        char* copy = nullptr;
        if (!g.room() || !(copy = strdup(canonical ? adjustHostName(*w).c_str() : *w))) {
            drop_word_list(g);
            *cursor = w;
            no_memory();
            return nullptr;
        }
        g.data[g.count++] = copy;
    }
    *cursor = w;
    if (count) *count = g.count;
    return g.data;
}

int kw_read_procs(char*** cursor, PROC_ID** ids, int* count, int stopAtDash, int ownHosts)
{
    if (count) *count = 0;
    if (ids) *ids = nullptr;
    WordListGrowth<PROC_ID> g;
    if (!g.start()) {
        no_memory();
        return 0;
    }
    char** w = cursor ? *cursor : nullptr;
    for (; w && *w && !(stopAtDash && dash(*w)); w++) {
        PROC_ID* p = ConvertToProcId(*w);
        if (!p) {
            dprintfx(0x83, 0, 12, 8,
                     "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a Vorlane "
                     "job or job step.\n",
                     dprintf_command(), *w);
            drop_procs(g, ownHosts);
            *cursor = w;
            return 0;
        }
        PROC_ID id = *p;
        if (!g.room() || (ownHosts && id.host && !(id.host = strdup(id.host)))) {
            drop_procs(g, ownHosts);
            *cursor = w;
            no_memory();
            return 0;
        }
        g.data[g.count++] = id;
    }
    if (cursor) *cursor = w;
    if (count) *count = g.count;
    if (ids) *ids = g.data;
    else drop_procs(g, ownHosts);
    return 1;
}

char** mkargv(const char* text)
{
    WordListGrowth<char*> g;
    if (!g.start()) {
        no_memory();
        return nullptr;
    }
    const char* p = text ? text : "";
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n') p++;
        if (!*p) break;
        const char* e = p;
        while (*e && *e != ' ' && *e != '\t' && *e != '\n') e++;
        char* word = g.room() ? strndup(p, static_cast<size_t>(e - p)) : nullptr;
        if (!word) {
            drop_word_list(g);
            no_memory();
            return nullptr;
        }
        g.data[g.count++] = word;
        p = e;
    }
    return g.data;
}

void free_argv(char** argv)
{
    for (char** w = argv; w && *w; w++) std::free(*w);
    std::free(argv);
}

char** get_strings(char** argv)
{
    char** cursor = argv;
    return kw_read_words(&cursor, nullptr, 0, 0);
}

char** get_hosts(char** argv, void*, int)
{
    char** cursor = argv;
    return kw_read_words(&cursor, nullptr, 1, 0);
}

int get_procs(char** argv, PROC_ID** procs, void*, int)
{
    if (!argv || !*argv) return 0;
    char** cursor = argv;
    int count = 0;
    return kw_read_procs(&cursor, procs, &count, 0, 1) && count > 0;
}
