// Run policies and run classes.
#include "records/machine/kw_runclass.h"

#include <cstring>

#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

namespace {
struct RegisterRunclass {
    RegisterRunclass() {
        context_factory().add_context_allocator(KWT_RUNCLASS, KwRunclass::createNew);
        context_factory().add_context_allocator(KWT_RUNPOLICY, KwRunpolicy::createNew);
    }
} registerRunclass;
}  // namespace

// The policy pointer is not streamed; the owning KwRunpolicy sets it again when it decodes its
// classes.
void KwRunclass::visit(jobcodec::FieldIO& io) {
    io.item(JS_RUNCLASS_NAME, name);
    io.item(JS_RUNCLASS_MAX, maxStarters);
    io.item(JS_RUNCLASS_FLAGS, flags);
    io.item(JS_RUNCLASS_USED, startersUsed);
    io.item(JS_RUNCLASS_STEPS, stepIds);
}
JOBCODEC_DEFINE(KwRunclass)

KwRunpolicy::KwRunpolicy()
    : previous(nullptr), runclasses(0, 5), max_starters(-1), dstg_max_starters(-1), startersUsed(0),
      dstgStartersUsed(0), prestarted(0), machineMode(0), maxTasks(-1), maxTasks2(-1), expressions(0, 5) {}

KwRunpolicy::~KwRunpolicy() {
    for (int i = 0; i < runclasses.size(); i++)
        if (runclasses[i])
            runclasses[i]->rel_ref(nullptr);
}

// Names are compared exactly, case included, and the first match wins. A null name matches
// nothing.
KwRunclass* KwRunpolicy::get_runclass(const char* n) {
    for (int i = 0; i < runclasses.size(); i++)
        if (n && runclasses[i] && strcmp(runclasses[i]->name.chars(), n) == 0)
            return runclasses[i];
    return nullptr;
}

int KwRunpolicy::remove_runclass(const char* n) {
    for (int i = 0; i < runclasses.size(); i++) {
        if (n && runclasses[i] && strcmp(runclasses[i]->name.chars(), n) == 0) {
            // The pointer is kept aside because the slot goes first and the reference last; giving
            // up the reference may destroy the class.
            KwRunclass* rc = runclasses[i];
            runclasses.remove(i);
            rc->rel_ref(nullptr);
            return 1;
        }
    }
    return 0;
}

void KwRunpolicy::append_runclass(KwRunclass* rc) {
    if (!rc)
        return;
    // This reference belongs to the vector and is given back by remove_runclass(), the destructor
    // or a decode that replaces the classes.
    rc->get_ref(nullptr);
    rc->policy = this;
    runclasses.insert(rc);
}

void KwRunpolicy::append_runclass_list(SimpleVector<KwRunclass*>& list) {
    for (int i = 0; i < list.size(); i++)
        append_runclass(list[i]);
}

void KwRunpolicy::visit(jobcodec::FieldIO& io) {
    io.item(JS_RUNPOLICY_MAX_STARTERS, max_starters);
    io.item(JS_RUNPOLICY_DSTG_MAX_STARTERS, dstg_max_starters);
    io.item(JS_RUNPOLICY_STARTERS_USED, startersUsed);
    io.item(JS_RUNPOLICY_DSTG_USED, dstgStartersUsed);
    io.item(JS_RUNPOLICY_PRESTARTED, prestarted);
    io.item(JS_RUNPOLICY_MODE, machineMode);
    io.item(JS_RUNPOLICY_MAX_TASKS, maxTasks);
    io.item(JS_RUNPOLICY_MAX_TASKS2, maxTasks2);
    io.item(JS_RUNPOLICY_EXPRESSIONS, expressions);
    // The classes as a list item: count, then the class records.
    UiList<KwRunclass> list;
    // For these modes the list only borrows the pointers, and no reference is taken.
    if (io.mode == jobcodec::FieldIO::ENCODE || io.mode == jobcodec::FieldIO::FETCH)
        for (int i = 0; i < runclasses.size(); i++)
            list.insert_last(runclasses[i]);
    if (io.mode == jobcodec::FieldIO::DECODE && io.spec == JS_RUNPOLICY_CLASSES)
        for (int i = 0; i < runclasses.size(); i++) {
            runclasses[i]->get_ref(nullptr);   // records() gives one back per old entry
            list.insert_last(runclasses[i]);
        }
    // Remembers whether an earlier item already matched. Without this, decoding max_starters would
    // also enter the block below with found set, and an empty list would wipe out the classes.
    int before = io.found;
    io.records(JS_RUNPOLICY_CLASSES, list);
    if (!before && io.found && io.mode == jobcodec::FieldIO::DECODE) {
        if (io.rc) {
            // Gives back the vector's own reference on each old class. One held only here goes
            // from 1 to 2 above, back to 1 in records(), and to 0 now.
            for (int i = 0; i < runclasses.size(); i++)
                runclasses[i]->rel_ref(nullptr);
            runclasses.clear();
            // records() left one reference on each received class for the list.
            while (KwRunclass* rc = list.delete_first()) {
                // The back pointer does not travel, so it is set here. The list's reference passes
                // to the vector, which is why there is no get_ref() as in append_runclass().
                rc->policy = this;
                runclasses.insert(rc);
            }
        } else {
            // After a failed decode the received classes are released and runclasses is left as it
            // stands.
            while (KwRunclass* rc = list.delete_first())
                rc->rel_ref(nullptr);
        }
    }
    list.destroy();
}
JOBCODEC_DEFINE(KwRunpolicy)
