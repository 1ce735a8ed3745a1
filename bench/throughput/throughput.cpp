// throughput: submission rate and end-to-end throughput of trivial jobs
// on a one-machine cluster.
//
//   throughput [-n N] [-w W] [-t SECONDS] [-m kwsubmit|api] [-c CONFIG]
//              [-s MAX_STARTERS] [-u USER] [-l LABEL] [-d CYCLE_DELAY]
//              [-i INTERVAL]
//
// Without -c it starts a cluster of its own (scripts/cluster.sh start, with
// MAX_STARTERS starters, default the machine's core count) and stops it at
// the end; with -c it attaches to the cluster that configuration names.
// -d and -i give that cluster's NEGOTIATOR_CYCLE_DELAY and
// NEGOTIATOR_INTERVAL (make-config.sh's --cycle-delay and --interval;
// default the shipped values).
// W submitter processes, running as USER (default vxbench, made when
// missing), submit N jobs between them, each a job command file running
// `true`: with -m kwsubmit (the default) each submission is a kwsubmit
// process, with -m api a call of kw_submit_xtnd in the submitter itself.
// A job's submit time is taken just before its submission, its acceptance
// when the job identifier comes back, and its completion is the completion
// date its history record gives (whole seconds, the same rule the
// comparison script applies to the other scheduler's completion log).
//
// The run stops when every job has a history record or after SECONDS
// (default 300) from the first submission. With -c the programs reach
// munged through VORAX_MUNGE_SOCKET of the environment. It prints one JSON line, then a readable summary:
// submission rate (first submit to last acceptance), throughput (first
// submit to last completion), and the median and 95th percentile of the
// submit-to-completion latency. Exit status 0 when every job completed.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/kw_error.h"
#include "kwapi/config/config_store.h"
#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "kwapi/jcf/jcf_submit.h"
#include "records/job/job.h"
#include "records/job/step.h"

namespace {

double now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

struct Options {
    int n = 200, w = 4, seconds = 300, starters = 0;
    std::string mode = "kwsubmit", config, user = "vxbench", label = "vorax";
    std::string delay, interval;   // empty: make-config.sh's defaults
};

struct Sample {
    std::string job;
    double submit = 0, accept = 0, complete = 0;
};

std::string self_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string s = n > 0 ? std::string(buf, (size_t)n) : std::string(".");
    return s.substr(0, s.rfind('/'));
}

// Runs a command, returning its standard output; status in *rc.
std::string capture(const std::vector<std::string>& args, int* rc)
{
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)r);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    *rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

std::string quoted(const std::string& text)
{
    size_t a = text.find('"');
    size_t b = a == std::string::npos ? a : text.find('"', a + 1);
    return b == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
}

// One submitter: runs as the user, submits count jobs and writes
// "job submit accept" lines (or "- submit 0" for a refused one) to out.
void submitter(const Options& o, const std::string& jcf, const std::string& bin, int count, int out, double deadline)
{
    FILE* f = fdopen(out, "w");
    KwError* err = nullptr;
    for (int i = 0; i < count && now() < deadline; i++) {
        double t0 = now();
        std::string id;
        if (o.mode == "api") {
            JobManagement* jm = nullptr;
            Job* job = nullptr;
            if (kw_submit_xtnd(jcf.c_str(), &jm, &job, nullptr, nullptr, 0, nullptr, &err, 0) == 0 && job)
                id = job->id().chars();
            else if (err && i == 0)
                fprintf(stderr, "throughput: kw_submit_xtnd: %s\n", err->text().chars());
            delete err;
            err = nullptr;
            delete jm;
        } else {
            int rc = 0;
            std::string text = capture({bin + "/kwsubmit", jcf}, &rc);
            if (rc == 0) id = quoted(text);
            else if (i == 0) fprintf(stderr, "throughput: kwsubmit ended with status %d: %s\n", rc, text.c_str());
        }
        double t1 = now();
        fprintf(f, "%s %.6f %.6f\n", id.empty() ? "-" : id.c_str(), t0, id.empty() ? 0.0 : t1);
    }
    fclose(f);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)std::ceil(p * v.size()) - 1;
    return v[std::min(i, v.size() - 1)];
}

