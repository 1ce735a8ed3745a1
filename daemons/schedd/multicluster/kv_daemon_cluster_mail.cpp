// The job queue daemon's mail across clusters: a mail for a user of
// another cluster goes through the cluster mailer, a mail for this one is
// sent here; the administrators hear of a mail no daemon of the other
// cluster took and of a TLS security that could not be set up.
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/log_tail.h"
#include "kwapi/mail/mailer.h"


void KvDaemon::sendRemoteMail(string& user, string& submitHost, string& subject, string& message, string* cluster)
{
    static const char* const fn =
        "virtual void KvDaemon::sendRemoteMail(string&, string&, string&, string&, string*)";
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n", fn,
             user.chars(), submitHost.chars(), subject.chars(), message.chars());
    if (cluster != nullptr && !isThisMyLocalCluster(*cluster)) {
        RemoteMailer mailer(cluster->chars());
        mailer.initialize(user, submitHost, subject);
        mailer.append_line("%s", message.chars());
        mailer.send();
        return;
    }
    LocalMailer mailer;
    mailer.initialize(user, submitHost, subject);
    mailer.append_line("%s", message.chars());
    mailer.send();
}

void KvDaemon::sendLocalMailAdmin(string& cluster, string&, string&, string& text, string& message)
{
    string subject;
    dprintfToBuf(subject, D_CATALOG, 54, 7, "An error occurred while trying to contact cluster %s.", cluster.chars());
    LocalMailer mailer;
    mailer.initialize(adminRecipients(), string(""), subject);
    mailer.append_line("%s", text.chars());
    mailer.append_line("\nOriginal message:\n");
    std::string original(message.chars());
    if (original.size() > 4095) original.resize(4095);
    mailer.append_line("%s", original.c_str());
    mailer.send();
}

void KvDaemon::sendSslFailureMail()
{
    dprintfx(0, D_MUSTER_HI, "Reporting SSL initialization failure to administrators.\n");
    string subject, body;
    dprintfToBuf(subject, D_CATALOG, 20, 32, "Vorlane Problem\n");
    dprintfToBuf(body, D_CATALOG, 54, 8,
                 "Vorlane is unable to initialize the SSL security environment on machine %s.\nMulticluster "
                 "processing will be disabled on the machine.\n\n",
                 hostName());
    LocalMailer mailer;
    mailer.initialize(adminRecipients(), string(""), subject);
    mailer.append_line("%s", body.chars());
    // The last lines of this daemon's log, where the reason was written.
    std::string log = ConfigStore::instance().get_string("SCHEDD_LOG");
    std::vector<std::string> tail;
    if (!log.empty() && kw_log_tail(log.c_str(), 20, tail) == 0)
        for (const std::string& l : tail) mailer.append_line("%s", l.c_str());
    mailer.send();
}
