// The option reader of the request commands.
#include "kwapi/client/kw_get_opt.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

KwGetOpt::KwGetOpt(int c, char** v, const char* o) : argc(c), argv(v), opts(o ? o : "") {}

KwGetOpt::~KwGetOpt() = default;

namespace {

bool is_option(const char* w) { return w && w[0] == '-' && w[1] != '\0'; }

bool is_signed_number(const char* w)
{
    return w && (w[0] == '+' || w[0] == '-') && std::isdigit(static_cast<unsigned char>(w[1]));
}

}  // namespace

int KwGetOpt::check_valid_optlist()
{
    for (int i = 1; i < argc; i++) {
        const char* w = argv[i];
        if (!is_option(w)) continue;
        const char* p = std::strchr(opts, w[1]);
        if (!p || w[1] == ':' || w[1] == '^' || w[1] == '#') return 0;
    }
    return 1;
}

int KwGetOpt::next(char* c)
{
    val = nullptr;
    count = 0;
    first = index;
    if (index >= argc) return -1;
    const char* w = argv[index];
    if (!is_option(w)) {
        while (index < argc && !is_option(argv[index])) index++;
        count = index - first;
        *c = '@';
        return '@';
    }
    char letter = w[1];
    index++;
    const char* p = std::strchr(opts, letter);
    if (!p || letter == ':' || letter == '^' || letter == '#') {
        *c = '?';
        return '?';
    }
    *c = letter;
    char mark = p[1];
    if (mark == ':') {
        if (w[2]) {
            val = w + 2;
        } else if (index < argc && !is_option(argv[index])) {
            val = argv[index++];
        }
    } else if (mark == '!' && p[2] == '%') {
        // Category words: each begins with "%".
        first = index;
        while (index < argc && argv[index][0] == '%') index++;
        count = index - first;
    } else if (mark == '^' || mark == '#') {
        first = index;
        // A signed list's first word may begin with "+" or "-" ("-h -nodeA"
        // removes nodeA); later words only as signed numbers.
        if (mark == '#' && index < argc && (argv[index][0] == '+' || argv[index][0] == '-')) index++;
        while (index < argc && (!is_option(argv[index]) || (mark == '#' && is_signed_number(argv[index]))))
            index++;
        count = index - first;
    }
    return letter;
}

char** KwGetOpt::list()
{
    failed = 0;
    if (count <= 0) return nullptr;
    char** l = static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
    if (!l) {
        failed = 1;
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        l[i] = strdup(argv[first + i]);
        if (!l[i]) {
            freelist(&l);
            failed = 1;
            return nullptr;
        }
    }
    return l;
}

void KwGetOpt::freelist(char*** l)
{
    if (!l || !*l) return;
    for (char** p = *l; *p; p++) std::free(*p);
    std::free(*l);
    *l = nullptr;
}
