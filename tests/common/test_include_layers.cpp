// The layout rules of the source tree, read from the include lines:
// common/ is the one include root and every include names its layer;
// a layer includes only itself and the layers below it
// (foundation < records < kwapi); the folders of common/ form no cycle;
// common/foundation has no source at its top level; header guards come
// from the path; file names are snake_case.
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
    std::map<std::string, std::set<std::string>> edges;
    std::map<std::pair<std::string, std::string>, std::string> example;
    for (const fs::path& f : sourcesBelow(common)) {
        const std::string rel = fs::relative(f, common).string();
        const std::string from = folderOf(rel);
        edges[from];
        for (const std::string& inc : quotedIncludes(f)) {
            const std::string to = folderOf(inc);
            if (to == from || !fs::exists(common / inc)) continue;
            edges[from].insert(to);
            example.emplace(std::make_pair(from, to), rel + " -> " + inc);
        }
    }
    // Depth-first search; a back edge closes a cycle.
    std::map<std::string, int> state;   // 0 new, 1 on the path, 2 done
    std::vector<std::string> path;
    std::vector<std::string> cycles;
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
                cycles.push_back(c);
            } else if (state[w] == 0) {
                visit(w);
            }
        }
        path.pop_back();
        state[v] = 2;
    };
    for (const auto& e : edges)
        if (state[e.first] == 0) visit(e.first);
    for (const std::string& c : cycles) ADD_FAILURE() << "folder cycle:" << c;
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
