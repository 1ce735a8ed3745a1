// Vorax_master: the daemon that supervises the other daemons of its machine.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "master/master.h"

int main(int argc, char** argv)
{
    dprintf_set_command("Vorax_master");
    Master::quietmode = 0;
    if (argc > 1 && strncmp(argv[1], "-f", 2) == 0) {
        Master::background = 0;
    } else if (Master::background && getppid() != 0) {
        pid_t pid = fork();
        if (pid < 0) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 103, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n",
                     dprintf_command(), errno);
            return 1;
        }
        if (pid > 0) {
            // The child releases this process with SIGKILL once its start-up
            // checks are done; a child that ends first passes its status on.
            int st = 0;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
            if (WIFEXITED(st)) _exit(WEXITSTATUS(st));
            _exit(1);
        }
    }
    Master* master = new Master(1);
    master->main(argc, argv);
    fflush(nullptr);
    _exit(0);
}
