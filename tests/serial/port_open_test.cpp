// The opening of a serial device as its driver sees it: a stand-in for the terminal
// driver's system calls shows the modem lines and the order of the set-up, which a
// pseudo-terminal cannot (it has no modem lines).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vtx/comm.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sleep.h"
#include "tty_system.h"

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace {

// Runs the real opening and RS-485 code against a fake driver that logs each system call as text
// in one list. Installed maps the port number to a path and routes the calls to a FakeTty, which
// has to be configured before the port is constructed, since the constructor does the opening.
// Tests then compare the events, the line levels and the count of open descriptors. Checks on
// closing come after an inner scope has destroyed the port. The software RS-485 test logs its
// waits in the same list, so their place among the line changes can be checked.
constexpr int kPort = 44;  // mapped to a path the stand-in ignores

// A serial driver in memory. Like Linux, it raises DTR and RTS when the device is
// opened, and when a speed is set on a line that stood at speed 0 (hung up).
class FakeTty : public platform::TtySystem {
public:
    bool busy = false;        // another owner holds the lock
    bool hungUp = false;      // the line's saved speed is 0
    bool takesCustom = true;  // the driver runs rates outside the B-constants
    bool terminal = true;     // the descriptor is a terminal
    int openErrno = 0;        // open fails with this error
    // Current line levels, changed by opening, by leaving speed 0 and by the modem-line requests.
    bool dtr = false, rts = false;
    // Never reset, so one setting made with a line up is remembered until the test looks.
    bool linesUpDuringSetUp = false;  // a setting changed while DTR or RTS was raised
    // Stays 0 until the driver accepts a custom rate.
    unsigned long customSpeed = 0;
    std::vector<std::string> events;
    // Opens minus closes; 0 at the end shows that no path leaked a descriptor.
    int openFds = 0;
#if defined(__linux__) && defined(TIOCSRS485)
    // RS-485: a driver without support answers ENOTTY; one with support may only do
    // RTS raised while sending (it then sets the flags its own way, as Linux drivers do).
    bool rs485Support = false;
    bool rs485OnlyRtsOnSend = false;
    // >= 0: the delay (ms) the driver keeps instead of the one asked for.
    int rs485KeepsBefore = -1;
    int rs485KeepsAfter = -1;
    // What the driver has in force, which can differ from what was asked. TIOCGRS485 returns it.
    serial_rs485 rs485{};
#endif

    FakeTty() {
        cfmakeraw(&m_tio);
        // 9600 is none of the rates the tests ask for, so finding it later proves that the
        // settings were not touched.
        cfsetspeed(&m_tio, B9600);
    }

    int Open(const std::string&, int flags) override {
        events.push_back("open");
        // Without O_NONBLOCK, opening a terminal that heeds carrier blocks until carrier is
        // present.
        if (!(flags & O_NONBLOCK)) ADD_FAILURE() << "an open that could wait for carrier";
        if (openErrno != 0) {
            errno = openErrno;
            return -1;
        }
        // Has to come before the next check: at speed B0 the open leaves both lines low, and they
        // rise only when a speed is set later.
        if (hungUp) cfsetspeed(&m_tio, B0);
        if (cfgetospeed(&m_tio) != B0) dtr = rts = true;
        // A real descriptor that nothing can harm, for the calls not stood in for.
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd >= 0) ++openFds;
        return fd;
    }
    int Close(int fd) override {
        events.push_back("close");
        --openFds;
        return close(fd);
    }
    bool IsTerminal(int) override {
        events.push_back("is terminal");
        return terminal;
    }
    int Flock(int, int operation) override {
        // Unlocking is answered first, so it succeeds whatever the busy flag says.
        if (operation & LOCK_UN) {
            events.push_back("unlock");
            return 0;
        }
        events.push_back("lock");
        if (busy) {
            // The error flock gives for a non-blocking request when another holder has the lock.
            errno = EWOULDBLOCK;
            return -1;
        }
        return 0;
    }
    // Requests that are understood return 0 from their case. Those that break out of the switch
    // fail with ENOTTY, as a driver answers a request it does not know.
    int Ioctl(int, unsigned long request, void* arg) override {
        switch (request) {
            case TIOCMBIS:
            case TIOCMBIC: {
                if (!terminal) ADD_FAILURE() << "a modem-line request to a non-terminal";
                const int lines = *static_cast<int*>(arg);
                const bool on = request == TIOCMBIS;
                std::string event = on ? "raise" : "clear";
                // The comma keeps both the new level and the event text under the if. Lines
                // changed in one request share one event, so "clear DTR RTS" means a single call.
                if (lines & TIOCM_DTR) dtr = on, event += " DTR";
                if (lines & TIOCM_RTS) rts = on, event += " RTS";
                events.push_back(event);
                return 0;
            }
            case TIOCEXCL:
                // Claiming exclusive use counts as set-up, so the lines must already be low here.
                SetUp("exclusive");
                return 0;
            case TIOCNXCL:
                // Logged without the line check, because this belongs to releasing the device.
                events.push_back("shared");
                return 0;
#if defined(__linux__) && defined(TIOCSRS485)
            case TIOCGRS485:
                events.push_back("get rs485");
                if (!rs485Support) break;
                *static_cast<serial_rs485*>(arg) = rs485;
                return 0;
            case TIOCSRS485: {
                if (!rs485Support) {
                    events.push_back("set rs485");
                    break;
                }
                // A copy, so that the event shows the request as it was made, before the driver's
                // own changes below.
                serial_rs485 asked = *static_cast<serial_rs485*>(arg);
                events.push_back("set rs485" + Rs485Text(asked));
                // Models a driver with one fixed polarity: it reports success but replaces the
                // flag, so only comparing the result with the request reveals the change.
                if (rs485OnlyRtsOnSend) {
                    asked.flags &= ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND);
                    asked.flags |= SER_RS485_RTS_ON_SEND;
                }
                if (rs485KeepsBefore >= 0)
                    asked.delay_rts_before_send = static_cast<__u32>(rs485KeepsBefore);
                if (rs485KeepsAfter >= 0)
                    asked.delay_rts_after_send = static_cast<__u32>(rs485KeepsAfter);
                // The adjusted settings are both kept and copied back to the caller, so either the
                // returned structure or a later TIOCGRS485 shows them.
                rs485 = asked;
                *static_cast<serial_rs485*>(arg) = asked;
                return 0;
            }
#endif
            default:
                // Any other request is logged as a setting and then refused, so it must not come
                // while a line is up either.
                SetUp("serial settings");
                break;
        }
        errno = ENOTTY;
        return -1;
    }
