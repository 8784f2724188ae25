// vtxload end to end: the real process against vtx9sim over loopback. Byte stream,
// console texts, the skip decision with its side files, the command line and log.txt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "harness.h"

using namespace vtxtest;

namespace {

// Nothing listens here; simulators never take addresses in 127.0.2.0/24.
const char kRefusingAddress[] = "127.0.2.1";

long long FromInt32Le(const std::string& bytes) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return static_cast<int>(value);
}

std::string UtcFields(long long when) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return std::to_string(utc.tm_hour) + ":" + std::to_string(utc.tm_min) + ":" +
           std::to_string(utc.tm_sec) + " " + std::to_string(utc.tm_mday) + "." +
           std::to_string(utc.tm_mon + 1) + "." + std::to_string(utc.tm_year + 1900);
}

// The messages of an exchange that sends `content` named `name` (time word not checked).
void ExpectUpload(const Messages& got, const std::string& name, const std::string& content) {
    std::size_t chunks = (content.size() + 499) / 500;
    ASSERT_EQ(got.size(), 4 + chunks + 1);
    EXPECT_EQ(got[0], "VTX-9?");
    EXPECT_EQ(got[1].size(), 4u);
    EXPECT_EQ(got[2], std::string(4, '\0'));
    EXPECT_EQ(got[3], name);
    for (std::size_t i = 0; i < chunks; ++i) EXPECT_EQ(got[4 + i], content.substr(i * 500, 500));
    EXPECT_EQ(got.back(), "close file");
}

// True when `log` is exactly one entry: a timestamp and then `message`.
bool IsOneEntry(const std::string& log, const std::string& message) {
    return log.size() == 20 + message.size() && IsLogStamp(log.substr(0, 20)) &&
           log.substr(20) == message;
}

}  // namespace

TEST(vtxload_test, sends_a_1234_byte_file_as_the_exact_byte_stream_and_console_text) {
    TempDir work;
    const std::string content = TestBytes(1234, 1);
    WriteFile(work.path() / "f1234.bin", content);
    SetMtime(work.path() / "f1234.bin", kFileTime);
    Simulator sim;

    long long before = std::time(nullptr);
    // A zone in daylight-saving time in December: the word sent must still be 0.
    RunResult run = RunVtxload(work.path(), {sim.address(), "f1234.bin"}, {"TZ=Australia/Sydney"});
    long long after = std::time(nullptr);
    ASSERT_TRUE(run.exited0) << run.status;

    auto received = sim.Received();
    ASSERT_EQ(received.size(), 1u);
    ExpectUpload(received[0], "f1234.bin", content);
    long long sentTime = FromInt32Le(received[0][1]);
    EXPECT_GE(sentTime, before);
    EXPECT_LE(sentTime, after);

    const std::string expected = "Socket created\n\nConnecting " + sim.address() +
                                 "...\nSend current time to VTX-9: " + UtcFields(sentTime) +
                                 "\nSend Daylight Saving Time:0\n"
                                 "Sending file f1234.bin...\n"
                                 "Last file modify time on VTX-9: none (no file of that name)\n"
                                 "Last file modify time on PC: 21:5:7 14.12.2015\n"
                                 "\rTransfered: 500 of 1234  40% "
                                 "\rTransfered: 1000 of 1234  81% "
                                 "\rTransfered: 1234 of 1234  100% "
                                 "\nSending close file f1234.bin\n"
                                 "Sending file f1234.bin done\n";
    EXPECT_EQ(WithoutBitrate(run.out), expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(sim.storage() / "f1234.bin"), content);
    // The confirmed upload leaves the digest of what was sent; nothing was logged.
    EXPECT_EQ(ReadFile(work.path() / "f1234.bin.md5"), Md5(content));
    EXPECT_FALSE(fs::exists(work.path() / "log.txt"));
}

