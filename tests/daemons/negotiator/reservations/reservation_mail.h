// The negotiator's reservation notices go through the configured MAIL
// program: this one records every mail it is given (its arguments, then
// its body) in a temporary directory, with VORAX_ADMIN set as asked.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_MAIL_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_MAIL_H

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"

// Takes the place of the mail program: the constructor writes a shell script and a configuration
// that names it, then loads that configuration, so mail sent afterwards lands as numbered file
// pairs in a temporary directory. mails() reads the pairs back in number order, and the destructor
// removes the directory.
struct ReservationMail {
    std::string args;   // "-s <subject> <recipient> ...", one per line
    std::string body;
};

class ReservationMailbox {
public:
    explicit ReservationMailbox(const std::string& admins, const std::string& moreConfig = "")
    {
        dir = make_temp_dir("vorax-res-mail");
        std::string script = dir + "/recmail";
        {
            // The number of a mail is the count of names that begin with mail, so the first gets
            // 0. The anchor keeps recmail, the script itself, out of the count, and args$n is
            // written before mail$n, so a body file that exists has its arguments beside it.
            std::ofstream(script) << "#!/bin/sh\n"
                                     "n=$(ls \"" << dir << "\" | grep -c '^mail')\n"
                                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << dir << "/args$n\"\n"
                                     "cat > \"" << dir << "/mail$n\"\n";
        }
        chmod(script.c_str(), 0755);
        std::string config = dir + "/config";
        {
            std::ofstream(config) << "MAIL = " << script << "\n"
                                  << (admins.empty() ? "" : "VORAX_ADMIN = " + admins + "\n") << moreConfig;
        }
        loaded = ConfigStore::instance().load(config.c_str(), 0) != 0;
        LocalMailer::setTimeout(10000);
    }
    ~ReservationMailbox()
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    std::vector<ReservationMail> mails() const
    {
        std::vector<ReservationMail> out;
        // Numbers run up from 0, so the first missing body file ends the list.
        for (int n = 0;; n++) {
            std::ifstream body(dir + "/mail" + std::to_string(n));
            if (!body)
                break;
            std::ifstream args(dir + "/args" + std::to_string(n));
            std::stringstream a, b;
            a << args.rdbuf();
            b << body.rdbuf();
            out.push_back({a.str(), b.str()});
        }
        return out;
    }

    std::string dir;
    bool loaded = false;
};

#endif
