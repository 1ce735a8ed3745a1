// One console of a display case: xvorax (or xvorax_so) started on the
// shared display (x_display.h) as a given user, with an empty
// XFILESEARCHPATH (only its fallback resources apply), the geometry
// 740x800+0+0, its message log as the oracle, and its test hook
// (XVORAX_TEST_CONTROL, a FIFO owned by the user with mode 0600) for the
// widgets' places. Clicks and typing go through xdotool (XTest); without
// a window manager, a window gets the keyboard by windowfocus first.
// Screenshots are kept in the build's test-artefacts/xvorax folder.
//
// Every wait is bounded; the object ends its console by pid.
#ifndef VORAX_TESTS_INTEGRATION_XVORAX_CONSOLE_RUN_H
#define VORAX_TESTS_INTEGRATION_XVORAX_CONSOLE_RUN_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_wait.h"
#include "file_text.h"
#include "wait_for.h"
#include "x_display.h"

// One widget the hook's "map" names: its path, its place on the screen,
// its window and whether it is sensitive.
struct Place {
    std::string path;
    int x = 0, y = 0, w = 0, h = 0;
    unsigned long window = 0;
    int sensitive = 0;
    bool ends_with(const std::string& s) const
    {
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    }
};

// Who runs the console.
struct ConsoleUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name = "root";
    std::string home = "/root";
};

// Whether the console's programs and the display tools are there; the
// reason when not.
inline std::string console_missing()
{
    for (const char* p : {"xvorax", "xvorax_so"})
        if (access((std::string(VORAX_BIN_DIR) + "/" + p).c_str(), X_OK) != 0)
            return std::string(p) + " is not built (Motif or the X Toolkit is missing: libmotif-dev)";
    for (const char* tool : {"xdotool", "import", "xdpyinfo"})
        if (!XDisplay::have(tool)) return std::string(tool) + " is not installed";
    return "";
}

inline std::string artefact_dir()
{
    std::string d = std::string(VORAX_BIN_DIR) + "/../test-artefacts/xvorax";
    (void)!std::system(("mkdir -p '" + d + "'").c_str());
    return d;
}

class ConsoleRun {
public:
    ConsoleRun(XDisplay& display, const std::string& folder) : x(display), dir(folder) {}
    ~ConsoleRun() { stop(); }
    ConsoleRun(const ConsoleRun&) = delete;
    ConsoleRun& operator=(const ConsoleRun&) = delete;