TEST(vtxload_test, decides_by_forced_mode_receiver_time_and_stored_digest) {
    enum class Receiver { NeverSeen, Equal, Newer, SecondOlder, Older };
    enum class Side { None, Digest, Stale, Short10, Digest20 };
    struct Case {
        const char* what;
        bool force;
        Receiver receiver;
        Side side;
        const char* path;
        std::size_t size;
        bool sent;
        Side sideAfter;       // after a skip, Stale/None/Digest20 mean: left as it was
        const char* console;  // must appear on the console
    };
    const Case cases[] = {
        {"forced, receiver newer", true, Receiver::Newer, Side::Stale, "a.bin", 1234, true,
         Side::Digest, "Sending file a.bin done\n"},
        // Confirmed: the older digest goes, or a roll-back to that content would be skipped.
        {"receiver never saw it", false, Receiver::NeverSeen, Side::Stale, "a.bin", 700, true,
         Side::Digest, "Last file modify time on VTX-9: none (no file of that name)\n"},
        // The same whole second: an edit within the second of the upload is newer than the
        // receiver's copy, so only the digest can tell.
        {"receiver time equal, no digest", false, Receiver::Equal, Side::None, "a.bin", 700, true,
         Side::Digest, "Sending file a.bin done\n"},
        {"receiver time equal, digest changed", false, Receiver::Equal, Side::Stale, "a.bin", 700,
         true, Side::Digest, "Sending file a.bin done\n"},
        {"receiver time equal, digest unchanged", false, Receiver::Equal, Side::Digest, "a.bin",
         700, false, Side::Digest, "File a.bin was not changed since last time.\n"},
        {"receiver time newer", false, Receiver::Newer, Side::Stale, "a.bin", 700, false,
         Side::Stale, "File up to date. No need to upload file a.bin\n"},
        {"receiver copy one second older", false, Receiver::SecondOlder, Side::Stale, "a.bin", 700,
         true, Side::Digest, "Sending file a.bin done\n"},
        {"digest unchanged", false, Receiver::Older, Side::Digest, "sub/a.bin", 700, false,
         Side::Digest, "File sub/a.bin was not changed since last time.\n"},
        {"20-byte side file, first 16 match", false, Receiver::Older, Side::Digest20, "a.bin", 700,
         false, Side::Digest20, "File a.bin was not changed since last time.\n"},
        {"digest changed", false, Receiver::Older, Side::Stale, "a.bin", 1001, true, Side::Digest,
         "Sending file a.bin done\n"},
        {"no side file, name ending in .md5", false, Receiver::Older, Side::None, "x.md5", 10, true,
         Side::Digest, "Sending file x.md5 done\n"},
        {"10-byte side file", false, Receiver::Older, Side::Short10, "a.bin", 500, true,
         Side::Digest, "Sending file a.bin done\n"},
        {"empty file", false, Receiver::Older, Side::None, "e.bin", 0, true, Side::Digest,
         "Last file modify time on PC: 21:5:7 14.12.2015\n"
         "\nSending close file e.bin\nSending file e.bin done\n"},
        {"path with directories", false, Receiver::Older, Side::None, "sub/dir/b.bin", 1500, true,
         Side::Digest, "Sending file b.bin done\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        fs::path file = work.path() / c.path;
        fs::create_directories(file.parent_path());
        const std::string content = TestBytes(c.size, static_cast<unsigned>(c.size));
        WriteFile(file, content);
        SetMtime(file, kFileTime);
        const std::string digest = Md5(content);
        const std::string stale = Md5("something else");
        fs::path side = file.string() + ".md5";
        switch (c.side) {
            case Side::None:
                break;
            case Side::Digest:
                WriteFile(side, digest);
                break;
            case Side::Stale:
                WriteFile(side, stale);
                break;
            case Side::Short10:
                WriteFile(side, digest.substr(0, 10));
                break;
            case Side::Digest20:
                WriteFile(side, digest + "tail");
                break;
        }
        std::vector<std::string> simArgs;
        if (c.receiver == Receiver::Equal) simArgs = {"--fixed-time", std::to_string(kFileTime)};
        if (c.receiver == Receiver::Newer) {
            simArgs = {"--fixed-time", std::to_string(kFileTime + 1000)};
        }
        if (c.receiver == Receiver::SecondOlder)
            simArgs = {"--fixed-time", std::to_string(kFileTime - 1)};
        if (c.receiver == Receiver::Older) simArgs = {"--fixed-time", "0"};
        Simulator sim(simArgs);
        std::vector<std::string> args{sim.address()};
        if (c.force) args.push_back("forceupload");
        args.push_back(c.path);

        RunResult run = RunVtxload(work.path(), args);
        ASSERT_TRUE(run.exited0);
        EXPECT_NE(run.out.find(c.console), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("\n Error"), std::string::npos) << run.out;
        auto received = sim.Received();
        ASSERT_EQ(received.size(), 1u);
        const std::string name = fs::path(c.path).filename().string();
        if (c.sent) {
            ExpectUpload(received[0], name, content);
            EXPECT_EQ(ReadFile(sim.storage() / name), content);
            // No progress text for an empty file.
            EXPECT_EQ(c.size == 0, run.out.find("Transfered") == std::string::npos);
        } else {
            ASSERT_EQ(received[0].size(), 4u);  // greeting, time, daylight saving, name
            EXPECT_EQ(received[0][3], name);
            EXPECT_EQ(run.out.find("Sending close file"), std::string::npos);
        }
        switch (c.sideAfter) {
            case Side::None:
                EXPECT_FALSE(fs::exists(side));
                break;
            case Side::Digest:
                EXPECT_EQ(ReadFile(side), digest);
                break;
            case Side::Stale:
                EXPECT_EQ(ReadFile(side), stale);
                break;
            case Side::Digest20:
                EXPECT_EQ(ReadFile(side), digest + "tail");
                break;
            case Side::Short10:
                FAIL();
                break;
        }
    }
}

TEST(vtxload_test, receiver_remembers_an_upload_so_the_next_run_skips_it) {
    TempDir work;
    WriteFile(work.path() / "user.bin", TestBytes(900, 3));
    SetMtime(work.path() / "user.bin", kFileTime);
    Simulator sim;
    RunResult first = RunVtxload(work.path(), {sim.address(), "user.bin"});
    RunResult second = RunVtxload(work.path(), {sim.address(), "user.bin"});
    EXPECT_NE(first.out.find("Sending file user.bin done\n"), std::string::npos) << first.out;
    EXPECT_NE(second.out.find("File up to date. No need to upload file user.bin\n"),
              std::string::npos)
        << second.out;
    auto received = sim.Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].size(), 4u);
}

TEST(vtxload_test, tries_every_file_in_order_and_reports_a_missing_one) {
    TempDir work;
    WriteFile(work.path() / "a.bin", TestBytes(600, 4));
    WriteFile(work.path() / "c.bin", TestBytes(300, 5));
    Simulator sim;
    RunResult run = RunVtxload(work.path(), {sim.address(), "a.bin", "missing.bin", "c.bin"});
    ASSERT_TRUE(run.exited0);

    std::size_t a = run.out.find("Sending file a.bin done\n");
    std::size_t missing = run.out.find("Sending file missing.bin...File open error missing.bin.\n");
    std::size_t c = run.out.find("Sending file c.bin done\n");
    ASSERT_NE(a, std::string::npos) << run.out;
    ASSERT_NE(missing, std::string::npos) << run.out;
    ASSERT_NE(c, std::string::npos) << run.out;
    EXPECT_LT(a, missing);
    EXPECT_LT(missing, c);
    EXPECT_EQ(run.out.substr(run.out.size() - 7), "\n Error");
    EXPECT_EQ(run.out.find("\n Error"), run.out.size() - 7);
    // Three exchanges, each followed by a 50 ms pause.
    EXPECT_GE(run.elapsed.count(), 150);

    auto received = sim.Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].size(), 3u);  // the receiver never got the missing file's name
    EXPECT_TRUE(IsOneEntry(ReadFile(work.path() / "log.txt"), "File open error missing.bin.\n"));
}

