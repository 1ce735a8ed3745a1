// A mail program for tests: called as "<program> -s <subject> <address>...",
// it appends the mail to the file named by VORAX_MAIL_RECORD (where "%h"
// stands for the host name):
//   "=== MAIL", "To: <addresses>", "Subject: <subject>", the body.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::string subject, to;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) subject = argv[++i];
        else to += std::string(to.empty() ? "" : " ") + argv[i];
    }
    std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const char* rec = getenv("VORAX_MAIL_RECORD");
    if (rec == nullptr) return 1;
    // "%h" in the name stands for this machine's host name: one record
    // per machine that sends mail.
    std::string path = rec;
    size_t at = path.find("%h");
    if (at != std::string::npos) {
        char host[256] = {0};
        gethostname(host, sizeof(host) - 1);
        path.replace(at, 2, host);
    }
    std::ofstream(path, std::ios::app) << "=== MAIL\nTo: " << to << "\nSubject: " << subject << "\n" << body << "\n";
    return 0;
}
