// The platform's keyboard checker of the keyboard-idle daemon: reads its
// settings and makes one poll. The base does neither.
#ifndef VORAX_DAEMONS_KBDD_KBDD_KBDD_GENERIC_H
#define VORAX_DAEMONS_KBDD_KBDD_KBDD_GENERIC_H

class KbddGeneric {
public:
    virtual ~KbddGeneric() {}
    virtual void init_x_kbdd() {}
    virtual void checkKeyboard() {}
};

#endif
