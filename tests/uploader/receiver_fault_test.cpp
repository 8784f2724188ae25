// vtxload against receivers that go silent, close the connection, stall, answer with
// single bytes, slowly, in pieces or at great length, or never accept: every run ends,
// with a sound result and side file, and the receiver never keeps part of the file.
// All cases run side by side (each on its own loopback address) so that the 10 s waits
// overlap.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "harness.h"

using namespace vtxtest;

namespace {

// Messages of the exchange for a 1234-byte file: greeting, time, daylight saving, name,
// three chunks, "close file".
constexpr int kMessages = 8;
constexpr int kFirstChunk = 4;  // messages answered before the first chunk

// A listener whose accept queue is full, so that a further connect is never answered.
class FullListener {
public:
    FullListener() {
        for (unsigned n = static_cast<unsigned>(::getpid()) % 200; m_listener < 0; ++n) {
            if (n > 100000) throw std::runtime_error("no free loopback address");
            m_address = "127.0.3." + std::to_string(2 + n % 250);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(8000);
            ::inet_pton(AF_INET, m_address.c_str(), &at.sin_addr);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                ::listen(fd, 0) == 0) {
                m_listener = fd;
                m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
                if (::connect(m_filler, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                    throw std::runtime_error("cannot fill the accept queue");
                }
            } else {
                ::close(fd);
            }
        }
    }
    ~FullListener() {
        ::close(m_filler);
        ::close(m_listener);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    const std::string& address() const { return m_address; }

private:
    int m_listener = -1;
    int m_filler = -1;
    std::string m_address;
};

// What the receiver holds under the file's name after the run.
enum class Stored { Nothing, Whole };

struct Case {
    std::string what;
    std::vector<std::string> simArgs;
    bool succeeds;
    // "\nSending close file" shown: only once every chunk was answered. After a chunk
    // without a reply the receiver is never told to close, so it keeps no part of the file.
    bool closingMessage;
    bool waitsOut;  // a 10 s limit must run out
    // After the run the side file holds the file's digest; otherwise there is none. Only
    // a whole reply to the name with nothing beyond it lets a digest be stored.
    bool digestAfter;
    bool digestBefore = false;  // a side file with the file's digest exists before the run
    std::string console = "";   // must appear on the console
    Stored stored = Stored::Nothing;
};

struct Attempt {
    const Case* c;
    std::unique_ptr<TempDir> work;
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<FullListener> listener;
    std::unique_ptr<Process> vtxload;
};

}  // namespace

TEST(receiver_fault_test, every_misbehaving_receiver_ends_the_run_with_a_sound_result) {
    std::vector<Case> cases;
    // What a run says when the receiver stops at message n (0: the greeting).
    const char* steps[kMessages] = {
        "greeting", "time", "daylight-saving word", "file name", "", "", "", "close file"};
    for (int n = 0; n < kMessages; ++n) {
        const bool lastUnanswered = n == kMessages - 1;  // only "close file" goes unanswered
        const bool chunk = n >= kFirstChunk && !lastUnanswered;
        const std::string step = std::string(" (") + steps[n] + ").\n";
        // The fixed time 0 is older than the file: a sound run writes the side file.
        // Silent, the receiver still takes "close file" and keeps the whole file.
        cases.push_back({"silent after " + std::to_string(n),
                         {"--fixed-time", "0", "--silent-after", std::to_string(n)},
                         false,
                         lastUnanswered,
                         true,
                         false,
                         false,
                         "file f.bin: no reply within 10 s" + (chunk ? " (chunk).\n" : step),
                         lastUnanswered ? Stored::Whole : Stored::Nothing});
        // Closed after the last chunk's reply, the connection cannot take "close file".
        // Closing with a message unread resets the connection: "closed" or "reset".
        // Closing with a message unread resets the connection: "closed" or "reset".
        cases.push_back({"closes after " + std::to_string(n),
                         {"--fixed-time", "0", "--close-after", std::to_string(n)},
                         false,
                         false,
                         false,
                         false,
                         false,
                         chunk            ? "by the receiver (chunk).\n"
                         : lastUnanswered ? "by the receiver (before close file).\n"
                                          : "by the receiver" + step});
    }
    // A chunk whose reply comes after the 10 s limit, as a flash erase might make it.
    cases.push_back({"stalls 10.5 s on the second chunk",
                     {"--fixed-time", "0", "--stall-reply", std::to_string(kFirstChunk + 2)},
                     false,
                     false,
                     true,
                     false,
                     false,
                     "file f.bin: no reply within 10 s (chunk).\n"});
    // The time comes with more bytes than its own 4 in one read: it cannot be relied on,
    // so a file that it would show up to date is sent, and no digest kept.
    cases.push_back({"time and more in one reply, newer than the file",
                     {"--fixed-time", std::to_string(kFileTime + 1000), "--long-reply", "6"},
                     true,
                     true,
                     false,
                     false,
                     false,
                     "",
                     Stored::Whole});
    // The reply to the daylight-saving word comes in two parts, the second glued to the
    // time: read with it, the receiver's "never seen" (-1) would read as -181, and the
    // unchanged digest would skip a file the receiver does not have.
    cases.push_back({"daylight-saving reply split, its end glued to the time",
                     {"--split-reply", "3", "--split-gap", "200"},
                     true,
                     true,
                     false,
                     false,
                     true,
                     "",
                     Stored::Whole});
    // A reply to the name shorter than 4 bytes is waited for to the limit; the time then
    // cannot be relied on, so the file is sent and no digest kept.
    cases.push_back({"one-byte replies",
                     {"--fixed-time", "0", "--one-byte"},
                     true,
                     true,
                     true,
                     false,
                     false,
                     "",
                     Stored::Whole});
    cases.push_back({"one-byte reply to the name",
                     {"--fixed-time", "-1", "--one-byte"},
                     true,
                     true,
                     true,
                     false,
                     false,
                     "",
                     Stored::Whole});
    // Its one byte reads as an old time, and the side file says unchanged: sent all the same.
    cases.push_back({"one-byte reply to the name of an unchanged file",
                     {"--fixed-time", std::to_string(kFileTime + 1000), "--one-byte"},
                     true,
                     true,
                     true,
                     false,
                     true,
                     "",
                     Stored::Whole});
    cases.push_back({"slow replies",
                     {"--fixed-time", "0", "--slow", "300"},
                     true,
                     true,
                     false,
                     true,
                     false,
                     "",
                     Stored::Whole});
    // Every reply from the name on is longer than vtxload reads at once, so reply bytes
    // are still coming after the last chunk: out of step, the file is not closed, and the
    // receiver keeps none of it.
    cases.push_back({"replies longer than one read",
                     {"--fixed-time", "0", "--long-reply", "100000"},
                     false,
                     false,
                     false,
                     false,
                     false,
                     "file f.bin: replies out of step (before close file).\n"});
    // The time comes as 1 + 3 bytes, 50 ms apart: all 4 are read, so "never seen" is seen.
    cases.push_back({"time in two segments",
                     {"--split-reply", "4"},
                     true,
                     true,
                     false,
                     true,
                     true,
                     "Last file modify time on VTX-9: none (no file of that name)\n",
                     Stored::Whole});
    // Were the last 3 bytes left for the first chunk, every reply would be one behind and
    // an earlier reply would pass for that of "close file".
    cases.push_back({"time in two segments, end never confirmed",
                     {"--fixed-time", "0", "--split-reply", "4", "--silent-after",
                      std::to_string(kMessages - 1)},
                     false,
                     true,
                     true,
                     false,
                     false,
                     "",
                     Stored::Whole});
    cases.push_back({"never accepts", {}, false, false, true, false});

    const std::string content = TestBytes(1234, 7);
    std::vector<Attempt> runs;
    for (const Case& c : cases) {
        Attempt run{&c, std::make_unique<TempDir>(), nullptr, nullptr, nullptr};
        WriteFile(run.work->path() / "f.bin", content);
        SetMtime(run.work->path() / "f.bin", kFileTime);
        if (c.digestBefore) WriteFile(run.work->path() / "f.bin.md5", Md5(content));
        std::string address;
        if (c.simArgs.empty()) {
            run.listener = std::make_unique<FullListener>();
            address = run.listener->address();
        } else {
            run.sim = std::make_unique<Simulator>(c.simArgs);
            address = run.sim->address();
        }
        run.vtxload =
            std::make_unique<Process>(VtxloadPath(), std::vector<std::string>{address, "f.bin"},
                                      ProcessOptions{run.work->path(), {}, false});
        runs.push_back(std::move(run));
    }

    for (Attempt& run : runs) {
        const Case& c = *run.c;
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(run.vtxload->Wait(std::chrono::seconds(90))) << "vtxload hangs";
        // No crash and no SIGPIPE death: a normal exit with status 0.
        EXPECT_TRUE(run.vtxload->ExitedWith(0)) << run.vtxload->status();
        const std::string out = run.vtxload->Stdout();
        const fs::path side = run.work->path() / "f.bin.md5";
        EXPECT_EQ(out.find("Sending file f.bin done\n") != std::string::npos, c.succeeds) << out;
        EXPECT_EQ(out.find("\nSending close file f.bin\n") != std::string::npos, c.closingMessage)
            << out;
        EXPECT_NE(out.find(c.console), std::string::npos) << out;
        if (run.sim) {
            // Whole or nothing: never a part that a later run would take for up to date.
            const fs::path stored = run.sim->storage() / "f.bin";
            EXPECT_EQ(fs::exists(stored), c.stored == Stored::Whole);
            if (c.stored == Stored::Whole) {
                EXPECT_TRUE(ReadFile(stored) == content);
            }
        }
        if (c.succeeds) {
            EXPECT_EQ(out.find("\n Error"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.substr(out.size() < 7 ? 0 : out.size() - 7), "\n Error") << out;
        }
        // No digest that would skip the file next time unless the receiver surely has it.
        if (c.digestAfter) {
            EXPECT_EQ(ReadFile(side), Md5(content));
        } else {
            EXPECT_FALSE(fs::exists(side));
        }
        if (c.waitsOut) {
            EXPECT_GE(run.vtxload->elapsed().count(), 9500);
        }
        EXPECT_LE(run.vtxload->elapsed().count(), 40000);
        if (!run.sim) {
            EXPECT_NE(out.find("Connect failed. Error Connection timed out\n"), std::string::npos)
                << out;
        }
    }
}
