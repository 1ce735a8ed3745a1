// The checkpoint product's side of our layer: whether its program is
// installed and usable before a daemon relies on it.
#ifndef VORAX_KWAPI_CKPT_QUILLON_H
#define VORAX_KWAPI_CKPT_QUILLON_H

#include <string>

class Quillon {
public:
    // Finds the product's program: the path of REPLIKON_PROGRAM, else
    // "replikon" in the BIN directory. 0 when it is usable, -1 when not
    // (the reason logged).
    int checkReplikon();

    // The same test over given values: the configured path (empty: none)
    // and the BIN directory. A usable program is an absolute path to a
    // regular file with an execute bit, owned by root or by the calling
    // user, and writable by neither its group nor others (whoever could
    // write it would run their code as every checkpointed job's user).
    static int findReplikon(const std::string& configured, const std::string& binDir, std::string& path,
                            std::string& reason);
};

#endif
