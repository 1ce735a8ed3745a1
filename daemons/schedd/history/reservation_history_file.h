// ReservationHistoryFile: the reservation history file. Each record holds
// the history text of one ended reservation or occurrence.
#ifndef VORAX_DAEMONS_SCHEDD_HISTORY_RESERVATION_HISTORY_FILE_H
#define VORAX_DAEMONS_SCHEDD_HISTORY_RESERVATION_HISTORY_FILE_H

#include "history/history_file.h"

class ReservationHistoryFile : public HistoryFile {
public:
    explicit ReservationHistoryFile(const char* path);
    ~ReservationHistoryFile() override;

    // The argument is a reservation: one text for each occurrence its
    // pending-history list names (-1: the reservation as a whole).
    void append(Context* item) override;
    int acctEnabled() override;
};

#endif
