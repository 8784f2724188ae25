// vtx9sim itself: its command line, and that it never confirms a file it did not keep.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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
        {{"--storage", dir, "--reply-size", "513"},
         2,
         "vtx9sim: bad value for --reply-size: 513\n"},
        {{"--storage", dir, "--repeat-reply", "0"},
         2,
         "vtx9sim: bad value for --repeat-reply: 0\n"},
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

namespace {

// A host that has connected to the simulator and sent `messages`, each answered (or the
// last still waiting for its reply when `awaitLast` is false).
class Host {
public:
    Host(const std::string& address, const std::vector<std::string>& messages, bool awaitLast)
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(8000);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            throw std::runtime_error("cannot connect to vtx9sim");
        }
        for (std::size_t i = 0; i < messages.size(); ++i) {
            char reply[512];
            if (::send(m_fd, messages[i].data(), messages[i].size(), 0) < 0 ||
                ((i + 1 < messages.size() || awaitLast) &&
                 ::recv(m_fd, reply, sizeof reply, 0) <= 0)) {
                throw std::runtime_error("vtx9sim did not answer");
            }
        }
    }
    ~Host() { ::close(m_fd); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

private:
    int m_fd;
};

}  // namespace

TEST(receiver_sim_test, ends_with_status_0_on_sigint_and_sigterm) {
    const std::vector<std::string> toChunk{"VTX-9?", std::string(4, '\1'), std::string(4, '\0'),
                                           "a.bin", TestBytes(500, 1)};
    struct Case {
        const char* what;
        int signal;
        std::vector<std::string> simArgs;
        std::vector<std::string> sent;  // by a host still connected when the signal comes
        bool awaitLast;
    };
    const Case cases[] = {
        {"SIGTERM, waiting for a host", SIGTERM, {}, {}, true},
        {"SIGINT, waiting for a host", SIGINT, {}, {}, true},
        {"SIGTERM, a file half received", SIGTERM, {}, toChunk, true},
        {"SIGINT, a file half received", SIGINT, {}, toChunk, true},
        // In the middle of a long wait before a reply.
        {"SIGTERM, stalling", SIGTERM, {"--stall-reply", "5", "--stall", "60000"}, toChunk, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Simulator sim(c.simArgs);
        std::unique_ptr<Host> host;
        if (!c.sent.empty()) host = std::make_unique<Host>(sim.address(), c.sent, c.awaitLast);
        // The last message has been read (and a part file made) before the signal.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!c.sent.empty() &&
               (sim.Received().empty() || sim.Received()[0].size() < c.sent.size())) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sim.process().Signal(c.signal);
        ASSERT_TRUE(sim.process().Wait(std::chrono::seconds(5)));
        EXPECT_TRUE(sim.process().ExitedWith(0)) << sim.process().status();
        EXPECT_EQ(sim.process().Stderr(), "");
        // A file half received is discarded: nothing is left in the storage.
        EXPECT_TRUE(fs::is_empty(sim.storage()));
    }
}

namespace {

// Connects to the simulator, sends `bytes` in one send, and reads what comes within
// `quietMs` of the last byte.
std::string SendAndCollect(const std::string& address, const std::string& bytes, int quietMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(8000);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) {
        timeval limit{0, quietMs * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[512];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, n);
    }
    ::close(fd);
    return got;
}

}  // namespace

TEST(receiver_sim_test, answers_glued_opening_messages_one_by_one_sized_and_repeated_as_told) {
    // Greeting, time and daylight-saving word in one send: taken apart by their lengths.
    const std::string opening = "VTX-9?" + std::string(4, '\1') + std::string(4, '\0');
    struct Case {
        const char* what;
        std::vector<std::string> simArgs;
        std::string replies;
    };
    const std::string ok4("OK\0\0", 4);
    const Case cases[] = {
        {"plain", {}, "OKOKOK"},
        {"4-byte replies", {"--reply-size", "4"}, ok4 + ok4 + ok4},
        {"1-byte replies", {"--reply-size", "1"}, "OOO"},
        {"time's reply repeated", {"--repeat-reply", "2", "--split-gap", "10"}, "OKOKOKOK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Simulator sim(c.simArgs);
        EXPECT_EQ(SendAndCollect(sim.address(), opening, 300), c.replies);
        auto received = sim.Received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0], (Messages{"VTX-9?", std::string(4, '\1'), std::string(4, '\0')}));
    }
}