TEST(vtxload_test, a_path_that_is_not_a_regular_file_fails_before_the_receiver_hears_its_name) {
    enum class Make { Nothing, Fifo, FifoWithWriter, Directory, LinkToZero };
    struct Case {
        const char* path;  // as given to vtxload
        const char* name;  // its base name
        Make make;
    };
    const Case cases[] = {
        {"fifo", "fifo", Make::Fifo},
        {"fed", "fed", Make::FifoWithWriter},
        {"/dev/zero", "zero", Make::Nothing},
        {"/dev/null", "null", Make::Nothing},
        {"zero-link", "zero-link", Make::LinkToZero},
        {"dir", "dir", Make::Directory},
        {"dir/", "dir", Make::Directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir work;
        const std::string content = TestBytes(700, 8);
        WriteFile(work.path() / "ok.bin", content);
        const fs::path at = work.path() / c.path;
        int writer = -1;  // holds the FIFO open for writing, with data waiting in it
        switch (c.make) {
            case Make::Nothing:
                break;
            case Make::Fifo:
            case Make::FifoWithWriter:
                ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
                if (c.make == Make::FifoWithWriter) {
                    writer = ::open(at.c_str(), O_RDWR | O_NONBLOCK);
                    ASSERT_EQ(::write(writer, "data", 4), 4);
                }
                break;
            case Make::Directory:
                fs::create_directory(at);
                break;
            case Make::LinkToZero:
                fs::create_symlink("/dev/zero", at);
                break;
        }
        Simulator sim;
        Process vtxload(VtxloadPath(), {sim.address(), c.path, "ok.bin"},
                        ProcessOptions{work.path(), {}, false});
        const bool ended = vtxload.Wait(std::chrono::seconds(30));
        if (writer >= 0) ::close(writer);
        if (!ended) {
            ADD_FAILURE() << "vtxload hangs";
            continue;
        }
        EXPECT_TRUE(vtxload.ExitedWith(0));
        const std::string out = vtxload.Stdout();
        const std::string refused =
            std::string("Sending file ") + c.name + "...File open error " + c.name + ".\n";
        std::size_t failed = out.find(refused);
        ASSERT_NE(failed, std::string::npos) << out;
        // The run goes on with the next file, and the failure shows at the end.
        EXPECT_NE(out.find("Sending file ok.bin done\n", failed), std::string::npos) << out;
        EXPECT_EQ(out.find("\n Error"), out.size() - 7) << out;
        EXPECT_TRUE(IsOneEntry(ReadFile(work.path() / "log.txt"),
                               std::string("File open error ") + c.name + ".\n"));
        auto received = sim.Received();
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[0].size(), 3u);  // greeting, time, daylight saving: never the name
        EXPECT_TRUE(ReadFile(sim.storage() / "ok.bin") == content);
        EXPECT_FALSE(fs::exists(sim.storage() / c.name));
    }
}

