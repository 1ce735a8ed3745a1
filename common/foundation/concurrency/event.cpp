// One-shot events.
#include "foundation/concurrency/event.h"

#include <condition_variable>
#include <mutex>

#include "foundation/concurrency/thread.h"

struct Event::Waiters {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;        // threads inside wait()
    bool closing = false;  // the event is being destroyed
};

Event::Event() : lock(1, 0, Semaphore::SEM_DEFAULT), value(0), posted(0), waiters(new Waiters) {}

Event::~Event()
{
    lock.p();
    if (posted.load() == 0) do_post(-1);
    lock.v();
    // Wake every waiter (also one that cleared posted and waits again) and
    // let each leave wait() before the event goes away.
    std::unique_lock<std::mutex> lk(waiters->m);
    waiters->closing = true;
    waiters->cv.notify_all();
    waiters->cv.wait(lk, [this] { return waiters->inside == 0; });
    lk.unlock();
    delete waiters;
}

void Event::post_ready()
{
    lock.p();
    if (posted.load() == 0) do_post(0);
    lock.v();
}

void Event::do_post(int code)
{
    std::lock_guard<std::mutex> g(waiters->m);
    value.store(code);
    posted.store(1);
    waiters->cv.notify_all();
}

int Event::wait()
{
    std::unique_lock<std::mutex> lk(waiters->m);
    int had = 0;
    ++waiters->inside;
    auto ready = [this] { return posted.load() != 0 || waiters->closing; };
    if (!ready()) {
        had = Thread::suspend_control();
        waiters->cv.wait(lk, ready);
    }
    int code = posted.load() != 0 ? value.load() : -1;
    if (--waiters->inside == 0 && waiters->closing) waiters->cv.notify_all();
    lk.unlock();
    // From here on the event may be gone.
    Thread::resume_control(had);
    return code;
}
