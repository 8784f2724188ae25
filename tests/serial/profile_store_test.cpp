// INI-file profile store: reopen, neighbours kept, missing file, atomic replacement;
// and the port selector remembering its choice in one.
#include <gtest/gtest.h>
#include <vtx/comm.h>
#include <vtx/platform/app.h>
#include <vtx/platform/ini_profile_store.h>

#include <set>
#include <string>

#include "ini_fixture.h"

namespace {

using initest::IniStoreTest;

// A missing file is no error for a read, which returns the caller's default. A write creates the
// file but not a missing directory, so the second store fails to write and still reads defaults.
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
        // The inner block destroys this store before the next one is made, so the values checked
        // below must come from the file.
        platform::IniProfileStore store(path);
        EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 3));
        EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1002", -1));
        // The second write to the same entry replaces the first: 9 is read back, not 3.
        EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 9));
        // The smallest int is written as a subtraction because 2147483648 does not fit in an int,
        // so negating that literal would not have type int.
        EXPECT_TRUE(store.WriteInt("Other", "Big", -2147483647 - 1));
    }
    platform::IniProfileStore reopened(path);
    EXPECT_EQ(reopened.GetInt("PortNum", "CPortComboBox1001", 0), 9);
    EXPECT_EQ(reopened.GetInt("PortNum", "CPortComboBox1002", 0), -1);
    EXPECT_EQ(reopened.GetInt("Other", "Big", 0), -2147483647 - 1);
    // The entry exists under PortNum but not under Other, so the default is returned.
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
    // The existing entry is found without regard to case. It keeps its place and its lower-case
    // spelling, and only the value changes from 1 to 4.
    EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 4));
    // A new entry goes after the last entry of its section, before the blank line that separates
    // it from [Last].
    EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1002", 8));
    // A section that does not exist is added at the end of the file, after a blank line.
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
    // The second round replaces a file that the store itself has written, not only the one
    // prepared by the test.
    for (int value : {2, 3}) {
        EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", value));
        EXPECT_EQ(Text(), "[PortNum]\nCPortComboBox1001=" + std::to_string(value) + "\n");
        EXPECT_EQ(Files(), std::set<std::string>{"app.ini"});
    }
}

// Each block of objects stands for one run of the program, and only the INI file carries the
// choice from the first to the second. The entry name contains the control's ID, so both runs must
// use 1001.
TEST_F(IniStoreTest, the_port_selector_remembers_its_choice_across_runs) {
    {
        CWinApp app;
        platform::IniProfileStore store(path);
        // The store must be in place before SubclassDlgItem, since attaching the control is when
        // the saved choice is read.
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
    // Nothing was selected in this second run, so 5 can only have come from the file.
    EXPECT_EQ(combo.GetCurr(), 5);
}

}  // namespace
