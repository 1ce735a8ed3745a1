// A time of day that a test moves on: the real time plus an offset in
// seconds, installed as the timer's source while the object lives.
#ifndef VORAX_TESTS_SUPPORT_OFFSET_CLOCK_H
#define VORAX_TESTS_SUPPORT_OFFSET_CLOCK_H

class OffsetClock {
public:
    OffsetClock();
    ~OffsetClock();
    OffsetClock(const OffsetClock&) = delete;
    OffsetClock& operator=(const OffsetClock&) = delete;

    // Seconds added to the real time (shared by every instance).
    static long offset;
};

#endif
