// Test helpers for files and logs: a file's text, counts and matching
// lines, and a temporary log file as the default printer.
#ifndef VORAX_TESTS_SUPPORT_FILE_TEXT_H
#define VORAX_TESTS_SUPPORT_FILE_TEXT_H

#include <string>
#include <vector>

class Printer;

// The whole text of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// How many times `what` stands in `text` (overlapping ones too).
int occurrences(const std::string& text, const std::string& what);
// The lines of `text` that contain `what`.
std::vector<std::string> lines_with(const std::string& text, const std::string& what);

// Writes body as the whole file (made with mode when new): true when it is.
bool write_whole(const std::string& path, const std::string& body, int mode = 0600);
// The names in a directory, "." and ".." left out.
std::vector<std::string> entries(const std::string& dir);

// A new empty file /tmp/<prefix>-XXXXXX; its path.
std::string make_temp_file(const char* prefix);
// A new directory /tmp/<prefix>-XXXXXX; its path, empty on failure.
std::string make_temp_dir(const char* prefix);

// A new file /tmp/<prefix>-XXXXXX written by the default printer with the
// given debug flags while this lives; the previous default printer comes
// back and the file is removed afterwards.
class TempLogFile {
public:
    TempLogFile(const char* prefix, unsigned int low, unsigned int high);
    ~TempLogFile();
    TempLogFile(const TempLogFile&) = delete;
    TempLogFile& operator=(const TempLogFile&) = delete;

    const std::string& path() const { return path_; }
    std::string text() const { return read_file(path_); }

private:
    std::string path_;
    Printer* previous = nullptr;
};

#endif