TEST(vtxload_test, a_fifo_as_side_file_or_log_file_never_holds_up_the_run) {
    struct Case {
        const char* fifo;  // made a FIFO that nobody opens
        const char* file;  // the file given to vtxload
        const char* console;
    };
    const Case cases[] = {
        // The side file cannot be read or written: the file counts as changed and is sent.
        {"a.bin.md5", "a.bin", "Sending file a.bin done\n"},
        // The log entry is lost; the console still shows the message, and that the log is off.
        {"log.txt", "missing.bin",
         "Sending file missing.bin...File open error missing.bin.\n"
         "Log off: log.txt is not a regular file.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fifo);
        TempDir work;
        WriteFile(work.path() / "a.bin", "content");
        ASSERT_EQ(::mkfifo((work.path() / c.fifo).c_str(), 0644), 0);
        Simulator sim({"--fixed-time", "0"});
        Process vtxload(VtxloadPath(), {sim.address(), c.file},
                        ProcessOptions{work.path(), {}, false});
        if (!vtxload.Wait(std::chrono::seconds(30))) {
            ADD_FAILURE() << "vtxload hangs";
            continue;
        }
        EXPECT_TRUE(vtxload.ExitedWith(0));
        EXPECT_NE(vtxload.Stdout().find(c.console), std::string::npos) << vtxload.Stdout();
        EXPECT_EQ(fs::status(work.path() / c.fifo).type(), fs::file_type::fifo);
    }
}

TEST(vtxload_test, a_file_replaced_while_the_receiver_answers_its_name_is_not_closed) {
    // The file is replaced (as an editor or a build saves it) while vtxload waits for the
    // reply to its name, after it has opened the old one. Sent and closed, the old content
    // would stand on the receiver dated this run, and the new one could pass for up to
    // date: the run fails without "close file", and the next one sends the new content.
    TempDir work;
    const std::string before = TestBytes(400, 11);
    const std::string after = TestBytes(400, 12);
    WriteFile(work.path() / "a.bin", before);
    WriteFile(work.path() / "new.bin", after);
    Simulator sim({"--fixed-time", "0", "--slow", "500"});
    Process vtxload(VtxloadPath(), {sim.address(), "a.bin"},
                    ProcessOptions{work.path(), {}, false});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto received = sim.Received();
        if (!received.empty() && received[0].size() >= 4) break;  // the name has arrived
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the name never arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    fs::rename(work.path() / "new.bin", work.path() / "a.bin");
    ASSERT_TRUE(vtxload.Wait(std::chrono::seconds(60)));
    const std::string out = vtxload.Stdout();
    EXPECT_NE(out.find("\nFile a.bin changed while it was sent; file not closed\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Sending close file"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(sim.storage() / "a.bin"));
    EXPECT_FALSE(fs::exists(work.path() / "a.bin.md5"));

    RunResult next = RunVtxload(work.path(), {sim.address(), "a.bin"});
    EXPECT_NE(next.out.find("Sending file a.bin done\n"), std::string::npos) << next.out;
    EXPECT_TRUE(ReadFile(sim.storage() / "a.bin") == after);
    EXPECT_TRUE(ReadFile(work.path() / "a.bin.md5") == Md5(after));
}

TEST(vtxload_test, a_file_that_cannot_be_read_as_measured_fails_before_a_byte_is_sent) {
    struct Case {
        const char* path;
        const char* logged;
    };
    const Case cases[] = {
        // A regular file that opens but whose every read fails: the process's own memory
        // at address 0.
        {"/proc/self/mem", "File read error mem: Input/output error.\n"},
        // A file whose size (0) tells nothing of what it holds.
        {"/proc/version", "File version holds more than its size of 0 bytes; not sent.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir work;
        Simulator sim({"--fixed-time", "0"});
        RunResult run = RunVtxload(work.path(), {sim.address(), c.path});
        ASSERT_TRUE(run.exited0);
        EXPECT_NE(run.out.find(std::string("\n") + c.logged), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Transfered"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Sending close file"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.substr(run.out.size() - 7), "\n Error");
        EXPECT_TRUE(IsOneEntry(ReadFile(work.path() / "log.txt"), c.logged));
        // The receiver heard the name but no byte of the file, and keeps nothing.
        auto received = sim.Received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].size(), 4u);
        EXPECT_FALSE(fs::exists(sim.storage() / fs::path(c.path).filename()));
    }
}

TEST(vtxload_test, closing_waits_for_the_receiver_only_a_short_bounded_time) {
    TempDir work;
    const std::vector<std::string> files{"a.bin", "b.bin", "c.bin", "d.bin"};
    for (const std::string& file : files) WriteFile(work.path() / file, TestBytes(900, 2));
    {
        // A receiver that closes as soon as vtxload has: no wait is added to any file
        // (were each close to wait out its bound, four files would take 8 s).
        Simulator sim({"--fixed-time", "0"});
        std::vector<std::string> args{sim.address()};
        args.insert(args.end(), files.begin(), files.end());
        RunResult run = RunVtxload(work.path(), args);
        EXPECT_NE(run.out.find("Sending file d.bin done\n"), std::string::npos) << run.out;
        EXPECT_LT(run.elapsed.count(), 5000);
    }
    {
        // A receiver that keeps the connection open, sending all the while: the close gives
        // up after 2 s.
        Simulator sim({"--fixed-time", "0", "--hold-open", "60000"});
        RunResult run = RunVtxload(work.path(), {sim.address(), "forceupload", "a.bin"});
        EXPECT_NE(run.out.find("Sending file a.bin done\n"), std::string::npos) << run.out;
        EXPECT_GE(run.elapsed.count(), 1900);
        EXPECT_LT(run.elapsed.count(), 15000);
        EXPECT_TRUE(ReadFile(sim.storage() / "a.bin") == TestBytes(900, 2));
    }
}

TEST(vtxload_test, refused_connection_is_reported_and_logged) {
    TempDir work;
    WriteFile(work.path() / "a.bin", "data");
    RunResult run = RunVtxload(work.path(), {kRefusingAddress, "a.bin"});
    ASSERT_TRUE(run.exited0);
    EXPECT_EQ(run.out, "Socket created\nConnect failed. Error Connection refused\n\n Error");
    EXPECT_TRUE(IsOneEntry(ReadFile(work.path() / "log.txt"),
                           "Connect failed. Error Connection refused\n"));
    EXPECT_FALSE(fs::exists(work.path() / "a.bin.md5"));
}

TEST(vtxload_test, unresolvable_name_is_reported_in_order_with_the_console_text) {
    TempDir work;
    WriteFile(work.path() / "a.bin", "data");
    // A label longer than 63 characters fails inside the resolver: no query is sent.
    const std::string name = std::string(70, 'x') + ".invalid";
    // Standard error shares the output file, as with `vtxload ... >run.txt 2>&1`.
    Process vtxload(VtxloadPath(), {name, "a.bin"}, ProcessOptions{work.path(), {}, false, true});
    ASSERT_TRUE(vtxload.Wait(std::chrono::seconds(60)));
    EXPECT_TRUE(vtxload.ExitedWith(0));
    const std::string out = vtxload.Stdout();
    const std::string head = "Socket created\ngethostbyname: ";
    const std::string logged = "Failed to resolve hostname " + name + " (file a.bin)\n";
    const std::string tail = "\n" + logged + "\n Error";
    ASSERT_GT(out.size(), head.size() + tail.size()) << out;
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    // The resolver's text is one line.
    EXPECT_EQ(out.find('\n', head.size()), out.size() - tail.size()) << out;
    // The name is too long for the 99 characters of the entry.
    const std::string log = ReadFile(work.path() / "log.txt");
    EXPECT_EQ(log.substr(20), logged.substr(0, 99) + "\n") << log;
}

TEST(vtxload_test, resolves_a_host_name_for_every_exchange) {
    TempDir work;
    WriteFile(work.path() / "a.bin", "one");
    WriteFile(work.path() / "b.bin", "two");
    Simulator sim({}, "127.0.0.1");
    RunResult run = RunVtxload(work.path(), {"localhost", "a.bin", "b.bin"});
    ASSERT_TRUE(run.exited0);
    const std::string exchange =
        "Socket created\nlocalhost resolved to 127.0.0.1\n\nConnecting localhost...";
    std::size_t first = run.out.find(exchange);
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(exchange, first + 1), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Sending file b.bin done\n"), std::string::npos);
    EXPECT_EQ(sim.Received().size(), 2u);
}

TEST(vtxload_test, argument_errors_show_usage_and_forceupload_is_only_the_second_argument) {
    const std::string usage =
        "Error arguments.\n"
        "vtxload - base uploader for Norvale VTX-9.\n\rVersion 0.3\r\n"
        "\r\nCommand line: vtxload [vtx-9 ip] [file 1] [file 2] ... [file n]\r\n"
        "Example: ./vtxload 192.168.0.2 user.bin prog.bin nit.bin\r\n"
        "Example: ./vtxload 192.168.0.2 forceupload user.bin prog.bin nit.bin\r\n\r\n";
    struct Case {
        std::vector<std::string> args;  // "@" stands for the simulator's address
        std::string console;            // the whole console output, or a part of it
        bool whole;
        bool logged;
        std::size_t connections;
    };
    const Case cases[] = {
        {{}, usage, true, true, 0},
        {{"@"}, usage, true, true, 0},
        // Forced mode, but no file: an argument error like any other.
        {{"@", "forceupload"}, usage, true, true, 0},
        // Not the second argument: a file name, and forced mode stays off.
        {{"@", "a.bin", "forceupload"}, "File open error forceupload.\n", false, true, 2},
        // Case-sensitive: a file name too.
        {{"@", "FORCEUPLOAD", "a.bin"}, "File open error FORCEUPLOAD.\n", false, true, 2},
    };
    for (const Case& c : cases) {
        TempDir work;
        WriteFile(work.path() / "a.bin", "content");
        SetMtime(work.path() / "a.bin", kFileTime);
        Simulator sim({"--fixed-time", std::to_string(kFileTime + 1)});
        std::vector<std::string> args;
        for (const auto& arg : c.args) args.push_back(arg == "@" ? sim.address() : arg);
        SCOPED_TRACE(testing::PrintToString(args));
        RunResult run = RunVtxload(work.path(), args);
        ASSERT_TRUE(run.exited0);
        if (c.whole) {
            EXPECT_EQ(run.out, c.console);
        } else {
            EXPECT_NE(run.out.find(c.console), std::string::npos) << run.out;
            // a.bin is newer on the receiver: only forced mode would send it.
            EXPECT_NE(run.out.find("File up to date. No need to upload file a.bin\n"),
                      std::string::npos);
        }
        EXPECT_EQ(fs::exists(work.path() / "log.txt"), c.logged);
        EXPECT_EQ(sim.Received().size(), c.connections);
    }
}

TEST(vtxload_test, argument_error_waits_for_one_character_on_standard_input) {
    TempDir work;
    Process vtxload(VtxloadPath(), {}, ProcessOptions{work.path(), {}, true});
    EXPECT_FALSE(vtxload.Wait(std::chrono::milliseconds(300)));
    vtxload.WriteStdin("\n");
    ASSERT_TRUE(vtxload.Wait(std::chrono::seconds(10)));
    EXPECT_TRUE(vtxload.ExitedWith(0));
}

namespace {

// A zone in which the local hour is now 15, so that a 24-hour clock would show.
std::string ZoneWithAfternoon() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    int offset = ((15 - utc.tm_hour) % 24 + 24) % 24;
    if (offset > 12) offset -= 24;
    // POSIX zones count west of Greenwich as positive.
    return std::string("ZZZ") + (offset >= 0 ? "-" : "+") + std::to_string(std::abs(offset));
}

// Local timestamps of the seconds from..to in `zone`; `hour24` gets the 24-hour hour of `from`.
std::set<std::string> StampsBetween(const std::string& zone, long long from, long long to,
                                    int& hour24) {
    std::set<std::string> stamps;
    std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    for (long long t = from; t <= to; ++t) {
        std::time_t when = static_cast<std::time_t>(t);
        std::tm local{};
        localtime_r(&when, &local);
        if (t == from) hour24 = local.tm_hour;
        char text[80];
        std::strftime(text, sizeof text, "%d-%m-%Y %I:%M:%S ", &local);
        stamps.insert(text);
    }
    ::setenv("TZ", saved.c_str(), 1);
    ::tzset();
    return stamps;
}

}  // namespace

