// vtxload's side files where the file or the side file is not what it seems: a file
// written again while it is sent, a side file that is a symbolic link, a side file that
// cannot be written. No run may leave a digest of bytes the receiver did not get.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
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
        bool grows;  // appended to, instead of written again
    };
    const Case cases[] = {{"same size, new content", 300000, false},
                          {"shorter", 1000, false},
                          {"grows", 300000, true}};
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
        if (c.grows) {
            std::ofstream(file, std::ios::binary | std::ios::app) << after;
        } else {
            WriteFile(file, after);
        }
        const std::string now = ReadFile(file);
        ASSERT_TRUE(vtxload.Wait(std::chrono::seconds(90)));
        EXPECT_TRUE(vtxload.ExitedWith(0));
        const std::string out = vtxload.Stdout();
        EXPECT_EQ(out.find("Sending file a.bin done"), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 7), "\n Error");
        EXPECT_FALSE(fs::exists(side));
        // Never told the end, the receiver kept nothing of it.
        EXPECT_FALSE(fs::exists(sim.storage() / "a.bin"));
        // Nothing beyond the size the file had when it was opened was sent.
        std::size_t sent = 0;
        const auto received = sim.Received();
        for (std::size_t i = 4; i < received.at(0).size(); ++i) sent += received[0][i].size();
        EXPECT_LE(sent, before.size());
        EXPECT_EQ(out.find("Transfered: " + std::to_string(before.size() + 500)),
                  std::string::npos);

        RunResult next = RunVtxload(work.path(), {sim.address(), "a.bin"});
        EXPECT_NE(next.out.find("Sending file a.bin done\n"), std::string::npos) << next.out;
        EXPECT_TRUE(ReadFile(sim.storage() / "a.bin") == now);
        EXPECT_TRUE(ReadFile(side) == Md5(now));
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
        // Sent and kept by the receiver; but no digest can be kept, which fails the file.
        EXPECT_NE(run.out.find("Sending file a.bin done\nDigest cannot be written (not a regular "
                               "file): a.bin.md5\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.substr(run.out.size() - 7), "\n Error");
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

namespace {

// Waits until the simulator has received `count` messages on connection `index`.
bool WaitForMessagesOn(const Simulator& sim, std::size_t index, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto received = sim.Received();
        if (received.size() > index && received[index].size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

TEST(side_file_test, a_digest_that_cannot_be_taken_away_keeps_the_file_from_being_sent) {
    // v1 was uploaded by root (the side file is root's); then v2 is to go from a directory
    // the uploader cannot write. Sent with the v1 digest left beside it, a revert to v1
    // would be skipped as unchanged while the receiver holds v2.
    enum class Runner { Nobody, ReadOnlyMount, NobodyWritableSideFile };
    struct Case {
        const char* what;
        Runner runner;
        bool sent;
        const char* console;
    };
    const Case cases[] = {
        {"another user, directory not writable", Runner::Nobody, false,
         "Not sent, its digest cannot be removed (Permission denied): f.bin.md5\n"
         "Log off: log.txt cannot be opened: Permission denied.\n"},
        {"read-only bind mount", Runner::ReadOnlyMount, false,
         "Not sent, its digest cannot be removed (Read-only file system): f.bin.md5\n"
         "Log off: log.txt cannot be opened: Read-only file system.\n"},
        // The side file itself can be written: emptied, it holds no digest.
        {"another user, side file writable", Runner::NobodyWritableSideFile, true,
         "Sending file f.bin done\n"},
    };
    // A private mount namespace needs / to be a mount point: not so in a chroot.
    const bool mountsOfOurOwn = std::system("/usr/bin/unshare -m true 2>/dev/null") == 0;
    std::string notRun;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.runner == Runner::ReadOnlyMount && !mountsOfOurOwn) {
            notRun += std::string(c.what) + " (unshare -m fails here, as in a chroot); ";
            continue;
        }
        TempDir work;
        fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        const fs::path file = work.path() / "f.bin";
        const fs::path side = work.path() / "f.bin.md5";
        const std::string v1 = TestBytes(1234, 51);
        const std::string v2 = TestBytes(1234, 52);
        WriteFile(file, v1);
        Simulator sim({"--fixed-time", "0"});
        RunResult first = RunVtxload(work.path(), {sim.address(), "f.bin"});
        ASSERT_EQ(ReadFile(side), Md5(v1)) << first.out;
        if (c.runner == Runner::NobodyWritableSideFile) {
            fs::permissions(side, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                      ~fs::perms::others_exec);
        }
        WriteFile(file, v2);

        std::vector<std::string> args;
        if (c.runner == Runner::ReadOnlyMount) {
            args = {"-m", "/bin/sh", "-c",
                    "mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" && "
                    "cd \"$0\" && exec \"$@\"",
                    work.path().string()};
        } else {
            args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        args.insert(args.end(), {VtxloadPath(), sim.address(), "f.bin"});
        Process second(c.runner == Runner::ReadOnlyMount ? "/usr/bin/unshare" : "/usr/bin/setpriv",
                       args, ProcessOptions{work.path(), {}, false});
        ASSERT_TRUE(second.Wait(std::chrono::seconds(60)));
        ASSERT_TRUE(second.ExitedWith(0)) << second.Stderr();
        const std::string out = second.Stdout();
        EXPECT_NE(out.find(c.console), std::string::npos) << out << second.Stderr();
        if (c.sent) {
            EXPECT_TRUE(ReadFile(sim.storage() / "f.bin") == v2);
            EXPECT_EQ(ReadFile(side), Md5(v2));
            continue;
        }
        EXPECT_EQ(out.substr(out.size() - 7), "\n Error");
        // The receiver heard the name and nothing more: it still holds v1, as the digest says.
        auto received = sim.Received();
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[1].size(), 4u);
        EXPECT_TRUE(ReadFile(sim.storage() / "f.bin") == v1);
        EXPECT_EQ(ReadFile(side), Md5(v1));
    }
    if (!notRun.empty()) GTEST_SKIP() << "the other rows passed; not run: " << notRun;
}

TEST(side_file_test, a_signal_while_close_file_awaits_its_reply_leaves_no_old_digest) {
    // The receiver keeps v2 as soon as it reads "close file" and answers 3 s later; the
    // uploader is ended 1 s into that wait. Had the v1 digest stayed, a revert to v1 would
    // be skipped as unchanged while the receiver holds v2. The three cases run side by side.
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    constexpr int kCloseFileMessage = 8;  // greeting, time, word, name, 3 chunks, close file
    struct Run {
        int signal;
        std::unique_ptr<TempDir> work;
        std::unique_ptr<Simulator> sim;
        std::unique_ptr<Process> vtxload;
    };
    const std::string v1 = TestBytes(1234, 61);
    const std::string v2 = TestBytes(1234, 62);
    std::vector<Run> runs;
    for (int signal : signals) {
        Run run{signal, std::make_unique<TempDir>(), nullptr, nullptr};
        WriteFile(run.work->path() / "f.bin", v1);
        run.sim = std::make_unique<Simulator>(
            std::vector<std::string>{"--fixed-time", "0", "--stall-reply",
                                     std::to_string(kCloseFileMessage), "--stall", "3000"});
        run.vtxload = std::make_unique<Process>(
            VtxloadPath(), std::vector<std::string>{run.sim->address(), "f.bin"},
            ProcessOptions{run.work->path(), {}, false});
        runs.push_back(std::move(run));
    }
    for (Run& run : runs) {
        ASSERT_TRUE(run.vtxload->Wait(std::chrono::seconds(60)));
        ASSERT_EQ(ReadFile(run.work->path() / "f.bin.md5"), Md5(v1));
        WriteFile(run.work->path() / "f.bin", v2);
        run.vtxload = std::make_unique<Process>(
            VtxloadPath(), std::vector<std::string>{run.sim->address(), "f.bin"},
            ProcessOptions{run.work->path(), {}, false});
    }
    for (Run& run : runs) {
        ASSERT_TRUE(WaitForMessagesOn(*run.sim, 1, kCloseFileMessage));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (Run& run : runs) run.vtxload->Signal(run.signal);
    for (Run& run : runs) {
        SCOPED_TRACE(strsignal(run.signal));
        ASSERT_TRUE(run.vtxload->Wait(std::chrono::seconds(30)));
        EXPECT_TRUE(ReadFile(run.sim->storage() / "f.bin") == v2);
        EXPECT_FALSE(fs::exists(run.work->path() / "f.bin.md5"));
        // The revert goes out.
        WriteFile(run.work->path() / "f.bin", v1);
        RunResult revert = RunVtxload(run.work->path(), {run.sim->address(), "f.bin"});
        EXPECT_NE(revert.out.find("Sending file f.bin done\n"), std::string::npos) << revert.out;
        EXPECT_TRUE(ReadFile(run.sim->storage() / "f.bin") == v1);
        EXPECT_EQ(ReadFile(run.work->path() / "f.bin.md5"), Md5(v1));
    }
}

TEST(side_file_test, a_name_too_long_for_a_side_file_is_said_to_have_none) {
    // 252 bytes and ".md5" are more than a file name may hold: no digest can be kept, and
    // the run says so instead of skipping nothing silently.
    TempDir work;
    const std::string name(252, 'n');
    const std::string content = TestBytes(700, 71);
    WriteFile(work.path() / name, content);
    Simulator sim({"--fixed-time", "0"});
    RunResult run = RunVtxload(work.path(), {sim.address(), name});
    ASSERT_TRUE(run.exited0);
    const std::string said = "Digest cannot be written (File name too long): " + name + ".md5\n";
    EXPECT_NE(run.out.find("Sending file " + name + " done\n" + said), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - 7), "\n Error");
    EXPECT_TRUE(ReadFile(sim.storage() / name) == content);
    const std::string log = ReadFile(work.path() / "log.txt");
    EXPECT_EQ(log.substr(20), said.substr(0, 99) + "\n");
}
