/*
 * Moves a DispatchUsage between memory and its record file. The handle needs a path from fileName
 * first, as fileWrite and fileRead refuse an empty name; fileWrite then builds the full record set
 * from the owner, and fileRead checks a whole loaded set before it changes the owner. The handle
 * and its owner point at each other, which attach, detach and the destructor keep consistent.
 */
#include "kwapi/status/usage_file.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "kwapi/status/usage_codec.h"
#include "records/job/status.h"

namespace {

const size_t kUsageBytes = 19 * 8;

// substr throws when at lies past the end and returns fewer bytes when the text is short, so
// fileRead checks the length before calling this.
RecordFile::Value usageAt(const std::string& s, size_t at)
{
    RecordFile::Value v;
    v.type = RecordFile::T_BYTES;
    v.bytes = s.substr(at, kUsageBytes);
    return v;
}

void releaseUsageFile(UsageFile* f) { delete f; }

// Runs during static initialization and gives DispatchUsage the function that deletes a UsageFile.
struct InstallUsageFileRelease {
    InstallUsageFileRelease() { DispatchUsage::usageFileRelease = releaseUsageFile; }
} installUsageFileRelease;

}  // namespace

const char* const UsageFile::PREFIX = "job_usage";

UsageFile::UsageFile(DispatchUsage* usage, const char* dir)
    : owner(usage), directory(dir ? dir : "."), file(nullptr, "VXUS") {}

UsageFile::~UsageFile()
{
    // Clears the owner's pointer only if it is this handle, so deleting a detached one leaves the
    // attached one in place.
    if (owner && owner->usageFile == this) owner->usageFile = nullptr;
}

void UsageFile::attach()
{
    if (!owner || owner->usageFile == this) return;
    // The old handle's destructor nulls owner->usageFile, so the new pointer has to be stored
    // after the delete.
    if (owner->usageFile) delete owner->usageFile;
    owner->usageFile = this;
}

void UsageFile::detach()
{
    if (owner && owner->usageFile == this) owner->usageFile = nullptr;
}

void UsageFile::fileName(const string& stepId)
{
    name.sprintf("%s/%s.%s", directory.chars(), PREFIX, stepId.chars());
    file.setPath(name.chars());
}

int UsageFile::fileWrite()
{
    if (!owner || name.length() == 0) {
        why = "no usage or no file name";
        return -1;
    }
    RecordFile::Records recs;
    recs[1] = RecordFile::intValue(owner->value);
    recs[2] = usage_value(owner->starterUsage);
    recs[3] = usage_value(owner->stepUsage);
    std::vector<EventUsage*> evs;
    UiList<EventUsage>::cursor_t cur = nullptr;
    for (EventUsage* e = owner->events.next(cur); e; e = owner->events.next(cur)) evs.push_back(e);
    // Event codes must stay below MAX_RECORDS. With MAX_EVENTS + 5 events first is 5, and the
    // first five in the list are left out.
    size_t first = evs.size() > (size_t)MAX_EVENTS ? evs.size() - MAX_EVENTS : 0;
    unsigned int code = FIRST_EVENT;
    for (size_t i = first; i < evs.size(); i++) {
        RecordFile::Value v;
        v.type = RecordFile::T_BYTES;
        usage_put64(v.bytes, evs[i]->code);
        usage_put64(v.bytes, evs[i]->time);
        v.bytes += usage_value(evs[i]->starter).bytes;
        v.bytes += usage_value(evs[i]->step).bytes;
        // The fixed part takes 16 + 2 * 152 = 320 bytes, and the name is cut to what is left of
        // MAX_VALUE.
        size_t room = RecordFile::MAX_VALUE - v.bytes.size();
        std::string n = evs[i]->name.chars();
        v.bytes += n.substr(0, room);
        recs[code++] = v;
    }
    // The file is written whole from the records above, never read and
    // changed: no other writer's change can be lost, and a reader finds the
    // old file or the new one (the rename). It takes no lock, so the first
    // write of a step's file (none there yet) does not wait for the
    // directory's lock while other steps' files are created and synced.
    std::string w;
    if (file.store(recs, 0, w) != 0) {
        why = w.c_str();
        dprintfx(D_ALWAYS, 0, "UsageFile: %s\n", why.chars());
        return -1;
    }
    return 0;
}

int UsageFile::fileRead()
{
    if (!owner || name.length() == 0) {
        why = "no usage or no file name";
        return -1;
    }
    RecordFile::Records recs;
    std::string w;
    if (file.load(recs, w) != 0) {
        why = w.c_str();
        dprintfx(D_ALWAYS, 0, "UsageFile: %s\n", w.c_str());
        return -1;
    }
    const std::string bad = std::string(name.chars()) + " is damaged; refused";
    auto v1 = recs.find(1), v2 = recs.find(2), v3 = recs.find(3);
    if (v1 == recs.end() || v1->second.type != RecordFile::T_INT || v2 == recs.end() || !usage_check(v2->second) ||
        v3 == recs.end() || !usage_check(v3->second)) {
        why = bad.c_str();
        return -1;
    }
    // Check every event before anything changes.
    std::vector<const RecordFile::Value*> evs;
    for (auto& r : recs) {
        // Codes 1 to 3 were checked above; codes 4 to 99 belong to no record and are refused by
        // the next test.
        if (r.first < 4) continue;
        const std::string& b = r.second.bytes;
        // The size test comes first because the usageAt calls need 320 bytes. A NUL in the name is
        // refused since the c_str conversion below would drop whatever follows it.
        if (r.first < FIRST_EVENT || r.second.type != RecordFile::T_BYTES || b.size() < 16 + 2 * kUsageBytes ||
            !usage_check(usageAt(b, 16)) || !usage_check(usageAt(b, 16 + kUsageBytes)) ||
            b.find('\0', 16 + 2 * kUsageBytes) != std::string::npos) {
            why = bad.c_str();
            return -1;
        }
        long long code = usage_get64(b.data()), t = usage_get64(b.data() + 8);
        if (code < INT32_MIN || code > INT32_MAX || t < INT32_MIN || t > INT32_MAX) {
            why = bad.c_str();
            return -1;
        }
        evs.push_back(&r.second);
    }
    // Copied as raw host-order bytes, unlike the big-endian numbers in the usage values.
    memcpy(&owner->value, v1->second.bytes.data(), 4);
    usage_from_value(v2->second, owner->starterUsage);
    usage_from_value(v3->second, owner->stepUsage);
    while (EventUsage* e = owner->events.delete_first()) e->rel_ref(nullptr);
    for (const RecordFile::Value* v : evs) {
        const std::string& b = v->bytes;
        EventUsage* e = new EventUsage();
        e->code = (int)usage_get64(b.data());
        e->time = (int)usage_get64(b.data() + 8);
        usage_from_value(usageAt(b, 16), e->starter);
        usage_from_value(usageAt(b, 16 + kUsageBytes), e->step);
        e->name = b.substr(16 + 2 * kUsageBytes).c_str();
        // Takes the reference that goes with the list entry; the rel_ref loop above gives it back
        // when the events are replaced.
        e->get_ref(nullptr);
        owner->events.insert_last(e);
    }
    return 0;
}

int UsageFile::remove()
{
    if (file.remove() != 0) {
        why.sprintf("cannot remove %s: %s", name.chars(), strerror(errno));
        return -1;
    }
    return 0;
}