TEST(vtxload_test, log_entries_have_a_12_hour_timestamp_are_cut_at_99_characters_and_end_a_line) {
    TempDir work;
    const std::string zone = "TZ=" + ZoneWithAfternoon();
    const std::string longName(120, 'n');
    Simulator sim;
    long long before = std::time(nullptr);
    RunResult refused = RunVtxload(work.path(), {kRefusingAddress, "a.bin"}, {zone});
    RunResult missing = RunVtxload(work.path(), {sim.address(), longName}, {zone});
    // A three-byte character whose first byte is the 99th of the message: the cut keeps
    // none of it, so no lead byte is left without its character.
    const std::string before99(99 - 1 - std::string("File open error ").size(), 'a');
    RunResult utf8 =
        RunVtxload(work.path(), {sim.address(), before99 + "\u20ac\u20ac.bin"}, {zone});
    RunResult usage = RunVtxload(work.path(), {}, {zone});
    long long after = std::time(nullptr);

    const std::string longMessage = "File open error " + longName + ".\n";
    EXPECT_NE(missing.out.find(longMessage), std::string::npos) << missing.out;

    const std::string log = ReadFile(work.path() / "log.txt");
    // The cut keeps the entry on a line of its own.
    const std::string cut = longMessage.substr(0, 99) + "\n";
    const std::string messages[] = {"Connect failed. Error Connection refused\n", cut,
                                    "File open error " + before99 + "\n", "Error arguments.\n"};
    int hour24 = 0;
    const auto stamps = StampsBetween(zone.substr(3), before, after, hour24);
    ASSERT_GE(hour24, 13);  // so that a 24-hour clock would differ
    std::size_t at = 0;
    for (const std::string& message : messages) {
        SCOPED_TRACE(message);
        ASSERT_LE(at + 20 + message.size(), log.size()) << log;
        const std::string stamp = log.substr(at, 20);
        EXPECT_TRUE(IsLogStamp(stamp)) << stamp;
        EXPECT_EQ(stamps.count(stamp), 1u) << stamp;
        EXPECT_EQ(log.substr(at + 20, message.size()), message);
        at += 20 + message.size();
    }
    EXPECT_EQ(at, log.size()) << log;
}

