// vtxload's side files where the file or the side file is not what it seems: a file
// written again while it is sent, a side file that is a symbolic link, a side file that
// cannot be written. No run may leave a digest of bytes the receiver did not get.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "harness.h"

using namespace vtxtest;

namespace {

// Waits until the simulator has received `count` messages on its first connection.
bool WaitForMessages(const Simulator& sim, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto received = sim.Received();
        if (!received.empty() && received[0].size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

TEST(side_file_test, a_file_written_again_while_it_is_sent_fails_and_the_next_run_sends_it) {
    struct Case {
        const char* what;
        std::size_t newSize;
    };
    const Case cases[] = {{"same size, new content", 300000}, {"shorter", 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const fs::path file = work.path() / "a.bin";
        const fs::path side = work.path() / "a.bin.md5";
        const std::string before = TestBytes(300000, 31);
        const std::string after = TestBytes(c.newSize, 32);
        WriteFile(file, before);
        // Replies 5 ms apart: the 600 chunks take 3 s or more.
        Simulator sim({"--quiet", "--fixed-time", "0", "--slow", "5"});
        Process vtxload(VtxloadPath(), {sim.address(), "a.bin"},
                        ProcessOptions{work.path(), {}, false});
        // A few chunks in, the file is emptied and written again in place, as cp does.
        ASSERT_TRUE(WaitForMessages(sim, 4 + 5));
        WriteFile(file, after);
        ASSERT_TRUE(vtxload.Wait(std::chrono::seconds(90)));
        EXPECT_TRUE(vtxload.ExitedWith(0));
        const std::string out = vtxload.Stdout();
        EXPECT_EQ(out.find("Sending file a.bin done"), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 7), "\n Error");
        EXPECT_FALSE(fs::exists(side));
        // Never told the end, the receiver kept nothing of it.
        EXPECT_FALSE(fs::exists(sim.storage() / "a.bin"));

        RunResult next = RunVtxload(work.path(), {sim.address(), "a.bin"});
        EXPECT_NE(next.out.find("Sending file a.bin done\n"), std::string::npos) << next.out;
        EXPECT_TRUE(ReadFile(sim.storage() / "a.bin") == after);
        EXPECT_TRUE(ReadFile(side) == Md5(after));
    }
}

TEST(side_file_test, a_side_file_that_is_a_symbolic_link_is_neither_read_nor_written_through) {
    enum class Target { Digest, Other, Missing };
    struct Case {
        const char* what;
        Target target;
    };
    const Case cases[] = {
        {"link to a file holding the file's digest", Target::Digest},
        {"link to another file", Target::Other},
        {"dangling link", Target::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const std::string content = TestBytes(700, 21);
        WriteFile(work.path() / "a.bin", content);
        SetMtime(work.path() / "a.bin", kFileTime);
        const fs::path target = work.path() / "target";
        const fs::path side = work.path() / "a.bin.md5";
        if (c.target == Target::Digest) WriteFile(target, Md5(content));
        if (c.target == Target::Other) WriteFile(target, "someone else's file");
        const std::string targetBefore = ReadFile(target);
        fs::create_symlink("target", side);
        // Older than the file: only a stored digest could skip it.
        Simulator sim({"--fixed-time", "0"});
        RunResult run = RunVtxload(work.path(), {sim.address(), "a.bin"});
        ASSERT_TRUE(run.exited0);
        EXPECT_NE(run.out.find("Sending file a.bin done\n"), std::string::npos) << run.out;
        EXPECT_TRUE(ReadFile(sim.storage() / "a.bin") == content);
        ASSERT_TRUE(fs::is_symlink(side));
        EXPECT_EQ(fs::read_symlink(side), "target");
        EXPECT_EQ(fs::exists(target), c.target != Target::Missing);
        EXPECT_EQ(ReadFile(target), targetBefore);
    }
}

TEST(side_file_test, a_side_file_that_cannot_be_written_after_an_upload_is_removed) {
    // The side file holds the digest of an older content. A file size limit of 0 stands in
    // for a full disk: the new digest cannot be written.
    TempDir work;
    const std::string content = TestBytes(700, 22);
    WriteFile(work.path() / "a.bin", content);
    const fs::path side = work.path() / "a.bin.md5";
    WriteFile(side, Md5("older content"));
    Simulator sim({"--fixed-time", "0"});
    Process vtxload(VtxloadPath(), {sim.address(), "a.bin"},
                    ProcessOptions{work.path(), {}, false, false, 0});
    ASSERT_TRUE(vtxload.Wait(std::chrono::seconds(60)));
    EXPECT_TRUE(vtxload.ExitedWith(0));
    EXPECT_TRUE(ReadFile(sim.storage() / "a.bin") == content);  // the receiver confirmed it
    EXPECT_FALSE(fs::exists(side));
}

TEST(side_file_test, a_file_changed_in_place_in_a_part_already_sent_fails_and_is_sent_next_time) {
    // Bytes already sent change in place, size unchanged: everything sent is the old
    // content, yet the file no longer is. The receiver would keep the old bytes dated this
    // second, and within that second a later run would take them for up to date.
    struct Case {
        const char* what;
        bool timeSetBack;  // the modification time is put back: only the change time moves
    };
    const Case cases[] = {{"new modification time", false}, {"modification time set back", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const fs::path file = work.path() / "a.bin";
        const std::string before = TestBytes(300000, 33);
        std::string after = before;
        after.replace(0, 400, TestBytes(400, 34));
        WriteFile(file, before);
        SetMtime(file, kFileTime);
        // Replies 5 ms apart: the 600 chunks take 3 s or more.
        Simulator sim({"--quiet", "--fixed-time", "0", "--slow", "5"});
        Process vtxload(VtxloadPath(), {sim.address(), "a.bin"},
                        ProcessOptions{work.path(), {}, false});
        ASSERT_TRUE(WaitForMessages(sim, 4 + 5));
        {
            std::fstream inPlace(file, std::ios::in | std::ios::out | std::ios::binary);
            inPlace.write(after.data(), 400);
        }
        if (c.timeSetBack) SetMtime(file, kFileTime);
        ASSERT_TRUE(vtxload.Wait(std::chrono::seconds(90)));
        EXPECT_TRUE(vtxload.ExitedWith(0));
        const std::string out = vtxload.Stdout();
        EXPECT_NE(out.find("\nFile a.bin changed while it was sent; file not closed\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Sending close file"), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 7), "\n Error");
        EXPECT_FALSE(fs::exists(work.path() / "a.bin.md5"));
        EXPECT_FALSE(fs::exists(sim.storage() / "a.bin"));

        RunResult next = RunVtxload(work.path(), {sim.address(), "a.bin"});
        EXPECT_NE(next.out.find("Sending file a.bin done\n"), std::string::npos) << next.out;
        EXPECT_TRUE(ReadFile(sim.storage() / "a.bin") == after);
        EXPECT_TRUE(ReadFile(work.path() / "a.bin.md5") == Md5(after));
    }
}
