// INI-file profile store: reopen, neighbours kept, missing file, atomic replacement;
// and the port selector remembering its choice in one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "comm.h"
#include "platform/app.h"
#include "platform/ini_profile_store.h"

namespace {

namespace fs = std::filesystem;

class IniStoreTest : public ::testing::Test {
protected:
    IniStoreTest() {
        std::random_device random;
        fs::path base = fs::temp_directory_path() / "vtx-ini-";
        for (;;) {
            fs::path candidate = base.string() + std::to_string(random());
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

TEST_F(IniStoreTest, a_missing_file_reads_as_defaults_and_is_created_by_a_write) {
    platform::IniProfileStore store(path);
    EXPECT_EQ(store.GetInt("PortNum", "CPortComboBox1001", 7), 7);
    EXPECT_TRUE(Files().empty()) << "reading creates nothing";
    EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 3));
    EXPECT_EQ(Text(), "[PortNum]\nCPortComboBox1001=3\n");
    platform::IniProfileStore nowhere(dir + "/missing/app.ini");
    EXPECT_FALSE(nowhere.WriteInt("PortNum", "CPortComboBox1001", 3));
    EXPECT_EQ(nowhere.GetInt("PortNum", "CPortComboBox1001", 5), 5);
}

TEST_F(IniStoreTest, values_survive_a_reopen) {
    {
        platform::IniProfileStore store(path);
        EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 3));
        EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1002", -1));
        EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 9));
        EXPECT_TRUE(store.WriteInt("Other", "Big", -2147483647 - 1));
    }
    platform::IniProfileStore reopened(path);
    EXPECT_EQ(reopened.GetInt("PortNum", "CPortComboBox1001", 0), 9);
    EXPECT_EQ(reopened.GetInt("PortNum", "CPortComboBox1002", 0), -1);
    EXPECT_EQ(reopened.GetInt("Other", "Big", 0), -2147483647 - 1);
    EXPECT_EQ(reopened.GetInt("Other", "CPortComboBox1001", 42), 42);
}

TEST_F(IniStoreTest, other_sections_entries_and_comments_are_kept) {
    SetText(
        "; settings\r\n"
        "[Window]\r\n"
        "Left=10\r\n"
        "\r\n"
        "[portnum]\r\n"
        "Speed = 38400\r\n"
        "cportcombobox1001=1\r\n"
        "Name=abc\r\n"
        "\r\n"
        "[Last]\r\n"
        "X=1\r\n");
    platform::IniProfileStore store(path);
    EXPECT_EQ(store.GetInt("PortNum", "Speed", 0), 38400) << "names compare without case";
    EXPECT_EQ(store.GetInt("PortNum", "Name", 5), 5) << "not a number reads as the default";
    EXPECT_EQ(store.GetInt("Window", "Speed", 6), 6) << "entries belong to their section";
    EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 4));
    EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1002", 8));
    EXPECT_TRUE(store.WriteInt("New", "A", 1));
    EXPECT_EQ(Text(),
              "; settings\n"
              "[Window]\n"
              "Left=10\n"
              "\n"
              "[portnum]\n"
              "Speed = 38400\n"
              "cportcombobox1001=4\n"
              "Name=abc\n"
              "CPortComboBox1002=8\n"
              "\n"
              "[Last]\n"
              "X=1\n"
              "\n"
              "[New]\n"
              "A=1\n");
}

// On Windows the new file must replace an existing one (a plain rename refuses).
TEST_F(IniStoreTest, a_write_replaces_an_existing_file_whole_and_leaves_no_temporary) {
    SetText("[PortNum]\nCPortComboBox1001=1\n");
    platform::IniProfileStore store(path);
    for (int value : {2, 3}) {
        EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", value));
        EXPECT_EQ(Text(), "[PortNum]\nCPortComboBox1001=" + std::to_string(value) + "\n");
        EXPECT_EQ(Files(), std::set<std::string>{"app.ini"});
    }
}

TEST_F(IniStoreTest, a_write_through_a_symbolic_link_replaces_the_target_and_keeps_the_link) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // name -> link text
        std::string target;                                      // the file at the end
        bool targetExists;
    };
    const Case cases[] = {
        {"relative link", {{"app.ini", "real.ini"}}, "real.ini", true},
        {"absolute link", {{"app.ini", dir + "/real.ini"}}, "real.ini", true},
        {"chain of two links",
         {{"app.ini", "mid.ini"}, {"mid.ini", dir + "/real.ini"}},
         "real.ini",
         true},
        {"link to a file not yet there", {{"app.ini", "real.ini"}}, "real.ini", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : Files()) unlink((dir + "/" + name).c_str());
        const std::string target = dir + "/" + c.target;
        if (c.targetExists) {
            std::ofstream(target) << "; kept\n[PortNum]\nCPortComboBox1001=1\n";
            chmod(target.c_str(), 0640);
        }
        std::set<std::string> names{c.target};
        for (const auto& link : c.links) {
            ASSERT_EQ(symlink(link.second.c_str(), (dir + "/" + link.first).c_str()), 0);
            names.insert(link.first);
        }
        struct stat before {};
        const bool existed = stat(target.c_str(), &before) == 0;

        platform::IniProfileStore store(path);
        ASSERT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 4));
        EXPECT_EQ(store.GetInt("PortNum", "CPortComboBox1001", -7), 4);

        for (const auto& link : c.links) {
            char text[4096];
            const ssize_t n = readlink((dir + "/" + link.first).c_str(), text, sizeof text);
            ASSERT_GT(n, 0) << link.first << " is still a link";
            EXPECT_EQ(std::string(text, static_cast<size_t>(n)), link.second);
        }
        std::ifstream in(target);
        std::stringstream written;
        written << in.rdbuf();
        EXPECT_EQ(written.str(), c.targetExists ? "; kept\n[PortNum]\nCPortComboBox1001=4\n"
                                                : "[PortNum]\nCPortComboBox1001=4\n");
        struct stat after {};
        ASSERT_EQ(lstat(target.c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        if (existed) {
            EXPECT_NE(before.st_ino, after.st_ino) << "renamed into place, not rewritten";
            EXPECT_EQ(after.st_mode & 07777, 0640u);
        }
        EXPECT_EQ(Files(), names) << "no temporary left";
    }
}

TEST_F(IniStoreTest, a_write_through_a_loop_of_links_fails_and_changes_nothing) {
    ASSERT_EQ(symlink("b.ini", path.c_str()), 0);
    ASSERT_EQ(symlink("app.ini", (dir + "/b.ini").c_str()), 0);
    platform::IniProfileStore store(path);
    EXPECT_FALSE(store.WriteInt("PortNum", "CPortComboBox1001", 4));
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Files(), (std::set<std::string>{"app.ini", "b.ini"}));
}

TEST_F(IniStoreTest, the_port_selector_remembers_its_choice_across_runs) {
    {
        CWinApp app;
        platform::IniProfileStore store(path);
        app.SetProfileStore(&store);
        CPortComboBox combo;
        combo.SubclassDlgItem(1001, nullptr);
        combo.SelectByUser(5);
    }
    CWinApp app;
    platform::IniProfileStore store(path);
    app.SetProfileStore(&store);
    CPortComboBox combo;
    combo.SubclassDlgItem(1001, nullptr);
    EXPECT_EQ(combo.GetCurr(), 5);
}

}  // namespace