TEST(vtxload_test, log_txt_is_written_only_as_a_regular_file_of_the_user_never_through_a_link) {
    // A directory that others can write: log.txt planted as a link, dangling or not, or
    // as a file of another user. The entries would go into the link's target (a .bashrc),
    // create it, or land in someone else's file.
    enum class Log { New, Link, DanglingLink, OtherUser };
    struct Case {
        const char* what;
        Log log;
        const char* console;
    };
    const Case cases[] = {
        {"no log.txt yet", Log::New, ""},
        {"link to another file", Log::Link, "Log off: log.txt is a symbolic link.\n"},
        {"dangling link", Log::DanglingLink, "Log off: log.txt is a symbolic link.\n"},
        {"file of another user", Log::OtherUser, "Log off: log.txt belongs to another user.\n"},
    };
    const std::string missing = "x;touch PWNED;#.bin";
    const std::string logged = "File open error " + missing + ".\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const fs::path log = work.path() / "log.txt";
        const fs::path target = work.path() / "bashrc";
        if (c.log == Log::Link) WriteFile(target, "alias ls=ls\n");
        if (c.log == Log::Link || c.log == Log::DanglingLink) fs::create_symlink("bashrc", log);
        if (c.log == Log::OtherUser) {
            WriteFile(log, "their entries\n");
            ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
        }
        Simulator sim({"--fixed-time", "0"});
        RunResult run = RunVtxload(work.path(), {sim.address(), missing, "also-missing.bin"});
        ASSERT_TRUE(run.exited0);
        EXPECT_NE(run.out.find(logged + c.console), std::string::npos) << run.out;
        if (c.log == Log::New) {
            EXPECT_EQ(run.out.find("Log off"), std::string::npos) << run.out;
            const std::string entries = ReadFile(log);
            EXPECT_EQ(entries.substr(20, logged.size()), logged) << entries;
            struct stat status {};
            ASSERT_EQ(::stat(log.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0600u);
            continue;
        }
        // Said once, not for every entry lost.
        EXPECT_EQ(run.out.find("Log off", run.out.find("Log off") + 1), std::string::npos)
            << run.out;
        if (c.log == Log::OtherUser) {
            EXPECT_EQ(ReadFile(log), "their entries\n");
        } else {
            EXPECT_TRUE(fs::is_symlink(log));
            EXPECT_EQ(fs::exists(target), c.log == Log::Link);
            if (c.log == Log::Link) {
                EXPECT_EQ(ReadFile(target), "alias ls=ls\n");
            }
        }
    }
}

TEST(vtxload_test, a_30_megabyte_file_shows_true_percentages_and_gets_its_digest) {
    TempDir work;
    const std::string content = TestBytes(30000000, 6);
    WriteFile(work.path() / "big.bin", content);
    Simulator sim({"--quiet", "--fixed-time", "0"});
    RunResult run = RunVtxload(work.path(), {sim.address(), "big.bin"});
    ASSERT_TRUE(run.exited0);
    const std::string out = WithoutBitrate(run.out);
    EXPECT_NE(out.find("\rTransfered: 25000000 of 30000000  83% \r"), std::string::npos);
    EXPECT_NE(out.find("\rTransfered: 30000000 of 30000000  100% \nSending close file big.bin\n"
                       "Sending file big.bin done\n"),
              std::string::npos);
    EXPECT_EQ(fs::file_size(sim.storage() / "big.bin"), 30000000u);
    // The digest of a file many read blocks long.
    EXPECT_EQ(ReadFile(work.path() / "big.bin.md5"), Md5(content));
}

