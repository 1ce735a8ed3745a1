// The kernel's CPU and memory-node files (/sys/devices/system/cpu,
// /sys/devices/system/node, /proc/device-tree, /sys/class/net), read and
// written below the kernel root. Each call answers how it went and leaves
// the logging to its caller, whose messages name the operation.
#ifndef VORAX_DAEMONS_STARTD_CORE_KERNEL_CPU_FILES_H
#define VORAX_DAEMONS_STARTD_CORE_KERNEL_CPU_FILES_H

#include <string>
#include <vector>

class KernelCpuFiles {
public:
    enum { OK = 1, CANNOT_OPEN = 0, CANNOT_READ = -1 };

    // The entry names of a directory (given by its fixed path), in the
    // order the listing gives them, "." and ".." left out. 1, or 0 with
    // err set when the directory cannot be opened.
    static int entries(const std::string& fixed, std::vector<std::string>& names, int& err);
    // The first line (without its line end) of at most max characters.
    static int firstLine(const std::string& fixed, size_t max, std::string& line, int& err);
    // The first byte.
    static int firstByte(const std::string& fixed, char& c, int& err);
    // Up to max bytes.
    static int bytes(const std::string& fixed, size_t max, std::string& out, int& err);
    // Writes the one character (no line end): OK, CANNOT_OPEN, or
    // CANNOT_READ for a failed write.
    static int writeByte(const std::string& fixed, char c, int& err);

    // The state of a CPU from its "online" file: 1 online, 0 offline, -1
    // when the file cannot be read (logged for fn). The kernel gives no
    // such file to a CPU that cannot go offline (cpu0 on x86): a missing
    // file means online.
    static int online(const char* fn, const std::string& fixed);
    // The decimal number that the whole text spells, or -1.
    static int number(const char* text);

    // The listing in force (tests give the order a kernel may list in).
    typedef int (*Lister)(const std::string& path, std::vector<std::string>& names, int& err);
    static void setLister(Lister l);
};

#endif
