// The keyboard checker on Linux: the X screen-saver extension of display
// ":0" tells how long the console has had no keyboard or mouse input. While
// the display can't be used, a new set-up is tried every POLLS_PER_UPDATE
// polls.
#ifndef VORAX_DAEMONS_KBDD_KBDD_KBDD_LINUX_H
#define VORAX_DAEMONS_KBDD_KBDD_KBDD_LINUX_H

#include <atomic>
#include <string>

#include "kbdd/kbdd_generic.h"

struct _XDisplay;

class KbddLinux : public KbddGeneric {
public:
    enum { DEFAULT_POLLS_PER_UPDATE = 24 };
    static const char* const DISPLAY;   // ":0"

    KbddLinux();
    ~KbddLinux() override;
    void init_x_kbdd() override;
    void checkKeyboard() override;

    void init_x_screen_saver_ext();
    int open_display();
    // Whether there was input during the last polling interval.
    int active();
    static int x_io_error_handler(_XDisplay* d);

    // POLLS_PER_UPDATE as configured: the value, or the default (with the
    // invalid-value line) for one that is not a whole number of at least 1.
    // An empty value keeps the default silently.
    static int pollsPerUpdateFor(const std::string& text);
    // The strict idle test: input within the interval.
    static int inputWithin(int idleMs, int intervalMs) { return idleMs < intervalMs; }
    // One step of the retry counter while the display is not usable: 1
    // when this poll tries the set-up.
    int retryDue();

    _XDisplay* display;
    int screen;
    unsigned long root;
    int initialized;
    int idleMs;
    int retryCount;
    std::atomic<int> pollsPerRetry;
    void* saverInfo;   // the XScreenSaverInfo record of the extension
};

KbddGeneric* allocKbddLinux();

#endif
