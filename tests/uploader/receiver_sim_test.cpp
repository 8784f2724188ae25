// vtx9sim itself: its command line, and that it never confirms a file it did not keep.
#include <gtest/gtest.h>

#include "harness.h"

using namespace vtxtest;

TEST(receiver_sim_test, help_goes_to_standard_output_and_errors_name_the_option) {
    TempDir storage;
    const std::string dir = storage.path().string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;  // empty: the usage text on standard output, nothing on error
    };
    const Case cases[] = {
        {{"--help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"--storage", dir, "--help"}, 0, ""},
        {{"--storage", dir, "--bogus"}, 2, "vtx9sim: unknown option --bogus\n"},
        {{"--storage", dir, "--slow"}, 2, "vtx9sim: --slow needs a value\n"},
        {{"--storage", dir, "--port", "80x"}, 2, "vtx9sim: bad value for --port: 80x\n"},
        {{"--close-after", "1"}, 2, "vtx9sim: --storage is required\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Process sim(SimulatorPath(), c.args, ProcessOptions{});
        ASSERT_TRUE(sim.Wait(std::chrono::seconds(30)));
        EXPECT_TRUE(sim.ExitedWith(c.status)) << sim.status();
        const std::string usage = "usage: vtx9sim --storage DIR [options]\n";
        if (c.error.empty()) {
            EXPECT_EQ(sim.Stdout().rfind(usage, 0), 0u) << sim.Stdout();
            EXPECT_EQ(sim.Stderr(), "");
        } else {
            // The error first, then the usage text.
            EXPECT_EQ(sim.Stderr().rfind(c.error + usage, 0), 0u) << sim.Stderr();
            EXPECT_EQ(sim.Stdout(), "");
        }
    }
}

TEST(receiver_sim_test, confirms_only_files_it_kept_and_otherwise_closes_the_connection) {
    struct Case {
        std::string what;
        std::string name;
        bool blocked;  // a directory of that name in the storage keeps the file from being stored
    };
    const Case cases[] = {
        {"longest name a file system takes", std::string(255, 'n'), false},
        {"name of a directory in the storage", "a.bin", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const std::string content = TestBytes(1234, 9);
        WriteFile(work.path() / c.name, content);
        Simulator sim({"--fixed-time", "0"});
        if (c.blocked) {
            fs::create_directories(sim.storage() / c.name / "inside");
        }
        RunResult run = RunVtxload(work.path(), {sim.address(), c.name});
        ASSERT_TRUE(run.exited0);
        const bool done = run.out.find("Sending file " + c.name + " done\n") != std::string::npos;
        EXPECT_EQ(done, !c.blocked) << run.out;
        if (c.blocked) {
            EXPECT_EQ(run.out.substr(run.out.size() - 7), "\n Error") << run.out;
            EXPECT_FALSE(fs::exists(work.path() / (c.name + ".md5")));
        } else {
            EXPECT_TRUE(ReadFile(sim.storage() / c.name) == content);
        }
        // Nothing is left behind in the storage but what it holds under the name.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(sim.storage())) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{c.name});
    }
}
