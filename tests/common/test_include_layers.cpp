// The layout rules of the source tree, read from the include lines:
// common/ is the one include root and every include names its layer;
// a layer includes only itself and the layers below it
// (foundation < records < kwapi); the folders of common/ form no cycle;
// common/foundation has no source at its top level; header guards come
// from the path; file names are snake_case. A program (a daemon, a
// command, a tool) includes its own code and the layers only: no daemon
// includes another daemon, and no command or tool includes a daemon. The
// headers of one daemon's folders form no cycle among themselves; a
// source file may include the headers of every folder of its daemon, so
// an area calls the areas above it (the daemon object) only from its
// sources, through their headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path repoRoot() { return fs::path(VORAX_TEST_SRC_DIR).parent_path(); }

bool isSource(const fs::path& p) {
    const std::string e = p.extension().string();
    return e == ".h" || e == ".cpp" || e == ".inc";
}

std::vector<fs::path> sourcesBelow(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && isSource(e.path())) out.push_back(e.path());
    return out;
}

std::vector<std::string> quotedIncludes(const fs::path& file) {
    static const std::regex inc(R"re(^\s*#\s*include\s+"([^"]+)")re");
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, inc)) out.push_back(m[1]);
    return out;
}

// Rank of a layer of common/; -1 for anything that is not one.
int layerRank(const std::string& layer) {
    static const std::map<std::string, int> ranks = {{"foundation", 0}, {"records", 1}, {"kwapi", 2}};
    auto it = ranks.find(layer);
    return it == ranks.end() ? -1 : it->second;
}

std::string firstComponent(const std::string& rel) { return rel.substr(0, rel.find('/')); }

