/*
 * Reads, writes, searches and lists files for tests, and can send the default printer's output to
 * a temporary file for the life of an object. Most failures show up as an empty result or false,
 * not as an exception.
 */
#include "file_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/log/kw_printer.h"

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    // Moving on by one character finds overlaps: "aa" stands twice in "aaa". An empty what matches
    // at every position and at the end, so "abc" gives 4.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& what)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) out.push_back(line);
    return out;
}

std::string make_temp_file(const char* prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkstemp replaces the X's in place, so tmpl itself becomes the path.
    int fd = mkstemp(&tmpl[0]);
    if (fd >= 0) close(fd);
    return tmpl;
}

std::string make_temp_dir(const char* prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    return mkdtemp(&tmpl[0]) ? tmpl : std::string();
}

TempLogFile::TempLogFile(const char* prefix, unsigned int low, unsigned int high) : path_(make_temp_file(prefix))
{
    previous = Printer::defPrinter();
    // A reference of our own keeps the old printer alive until the destructor has put it back.
    if (previous) previous->get_ref();
    Printer::setDefPrinter(new Printer(new PrinterToFile(path_.c_str(), "a"), low, high));
}

TempLogFile::~TempLogFile()
{
    Printer::setDefPrinter(previous);
    if (previous) previous->rel_ref();
    unlink(path_.c_str());
}

bool write_whole(const std::string& path, const std::string& body, int mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // A short write counts as failure. close stands first in the return, so the descriptor is
    // closed even then.
    bool ok = ::write(fd, body.data(), body.size()) == (ssize_t)body.size();
    return ::close(fd) == 0 && ok;
}

// Names come in the order readdir gives them, which is not sorted. A directory that cannot be
// opened looks like an empty one.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
    return out;
}
