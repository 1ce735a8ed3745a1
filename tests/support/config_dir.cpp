#include "config_dir.h"

#include <cstdlib>
#include <fstream>

#include "file_text.h"
#include "kwapi/config/config_store.h"

namespace {

// Names the directory of the running test for a death test's child. A
// child of the "threadsafe" style runs the test again from the start,
// SetUp included, and ends inside the statement, often by _exit, before
// TearDown: it works in its parent's directory, which the parent removes.
const char* const kDirVariable = "VORAX_TEST_CONFIG_DIR";

}  // namespace

void ConfigDir::SetUp()
{
    const char* inherited = std::getenv(kDirVariable);
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && inherited != nullptr && *inherited != '\0') {
        dir = inherited;
        ownsDir = false;
        return;
    }
    dir = make_temp_dir("vorax-cfg");
    ASSERT_FALSE(dir.empty());
    ownsDir = true;
    setenv(kDirVariable, dir.c_str(), 1);
}

void ConfigDir::TearDown()
{
    if (!ownsDir) return;
    unsetenv(kDirVariable);
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

std::string ConfigDir::write(const std::string& name, const std::string& text)
{
    std::string p = dir + "/" + name;
    std::ofstream(p) << text;
    return p;
}

std::string ConfigDir::slurp(const std::string& name) const { return read_file(dir + "/" + name); }

int ConfigDir::load(ConfigStore& s, const std::string& global)
{
    s.set_host_name(hostName.c_str());
    return s.load(write("Vorax_config", global).c_str());
}

int ConfigDir::load(ConfigStore& s, const std::string& global, const std::string& admin)
{
    std::string a = write("admin", admin);
    return load(s, global + "ADMIN_FILE = " + a + "\n");
}
