// The option reader: flags, one-value options, word lists (also signed
// ones), words of no option, unknown letters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kwapi/client/kw_get_opt.h"

namespace {

// Runs KwGetOpt over short command lines and turns each scan into one line of text, so that a
// whole parse compares as a string. scan() calls next() until it gives -1 and writes down the
// letter, value and word list of each option met. The last test asks check_valid_optlist about
// whole command lines instead.
size_t p_count(char** l)
{
    size_t n = 0;
    while (l[n]) n++;
    return n;
}

// Each option met, as "<letter>" then "=value" or ":word,word".
std::string scan(std::vector<std::string> args, const char* opts)
{
    // The program name goes in before the pointers are taken below, since an insert moves the
    // strings they point into.
    args.insert(args.begin(), "cmd");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    KwGetOpt o(static_cast<int>(args.size()), argv.data(), opts);
    std::string out;
    char c = 0;
    while (o.next(&c) != -1) {
        out += std::string(out.empty() ? "" : " ") + c;
        if (o.value()) out += std::string("=") + o.value();
        char** l = o.list();
        if (l) {
            out += ":";
            for (char** p = l; *p; p++) out += std::string(p == l ? "" : ",") + *p;
            EXPECT_EQ(o.listsize(), static_cast<int>(p_count(l)));
        }
        // Each option's list is released before the next one is read; the call is also made with a
        // null list, when the option had none.
        KwGetOpt::freelist(&l);
    }
    return out;
}

TEST(KwGetOpt, Scans)
{
    struct Case {
        std::vector<std::string> args;
        const char* opts;
        const char* seen;
    };
    // The same word reads differently by the mark after the letter: -3 after -p is an unknown
    // option under p^, giving "p ?", but a list word under p#. Words before any option come out
    // under the letter @.
    const Case cases[] = {
        {{"-q", "-u", "alice", "bob", "-h", "n1", "node1.42"}, "qu^h^", "q u:alice,bob h:n1,node1.42"},
        {{"node1.42", "node2.7", "-q"}, "q", "@:node1.42,node2.7 q"},
        {{"-X", "east", "-X"}, "X:", "X=east X"},
        {{"-Xwest"}, "X:", "X=west"},
        {{"-u", "-q"}, "u^q", "u q"},
        {{"-p", "+5", "-3", "x", "-q"}, "p#q", "p:+5,-3,x q"},
        {{"-p", "-3"}, "p^", "p ?"},
        // The first word of a signed list may begin with any sign.
        {{"-p", "-nodeA", "nodeB", "-q"}, "p#q", "p:-nodeA,nodeB q"},
        {{"-p", "-", "5", "-q"}, "p#q", "p:-,5 q"},
        {{"-z"}, "q", "?"},
        {{"-"}, "q", "@:-"},
        {{"-f", "%id", "%st", "node1.4", "-W"}, "f!%W", "f:%id,%st @:node1.4 W"},
    };
    for (const Case& c : cases) EXPECT_EQ(scan(c.args, c.opts), c.seen) << c.seen;
}

TEST(KwGetOpt, ValidOptionList)
{
    std::vector<std::string> good = {"cmd", "-q", "x", "-"};
    std::vector<std::string> bad = {"cmd", "-q", "-k"};
    for (auto* v : {&good, &bad}) {
        std::vector<char*> argv;
        for (std::string& a : *v) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        KwGetOpt o(static_cast<int>(v->size()), argv.data(), "qh^");
        // The lone x and the lone dash do not spoil the first line; -k, which the option string
        // lacks, makes the second one invalid.
        EXPECT_EQ(o.check_valid_optlist(), v == &good ? 1 : 0);
    }
}

}  // namespace
