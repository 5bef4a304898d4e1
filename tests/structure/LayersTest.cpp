// The camera protocol runs without the window: what lies below app/ never includes it, and only
// the window classes use Qt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every #include line of the C++ files below folder that matches pattern, as "file: line".
std::vector<std::string> Includes(const std::string& folder, const std::regex& pattern) {
    std::vector<std::string> hits;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(TW_SOURCE_DIR) / folder)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("#include", 0) == 0 && std::regex_search(line, pattern)) {
                hits.push_back(entry.path().filename().string() + ": " + line);
            }
        }
    }
    return hits;
}

TEST(Layers, ProtocolCodeKnowsNoWindow) {
    const std::regex app(R"(#include\s+"app/)");
    const std::regex qt(R"(#include\s+<Q)");
    for (const char* folder : {"net", "camera", "workers", "cli"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(std::vector<std::string>{}, Includes(folder, app));
        EXPECT_EQ(std::vector<std::string>{}, Includes(folder, qt));
    }
    for (const char* file : {"Clock", "Settings", "Proxy"}) {
        for (const char* ext : {".h", ".cpp"}) {
            std::ifstream in(fs::path(TW_SOURCE_DIR) / "platform" / (std::string(file) + ext));
            ASSERT_TRUE(in) << file << ext;
            std::string line;
            while (std::getline(in, line)) {
                EXPECT_FALSE(std::regex_search(line, qt)) << file << ext << ": " << line;
            }
        }
    }
}

}  // namespace