std::string folderOf(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// The include edges between folders, with one include line for each edge.
struct FolderGraph {
    std::map<std::string, std::set<std::string>> edges;
    std::map<std::pair<std::string, std::string>, std::string> example;

    void add(const std::string& from, const std::string& to, const std::string& line) {
        edges[from];
        if (to == from) return;
        edges[from].insert(to);
        example.emplace(std::make_pair(from, to), line);
    }

    // Depth-first search; a back edge closes a cycle, given as the include
    // lines around it.
    std::vector<std::string> cycles() {
        std::map<std::string, int> state;   // 0 new, 1 on the path, 2 done
        std::vector<std::string> path;
        std::vector<std::string> out;
        std::function<void(const std::string&)> visit = [&](const std::string& v) {
            state[v] = 1;
            path.push_back(v);
            for (const std::string& w : edges[v]) {
                if (state[w] == 1) {
                    std::string c;
                    auto it = std::find(path.begin(), path.end(), w);
                    for (; it != path.end(); ++it) {
                        auto next = it + 1 == path.end() ? w : *(it + 1);
                        c += "\n    " + example[{*it, next}];
                    }
                    out.push_back(c);
                } else if (state[w] == 0) {
                    visit(w);
                }
            }
            path.pop_back();
            state[v] = 2;
        };
        for (const auto& e : edges)
            if (state[e.first] == 0) visit(e.first);
        return out;
    }
};

// The programs of a tree: every folder of daemons/, commands/ (but its
// shared support, commands/common) and tools/.
std::vector<fs::path> programsOf(const fs::path& root, const char* top) {
    std::vector<fs::path> out;
    if (!fs::exists(root / top)) return out;
    for (const auto& e : fs::directory_iterator(root / top))
        if (e.is_directory() && !(std::string(top) == "commands" && e.path().filename() == "common"))
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Where an include of a program's file is looked for: the file's own
// folder, the program's folder, the commands' folder (for commands) and
// common/. Answers the file found, or an empty path.
fs::path resolveInProgram(const fs::path& root, const fs::path& program, const fs::path& file,
                          const std::string& inc) {
    std::vector<fs::path> places = {file.parent_path(), program};
    if (program.parent_path().filename() == "commands") places.push_back(root / "commands");
    places.push_back(root / "common");
    for (const fs::path& p : places)
        if (fs::exists(p / inc)) return p / inc;
    return fs::path();
}

// Every include of a program that names no file of its own and no file
// of the layers but a file of a daemon: "<file> includes \"<inc>\", a file
// of the daemon <d>".
std::vector<std::string> foreignDaemonIncludes(const fs::path& root) {
    std::vector<std::string> faults;
    const std::vector<fs::path> daemons = programsOf(root, "daemons");
    for (const char* top : {"daemons", "commands", "tools", "gui"}) {
        for (const fs::path& program : programsOf(root, top)) {
            for (const fs::path& f : sourcesBelow(program)) {
                for (const std::string& inc : quotedIncludes(f)) {
                    if (!resolveInProgram(root, program, f, inc).empty()) continue;
                    for (const fs::path& d : daemons)
                        if (d != program && fs::exists(d / inc))
                            faults.push_back(fs::relative(f, root).string() + " includes \"" + inc +
                                             "\", a file of the daemon " + d.filename().string());
                }
            }
        }
    }
    return faults;
}

// The cycles among the folders of each daemon, read from its headers.
std::vector<std::string> daemonHeaderCycles(const fs::path& root) {
    std::vector<std::string> out;
    for (const fs::path& d : programsOf(root, "daemons")) {
        FolderGraph g;
        for (const fs::path& f : sourcesBelow(d)) {
            if (f.extension() != ".h") continue;
            const std::string rel = fs::relative(f, d).string();
            for (const std::string& inc : quotedIncludes(f))
                if (fs::exists(d / inc)) g.add(folderOf(rel), folderOf(inc), rel + " -> " + inc);
        }
        for (const std::string& c : g.cycles()) out.push_back(d.filename().string() + ":" + c);
    }
    return out;
}

void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

}  // namespace

TEST(IncludeLayers, EveryIncludeOfCommonNamesItsLayerAndPointsDown) {
    const fs::path common = repoRoot() / "common";
    std::vector<std::string> faults;
    for (const fs::path& f : sourcesBelow(common)) {
        const std::string rel = fs::relative(f, common).string();
        const int own = layerRank(firstComponent(rel));
        if (own < 0) {
            faults.push_back(rel + ": not inside a layer");
            continue;
        }
        for (const std::string& inc : quotedIncludes(f)) {
            const int target = layerRank(firstComponent(inc));
            if (target < 0 || !fs::exists(common / inc))
                faults.push_back(rel + " includes \"" + inc + "\", which does not name a file of a layer");
            else if (target > own)
                faults.push_back(rel + " includes \"" + inc + "\", a layer above its own");
        }
    }
    for (const std::string& f : faults) ADD_FAILURE() << f;
}

TEST(IncludeLayers, FoldersOfCommonFormNoCycle) {
    const fs::path common = repoRoot() / "common";
    FolderGraph g;
    for (const fs::path& f : sourcesBelow(common)) {
        const std::string rel = fs::relative(f, common).string();
        const std::string from = folderOf(rel);
        g.edges[from];
        for (const std::string& inc : quotedIncludes(f))
            if (fs::exists(common / inc)) g.add(from, folderOf(inc), rel + " -> " + inc);
    }
    for (const std::string& c : g.cycles()) ADD_FAILURE() << "folder cycle:" << c;
}

TEST(IncludeLayers, FoundationKeepsItsFolders) {
    const fs::path foundation = repoRoot() / "common" / "foundation";
    const std::set<std::string> folders = {"containers", "log", "concurrency", "wire", "objects"};
    for (const auto& e : fs::directory_iterator(foundation)) {
        const std::string name = e.path().filename().string();
        if (e.is_directory())
            EXPECT_TRUE(folders.count(name)) << "unexpected folder common/foundation/" << name;
        else
            ADD_FAILURE() << "file at the top of common/foundation: " << name;
    }
}

TEST(IncludeLayers, HeaderGuardsComeFromThePath) {
    static const std::regex guard(R"(#ifndef\s+(\w+)\s*\n#define\s+(\w+))");
    const fs::path root = repoRoot();
    for (const char* top : {"common", "daemons", "commands", "tools", "gui"}) {
        for (const fs::path& f : sourcesBelow(root / top)) {
            if (f.extension() != ".h") continue;
            std::string rel = fs::relative(f, root).string();
            if (rel.rfind("common/", 0) == 0) rel = rel.substr(7);
            std::string want = "VORAX_";
            for (char c : rel) want += std::isalnum(static_cast<unsigned char>(c)) ? std::toupper(c) : '_';
            std::ifstream in(f);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::smatch m;
            if (!std::regex_search(text, m, guard) || m[1] != m[2])
                ADD_FAILURE() << rel << ": no include guard";
            else
                EXPECT_EQ(m[1].str(), want) << rel;
        }
    }
}

TEST(IncludeLayers, SourceFileNamesAreSnakeCase) {
    static const std::regex snake(R"(^[a-z0-9_]+\.(h|cpp|inc|c)$)");
    const fs::path root = repoRoot();
    for (const char* top : {"common", "daemons", "commands", "tools", "gui"})
        for (const fs::path& f : sourcesBelow(root / top)) {
            const std::string name = f.filename().string();
            EXPECT_TRUE(std::regex_match(name, snake)) << fs::relative(f, root).string();
        }
}

TEST(IncludeLayers, NoProgramIncludesADaemonOtherThanItself) {
    for (const std::string& f : foreignDaemonIncludes(repoRoot())) ADD_FAILURE() << f;
}

TEST(IncludeLayers, TheHeadersOfEachDaemonsFoldersFormNoCycle) {
    for (const std::string& c : daemonHeaderCycles(repoRoot())) ADD_FAILURE() << "folder cycle in " << c;
}

// The two daemon rules catch what is planted in a small tree of their own:
// a daemon that includes another, a command that includes a daemon, and
// two folders of one daemon whose headers include each other; a source
// file that includes a header of another folder of its daemon is no fault.
TEST(IncludeLayers, PlantedIncludesOfADaemonAndAFolderCycleAreFound) {
    const fs::path root = fs::temp_directory_path() / ("vorax_layers_" + std::to_string(::getpid()));
    fs::remove_all(root);
    writeFile(root / "common/foundation/log/kw_debug.h", "");
    writeFile(root / "daemons/alpha/cm/cm.h", "#include \"model/step.h\"\n");
    writeFile(root / "daemons/alpha/model/step.h", "#include \"foundation/log/kw_debug.h\"\n");
    writeFile(root / "daemons/alpha/model/step.cpp", "#include \"cm/cm.h\"\n");
    writeFile(root / "daemons/beta/core/beta.h", "#include \"foundation/log/kw_debug.h\"\n");
    writeFile(root / "commands/kwq/kwq.cpp", "#include \"common/cmd.h\"\n");
    writeFile(root / "commands/common/cmd.h", "");

    EXPECT_TRUE(foreignDaemonIncludes(root).empty());
    EXPECT_TRUE(daemonHeaderCycles(root).empty()) << "a source including the daemon object is allowed";

    writeFile(root / "daemons/alpha/model/other.cpp", "#include \"core/beta.h\"\n");
    writeFile(root / "commands/kwq/listing.cpp", "#include \"model/step.h\"\n");
    writeFile(root / "daemons/alpha/model/job.h", "#include \"cm/cm.h\"\n");
    const std::vector<std::string> foreign = foreignDaemonIncludes(root);
    ASSERT_EQ(foreign.size(), 2u);
    EXPECT_NE(std::find(foreign.begin(), foreign.end(),
                        "daemons/alpha/model/other.cpp includes \"core/beta.h\", a file of the daemon beta"),
              foreign.end());
    EXPECT_NE(std::find(foreign.begin(), foreign.end(),
                        "commands/kwq/listing.cpp includes \"model/step.h\", a file of the daemon alpha"),
              foreign.end());
    const std::vector<std::string> cycles = daemonHeaderCycles(root);
    ASSERT_EQ(cycles.size(), 1u);
    EXPECT_EQ(cycles[0], "alpha:\n    cm/cm.h -> model/step.h\n    model/job.h -> cm/cm.h");
    fs::remove_all(root);
}