    // Starts the program as the user in dir, with the variables given (and
    // those of the test's sanitizers and catalogue) and the arguments after
    // the geometry and the log options. True once its main window is on the
    // screen.
    bool start(const ConsoleUser& user, const std::vector<std::string>& env, const std::vector<std::string>& args,
               const std::string& program = "xvorax", bool awaitWindow = true)
    {
        fifo = dir + "/control." + program;
        logFile = dir + "/" + program + ".log";
        outFile = dir + "/" + program + ".out";
        errFile = dir + "/" + program + ".err";
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0 || chown(fifo.c_str(), user.uid, user.gid) != 0) return false;
        control = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        empty = dir + "/no-app-defaults";
        mkdir(empty.c_str(), 0755);
        std::vector<std::string> vars = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                         "XFILESEARCHPATH=" + empty + "/%N", "XVORAX_TEST_CONTROL=" + fifo};
        for (const std::string& e : x.environment()) vars.push_back(e);
        for (const char* keep : {"VORAX_CATALOG_PATH", "VORAX_MUNGE_SOCKET", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                 "LSAN_OPTIONS", "TZ"})
            if (const char* v = std::getenv(keep)) vars.push_back(std::string(keep) + "=" + v);
        for (const std::string& e : env) vars.push_back(e);
        std::vector<std::string> argv = {program, "-geometry", "740x800+0+0", "-logging", "-logfile", logFile};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string path = std::string(VORAX_BIN_DIR) + "/" + program;
        // Emptied before the program starts: the answers of an earlier
        // console in the same folder would count as this one's.
        for (const std::string& f : {outFile, errFile}) std::ofstream(f, std::ios::trunc);
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            if (user.uid != 0 && (setgroups(0, nullptr), setgid(user.gid) != 0 || setuid(user.uid) != 0)) _exit(126);
            // The console ends with the test process, even one that crashed
            // (set after the change of user, which clears it).
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (chdir(dir.c_str()) != 0) _exit(126);
            std::vector<char*> a, e;
            for (std::string& s : argv) a.push_back(&s[0]);
            a.push_back(nullptr);
            for (std::string& s : vars) e.push_back(&s[0]);
            e.push_back(nullptr);
            execve(path.c_str(), a.data(), e.data());
            _exit(127);
        }
        if (pid < 0 || !awaitWindow) return pid > 0;
        return wait_for([&] { return !find("job_status.title").path.empty() || exited(); }, 30000, 100) && !exited();
    }

    // The lines of a list ("jobs" or "machines") as the pane shows them.
    std::vector<std::string> lines(const std::string& list)
    {
        std::vector<std::string> out;
        for (const std::string& l : block("lines " + list)) out.push_back(l);
        return out;
    }
    // The widgets on the screen.
    std::vector<Place> map()
    {
        std::vector<Place> out;
        for (const std::string& line : block("map")) {
            std::istringstream w(line);
            Place p;
            if (w >> p.path >> p.x >> p.y >> p.w >> p.h >> p.window >> p.sensitive) out.push_back(p);
        }
        return out;
    }
    // The answer of a hook command that ends with "end": its lines.
    std::vector<std::string> block(const std::string& command)
    {
        const int before = answers("end\n");
        send(command);
        std::vector<std::string> out;
        if (!wait_for([&] { return answers("end\n") > before || exited(); }, 10000, 20)) return out;
        // The last block of the answers: after the "end" before the last.
        std::string all = "\n" + read_file(outFile);
        size_t end = all.rfind("\nend\n");
        size_t from = end == std::string::npos || end == 0 ? std::string::npos : all.rfind("\nend\n", end - 1);
        from = from == std::string::npos ? 1 : from + 5;
        std::istringstream in(end == std::string::npos || end < from ? "" : all.substr(from, end - from));
        for (std::string line; std::getline(in, line);)
            if (line != "ok") out.push_back(line);
        return out;
    }
    // The first widget on the screen whose path ends with the name (and
    // holds within, when given); an empty place when none.
    Place find(const std::string& name, const std::string& within = "")
    {
        for (const Place& p : map())
            if (p.ends_with(name) && p.path.find(within) != std::string::npos) return p;
        return Place();
    }
    // Waits until the widget is on the screen.
    Place await(const std::string& name, const std::string& within = "", int ms = 15000)
    {
        Place p;
        wait_for([&] { return !(p = find(name, within)).path.empty() || exited(); }, ms, 50);
        return p;
    }
    bool hook(const std::string& line)
    {
        const int before = answers("ok\n");
        send(line);
        return wait_for([&] { return answers("ok\n") > before; }, 10000, 20);
    }
    // A click in the middle of the widget once it is on the screen.
    bool click(const std::string& name, const std::string& within = "")
    {
        Place p = await(name, within);
        if (p.path.empty()) return false;
        return pointTo(p.x + p.w / 2, p.y + p.h / 2) && xdotool("click 1");
    }
    // The pointer to a place of the screen. (xdotool's mousemove --sync
    // waits for a motion, so none is asked for where the pointer is.)
    bool pointTo(int px, int py)
    {
        std::string cmd = "DISPLAY=:0 XAUTHORITY=" + x.cookie() + " xdotool getmouselocation 2>/dev/null";
        std::string at;
        if (FILE* f = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, f)) at += buf;
            pclose(f);
        }
        if (at.find("x:" + std::to_string(px) + " y:" + std::to_string(py) + " ") == 0)
            return true;
        return xdotool("mousemove --sync " + std::to_string(px) + " " + std::to_string(py));
    }
    // The menu item of a cascade of a pane's menubar, by clicks.
    bool menu(const std::string& pane, const std::string& cascade, const std::vector<std::string>& items)
    {
        if (!click("menubar." + cascade, pane)) return false;
        for (const std::string& i : items)
            if (!click(i, pane)) return false;
        return true;
    }
    // Typing into a text widget: its window gets the keyboard first.
    bool type(const std::string& name, const std::string& text, const std::string& within = "")
    {
        Place p = await(name, within);
        if (p.path.empty()) return false;
        return pointTo(p.x + p.w / 2, p.y + p.h / 2) && xdotool("windowfocus --sync " + std::to_string(p.window)) && xdotool("type --delay 40 '" + text + "'");
    }
    bool xdotool(const std::string& args)
    {
        std::string cmd = "DISPLAY=:0 XAUTHORITY=" + x.cookie() + " xdotool " + args + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    std::string log() const { return read_file(logFile); }
    bool awaitLog(const std::string& text, int ms = 15000, size_t from = 0)
    {
        return wait_for([&] { return log().find(text, from) != std::string::npos; }, ms, 50);
    }
    std::string errors() const { return read_file(errFile); }
    // A screenshot of the whole screen, kept under the test's name.
    std::string shot(const std::string& name)
    {
        std::string f = artefact_dir() + "/" + name + ".png";
        x.screenshot(f);
        return f;
    }
    bool exited()
    {
        if (pid <= 0) return true;
        if (status == -1000) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        }
        return status != -1000;
    }
    // The exit status within ms (-1000 while it runs).
    int awaitExit(int ms)
    {
        wait_for([&] { return exited(); }, ms, 20);
        return status;
    }
    void stop()
    {
        if (pid > 0 && !exited()) {
            kill(-pid, SIGTERM);
            if (awaitExit(5000) == -1000) {
                kill(-pid, SIGKILL);
                awaitExit(5000);
            }
        }
        if (control >= 0) close(control);
        control = -1;
        // A report of the sanitized build's console fails the case.
        const std::string e = pid > 0 ? errors() : "";
        for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
            if (e.find(mark) != std::string::npos) ADD_FAILURE() << "the console's sanitizer report:\n" << e;
        pid = -1;
    }

    XDisplay& x;
    std::string dir, fifo, logFile, outFile, errFile, empty;
    pid_t pid = -1;
    int status = -1000;

private:
    void send(const std::string& line)
    {
        std::string l = line + "\n";
        (void)!write(control, l.c_str(), l.size());
    }
    int answers(const std::string& what) const
    {
        std::string all = read_file(outFile);
        int n = 0;
        for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1))
            if (at == 0 || all[at - 1] == '\n') n++;
        return n;
    }
    int control = -1;
};

#endif
