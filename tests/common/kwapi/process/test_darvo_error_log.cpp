// The system error log written to a file.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "file_text.h"
#include "kwapi/process/darvo_error_log.h"

// Two records go to a temporary file whose whole text is then compared, so a stray or missing line
// fails too.
TEST(DarvoErrorLog, OneLinePerRecordWithControlCharactersBlanked)
{
    std::string p = make_temp_file("vorax-errlog");
    kw_error_log_set_file(p.c_str());
    DarvoErrorLog(0xFDD5FA3Au, "master/DaemonProcess", 42, "1.0", "The Vorax_schedd (process 7) died.\n");
    // This inner newline must become a blank, while the one ending the previous text must not
    // leave an empty line.
    DarvoErrorLog(0x7E329831u, "master/Master", 9, "1.0", "bad\ntext");
    kw_error_log_set_file(nullptr);
    EXPECT_EQ(read_file(p), "FDD5FA3A master/DaemonProcess:42 1.0 The Vorax_schedd (process 7) died.\n"
                            "7E329831 master/Master:9 1.0 bad text\n");
    unlink(p.c_str());
}