#if defined(__linux__) && defined(TIOCSRS485)
    // Each part starts with a space so the text can follow "set rs485" directly. Enabled with RTS
    // on send and delays 2 and 3 gives " enabled rts-on-send before 2 after 3".
    static std::string Rs485Text(const serial_rs485& conf) {
        std::string text;
        if (conf.flags & SER_RS485_ENABLED) text += " enabled";
        if (conf.flags & SER_RS485_RTS_ON_SEND) text += " rts-on-send";
        if (conf.flags & SER_RS485_RTS_AFTER_SEND) text += " rts-after-send";
        return text + " before " + std::to_string(conf.delay_rts_before_send) + " after " +
               std::to_string(conf.delay_rts_after_send);
    }
#endif
    int GetAttr(int, termios* tio) override {
        *tio = m_tio;
        return 0;
    }
    int SetAttr(int, const termios* tio) override {
        SetUp("line settings");
        // Compares the old speed with the new one, so it has to run before m_tio is overwritten.
        // Leaving B0 raises both lines after this step was logged, and the next setting is flagged
        // unless they are dropped first.
        if (cfgetospeed(&m_tio) == B0 && cfgetospeed(tio) != B0) dtr = rts = true;
        m_tio = *tio;
        return 0;
    }
    bool SetCustomSpeed(int, unsigned long baud) override {
        SetUp("custom speed " + std::to_string(baud));
        // A refusal leaves speed and lines as they were; only the event remains.
        if (!takesCustom) return false;
        if (cfgetospeed(&m_tio) == B0) dtr = rts = true;
        // m_tio is not changed, so Speed() does not show a custom rate and tests read this field
        // instead.
        customSpeed = baud;
        return true;
    }
    int Drain(int) override {
        events.push_back("drain");
        return 0;
    }
    speed_t Speed() const { return cfgetospeed(&m_tio); }

