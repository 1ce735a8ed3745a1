// A cooperating task for the checkpoint tests: counts, one line per tick
// ("count N"), and answers a checkpoint request by saving its count (and
// ballast bytes, to give the state a size). Restarted from a checkpoint it
// says "restored N" and counts on from N.
//
//   helper_ckpt_counter <tick ms> <last count> [ballast bytes]
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <string>

#include "foundation/log/kw_error.h"
#include "kwapi/ckpt/ckpt_task.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    long tick = atol(argv[1]);
    long last = atol(argv[2]);
    size_t ballast = argc > 3 ? static_cast<size_t>(atoll(argv[3])) : 0;
    if (CkptTask::enable() < 0) {
        fprintf(stderr, "checkpoint control unusable\n");
        return 3;
    }
    std::string state;
    KwError* err = nullptr;
    long count = 0;
    int r = CkptTask::restore(state, &err);
    if (r < 0) {
        fprintf(stderr, "%s", err->text().chars());
        delete err;
        return 4;
    }
    if (r > 0) {
        count = atol(state.c_str());
        printf("restored %ld\n", count);
    }
    std::string ballastBytes(ballast, 'b');
    for (; count <= last; ++count) {
        if (CkptTask::requested()) {
            std::string s = std::to_string(count);
            s.push_back('\0');
            s += ballastBytes;
            if (KwError* e = CkptTask::save(s)) {
                fprintf(stderr, "%s", e->text().chars());
                delete e;
            }
        }
        printf("count %ld\n", count);
        fflush(stdout);
        struct timespec d = {tick / 1000, (tick % 1000) * 1000000};
        nanosleep(&d, nullptr);
    }
    return 0;
}
