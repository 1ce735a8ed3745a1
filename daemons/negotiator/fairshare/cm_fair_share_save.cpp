// The negotiator's fair-share save file: a first line with the save time,
// then one line per record ("name  type  cpu  qxu"); every byte of a
// line's text is shifted by SCRAMBLE (0x80 moves no printable byte, digit,
// point, sign or blank to a line feed or a zero byte). A restored record
// takes the save time as its stamp.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fairshare/cm_fair_share.h"
#include "foundation/log/kw_debug.h"

namespace {

const char* const kSave = "int cmFairShareHashtable::saveToFile(FILE*)";
const char* const kRestore = "FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE*, String&)";

void scramble(std::string& s, int dir)
{
    for (char& c : s) c = static_cast<char>(static_cast<unsigned char>(c) + dir * cmFairShareHashtable::SCRAMBLE);
}

// A name a save can write and a restore can read back: printable, no blank.
bool saveable(const string& name)
{
    if (name.length() == 0 || name.length() > FairShareData::MAX_NAME) return false;
    for (const char* p = name.chars(); *p; p++)
        if (*p <= 32 || *p > 126) return false;
    return true;
}

std::string number(double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}


}  // namespace

int cmFairShareHashtable::saveToFile(FILE* file)
{
    if (!file) return -1;
    errno = 0;
    long now = static_cast<long>(time(nullptr));
    std::string first = std::to_string(now);
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: save_time_stamp=%s\n", kSave, first.c_str());
    scramble(first, 1);
    std::string out = first + "\n";
    int count = 0;
    readLock(kSave);
    for (table_type::iterator it = table.begin(); it != table.end(); ++it) {
        cmFairShareData* r = static_cast<cmFairShareData*>(it.value());
        if (!r) continue;
        r->lock.p();
        r->update_shares(0);
        r->printData(kSave);
        std::string line = std::string(r->entry_name.chars()) + "  " + std::to_string(r->fs_type) + "  " +
                           number(r->fs_cpu) + "  " + number(r->fs_qxu);
        bool ok = saveable(r->entry_name);
        r->lock.v();
        if (!ok) {
            // Such a line could never be read back: the record stays out.
            dprintfx(D_ALWAYS, 0,
                     "FAIRSHARE_WARNING: %s: %s is left out of the save: its name holds a blank or a byte that is "
                     "not printable.\n",
                     kSave, r->table_key.chars());
            continue;
        }
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: %s\n", kSave, line.c_str());
        scramble(line, 1);
        out += line;
        out += "\n";
        count++;
    }
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: %d records have been saved.\n", kSave, count);
    unlock(kSave);
    // Only the write and the flush set the result: a call in between (a
    // log line, a lock) may leave errno set though nothing failed.
    errno = 0;
    size_t written = fwrite(out.data(), 1, out.size(), file);
    int err = errno;
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n", kSave,
             static_cast<int>(written), static_cast<int>(out.size()), err);
    errno = 0;
    if (fflush(file) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (err != 0) dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", kSave, err);
    // A short write is a failed save too.
    if (err == 0 && written != out.size()) err = EIO;
    errno = err;
    return err;
}

FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE* file, string& name)
{
    if (!file) return nullptr;
    errno = 0;
    char buf[1024];
    if (!fgets(buf, sizeof buf, file)) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", kRestore, errno);
        return nullptr;
    }
    // The line in clear, logged with its line feed (which ends the log
    // line), and returned without it.
    auto clear_line = [](char* b) {
        std::string l(b);
        const bool feed = !l.empty() && l.back() == '\n';
        if (feed) l.pop_back();
        scramble(l, -1);
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: file_line=%s", kRestore, (l + (feed ? "\n" : "")).c_str());
        return l;
    };
    std::string first = clear_line(buf);
    long stamp = strtol(first.c_str(), nullptr, 10);
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: restore_timestamp=%ld\n", kRestore, stamp);
    if (stamp <= 0 || stamp >= static_cast<long>(time(nullptr))) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: restore_timestamp=%ld is too large or too small.\n", kRestore,
                 stamp);
        return nullptr;
    }
    FairShareHashtable* t = new FairShareHashtable(name.chars());
    int count = 0;
    // The first fault ends the restore: the table and what it took go.
    auto refuse = [t]() -> FairShareHashtable* {
        delete t;
        return nullptr;
    };
    while (fgets(buf, sizeof buf, file)) {
        std::string l = clear_line(buf);
        size_t space = l.find(' ', l.empty() ? 0 : 1);
        if (space == std::string::npos) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: No space is found in the line. The line format is wrong.\n",
                     kRestore);
            return refuse();
        }
        std::string entry = l.substr(0, space);
        const char* p = l.c_str() + space + 1;
        char* end = nullptr;
        long type = strtol(p, &end, 10);
        if (end == p || (type != 0 && type != 1)) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: fs_type = %d is incorrect. The line format is wrong.\n",
                     kRestore, static_cast<int>(type));
            return refuse();
        }
        if (space + 3 >= l.size()) {
            dprintfx(D_ALWAYS, 0,
                     "FAIRSHARE_WARNING: %s: Cant' go beyond the end of the line. The line format is wrong.\n",
                     kRestore);
            return refuse();
        }
        const char* c = l.c_str() + space + 3;
        double cpu = strtod(c, &end);
        if (end == c || !(cpu >= 0) || !std::isfinite(cpu)) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is wrong.\n",
                     kRestore, cpu);
            return refuse();
        }
        double qxu = 0;
        if (*end) {
            const char* q = end;
            qxu = strtod(q, &end);
            while (*end == ' ') end++;
            if (!(qxu >= 0) || !std::isfinite(qxu) || *end) {
                dprintfx(D_ALWAYS, 0,
                         "FAIRSHARE_WARNING: %s: fs_qxu = %lf is incorrect. The line format is wrong.\n", kRestore,
                         qxu);
                return refuse();
            }
        }
        if (!saveable(string(entry.c_str()))) {
            dprintfx(D_ALWAYS, 0,
                     "FAIRSHARE_WARNING: %s: The entry name must be printable characters. The line format is "
                     "wrong.\n",
                     kRestore);
            return refuse();
        }
        FairShareData* r = new FairShareData(string(entry.c_str()), cpu, stamp, static_cast<int>(type), qxu);
        r->printData(kRestore);
        t->insert(r->table_key, r, kRestore);
        count++;
    }
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", kRestore, count, errno);
    return t;
}