void usage()
{
    fprintf(stderr,
            "Usage: throughput [-n N] [-w W] [-t SECONDS] [-m kwsubmit|api] [-c CONFIG] [-s MAX_STARTERS] "
            "[-u USER] [-l LABEL] [-d CYCLE_DELAY] [-i INTERVAL]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    int c;
    while ((c = getopt(argc, argv, "n:w:t:m:c:s:u:l:d:i:")) != -1) {
        switch (c) {
        case 'n': o.n = atoi(optarg); break;
        case 'w': o.w = atoi(optarg); break;
        case 't': o.seconds = atoi(optarg); break;
        case 'm': o.mode = optarg; break;
        case 'c': o.config = optarg; break;
        case 's': o.starters = atoi(optarg); break;
        case 'u': o.user = optarg; break;
        case 'l': o.label = optarg; break;
        case 'd': o.delay = optarg; break;
        case 'i': o.interval = optarg; break;
        default: usage();
        }
    }
    if (o.n < 1 || o.w < 1 || o.seconds < 1 || (o.mode != "kwsubmit" && o.mode != "api")) usage();
    if (o.w > o.n) o.w = o.n;
    int cores = (int)std::thread::hardware_concurrency();
    if (o.starters <= 0) o.starters = cores > 0 ? cores : 1;
    if (geteuid() != 0) {
        fprintf(stderr, "throughput: must run as root (it submits as the user %s)\n", o.user.c_str());
        return 1;
    }
    // The tree: bench/ of the build folder holds this program; the sources
    // are found through the build's cache, or VORAX_SRC_DIR.
    std::string here = self_dir();
    std::string build = here.substr(0, here.rfind('/'));
    std::string bin = build + "/bin";
    const char* srcEnv = getenv("VORAX_SRC_DIR");
    std::string src = srcEnv && *srcEnv ? srcEnv : VORAX_SOURCE_DIR;

    std::string run;
    bool own = o.config.empty();
    if (own) {
        int rc = 0;
        std::string out = capture({"/bin/bash", src + "/scripts/accounts.sh", "voraxadm", o.user}, &rc);
        if (rc != 0) {
            fprintf(stderr, "throughput: cannot make the accounts\n");
            return 1;
        }
        std::vector<std::string> start = {"/bin/bash", src + "/scripts/cluster.sh", "start", "--bin", bin,
                                          "--max-starters", std::to_string(o.starters), "--debug", "D_ALWAYS"};
        if (!o.delay.empty()) start.insert(start.end(), {"--cycle-delay", o.delay});
        if (!o.interval.empty()) start.insert(start.end(), {"--interval", o.interval});
        out = capture(start, &rc);
        if (rc != 0) {
            fprintf(stderr, "throughput: the cluster did not start (see above)\n");
            return 1;
        }
        run = out.substr(0, out.find('\n'));
        o.config = run + "/Vorax_config";
    }
    setenv("VORAX_CONFIG", o.config.c_str(), 1);
    if (!getenv("VORAX_CATALOG_PATH")) setenv("VORAX_CATALOG_PATH", (build + "/share/nls").c_str(), 1);
    if (own) setenv("VORAX_MUNGE_SOCKET", (run + "/munge/munge.socket").c_str(), 1);
    ConfigStore& cfg = ConfigStore::instance();
    if (cfg.load(o.config.c_str(), 1) != 1) {
        fprintf(stderr, "throughput: %s cannot be read\n", o.config.c_str());
        return 1;
    }
    std::string history = cfg.get_string("HISTORY");
    if (!own) o.starters = cfg.get_int("MAX_STARTERS", 1);

    struct passwd* pw = getpwnam(o.user.c_str());
    if (!pw) {
        fprintf(stderr, "throughput: no user %s\n", o.user.c_str());
        return 1;
    }
    std::string work = std::string("/tmp/vorax-bench-XXXXXX");
    if (!mkdtemp(&work[0]) || chown(work.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        fprintf(stderr, "throughput: cannot make a job folder\n");
        return 1;
    }
    chmod(work.c_str(), 0755);
    std::string jcf = work + "/true.cmd";
    {
        std::ofstream f(jcf);
        f << "#!/bin/sh\n# @ job_name = bench\n# @ output = /dev/null\n# @ error = /dev/null\n"
          << "# @ notification = never\n# @ wall_clock_limit = 00:10:00\n# @ initialdir = " << work << "\n# @ queue\ntrue\n";
    }
    if (chown(jcf.c_str(), pw->pw_uid, pw->pw_gid) != 0) return 1;

    // Submitters. The time bound covers the whole run: a submitter stops
    // submitting when it has passed.
    double bound = now() + o.seconds;
    std::vector<int> pipes;
    std::vector<pid_t> kids;
    for (int i = 0; i < o.w; i++) {
        int count = o.n / o.w + (i < o.n % o.w ? 1 : 0);
        int fds[2];
        if (pipe(fds) != 0) return 1;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
                _exit(126);
            if (chdir(work.c_str()) != 0) _exit(126);
            setenv("HOME", pw->pw_dir, 1);
            setenv("USER", pw->pw_name, 1);
            setenv("LOGNAME", pw->pw_name, 1);
            submitter(o, jcf, bin, count, fds[1], bound);
            _exit(0);
        }
        close(fds[1]);
        pipes.push_back(fds[0]);
        kids.push_back(pid);
    }
    std::map<std::string, Sample> samples;
    int refused = 0;
    for (int fd : pipes) {
        FILE* f = fdopen(fd, "r");
        char id[512];
        double a, b;
        while (f && fscanf(f, "%511s %lf %lf", id, &a, &b) == 3) {
            if (std::string(id) == "-") refused++;
            else samples[id] = Sample{id, a, b, 0};
        }
        if (f) fclose(f);
    }
    for (pid_t p : kids) waitpid(p, nullptr, 0);

    // Completions, from the job history, until all are in or the bound.
    size_t done = 0;
    while (done < samples.size() && now() < bound) {
        HistoryRecordReader r;
        if (r.open(history.c_str()) == 0) {
            HistoryRecord rec;
            while (r.next(rec) == 1) {
                Job* job = kw_history_decode_job(rec);
                if (!job) continue;
                auto it = samples.find(job->id().chars());
                UiLink<JobStep>* cur = nullptr;
                Step* s = job->getFirstJobStep(cur);
                if (it != samples.end() && s && it->second.complete == 0) {
                    it->second.complete = s->completionDate > 0 ? s->completionDate : now();
                    done++;
                }
                delete job;
            }
        }
        if (done < samples.size()) usleep(200000);
    }

    double first = 0, lastAccept = 0, lastDone = 0;
    std::vector<double> lat;
    for (auto& kv : samples) {
        const Sample& s = kv.second;
        if (first == 0 || s.submit < first) first = s.submit;
        lastAccept = std::max(lastAccept, s.accept);
        if (s.complete > 0) {
            lastDone = std::max(lastDone, s.complete);
            lat.push_back(std::max(0.0, s.complete - s.submit));
        }
    }
    double submitRate = lastAccept > first ? samples.size() / (lastAccept - first) : 0;
    double throughput = lastDone > first ? done / (lastDone - first) : 0;
    double p50 = percentile(lat, 0.5), p95 = percentile(lat, 0.95);
    printf("{\"system\":\"%s\",\"mode\":\"%s\",\"n\":%d,\"w\":%d,\"max_starters\":%d,\"cores\":%d,"
           "\"accepted\":%zu,\"refused\":%d,\"completed\":%zu,\"submit_rate\":%.2f,\"throughput\":%.2f,"
           "\"latency_p50\":%.3f,\"latency_p95\":%.3f}\n",
           o.label.c_str(), o.mode.c_str(), o.n, o.w, o.starters, cores, samples.size(), refused, done, submitRate,
           throughput, p50, p95);
    printf("%s (%s): %zu of %d jobs accepted from %d submitters, %zu completed; MAX_STARTERS %d on %d cores\n",
           o.label.c_str(), o.mode.c_str(), samples.size(), o.n, o.w, done, o.starters, cores);
    printf("  submission rate  %10.2f jobs/s (first submit to last acceptance)\n", submitRate);
    printf("  throughput       %10.2f jobs/s (first submit to last completion)\n", throughput);
    printf("  latency          median %.3f s, 95th percentile %.3f s (submit to completion)\n", p50, p95);
    if (done < samples.size())
        printf("  %zu jobs did not complete within %d s\n", samples.size() - done, o.seconds);

    (void)!system(("rm -rf '" + work + "'").c_str());
    if (own) {
        int rc = 0;
        std::string out = capture({"/bin/bash", src + "/scripts/cluster.sh", "stop", run}, &rc);
        fprintf(stderr, "%s", out.c_str());
    }
    return done == (size_t)o.n ? 0 : 1;
}
