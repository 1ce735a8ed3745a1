// Hands out the members of a set-valued expression one at a time: the
// named expression is evaluated in an expression context and, when its
// value is a set, each member is given back as a new text (texts as they
// are, numbers in decimal).
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_EXTRACT_SET_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_EXTRACT_SET_H

struct ELEM;
class ExprContext;

class ExtractSet {
public:
    ExtractSet();
    // Frees the set kept.
    ~ExtractSet();
    ExtractSet(const ExtractSet&) = delete;
    ExtractSet& operator=(const ExtractSet&) = delete;

    // Frees what an earlier call kept, evaluates the named expression and
    // keeps its value when it is a set: 0, else -1 (nothing kept).
    int find_set(const char* name, ExprContext* context);
    // The next member as a new text (freed with delete[]), or null at the
    // end, with no set kept, or on a member that is neither a text nor a
    // number (the iteration stops there for good).
    char* find_next();

    ELEM* set;         // owned; only ever a set
    ELEM** elements;   // the set's member array (borrowed from it)
    int index;         // next member to hand out; -1 while no set is kept
};

#endif
