// Fuzz target: the configuration and administration file readers, the
// macro expansion and the checks of a whole reading.
#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_store.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

// Gives one input to the two text readers directly, then writes it out as both files of a
// ConfigStore reading and walks the class stanzas that result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    config_report_quiet = 1;
    std::vector<ConfigLine> lines;
    std::vector<ConfigDiag> diags;
    read_config_text("fuzz", text, lines, diags);
    std::vector<StanzaText> stanzas;
    read_admin_text("fuzz", text, stanzas, diags);

    // The same text as both files of a reading.
    static std::string dir;
    // The directory is made once per process; later inputs overwrite the two files in it.
    if (dir.empty()) {
        char tmpl[] = "/tmp/vorax_fuzz_cfg_XXXXXX";
        if (!mkdtemp(tmpl)) return 0;
        dir = tmpl;
    }
    std::string admin = dir + "/admin";
    std::string global = dir + "/global";
    if (FILE* f = std::fopen(admin.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    if (FILE* f = std::fopen(global.c_str(), "wb")) {
        // This line comes ahead of the input, so even an input without settings leads the load to
        // the administration file.
        std::fprintf(f, "ADMIN_FILE = %s\n", admin.c_str());
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    ConfigStore s;
    s.set_host_name("fuzz.example.com");
    s.load(global.c_str());
    for (ConfigStanza* st : s.select_tree(STANZA_CLASS)) {
        ConfigStanza* u = st->get_substanza("x", STANZA_CLASS_USER);
        if (u) u->rel_ref("fuzz");
        // The name is read from st, so st is released only after this call.
        s.preemptClassClosure(st->name());
        st->rel_ref("fuzz");
    }
    return 0;
}
