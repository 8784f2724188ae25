// vtxload against receivers whose replies slip out of step with the messages: a reply in
// two segments, or a reply sent twice. Whatever the timing, a run never ends with a side
// file or a "done" for a file the receiver did not keep. Each case runs many times, since
// the fault shows only in some interleavings.
#include <gtest/gtest.h>

#include "harness.h"

using namespace vtxtest;

namespace {

constexpr int kRounds = 12;

struct Case {
    const char* what;
    std::vector<std::string> simArgs;
};

// One run of a 1234-byte file (3 chunks) to a receiver that holds an older copy, or
// none; checks what the receiver holds against the console and the side file.
void RunOnce(const Case& c, bool olderCopy, bool digestBefore) {
    TempDir work;
    const std::string older = TestBytes(1234, 40);
    const std::string content = TestBytes(1234, 41);
    WriteFile(work.path() / "f.bin", content);
    SetMtime(work.path() / "f.bin", kFileTime);
    const fs::path side = work.path() / "f.bin.md5";
    if (digestBefore) WriteFile(side, Md5(content));
    std::vector<std::string> args = c.simArgs;
    args.push_back("--quiet");
    Simulator sim(args);
    if (olderCopy) {
        WriteFile(sim.storage() / "f.bin", older);
        SetMtime(sim.storage() / "f.bin", kFileTime - 1000);
    }
    RunResult run = RunVtxload(work.path(), {sim.address(), "f.bin"});
    ASSERT_TRUE(run.exited0);
    const std::string held = ReadFile(sim.storage() / "f.bin");
    const bool done = run.out.find("Sending file f.bin done\n") != std::string::npos;
    // "done" only for a file the receiver kept whole, and a digest only beside one.
    if (done) {
        EXPECT_TRUE(held == content) << run.out;
    }
    if (fs::exists(side)) {
        EXPECT_TRUE(held == content) << run.out;
        EXPECT_EQ(ReadFile(side), Md5(content));
    }
    // The receiver either kept the new file or still holds what it had; the latter only
    // when the run said it failed, never as a skip.
    const bool failed = run.out.size() >= 7 && run.out.substr(run.out.size() - 7) == "\n Error";
    EXPECT_TRUE(held == content || (failed && held == (olderCopy ? older : ""))) << run.out;
    // "close file" never reaches the receiver glued to the last chunk.
    auto received = sim.Received();
    ASSERT_EQ(received.size(), 1u);
    for (const std::string& message : received[0]) {
        EXPECT_FALSE(message.size() > 10 &&
                     message.compare(message.size() - 10, 10, "close file") == 0);
    }
}

}  // namespace

TEST(reply_step_test, a_late_chunk_reply_never_lets_close_file_pass_unseen) {
    // A reply one behind the chunks: "close file" would be answered by the last chunk's
    // reply while the receiver reads it as part of that chunk.
    const Case cases[] = {
        {"first chunk's reply split", {"--fixed-time", "0", "--split-reply", "5"}},
        {"second chunk's reply split", {"--fixed-time", "0", "--split-reply", "6"}},
        {"first chunk's reply sent twice, 20 ms apart",
         {"--fixed-time", "0", "--repeat-reply", "5", "--split-gap", "20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case goes on until its first fault, whatever the cases before it found.
        const bool failedBefore = HasFailure();
        for (int round = 0; round < kRounds && HasFailure() == failedBefore; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            RunOnce(c, true, false);
        }
    }
}

TEST(reply_step_test, an_early_reply_split_never_passes_for_the_files_time) {
    // Replies of 4 bytes: the reply to the daylight-saving word, one behind, would read as
    // the time of a file the receiver never had, and the stored digest would skip it.
    const Case cases[] = {
        {"greeting's reply split", {"--reply-size", "4", "--split-reply", "1"}},
        {"time's reply split", {"--reply-size", "4", "--split-reply", "2"}},
        {"greeting's reply sent twice", {"--reply-size", "4", "--repeat-reply", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool failedBefore = HasFailure();
        for (int round = 0; round < kRounds / 2 && HasFailure() == failedBefore; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            RunOnce(c, false, true);
        }
    }
}
