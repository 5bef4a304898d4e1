// Each folder is one layer and includes only the folders below it; only the window's layers see
// Qt. The camera protocol thus runs without the window, and a new folder has to be placed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

struct Layer {
    std::string Folder;
    // The project folders its files may include besides their own (ignored with AnyFolder).
    std::vector<std::string> May;
    bool Qt = false;
    bool AnyFolder = false;
};

// The whole tree. Product code first, bottom up; then what is not product code.
const std::vector<Layer> kLayers = {
    {"platform", {}},
    {"net", {"platform"}},
    {"camera", {"net", "platform"}},
    {"workers", {"camera", "net", "platform"}},
    // A run as the front ends assemble it: rules between choices, trust, journal, accounts.
    {"plan", {"workers", "camera", "net", "platform"}},
    {"ui", {"platform"}, true},
    // dist: the window icon, compiled in from the install folder.
    {"app", {"ui", "workers", "camera", "net", "platform", "dist"}, true},
    {"cli", {"plan", "workers", "camera", "net", "platform"}},
    // The site window: Qt directly, over the fleet runner; never the one-camera window's classes.
    {"site", {"plan", "workers", "camera", "net", "platform"}, true},
    // The simulated camera shares no code with the tool it stands in front of but the rate parser,
    // so that --rate and tarnwick-cli's --limit-rate read alike, and the version order of camera/,
    // so that a range a camera requires holds the versions the tool takes it to hold.
    {"tools", {"camera", "platform"}},
    {"dist", {}},
    {"bench", {}, true, true},
    {"fuzz", {}, true, true},
    {"tests", {}, true, true},
};

bool IsSource(const fs::path& path) {
    static const std::vector<std::string> kExtensions = {".h",  ".hh",  ".hpp", ".c",
                                                         ".cc", ".cpp", ".cxx", ".inl"};
    const std::string ext = path.extension().string();
    return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

bool HoldsSources(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && IsSource(entry.path())) return true;
    }
    return false;
}

// <QWidget>, <QtCore/QObject>, and Qt's few lower-case headers such as <qdrawutil.h>.
bool IsQtHeader(const std::string& name) {
    static const std::regex kQt(R"(Q.*|q[a-z0-9_]*\.h)");
    return std::regex_match(name, kQt);
}

// Every breach of layers under root, as "path:line: text (why)", paths relative to root. Folders
// at the top that hold C++ files must be in layers; hidden ones and build trees (with a
// CMakeCache.txt) are not the project's.
std::vector<std::string> Breaches(const fs::path& root, const std::vector<Layer>& layers) {
    std::vector<std::string> found;
    auto placed = [&](const std::string& folder) {
        return std::any_of(layers.begin(), layers.end(),
                           [&](const Layer& l) { return l.Folder == folder; });
    };
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_directory() || name[0] == '.' || fs::exists(entry.path() / "CMakeCache.txt"))
            continue;
        if (!placed(name) && HoldsSources(entry.path())) {
            found.push_back(name + "/: C++ files in a folder the layer table does not place");
        }
    }

    static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    for (const Layer& layer : layers) {
        const fs::path folder = root / layer.Folder;
        if (!fs::is_directory(folder)) {
            found.push_back(layer.Folder + "/: in the layer table but not in the tree");
            continue;
        }
        if (layer.AnyFolder && layer.Qt) continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file() && IsSource(entry.path())) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::ifstream in(file);
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                std::smatch include;
                if (!std::regex_search(line, include, kInclude)) continue;
                const bool quoted = include[1] == "\"";
                const std::string name = include[2];
                const size_t slash = name.find('/');
                const std::string top = slash == std::string::npos ? "" : name.substr(0, slash);
                std::string why;
                if (!quoted && IsQtHeader(name)) {
                    if (!layer.Qt) why = layer.Folder + " may not include Qt";
                } else if (quoted && top.empty()) {
                    why = "not named from the top of the tree";
                } else if (quoted || (placed(top) && fs::exists(root / name))) {
                    // A project file; <net/if.h> and the like are the system's.
                    const bool may =
                        layer.AnyFolder || top == layer.Folder ||
                        std::find(layer.May.begin(), layer.May.end(), top) != layer.May.end();
                    if (!may) why = layer.Folder + " may not include " + top + "/";
                }
                if (!why.empty()) {
                    found.push_back(fs::relative(file, root).string() + ":" +
                                    std::to_string(number) + ": " + line + " (" + why + ")");
                }
            }
        }
    }
    return found;
}

TEST(Layers, EveryFolderIncludesOnlyWhatItsLayerMay) {
    EXPECT_EQ(std::vector<std::string>{}, Breaches(TW_SOURCE_DIR, kLayers));
}

// The check itself, on a small tree with one breach of each kind.
TEST(Layers, EachKindOfBreachIsFound) {
    testsupport::TempDir root("tw-layers");
    ASSERT_TRUE(root.Valid());
    for (const char* folder : {"low", "high", "stray", "notes", ".hidden", "build-x"}) {
        fs::create_directory(root.Path() / folder);
    }
    root.Write("low/A.h",
               "#pragma once\n"
               "#include <net/if.h>\n"
               "#include \"low/B.h\"\n"
               "// #include \"high/C.h\"\n"
               "#include \"high/C.h\"\n");
    root.Write("low/A.cpp",
               "#include <QWidget>\n"
               "#include <qdrawutil.h>\n"
               "  #  include \"A.h\"\n"
               "#include <high/C.h>\n"
               "#include <queue>\n");
    root.Write("high/C.h", "#include \"low/A.h\"\n#include <QWidget>\n");
    root.Write("stray/D.h", "");
    root.Write("notes/readme.txt", "#include \"high/C.h\"\n");
    root.Write(".hidden/E.cpp", "");
    root.Write("build-x/CMakeCache.txt", "");
    root.Write("build-x/moc.cpp", "");
    const std::vector<Layer> layers = {{"low", {}}, {"high", {"low"}, true}, {"gone", {}}};

    std::vector<std::string> found = Breaches(root.Path(), layers);
    std::sort(found.begin(), found.end());
    EXPECT_EQ((std::vector<std::string>{
                  "gone/: in the layer table but not in the tree",
                  "low/A.cpp:1: #include <QWidget> (low may not include Qt)",
                  "low/A.cpp:2: #include <qdrawutil.h> (low may not include Qt)",
                  "low/A.cpp:3:   #  include \"A.h\" (not named from the top of the tree)",
                  "low/A.cpp:4: #include <high/C.h> (low may not include high/)",
                  "low/A.h:5: #include \"high/C.h\" (low may not include high/)",
                  "stray/: C++ files in a folder the layer table does not place",
              }),
              found);
}

}  // namespace