private:
    // Common entry for the calls that change settings: logs the step, then notes whether a line
    // was up at that moment.
    void SetUp(const std::string& what) {
        events.push_back(what);
        if (dtr || rts) linesUpDuringSetUp = true;
    }
    termios m_tio{};
};

class TestPort : public CComPort {
public:
    using CComPort::CComPort;
};

// Puts a FakeTty behind kPort while alive.
class Installed {
public:
    // Keeps the address of the caller's FakeTty, which therefore has to be declared earlier and
    // outlive this object. A port declared later is destroyed first, so its close still reaches
    // the fake.
    explicit Installed(FakeTty& tty) {
        SetComPortPath(kPort, "/dev/vtx-fake-serial");
        platform::SetTtySystemForTest(&tty);
    }
    ~Installed() {
        platform::SetTtySystemForTest(nullptr);
        SetComPortPath(kPort, nullptr);
    }
    // A copy would remove the fake and the mapping when destroyed, while the first object still
    // relied on them.
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

std::vector<std::string> Last(const std::vector<std::string>& events, size_t count) {
    // The count is capped at the number of events, so asking for 3 of 2 gives both instead of
    // reaching before the start.
    return std::vector<std::string>(events.end() - std::min(count, events.size()), events.end());
}

TEST(PortOpen, the_lock_comes_first_then_dtr_and_rts_drop_before_any_set_up) {
    struct Case {
        const char* what;
        bool hungUp;
        unsigned long baud;
    };
    // 38400 has a B-constant, while 250000 and 31250 go through SetCustomSpeed. The hung-up cases
    // start with low lines that rise when the speed is set, so one drop at the start is not
    // enough.
    for (const Case& c :
         {Case{"standard rate", false, 38400}, Case{"custom rate", false, 250000},
          Case{"line saved hung up", true, 38400}, Case{"hung up, custom rate", true, 31250}}) {
        SCOPED_TRACE(c.what);
        FakeTty tty;
        tty.hungUp = c.hungUp;
        {
            Installed installed(tty);
            TestPort port(kPort, c.baud);
            ASSERT_TRUE(port.PortOk());
            // The lock precedes the line change, because a port held by someone else must keep its
            // lines. The terminal check precedes it too, since the fake reports a modem-line
            // request to a non-terminal as a failure.
            const std::vector<std::string> opening{"open", "lock", "is terminal", "clear DTR RTS"};
            EXPECT_EQ(std::vector<std::string>(tty.events.begin(), tty.events.begin() + 4),
                      opening);
            EXPECT_FALSE(tty.linesUpDuringSetUp);
            // Both lines are still low after the whole set-up, including the rise caused by
            // leaving speed 0.
            EXPECT_FALSE(tty.dtr);
            EXPECT_FALSE(tty.rts);
            if (c.baud == 38400)
                EXPECT_EQ(tty.Speed(), speed_t(B38400));
            else
                EXPECT_EQ(tty.customSpeed, c.baud);
            port.Dtr(true);
            EXPECT_TRUE(tty.dtr);
            port.Dtr(false);
            EXPECT_FALSE(tty.dtr);
        }
        EXPECT_EQ(tty.openFds, 0);
        EXPECT_EQ(tty.events.back(), "close");
    }
}

TEST(PortOpen, a_busy_port_is_closed_at_once_with_lines_and_settings_untouched) {
    FakeTty tty;
    Installed installed(tty);
    tty.busy = true;
    TestPort port(kPort, 38400);
    EXPECT_FALSE(port.PortOk());
    // The exact list rules out a line request or a setting between the failed lock and the close.
    EXPECT_EQ(tty.events, (std::vector<std::string>{"open", "lock", "close"}));
    EXPECT_EQ(tty.Speed(), speed_t(B9600));
    EXPECT_EQ(tty.openFds, 0);
}

TEST(PortOpen, a_rate_the_driver_refuses_fails_the_open_and_releases_the_device) {
    FakeTty tty;
    Installed installed(tty);
    tty.takesCustom = false;
    // Needs a rate without a B-constant; a standard one would not reach the refusal in
    // SetCustomSpeed.
    TestPort port(kPort, 250000);
    EXPECT_FALSE(port.PortOk());
    EXPECT_EQ(tty.openFds, 0);
    // Exclusive use and the lock are given up while the descriptor is still open, so closing has
    // to come last.
    EXPECT_EQ(Last(tty.events, 3), (std::vector<std::string>{"shared", "unlock", "close"}));
    EXPECT_FALSE(tty.dtr);
}

TEST(PortOpen, each_failed_open_says_why_where_it_failed) {
    struct Case {
        const char* what;
        int openErrno;
        bool busy, terminal, takesCustom;
        unsigned long baud;
        vtx::PortError kind;
        // The errno expected with the error kind, or 0 where no system error lies behind the
        // failure, as with a refused rate. The fake's terminal check sets no errno, so the opening
        // code has to supply ENOTTY itself.
        int systemCode;
    };
    const Case cases[] = {
        {"missing device", ENOENT, false, true, true, 38400, vtx::PortError::NotFound, ENOENT},
        {"adapter unplugged", ENXIO, false, true, true, 38400, vtx::PortError::NotFound, ENXIO},
        {"no access", EACCES, false, true, true, 38400, vtx::PortError::PermissionDenied, EACCES},
        {"held exclusively", EBUSY, false, true, true, 38400, vtx::PortError::Busy, EBUSY},
        {"other I/O error", EIO, false, true, true, 38400, vtx::PortError::Io, EIO},
        {"locked by another process", 0, true, true, true, 38400, vtx::PortError::Busy,
         EWOULDBLOCK},
        {"not a terminal", 0, false, false, true, 38400, vtx::PortError::NotSerial, ENOTTY},
        {"rate refused", 0, false, true, false, 250000, vtx::PortError::BaudRefused, 0},
        {"rate 0", 0, false, true, true, 0, vtx::PortError::BaudRefused, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTty tty;
        tty.openErrno = c.openErrno;
        tty.busy = c.busy;
        tty.terminal = c.terminal;
        tty.takesCustom = c.takesCustom;
        {
            Installed installed(tty);
            TestPort port(kPort, c.baud);
            EXPECT_FALSE(port.PortOk());
            EXPECT_EQ(port.OpenError(), c.kind) << vtx::Describe(port.OpenError());
            EXPECT_EQ(port.OpenSystemError(), c.systemCode);
        }
        // Holds for the failed opens, which never yielded a descriptor, and for the later
        // failures, which had to close theirs.
        EXPECT_EQ(tty.openFds, 0);
    }
}

TEST(PortOpen, an_open_port_reports_no_error_and_every_kind_has_a_phrase) {
    FakeTty tty;
    Installed installed(tty);
    TestPort port(kPort, 38400);
    ASSERT_TRUE(port.PortOk());
    EXPECT_EQ(port.OpenError(), vtx::PortError::None);
    EXPECT_EQ(port.OpenSystemError(), 0);
    std::vector<std::string> phrases;
    // Walks the kinds by number up to Rs485Refused, so a kind added after that one is not covered
    // until this bound moves.
    for (int kind = 0; kind <= static_cast<int>(vtx::PortError::Rs485Refused); ++kind)
        phrases.push_back(vtx::Describe(static_cast<vtx::PortError>(kind)));
    std::sort(phrases.begin(), phrases.end());
    // Sorting put equal phrases next to each other, so finding no equal neighbours means that all
    // differ.
    EXPECT_EQ(std::adjacent_find(phrases.begin(), phrases.end()), phrases.end())
        << "phrases differ";
}

// The events after the open's set-up.
std::vector<std::string> EventsFrom(const FakeTty& tty, size_t from) {
    // The start index must not exceed the number of events. Tests take it from events.size()
    // earlier on, and the list only grows.
    return std::vector<std::string>(tty.events.begin() + static_cast<long>(from), tty.events.end());
}

#if defined(__linux__) && defined(TIOCSRS485)
TEST(PortRs485, the_driver_mode_is_written_and_read_back_and_a_refusal_is_named) {
    using Mode = vtx::Rs485Mode;
    struct Case {
        const char* what;
        bool support, onlyRtsOnSend;
        // Given as mode, RTS level while sending, delay before and delay after in ms. Delays are
        // limited to 0 to 100, so 500 is sent as 100 and -4 as 0.
        vtx::Rs485Settings settings;
        vtx::PortError result;
        int systemError;
        std::vector<std::string> events;
        // -1 lets the fake keep the delay asked for. With 0 it drops it: 20 is requested, 0 is
        // read back, and the mode has to be refused.
        int keepsBefore = -1, keepsAfter = -1;  // the driver's own delays
    };
    // An accepted mode takes three steps: read, write, read back. When the read-back differs from
    // the request, a fourth step writes without the enabled flag, carrying the driver's own
    // values: a dropped delay of 20 appears there as 0. A driver that fails the first read gets no
    // write at all.
    const Case cases[] = {
        {"RTS raised while sending, with delays",
         true,
         false,
         {Mode::Driver, true, 2, 3},
         vtx::PortError::None,
         0,
         {"get rs485", "set rs485 enabled rts-on-send before 2 after 3", "get rs485"}},
        {"RTS low while sending",
         true,
         false,
         {Mode::Driver, false, 0, 0},
         vtx::PortError::None,
         0,
         {"get rs485", "set rs485 enabled rts-after-send before 0 after 0", "get rs485"}},
        {"delays beyond 100 ms are taken as 100",
         true,
         false,
         {Mode::Driver, true, 500, -4},
         vtx::PortError::None,
         0,
         {"get rs485", "set rs485 enabled rts-on-send before 100 after 0", "get rs485"}},
        {"no RS-485 in the driver",
         false,
         false,
         {Mode::Driver, true, 0, 0},
         vtx::PortError::Rs485Refused,
         ENOTTY,
         {"get rs485"}},
        // The driver changed the polarity: switched off again rather than left half-set.
        {"a polarity the driver cannot do",
         true,
         true,
         {Mode::Driver, false, 0, 0},
         vtx::PortError::Rs485Refused,
         0,
         {"get rs485", "set rs485 enabled rts-after-send before 0 after 0", "get rs485",
          "set rs485 rts-on-send before 0 after 0"}},
        // A driver that ignores a delay would switch the transceiver too early or late.
        {"a delay before sending the driver does not keep",
         true,
         false,
         {Mode::Driver, true, 20, 0},
         vtx::PortError::Rs485Refused,
         0,
         {"get rs485", "set rs485 enabled rts-on-send before 20 after 0", "get rs485",
          "set rs485 rts-on-send before 0 after 0"},
         0},
        {"a delay after sending the driver does not keep",
         true,
         false,
         {Mode::Driver, true, 0, 20},
         vtx::PortError::Rs485Refused,
         0,
         {"get rs485", "set rs485 enabled rts-on-send before 0 after 20", "get rs485",
          "set rs485 rts-on-send before 0 after 0"},
         -1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTty tty;
        tty.rs485Support = c.support;
        tty.rs485OnlyRtsOnSend = c.onlyRtsOnSend;
        tty.rs485KeepsBefore = c.keepsBefore;
        tty.rs485KeepsAfter = c.keepsAfter;
        Installed installed(tty);
        TestPort port(kPort, 38400);
        ASSERT_TRUE(port.PortOk());
        // Marks the end of the opening, so the comparison covers only what SetRs485 did.
        const size_t opened = tty.events.size();
        // Starts at a value no case expects, so a 0 proves that the call filled it in.
        int systemError = -1;
        EXPECT_EQ(port.SetRs485(c.settings, &systemError), c.result);
        EXPECT_EQ(systemError, c.systemError);
        EXPECT_EQ(EventsFrom(tty, opened), c.events);
        const vtx::Rs485Settings now = port.Rs485();
        // A refusal has to leave the port reporting Off, and the next check wants the driver to
        // agree, so the two never disagree about who controls RTS.
        EXPECT_EQ(now.mode, c.result == vtx::PortError::None ? Mode::Driver : Mode::Off);
        EXPECT_EQ((tty.rs485.flags & SER_RS485_ENABLED) != 0, c.result == vtx::PortError::None);
    }
}

TEST(PortRs485, the_open_sets_nothing_and_off_after_the_driver_mode_switches_it_off) {
    FakeTty tty;
    // With support present, a successful RS-485 request during opening would be possible, so its
    // absence from the events means something.
    tty.rs485Support = true;
    Installed installed(tty);
    TestPort port(kPort, 38400);
    for (const std::string& event : tty.events)
        EXPECT_EQ(event.find("rs485"), std::string::npos) << "the default changed: " << event;
    ASSERT_EQ(port.SetRs485({vtx::Rs485Mode::Driver, true, 1, 1}), vtx::PortError::None);
    // Default settings mean Off. The flag checked next shows that the driver was told, not just
    // the port's own record changed.
    ASSERT_EQ(port.SetRs485({}), vtx::PortError::None);
    EXPECT_EQ(tty.rs485.flags & SER_RS485_ENABLED, 0u);
    EXPECT_EQ(port.Rs485().mode, vtx::Rs485Mode::Off);
}
#endif

TEST(PortRs485, software_control_raises_rts_for_a_request_and_drops_it_once_drained) {
    struct Case {
        const char* what;
        bool rtsOnSend;
        const char *sending, *receiving;
    };
    for (const Case& c : {Case{"RTS high while sending", true, "raise RTS", "clear RTS"},
                          Case{"RTS low while sending", false, "clear RTS", "raise RTS"}}) {
        SCOPED_TRACE(c.what);
        FakeTty tty;
        std::vector<unsigned> sleeps;
        // Logs each wait among the driver calls instead of sleeping, which makes the order of
        // waits, drains and line changes comparable. The hook refers to this iteration's tty, so
        // it has to be removed before the iteration ends.
        platform::SetSleepHookForTest([&](unsigned ms) {
            sleeps.push_back(ms);
            tty.events.push_back("wait " + std::to_string(ms));
        });
        {
            Installed installed(tty);
            TestPort port(kPort, 38400);
            ASSERT_TRUE(port.PortOk());
            ASSERT_EQ(port.SetRs485({vtx::Rs485Mode::Software, c.rtsOnSend, 3, 4}),
                      vtx::PortError::None);
            const size_t set = tty.events.size();
            // The first byte switches RTS and waits 3 ms; the next two belong to the same
            // transmission and add no event.
            port.WriteByte(0x71);
            port.WriteByte(0x05);
            port.WriteByte(0x06);
            // Reading ends the transmission: drain, then wait 4 ms, then the receiving level.
            // Without the drain first, RTS could switch while bytes were still leaving.
            port.ReadByte();  // the end of the request
            port.ReadByte();  // still receiving: nothing more
            // Starts a second transmission that no read ends, leaving it to the port's destructor.
            port.WriteByte(0x71);
            const std::vector<std::string> expected{c.sending,   "wait 3",  "drain", "wait 4",
                                                    c.receiving, c.sending, "wait 3"};
            EXPECT_EQ(EventsFrom(tty, set), expected);
            // The last event of SetRs485 puts RTS at the receiving level, so the line does not
            // hold the bus before the first byte.
            EXPECT_EQ(tty.events[set - 1], c.receiving) << "not set to receive at first";
        }
        // The port ends a transmission before it closes.
        const std::vector<std::string> closing{"drain", "wait 4", c.receiving};
        // Searches from the back, because an earlier drain belongs to the transmission that the
        // read ended.
        auto at = std::find(tty.events.rbegin(), tty.events.rend(), "drain");
        ASSERT_NE(at, tty.events.rend());
        // base() points one past the element found, so base() - 1 is the drain itself and the
        // range covers it and the two events after it.
        EXPECT_EQ(std::vector<std::string>(at.base() - 1, at.base() + 2), closing);
        platform::SetSleepHookForTest(nullptr);
    }
}

}  // namespace
