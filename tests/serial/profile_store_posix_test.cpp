// INI-file profile store on POSIX: the new file is renamed into place (a new inode,
// never rewritten in place) and keeps the old file's permissions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/ini_profile_store.h"

namespace {

TEST(ini_store_posix_test, a_write_renames_a_new_file_into_place_with_the_old_permissions) {
    char templ[] = "/tmp/vtx-ini-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    const std::string path = dir + "/app.ini";
    std::ofstream(path) << "[PortNum]\nCPortComboBox1001=1\n";
    chmod(path.c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    platform::IniProfileStore store(path);
    EXPECT_TRUE(store.WriteInt("PortNum", "CPortComboBox1001", 2));
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "renamed into place, not rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace
