// A configuration for a test: the settings, and an administration file
// that holds the stanzas, loaded as the one in force.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_ADMIN_CONFIG_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_ADMIN_CONFIG_H

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <unistd.h>

#include "file_text.h"
#include "kwapi/config/config_store.h"

inline void load_admin_config(const std::string& settings, const std::string& admin)
{
    const std::string adminPath = make_temp_file("vorax-test-admin");
    { std::ofstream(adminPath) << admin; }
    const std::string path = make_temp_file("vorax-test-config");
    { std::ofstream(path) << "ADMIN_FILE = " << adminPath << "\n" << settings; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    unlink(path.c_str());
    unlink(adminPath.c_str());
}

#endif
