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
