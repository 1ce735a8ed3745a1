// Mail to users and administrators.
//
// A composer initialises a mailer with the recipients, the submit host and
// the subject, appends finished lines, and sends. LocalMailer hands the
// message to the configured mail program on this machine, run without a
// shell from an argument vector:
//     <program> -s <subject> <address> ...
// with the body on the program's standard input. Each recipient is one
// blank-separated word of the recipient text; with a non-empty host a
// name without "@" becomes "name@host". A recipient beginning with "-"
// (it would be read as an option) or holding a control character is not
// used (logged). Control characters in the subject become blanks.
// Delivery errors are logged; nothing is retried.
#ifndef VORAX_KWAPI_MAIL_MAILER_H
#define VORAX_KWAPI_MAIL_MAILER_H

#include "foundation/containers/kw_string.h"

class ConfigStore;

class Mailer {
public:
    virtual ~Mailer();
    virtual void initialize(const string& recipient, const string& host, const string& subject) = 0;
    // Appends text formatted from fmt; a composer that formats the line
    // itself passes it as append_line("%s", line) or with no arguments
    // after a text free of "%".
    virtual void append_line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
    // 0 handed over for delivery, -1 not.
    virtual int send() = 0;
};

class LocalMailer : public Mailer {
public:
    LocalMailer();
    ~LocalMailer() override;
    void initialize(const string& recipient, const string& host, const string& subject) override;
    void append_line(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
    int send() override;

    // The mail program: the configuration keyword MAIL (an absolute path;
    // empty or unset: "/usr/bin/mail"). send() applies the process's
    // configuration (ConfigStore::instance()) each time a new generation
    // of it has been read, so a reread takes effect with the next mail;
    // setProgram sets the program directly (until the next generation).
    // The time a delivery may take, in milliseconds (60000 until set).
    static void setProgram(const char* path);
    // Sets the program from config's MAIL. A value that is not an absolute
    // path is refused (2512-984, the default is used): 1 good, 0 refused.
    static int configure(const ConfigStore& config);
    // configure(ConfigStore::instance()) when a generation newer than the
    // one last applied has been read.
    static void configureIfChanged();
    static string program();
    static void setTimeout(int ms);

    const string& body() const;
    const string& subject() const;
    const string& recipient() const;
    const string& host() const;

private:
    struct Impl;
    Impl* impl;
};

// Mail delivered through another cluster (the cluster that submitted the
// job): send() hands the mail, as it stands, to a job queue daemon of this
// cluster (ForwardMailCmd, 149), which forwards it to a job queue daemon
// of that cluster (RemoteMailCmd, 139), where it is sent as a local mail.
// A ClusterMailer (a RemoteMailer) goes to the first of this cluster's
// outbound job queue daemons for the cluster; a ForwardMailer to the job
// queue daemon of the host it names (the job's own, from a starter). The
// call waits for the daemon's acknowledgement (at most three attempts):
// 0 taken, -1 not (logged).
class ClusterMailer : public LocalMailer {
public:
    explicit ClusterMailer(const char* cluster);
    ~ClusterMailer() override;
    int send() override;
    const char* cluster() const;
    // The daemon the mail is handed to: the forwarding host, else the
    // first local outbound daemon for the cluster.
    string forwardingDaemon() const;

protected:
    char* clusterName;
    string forwardHost;
};

class RemoteMailer : public ClusterMailer {
public:
    explicit RemoteMailer(const char* cluster) : ClusterMailer(cluster) {}
};

class ForwardMailer : public ClusterMailer {
public:
    ForwardMailer(const char* host, const char* cluster) : ClusterMailer(cluster) { forwardHost = host ? host : ""; }
};

#endif
