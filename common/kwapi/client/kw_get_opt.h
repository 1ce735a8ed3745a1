// The option reader of the request commands. The option string lists the
// letters: a letter alone is a flag; "<letter>:" takes one value;
// "<letter>^" a list of values (the words up to the next word that begins
// with "-"); "<letter>#" a list whose first word may be a lone "+" or "-" or
// begin with one, and whose later words may be signed numbers; "<letter>!%" a list of category words, each beginning
// with "%". Words that belong to no option come back as the
// pseudo-option '@' with their words as its list.
#ifndef VORAX_KWAPI_CLIENT_KW_GET_OPT_H
#define VORAX_KWAPI_CLIENT_KW_GET_OPT_H

class KwGetOpt {
public:
    KwGetOpt(int argc, char** argv, const char* options);
    ~KwGetOpt();
    KwGetOpt(const KwGetOpt&) = delete;
    KwGetOpt& operator=(const KwGetOpt&) = delete;

    // 1 when every word that begins with "-" names a letter of the option
    // string (a lone "-" is a word, not an option); 0 otherwise.
    int check_valid_optlist();
    // The next option letter in *c: its letter, '@' for words of no option,
    // '?' for a letter the string does not know. -1 at the end.
    int next(char* c);
    // The value of the ":" option just returned, or null when none came.
    const char* value() const { return val; }
    // A new null-ended copy of the words of the "^", "#" or '@' option just
    // returned, or null when none came (or memory ran out: then
    // allocFailed() is 1). Released with freelist.
    char** list();
    int listsize() const { return count; }
    int allocFailed() const { return failed; }
    static void freelist(char*** l);

private:
    int argc;
    char** argv;
    const char* opts;
    int index = 1;
    int first = 0;      // words of the option just returned: argv[first .. first+count)
    int count = 0;
    const char* val = nullptr;
    int failed = 0;
};

#endif
