/*
 * Turns both crossings of a suspend threshold into one sequence, run forwards or backwards by a
 * flag. The flags for the watched directories choose the daemons and switches concerned, and the
 * text of the mail grows along with them. Logging has to be on while that text is written, which
 * decides where the logs are switched.
 */
#include "master/suspend_threshhold.h"

#include "foundation/log/kw_debug.h"
#include "master/master.h"

void SuspendThreshhold::lowAction(const std::string& d)
{
    act(d + "\n" + name + " has fallen below the specified lower Suspend threshhold of " + amount(lowMark) +
            "\nit is currently at " + amount(current),
        1);
}

void SuspendThreshhold::highAction(const std::string& d)
{
    act(d + "\n" + name + " has risen above the upper Suspend threshhold of " + amount(highMark) +
            "\nit is currently at " + amount(current),
        0);
}

// low is 1 for stopping and 0 for undoing. Without a master the body is still logged, but nothing
// is switched.
void SuspendThreshhold::act(std::string body, int low)
{
    if (logs) body += low ? "\nVorlane logs are being stopped" : "\nVorlane logs are being resumed";
    if (savelogs) body += low ? "\nVorlane savelogs are being stopped" : "\nVorlane savelogs are being resumed";
    if (schedd) {
        body += low ? "\nSchedd is being drained" : "\nSchedd is being resumed";
        // The argument picks the daemon: 1 for the Schedd here, 2 for the Startd below.
        if (master != nullptr) low ? master->sendDrainCommand(1) : master->sendResumeCommand(1);
    }
    if (startd) {
        body += low ? "\nStartd is being drained" : "\nStartd is being resumed";
        if (master != nullptr) low ? master->sendDrainCommand(2) : master->sendResumeCommand(2);
    }
    if (history) body += low ? "\nAccounting is being turned off" : "\nAccounting is being turned on";
    if (reservationHistory)
        body += low ? "\nReservation accounting is being turned off" : "\nReservation accounting is being turned on";
    // At high water the logs are back before the body is written.
    if (!low && logs && master != nullptr) master->enableLogs(1);
    dprintfx(D_ALWAYS, 0, "%s\n", body.c_str());
    tellAdministrator(low ? "Vorlane suspended" : "Vorlane resumed", body);
    if (master == nullptr) return;
    int on = low ? 0 : 1;
    // Only now, since stopping the logs before the body was written would lose it; at high water
    // they were resumed above.
    if (logs && low) master->enableLogs(on);
    if (savelogs) master->enableSavelogs(on);
    if (history) master->enableAccounting(on);
    if (reservationHistory) master->enableReservationAccounting(on);
}
