// INI-file profile store: reopen, neighbours kept, missing file, atomic replacement;
// and the port selector remembering its choice in one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "comm.h"
#include "platform/app.h"
#include "platform/ini_profile_store.h"

namespace {

class IniStoreTest : public ::testing::Test {
protected:
    IniStoreTest() {
        char templ[] = "/tmp/vtx-ini-XXXXXX";
        dir = mkdtemp(templ);
        path = dir + "/app.ini";
    }
    ~IniStoreTest() override {
        for (const std::string& name : Files()) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    std::set<std::string> Files() const {
        std::set<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") names.insert(name);
            }
            closedir(d);
        }
        return names;
    }
    std::string Text() const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void SetText(const std::string& text) { std::ofstream(path) << text; }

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

TEST_F(IniStoreTest, a_write_replaces_the_file_whole_and_leaves_no_temporary) {
    SetText("[PortNum]\nCPortComboBox1001=1\n");
    chmod(path.c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    platform::IniProfileStore store(path);
    EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 2));
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "renamed into place, not rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(Files(), std::set<std::string>{"app.ini"});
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