TEST(vtxload_test, a_chunk_that_reads_like_the_end_message_goes_as_two_messages) {
    // The receiver takes a message that is exactly "close file" for the end of the file.
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> chunks;  // the data messages expected on the wire
    };
    const std::string head = TestBytes(500, 13);
    const Case cases[] = {
        {"a file that is the end message", "close file", {"close", " file"}},
        {"a last chunk that is the end message", head + "close file", {head, "close", " file"}},
        {"ten bytes that differ in one", "close filE", {"close filE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        WriteFile(work.path() / "a.bin", c.content);
        Simulator sim;
        RunResult run = RunVtxload(work.path(), {sim.address(), "a.bin"});
        ASSERT_TRUE(run.exited0);
        // One progress text per chunk read, as for any file.
        const std::string size = std::to_string(c.content.size());
        EXPECT_NE(WithoutBitrate(run.out).find("\rTransfered: " + size + " of " + size +
                                               "  100% \nSending close file a.bin\n"
                                               "Sending file a.bin done\n"),
                  std::string::npos)
            << run.out;
        auto received = sim.Received();
        ASSERT_EQ(received.size(), 1u);
        const Messages& got = received[0];
        ASSERT_EQ(got.size(), 4 + c.chunks.size() + 1);
        EXPECT_EQ(Messages(got.begin() + 4, got.end() - 1), c.chunks);
        EXPECT_EQ(got.back(), "close file");
        EXPECT_TRUE(ReadFile(sim.storage() / "a.bin") == c.content);
        EXPECT_EQ(ReadFile(work.path() / "a.bin.md5"), Md5(c.content));
    }
}

TEST(vtxload_test, control_characters_in_names_are_shown_escaped_on_the_console_and_in_the_log) {
    struct Case {
        std::string path;     // as given to vtxload; created unless it is to be missing
        bool missing;         // fails to open, which is logged
        bool unchanged;       // has a side file with its digest, so it is skipped
        std::string console;  // must appear on the console
        std::string logged;   // the one log entry's message, empty when nothing is logged
        bool escaped = true;  // the path as given never reaches the console
    };
    const std::string forged = "x.bin.\n01-01-2020 01:00:00 Error arguments.\n.bin";
    const std::string forgedShown = "x.bin.\\n01-01-2020 01:00:00 Error arguments.\\n.bin";
    const Case cases[] = {
        {forged, true, false,
         "Sending file " + forgedShown + "...File open error " + forgedShown + ".\n",
         "File open error " + forgedShown + ".\n"},
        {"\x1b[2J\x1b[31mred.bin", false, false,
         "Sending file \\x1b[2J\\x1b[31mred.bin...\n"
         "Last file modify time on VTX-9: 0:0:0 1.1.1970\n",
         ""},
        {"tab\tdel\x7f/a.bin", false, true,
         "File tab\\tdel\\x7f/a.bin was not changed since last time.\n", ""},
        // C1 controls: as bytes on their own (CSI of an 8-bit terminal) and as UTF-8 (NEL),
        // and the Unicode line and paragraph separators.
        {"\x9b"
         "2J\x9b"
         "31mc1.bin",
         true, false,
         "Sending file \\x9b2J\\x9b31mc1.bin...File open error \\x9b2J\\x9b31mc1.bin.\n",
         "File open error \\x9b2J\\x9b31mc1.bin.\n"},
        {"nel\xc2\x85"
         "01-01-2020 01:00:00 Error arguments.bin",
         true, false, "File open error nel\\u008501-01-2020 01:00:00 Error arguments.bin.\n",
         "File open error nel\\u008501-01-2020 01:00:00 Error arguments.bin.\n"},
        // Both ends of the C1 range, as UTF-8 and as bytes on their own.
        {"c1\xc2\x80\xc2\x9f\x80\x9f.bin", true, false,
         "File open error c1\\u0080\\u009f\\x80\\x9f.bin.\n",
         "File open error c1\\u0080\\u009f\\x80\\x9f.bin.\n"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9.bin", true, false,
         "File open error ls\\u2028ps\\u2029.bin.\n", "File open error ls\\u2028ps\\u2029.bin.\n"},
        // No control characters: shown exactly as given, UTF-8 characters whose bytes
        // include 0x80-0x9f among them (\xc3\x9f, the em dash \xe2\x80\x94).
        {"gr\xc3\xbc\xc3\x9f"
         "e\xe2\x80\x94\xc3\x9b.bin",
         false, false,
         "Sending file gr\xc3\xbc\xc3\x9f"
         "e\xe2\x80\x94\xc3\x9b.bin done\n",
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.console);
        TempDir work;
        const fs::path file = work.path() / c.path;
        const std::string name = file.filename().string();
        const std::string content = TestBytes(700, 14);
        if (!c.missing) {
            fs::create_directories(file.parent_path());
            WriteFile(file, content);
            SetMtime(file, kFileTime);
        }
        if (c.unchanged) WriteFile(file.string() + ".md5", Md5(content));
        Simulator sim({"--fixed-time", "0"});
        RunResult run = RunVtxload(work.path(), {sim.address(), c.path});
        ASSERT_TRUE(run.exited0);
        EXPECT_NE(run.out.find(c.console), std::string::npos) << run.out;
        // The path as given reaches the console only when it holds no control character.
        EXPECT_EQ(run.out.find(c.path) == std::string::npos, c.escaped) << run.out;
        if (c.logged.empty()) {
            EXPECT_FALSE(fs::exists(work.path() / "log.txt"));
        } else {
            EXPECT_TRUE(IsOneEntry(ReadFile(work.path() / "log.txt"), c.logged));
        }
        // The receiver gets the name as it is.
        auto received = sim.Received();
        ASSERT_EQ(received.size(), 1u);
        if (c.missing) {
            EXPECT_EQ(received[0].size(), 3u);
        } else {
            EXPECT_EQ(received[0].at(3), name);
        }
    }
}

TEST(vtxload_test, a_log_entry_that_does_not_fit_on_the_disk_is_left_out_whole) {
    // A file size limit stands in for a full disk: the entry's write falls short after 24
    // of its 49 bytes.
    TempDir work;
    const std::string earlier = std::string(999, '.') + "\n";
    WriteFile(work.path() / "log.txt", earlier);
    Simulator sim;
    Process full(VtxloadPath(), {sim.address(), "missing.bin"},
                 ProcessOptions{work.path(), {}, false, false, 1024});
    ASSERT_TRUE(full.Wait(std::chrono::seconds(60)));
    EXPECT_TRUE(full.ExitedWith(0));
    EXPECT_NE(full.Stdout().find("File open error missing.bin.\n"), std::string::npos);
    EXPECT_EQ(ReadFile(work.path() / "log.txt"), earlier);

    // With room again, the next entry starts a line of its own.
    RunResult run = RunVtxload(work.path(), {sim.address(), "missing.bin"});
    ASSERT_TRUE(run.exited0);
    const std::string log = ReadFile(work.path() / "log.txt");
    ASSERT_GT(log.size(), earlier.size()) << log;
    EXPECT_EQ(log.substr(0, earlier.size()), earlier);
    EXPECT_TRUE(IsOneEntry(log.substr(earlier.size()), "File open error missing.bin.\n")) << log;
}

TEST(vtxload_test, a_numeric_address_that_could_name_another_host_is_refused_unused) {
    // Receivers on 127.0.1.10 and on 127.0.1.8, which the octal 010 reads as.
    Simulator ten({}, "127.0.1.10");
    Simulator eight({}, "127.0.1.8");
    struct Case {
        std::string address;
        bool refused;
    };
    const Case cases[] = {
        {"127.0.1.010", true},                           // octal: 127.0.1.8
        {"127.000.001.010", true},                       // octal: 127.0.1.8
        {"127.0.266", true},                             // last part of 16 bits: 127.0.1.10
        {"2130706698", true},                            // one 32-bit number: 127.0.1.10
        {"0x7f.0.1.10", true},                           // hexadecimal
        {"127.0.1.0xa", true},     {"1.2.3.256", true},  // digits and dots, but no address
        {"127.0.1.10.", true},     {"127.0.1.10", false},
    };
    int connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        TempDir work;
        WriteFile(work.path() / "a.bin", "content");
        RunResult run = RunVtxload(work.path(), {c.address, "a.bin", "a.bin"});
        ASSERT_TRUE(run.exited0);
        const int received =
            static_cast<int>(ten.Received().size() + eight.Received().size()) - connections;
        connections += received;
        if (!c.refused) {
            EXPECT_NE(run.out.find("Sending file a.bin done\n"), std::string::npos) << run.out;
            EXPECT_EQ(received, 2);
            continue;
        }
        // Refused for every file, on the console and in the log, before any socket.
        const std::string message = "Ambiguous receiver address " + c.address +
                                    ": give 4 numbers 0-255, no leading zeros\n";
        EXPECT_EQ(run.out, message +
                               "Warning: a.bin overwrites or is compared with a.bin: both are "
                               "a.bin on the receiver.\n" +
                               message + "\n Error");
        const std::string log = ReadFile(work.path() / "log.txt");
        EXPECT_TRUE(log.size() > 20 && IsOneEntry(log.substr(0, 20 + message.size()), message))
            << log;
        EXPECT_EQ(received, 0);
        EXPECT_FALSE(fs::exists(work.path() / "a.bin.md5"));
    }
}

