/*
 * Finds the test program's own folder and polls for a child's end every 10 ms.
 */
#include "child_wait.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

std::string self_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self = n > 0 ? std::string(buf, n) : std::string();
    return self.substr(0, self.rfind('/'));
}

// A hit reaps the child, so its status can be had once. With ms 1000 it looks up to 100 times.
int wait_exit(pid_t pid, int ms)
{
    int st = 0;
    for (int i = 0; i < ms / 10; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1000;
}
