// INI-file profile store on POSIX: the new file is renamed into place (a new inode,
// never rewritten in place) and keeps the old file's permissions; writes through
// symbolic links replace the final target and keep the links.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vtx/platform/ini_profile_store.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ini_fixture.h"

namespace {

using initest::IniStoreTest;

// The inode number tells the two ways of writing apart: rewriting the file in place would keep it,
// while renaming a new file over the old one changes it.
TEST(ini_store_posix_test, a_write_renames_a_new_file_into_place_with_the_old_permissions) {
    // mkdtemp overwrites the X characters with the name it picks, so this must be a writable array
    // and not a pointer to a literal.
    char templ[] = "/tmp/vtx-ini-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    const std::string path = dir + "/app.ini";
    std::ofstream(path) << "[PortNum]\nCPortComboBox1001=1\n";
    // 0640 differs from the mode a new file commonly gets, so permissions that were not carried
    // over would show. Unlike a mode given at creation, chmod is not reduced by the umask.
    chmod(path.c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    platform::IniProfileStore store(path);
    EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 2));
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "renamed into place, not rewritten in place";
    // The mask removes the file type bits and leaves the permission bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    unlink(path.c_str());
    rmdir(dir.c_str());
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
        // unlink removes a link itself and not what it points to, so each case starts from an
        // empty directory whatever the one before it left.
        for (const std::string& name : Files()) unlink((dir + "/" + name).c_str());
        const std::string target = dir + "/" + c.target;
        if (c.targetExists) {
            std::ofstream(target) << "; kept\n[PortNum]\nCPortComboBox1001=1\n";
            chmod(target.c_str(), 0640);
        }
        // The names expected after the write: every link plus the target, which the write creates
        // if it was not there.
        std::set<std::string> names{c.target};
        for (const auto& link : c.links) {
            ASSERT_EQ(symlink(link.second.c_str(), (dir + "/" + link.first).c_str()), 0);
            names.insert(link.first);
        }
        struct stat before {};
        // For the target that does not exist yet stat fails, and the inode and permission checks
        // below are skipped.
        const bool existed = stat(target.c_str(), &before) == 0;

        platform::IniProfileStore store(path);
        ASSERT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 4));
        EXPECT_EQ(store.GetInt("PortNum", "CPortComboBox1001", -7), 4);

        for (const auto& link : c.links) {
            char text[4096];
            // readlink adds no terminating zero, so the string is built from the returned length.
            // An unchanged text proves that the link was not replaced by a file or pointed
            // elsewhere.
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
        // lstat does not follow links, so this shows that the target itself is a regular file.
        ASSERT_EQ(lstat(target.c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        if (existed) {
            EXPECT_NE(before.st_ino, after.st_ino) << "renamed into place, not rewritten";
            EXPECT_EQ(after.st_mode & 07777, 0640u);
        }
        EXPECT_EQ(Files(), names) << "no temporary left";
    }
}

// app.ini points to b.ini and b.ini back to app.ini, so following the links never reaches a file.
// The write has to report failure and leave both links without adding a file.
TEST_F(IniStoreTest, a_write_through_a_loop_of_links_fails_and_changes_nothing) {
    ASSERT_EQ(symlink("b.ini", path.c_str()), 0);
    ASSERT_EQ(symlink("app.ini", (dir + "/b.ini").c_str()), 0);
    platform::IniProfileStore store(path);
    EXPECT_FALSE(store.WriteInt("PortNum", "CPortComboBox1001", 4));
    struct stat st {};
    // stat would follow the loop and fail; lstat looks at the link itself.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Files(), (std::set<std::string>{"app.ini", "b.ini"}));
}

}  // namespace
