#include "config_dir.h"

#include <cstdlib>
#include <fstream>

#include "file_text.h"
#include "kwapi/config/config_store.h"

void ConfigDir::SetUp()
{
    dir = make_temp_dir("vorax-cfg");
    ASSERT_FALSE(dir.empty());
}

void ConfigDir::TearDown()
{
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
