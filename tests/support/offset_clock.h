// A time of day that a test moves on: the real time plus an offset in
// seconds, installed as the timer's source while the object lives. A test
// that compares times the code read from the clock with times of its own
// makes the clock stand instead (standing), so that the real second
// ticking between two reads cannot move them apart.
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
    // Above 0: the time of day is these seconds exactly, whatever the real
    // time and offset; 0: the real time plus offset. Reset with the clock.
    static long standing;
};

#endif
