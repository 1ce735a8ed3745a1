// Test fixture: negotiator machine records made under an administration
// file read into the process's configuration, as the negotiator's reading
// does (its machines marked current); the records the test made are let go
// at its end.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_CONFIGURED_MACHINES_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_CONFIGURED_MACHINES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/cm.h"
#include "config_dir.h"
#include "kwapi/config/config_store.h"
#include "model/cm_machine.h"
#include "server_path_fixture.h"

class ConfiguredMachines : public ConfigDir {
protected:
    void TearDown() override
    {
        for (cmMachine* m : machines)
            m->rel_ref("test");
        ConfigDir::TearDown();
    }
    void configure(const std::string& global, const std::string& admin)
    {
        ASSERT_EQ(load(ConfigStore::instance(), global, admin), 1);
        daemon_object().markConfiguredMachines();
    }
    // The registered machine of the name (made when new), kept for the
    // test's end.
    cmMachine* machine(const char* name)
    {
        cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        if (m != nullptr)
            machines.push_back(m);
        return m;
    }
    std::vector<cmMachine*> machines;
};

#endif
