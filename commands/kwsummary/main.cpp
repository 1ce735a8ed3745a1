// kwsummary: summarises the accounting data of job history files (the
// local history file by default, or merged ones from kwacctmrg).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/api_process.h"
#include "kwapi/history/kw_summary.h"

namespace {

// Turns the command line into one set of filters (name strings, four time limits, a flag word,
// report and section bits) and passes that same set to kwsummary() for each file named, or once
// with an empty name when none is. Unless -l was given, display_lists() runs once after the last
// file. The helpers end the command through the file-wide frame pointer, so main must set it
// before calling any of them.
CmdFrame* frame = nullptr;

// The local domain: what follows the first "." of this machine's qualified
// host name (its own name when that is qualified, else its canonical form);
// empty when there is none.
void getDomain(char* buf, size_t len)
{
    // Emptied first so that every early return leaves a valid empty string; len must be at least
    // 1.
    buf[0] = 0;
    char host[256] = {0};
    // The last byte is kept out of the call and stays zero, so a host name that fills the buffer
    // is still terminated.
    if (gethostname(host, sizeof host - 1) != 0) return;
    std::string full = host;
    if (full.find('.') == std::string::npos) full = adjustHostName(host);
    size_t dot = full.find('.');
    // A name that ends in its first dot, such as "node.", has no domain: dot + 1 equals the size.
    // "node.a.b" passes and yields "a.b".
    if (dot == std::string::npos || dot + 1 >= full.size()) return;
    snprintf(buf, len, "%s", full.c_str() + dot + 1);
}

void usage()
{
    dprintfx(0x83, 0, 16, 8,
             "%1$s: Usage: kwsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
             "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
             "<section>] [-c <class>] [-u <user>] [<filelist>]\n",
             MyName);
    dprintfx(0x83, 0, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

// Callers with a specific message print it before calling this; the option switch calls it with
// none. The noreturn promise rests on end() not coming back.
[[noreturn]] void fail_usage()
{
    usage();
    frame->end(1);
}

// The range of -s (slots 0, 1) or -e (2, 3): the option's date, and after
// "to" the second one, up to the end of its day.
void date_range(int argc, char** argv, const char* first, time_t* slots)
{
    // Converts one date text, or ends the command. The preset is eight zeros for the date followed
    // by a time of day, 000000 for the first date and 235959 for the second, so that a range takes
    // in its whole last day. The 14 digits and the terminator fit in buf.
    auto convert = [&](const char* t, const char* preset) -> time_t {
        char buf[16];
        snprintf(buf, sizeof buf, "%s", preset);
        if (get_start_date(t, t, "date", buf, MyName) != 0) fail_usage();
        time_t v = time_cvt(buf, "date", MyName);
        // A negative time means the conversion failed; 0 must stay valid here.
        if (v < 0) {
            dprintfx(0x83, 0, 16, 81,
                     "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n", MyName, "date",
                     t);
            fail_usage();
        }
        return v;
    };
    // "all" stores 0, the value the slots also have when the option isn't given, so it means no
    // limit.
    slots[0] = strcasecmp(first, "all") == 0 ? 0 : convert(first, "00000000000000");
    // getopt consumes only one value per option, so "to" and the second date are taken by hand and
    // optind is moved past them. With "-s 01/02/2024 to 01/05/2024 -l", optind goes from 3 to 5
    // and parsing resumes at -l. Without "to", the second slot keeps what it held.
    if (optind < argc && strcmp(argv[optind], "to") == 0) {
        optind++;
        const char* second = optind < argc ? argv[optind] : nullptr;
        if (!second || !*second) {
            dprintfx(0x83, 0, 16, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n", MyName);
            fail_usage();
        }
        optind++;
        slots[1] = strcasecmp(second, "all") == 0 ? 0 : convert(second, "00000000235959");
        // An end of 0 is unlimited and skips the order check. Equal times are accepted.
        if (slots[1] && slots[1] < slots[0]) {
            dprintfx(0x83, 0, 16, 6, "%1$s: 2512-313 The date range specified is not valid.\n", MyName);
            fail_usage();
        }
    }
}

// The bits of a -r or -d keyword; an unknown one ends the command after
// the message of set 16 number.
int keyword_bits(int (*bits)(const char*), const char* word, int number, const char* text)
{
    // Zero is the sign of an unknown word, so each valid keyword must map to at least one bit.
    int b = bits(word);
    if (!b) {
        // The text is a format: it receives the command name as its first argument and the
        // rejected word as its second.
        dprintfx(0x83, 0, 16, number, text, MyName, word);
        frame->end(1);
    }
    return b;
}

// Ends with status 0, since help was asked for, whereas fail_usage() ends with 1.
[[noreturn]] void help()
{
    dprintfx(0x83, 0, 16, 8,
             "%1$s: Usage: kwsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
             "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
             "<section>] [-c <class>] [-u <user>] [<filelist>]\n",
             MyName);
    dprintfx(0x83, 0, 15, 6, "%1$s\n", "");
    dprintfx(0x83, 0, 16, 9,
             "Options:\n\n"
             " -?  Provides a short usage message.\n\n"
             " -H  Provides extended help information.\n\n"
             " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating system used to build the command.\n\n"
             " -x  Provides extended information. This option is meaningful only when used\n     with the -l option. You must enable the recording of accounting data\n     in order to collect information with the -x flag. To do this, specify\n     ACCT = A_ON A_DETAIL in your Vorax_config file.\n\n"
             " -l  Specifies that the long form of output is displayed.\n\n"
             " -s  Specifies the range of start date (queue date) for accounting data to be\n     included in this report. The format for entering date is either\n     MM/DD/YYYY (where MM is month, DD is day, YYYY is year), or is a string\n     of digits representing the number of seconds since 1970. The default is\n     to report all the data in the report.\n\n"
             " -e  Specifies the range of end date (completion date) for accounting data\n     to be included in this report. The format for entering date is either\n     MM/DD/YYYY (where MM is month, DD is day, YYYY is year), or is a string\n     of digits representing the number of seconds since 1970. The default is\n     to report all the data in the report.\n\n"
             " -u user\n\n"
             "     Specifies the user ID for whom accounting data is reported.\n\n"
             " -c class\n\n"
             "     Specifies the class for which the accounting data is reported.\n\n"
             " -g group\n\n"
             "     Specifies the Vorlane group for which the accounting data is \n     reported.\n\n"
             " -G unixgroup\n\n"
             "     Specifies the UNIX group for which the accounting data is reported.\n\n"
             " -a allocated\n\n"
             "     Specifies the hostname that was allocated to run the job(s). You can\n     specify host in short or long form.\n\n"
             " -r report\n\n"
             "     Specifies the report type. You can choose one or more of the following:\n\n"
             "        resource       : Provides CPU usage for all submitted jobs, including\n                         those that did not run. This is the default.\n        avgthroughput  : Provides average queue time, run time, and CPU time\n                         for jobs that ran for at least some period of time.\n        maxthroughput  : Provides maximum queue time, run time, and CPU time\n                         for jobs that ran for at least some period of time.\n        minthroughput  : Provides minimum queue time, run time, and CPU time\n                         for jobs that ran for at least some period of time.\n        throughput     : Selects all throughput reports.\n        numeric        : Reports CPU times in seconds rather than hours,\n                         minutes and seconds.\n\n"
             " -d section\n\n"
             "     Specifies the category (data section) for which you want to generate a\n     report. You can specify one or more of the following : user, group,\n     unixgroup, class, account, day, week, month, jobid, jobname, allocated, all.\n\n"
             " -j host.jobid\n\n"
             "     Specifies the job for which accounting data is reported. host is the\n     name of the machine to which the job was submitted. The default is the\n     local machine. jobid is the job ID assigned to the job when it was\n     submitted using the kwsubmit command. The entire host.jobid string is\n     required.\n\n"
             " filelist\n\n"
             "     Is a blank-delimited list of files containing the accounting data. \n     If not specified, the default is the local history file on the machine \n     from which the command was issued. \n     The command kwacctmrg can be used to combine history files \n     on different schedd machines into a single history file.\n\n"
             "");
    dprintfx(0x83, 0, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
    frame->end(0);
}

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwsummary");
    // Set before argument handling because the helpers use the pointer without a null check.
    frame = &f;
    f.checkArguments(argc, argv);
    // Looks for an explicit -? ahead of getopt, which returns '?' for unknown options too. Found
    // here it ends with status 0; an unknown option reaches the default case and ends with 1. The
    // scan covers all arguments, so a value that starts with "-?" matches as well.
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "-?", 2) == 0) {
            usage();
            f.end(0);
        }

    // The flag word starts at 2 and -x adds bit 1, giving 3.
    int flags = 2, report = 0, section = 0, longForm = 0;
    std::string group, unixgroup, user, cls, allocated, qualified, jobid;
    time_t times[4] = {0, 0, 0, 0};
    int c;
    // Silences getopt's own messages; the default case prints the usage text instead.
    opterr = 0;
    while ((c = getopt(argc, argv, "H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1) {
        switch (c) {
        // No break is needed here or after -v, as both end the command.
        case 'H': help();
        case 'v': f.printVersion(); f.end(0);
        case 'x': flags |= 1; break;
        case 'l': longForm = 1; break;
        case 'g': group = optarg; break;
        case 'G': unixgroup = optarg; break;
        case 'u': user = optarg; break;
        case 'c': cls = optarg; break;
        // Keeps the name as typed and also with the local domain appended, and passes both on:
        // "node1" in domain "a.b" gives "node1" and "node1.a.b".
        case 'a': {
            allocated = optarg;
            char domain[64];
            getDomain(domain, sizeof domain);
            qualified = allocated + "." + domain;
            break;
        }
        case 'j': jobid = optarg; break;
        case 'r':
            // Repeated -r options add their bits together, as -d does below, while a repeated name
            // filter such as -u replaces the earlier value.
            report |= keyword_bits(set_report_flag, optarg, 4,
                                   "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\nValid options are: "
                                   "all, resource, throughput, avgthroughput,\n minthroughput, maxthroughput, "
                                   "numeric.\n");
            break;
        case 'd':
            section |= keyword_bits(set_section_flag, optarg, 7,
                                    "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\nValid options are: "
                                    "all, user, group, class, account, unixgroup, day, week,\n month, jobid, jobname, "
                                    "allocated.\n");
            break;
        case 's': date_range(argc, argv, optarg, times); break;
        // The end dates use slots 2 and 3, so -s and -e can be given in either order without
        // touching each other.
        case 'e': date_range(argc, argv, optarg, times + 2); break;
        default: fail_usage();
        }
    }
    f.toStdout();
    // Zero can only mean that no -r was given, since keyword_bits() never returns it. Any -r word,
    // even numeric alone, therefore suppresses this default.
    if (!report) report = SUMMARY_RESOURCE;
    // Without -d, the four lowest section bits are set.
    if (!section) section = 15;
    // Filters that weren't given go in as empty strings, not null. A negative result ends the
    // command with status 1, so the remaining files are skipped and display_lists() isn't reached.
    auto run = [&](const char* file) {
        if (kwsummary(file, format, flags, group.c_str(), unixgroup.c_str(), user.c_str(), cls.c_str(),
                      allocated.c_str(), qualified.c_str(), jobid.c_str(), report, section, times, 210, longForm) < 0)
            f.end(1);
    };
    if (optind >= argc) {
        // The local history file is the configuration's HISTORY.
        f.toNull();
        // Created only when no file is named, so merged files can be summarised without this
        // start-up. Output is switched back before the status is tested, so both the failure exit
        // and the summary run with it restored.
        ApiProcess* process = ApiProcess::create(1);
        f.toStdout();
        if (!process || process->startupStatus() < 0) f.end(1);
        run("");
    }
    // Runs zero times when no file was named, so the local history and named files are never mixed
    // in one run.
    for (int i = optind; i < argc; i++) run(argv[i]);
    // Flushes buffered output before the lists are displayed, and again before the command ends.
    fflush(stdout);
    if (!longForm) display_lists();
    fflush(stdout);
    f.end(0);
}
