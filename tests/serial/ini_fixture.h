// Fixture of the INI profile store tests: a fresh directory for app.ini per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace initest {

namespace fs = std::filesystem;

// Gives each test its own temporary directory, removed with all its contents on destruction. The
// constructor only sets the path of app.ini; the file doesn't exist until something writes it.
class IniStoreTest : public ::testing::Test {
protected:
    IniStoreTest() {
        std::random_device random;
        fs::path base = fs::temp_directory_path() / "vtx-ini-";
        for (;;) {
            fs::path candidate = base.string() + std::to_string(random());
            // False means the name is already taken, so another number is drawn; other failures
            // throw and end the loop.
            if (fs::create_directory(candidate)) {
                dir = candidate.string();
                break;
            }
        }
        path = dir + "/app.ini";
    }
    ~IniStoreTest() override { fs::remove_all(dir); }
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }
    // Binary mode keeps line endings exactly as stored. A missing file reads as an empty string,
    // just like an empty one.
    std::string Text() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void SetText(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    std::string dir;
    std::string path;
};

}  // namespace initest