TEST(vtxload_test, a_second_file_of_the_same_base_name_is_warned_of) {
    TempDir work;
    fs::create_directories(work.path() / "d1");
    fs::create_directories(work.path() / "d2");
    const std::string first = TestBytes(700, 41);
    WriteFile(work.path() / "d1/a.bin", first);
    WriteFile(work.path() / "d2/a.bin", TestBytes(800, 42));
    WriteFile(work.path() / "b.bin", "other");
    SetMtime(work.path() / "d2/a.bin", kFileTime);
    Simulator sim;
    RunResult run = RunVtxload(work.path(), {sim.address(), "d1/a.bin", "b.bin", "d2/a.bin"});
    ASSERT_TRUE(run.exited0);
    const std::string warning =
        "Warning: d2/a.bin overwrites or is compared with d1/a.bin: both are a.bin on the "
        "receiver.\n";
    // Once, before the second file's exchange.
    const std::size_t at = run.out.find(warning);
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(warning, at + 1), std::string::npos) << run.out;
    EXPECT_LT(run.out.find("Sending file b.bin done\n"), at);
    EXPECT_LT(at, run.out.find("File up to date. No need to upload file a.bin\n")) << run.out;
    EXPECT_TRUE(IsOneEntry(ReadFile(work.path() / "log.txt"), warning));
    // Compared with the first, which the receiver dated at this run, the second was skipped.
    EXPECT_TRUE(ReadFile(sim.storage() / "a.bin") == first);
}

TEST(vtxload_test, a_closed_standard_output_does_not_stop_the_upload) {
    // As `vtxload ... | head -1` once head has ended: every console write fails.
    TempDir work;
    const std::vector<std::string> files{"a.bin", "b.bin", "c.bin"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        WriteFile(work.path() / files[i], TestBytes(1500, static_cast<unsigned>(50 + i)));
    }
    Simulator sim;
    ProcessOptions options{work.path(), {}, false};
    options.stdoutClosed = true;
    Process vtxload(VtxloadPath(), {sim.address(), "a.bin", "b.bin", "c.bin"}, options);
    ASSERT_TRUE(vtxload.Wait(std::chrono::seconds(60)));
    EXPECT_TRUE(vtxload.ExitedWith(0)) << vtxload.status();
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::string content = TestBytes(1500, static_cast<unsigned>(50 + i));
        EXPECT_TRUE(ReadFile(sim.storage() / files[i]) == content);
        EXPECT_EQ(ReadFile(work.path() / (files[i] + ".md5")), Md5(content));
    }
}

namespace {

// The command that runs a program with `hosts` in place of /etc/hosts, in a mount
// namespace of its own; empty when the system lets no namespace be made.
std::vector<std::string> WithHostsFile(const fs::path& hosts) {
    const std::string script = "mount --bind \"$0\" /etc/hosts && exec \"$@\"";
    for (std::vector<std::string> unshare :
         {std::vector<std::string>{"--mount"},
          std::vector<std::string>{"--user", "--map-root-user", "--mount"}}) {
        std::vector<std::string> args = unshare;
        args.insert(args.end(), {"sh", "-c", script, hosts.string()});
        std::vector<std::string> probe = args;
        probe.push_back("true");
        Process tryIt("/usr/bin/unshare", probe, ProcessOptions{});
        if (tryIt.Wait(std::chrono::seconds(10)) && tryIt.ExitedWith(0)) return args;
    }
    return {};
}

}  // namespace

TEST(vtxload_test, every_address_of_a_host_name_is_tried_in_turn) {
    if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
    // "multi.test" names a refusing address first, then the receiver.
    Simulator sim({}, "127.0.1.11");
    struct Case {
        const char* what;
        const char* hosts;
        bool done;
        std::string console;
        std::string logged;  // the one log entry, empty when nothing is logged
    };
    const Case cases[] = {
        {"the second address answers", "127.0.2.1 multi.test\n127.0.1.11 multi.test\n", true,
         "Socket created\nmulti.test resolved to 127.0.2.1\n"
         "Connect to 127.0.2.1 failed. Error Connection refused\n\nConnecting multi.test...",
         ""},
        {"no address answers", "127.0.2.1 multi.test\n127.0.2.2 multi.test\n", false,
         "Connect to 127.0.2.1 failed. Error Connection refused\n"
         "Connect failed. Error Connection refused (multi.test, file a.bin)\n\n Error",
         "Connect failed. Error Connection refused (multi.test, file a.bin)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        WriteFile(work.path() / "hosts", c.hosts);
        WriteFile(work.path() / "a.bin", TestBytes(600, 43));
        std::vector<std::string> args = WithHostsFile(work.path() / "hosts");
        if (args.empty()) GTEST_SKIP() << "no mount namespace for a hosts file of our own";
        args.insert(args.end(), {VtxloadPath(), "multi.test", "a.bin"});
        Process vtxload("/usr/bin/unshare", args, ProcessOptions{work.path(), {}, false});
        ASSERT_TRUE(vtxload.Wait(std::chrono::seconds(60)));
        EXPECT_TRUE(vtxload.ExitedWith(0));
        const std::string out = vtxload.Stdout();
        EXPECT_NE(out.find(c.console), std::string::npos) << out;
        EXPECT_EQ(out.find("Sending file a.bin done\n") != std::string::npos, c.done) << out;
        if (c.done) {
            EXPECT_TRUE(ReadFile(sim.storage() / "a.bin") == TestBytes(600, 43));
            EXPECT_FALSE(fs::exists(work.path() / "log.txt"));
        } else {
            EXPECT_TRUE(IsOneEntry(ReadFile(work.path() / "log.txt"), c.logged));
        }
    }
}
