/*
 * Passes sanitizer settings on to started programs and collects the reports they leave in a
 * folder. The folder is made first, its path goes into the options, and the reports are read at
 * the end.
 */
#include "sanitizer_reports.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "file_text.h"

namespace {

const char* const kOptionVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
// A report longer than this is cut when it is shown.
constexpr size_t kShown = 16000;

}  // namespace

std::vector<std::string> sanitizer_options(const std::string& folder)
{
    std::vector<std::string> out;
    for (const char* name : kOptionVariables) {
        const char* given = getenv(name);
        std::string value = given ? given : "";
        // A later log_path wins over one given before it.
        if (!folder.empty())
            value += (value.empty() ? "" : ":") + std::string("log_path=\"") + folder + "/report\":log_exe_name=1";
        // Without a folder, unset variables are left out; with one, "a=1" becomes
        // "a=1:log_path=...".
        if (given || !folder.empty()) out.push_back(std::string(name) + "=" + value);
    }
    return out;
}

bool make_sanitizer_folder(const std::string& folder)
{
    // An existing folder counts as failure, so older reports are not mixed in. The chmod is needed
    // because the umask trims mkdir's mode.
    if (mkdir(folder.c_str(), 0755) != 0) return false;
    return chmod(folder.c_str(), 01777) == 0;
}

std::vector<std::string> sanitizer_reports(const std::string& folder)
{
    std::vector<std::string> out;
    DIR* d = folder.empty() ? nullptr : opendir(folder.c_str());
    if (!d) return out;
    // The set sorts the names, as readdir gives no fixed order.
    std::set<std::string> names;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
        std::string path = folder + "/" + n;
        std::string text = read_file(path);
        if (text.size() > kShown) text = text.substr(0, kShown) + "\n[... cut; the whole report is in " + path + "]\n";
        out.push_back(path + ":\n" + text);
    }
    return out;
}
