// kwfs's fair-share order (155 FairShareOrder) at the negotiator, for a
// Vorlane administrator under the backfill scheduler with fair share on
// (else -41, -39, -40; -6 for a request that cannot be read). Operation 1
// saves the table into savefile, which must be a new regular file directly
// inside savedir, an absolute existing directory: it is made with O_EXCL
// and mode 0600, no link is followed and nothing is overwritten (else
// -43). Operation 0 with every known job queue daemon up (else -38, no
// daemon ever reported: 0) clears the table and orders every daemon to
// RESET, or with savefile (a regular file of bounded size, no link
// followed; else -42) RESTORE to the first daemon and RESET to the others.
// Any other operation answers 0.
#ifndef VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_FAIR_SHARE_ORDER_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_FAIR_SHARE_ORDER_INBOUND_TRANSACTION_H

#include <cstdio>

#include "usercmd/cm_user_command.h"

class KwFairShareParms;

class FairShareOrderInboundTransaction : public cmUserCommand {
public:
    FairShareOrderInboundTransaction(KwStream& s, KwMachine* m) : cmUserCommand(s, m), request(nullptr) {}
    ~FairShareOrderInboundTransaction() override;
    void do_command() override;

    // The answer to a decoded request (the checks of the requester done).
    int serve(KwFairShareParms& p);
    // The save file, made new inside savedir; null (with errno) when it
    // cannot be, or when savefile is not a plain name inside savedir.
    static FILE* openSaveFile(const char* savedir, const char* savefile);
    // The file to restore from; null when it is not a readable regular
    // file of at most MAX_SAVE_FILE bytes, or is a link.
    static FILE* openRestoreFile(const char* savefile);

    KwFairShareParms* request;
};

#endif
