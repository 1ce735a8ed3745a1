// Test fixture of the master's tests: a mailer that keeps every mail it
// sends (recipients, subject, body) in recordedMails instead of sending it.
#ifndef VORAX_TESTS_DAEMONS_MASTER_RECORDING_MAILER_H
#define VORAX_TESTS_DAEMONS_MASTER_RECORDING_MAILER_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "kwapi/mail/mailer.h"

struct RecordedMail {
    std::string to, subject, body;
};

inline std::vector<RecordedMail>& recordedMails()
{
    static std::vector<RecordedMail> mails;
    return mails;
}

class RecordingMailer : public Mailer {
public:
    void initialize(const string& r, const string&, const string& s) override
    {
        mail.to = r.chars();
        mail.subject = s.chars();
    }
    void append_line(const char* fmt, ...) override
    {
        char buf[16384];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        mail.body += buf;
    }
    int send() override
    {
        recordedMails().push_back(mail);
        return 0;
    }
    RecordedMail mail;
};

inline Mailer* recordingMailer() { return new RecordingMailer(); }

#endif
