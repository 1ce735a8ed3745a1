// What the console's unit tables share: the application resources with
// their defaults (as the toolkit would read them without any resource
// file), the columns set from them, the printer's output captured line by
// line, and job-step and machine records made from a few fields.
#ifndef VORAX_TESTS_GUI_XVORAX_CONSOLE_FIXTURE_H
#define VORAX_TESTS_GUI_XVORAX_CONSOLE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app_data.h"
#include "builder_step.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "machine_list.h"

// What the printer wrote since the last clear.
inline std::string& console_output()
{
    static std::string out;
    return out;
}
inline void capture_piece(char* text) { console_output() += text; }

// The resources' defaults: integers and Booleans as given, strings as
// given, the sort and filter codes through the converters' tables.
inline AppData default_app_data()
{
    AppData d;
    std::memset(&d, 0, sizeof d);
    for (int i = 0; i < APP_RESOURCE_COUNT; i++) {
        const XtResource& r = resources[i];
        char* at = reinterpret_cast<char*>(&d) + r.resource_offset;
        const bool immediate = std::strcmp(r.default_type, XtRImmediate) == 0;
        if (std::strcmp(r.resource_type, XvRSortType) == 0) {
            *reinterpret_cast<int*>(at) = sort_code_of(static_cast<const char*>(r.default_addr));
        } else if (std::strcmp(r.resource_type, XvRFilterType) == 0) {
            *reinterpret_cast<int*>(at) = filter_code_of(static_cast<const char*>(r.default_addr));
        } else if (std::strcmp(r.resource_type, XtRBoolean) == 0) {
            *reinterpret_cast<Boolean*>(at) = immediate && r.default_addr ? True : False;
        } else if (std::strcmp(r.resource_type, XtRInt) == 0) {
            *reinterpret_cast<int*>(at) = static_cast<int>(reinterpret_cast<long>(r.default_addr));
        } else {
            *reinterpret_cast<String*>(at) = static_cast<String>(r.default_addr);
        }
    }
    return d;
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ExternDprintfBuffer = DprintfBuffer;
        ExternDprintfRoutine = capture_piece;
        DebugFlags[0] = XD_ALWAYS | XD_NOHEADER;
        DebugFlags[1] = 0;
        console_output().clear();
        data = default_app_data();
        set_columns(data);
        console_output().clear();
    }
    void TearDown() override
    {
        ExternDprintfBuffer = nullptr;
        ExternDprintfRoutine = nullptr;
        DebugFlags[0] = XD_ALWAYS;
    }
    std::string output()
    {
        std::string o = console_output();
        console_output().clear();
        return o;
    }
    AppData data;
};

// A job-step record from its identity and a few fields; freed with
// free_step.
inline QueueStep* make_step(const char* host, int job, int step, const char* owner, int state = 0)
{
    QueueStep* s = static_cast<QueueStep*>(std::calloc(1, sizeof(QueueStep)));
    s->version = 10;
    s->id_host = strdup(host);
    s->cluster = job;
    s->proc = step;
    s->owner = owner ? strdup(owner) : nullptr;
    s->status = state;
    s->step_name = strdup("0");
    s->account = static_cast<AccountBlock*>(std::calloc(1, sizeof(AccountBlock)));
    return s;
}

inline void free_step(QueueStep* s)
{
    freeProc(s);
    std::free(s);
}

// A record as the selection holds it: the identity fields alone (the
// selection's clear frees those).
inline QueueStep* selected_step(const char* host, int job, int step, const char* owner)
{
    QueueStep* s = make_step(host, job, step, owner);
    std::free(s->step_name);
    s->step_name = nullptr;
    std::free(s->account);
    s->account = nullptr;
    return s;
}

inline StatusLine* make_machine(const char* name, const char* startd = "Idle")
{
    StatusLine* l = static_cast<StatusLine*>(std::calloc(1, sizeof(StatusLine)));
    l->machine_name = strdup(name);
    l->schedd_state = strdup("Avail");
    l->startd_state = strdup(startd);
    l->arch = strdup("x86_64");
    l->opsys = strdup("Linux");
    return l;
}

#endif
