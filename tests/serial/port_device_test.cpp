// CComPort over an in-memory device: port naming, modem lines and the write outcome,
// which a pseudo-terminal cannot show; and the mapping of port names to device paths.
#include "platform/port_device.h"

#include <gtest/gtest.h>
#include <vtx/comm.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "platform/port_path.h"

namespace {

// Replaces the device below the port class with one that only takes notes, so each test can
// compare the port's calls with what reached the device. MemoryPorts installs an opener that
// records the name and baud and returns a MemoryDevice; both share one DeviceLog, which the test
// reads. The opener is global, so a MemoryPorts has to exist before the port is constructed. The
// last test needs no device and checks only the mapping from names to paths.
struct DeviceLog {
    std::string name;
    unsigned long baud = 0;
    bool dtr = false;
    bool rts = false;
    std::vector<std::string> calls;
    std::vector<unsigned char> written;
    bool acceptWrites = true;
};

class MemoryDevice : public platform::PortDevice {
public:
    // Shared ownership keeps the log valid whether the port or the test's MemoryPorts goes first.
    explicit MemoryDevice(std::shared_ptr<DeviceLog> log) : m_log(std::move(log)) {}
    int ReadByte(int) override { return -1; }
    bool WriteByte(unsigned char value, int) override {
        // Recorded before the outcome is returned, so a refused byte is still visible to the test.
        m_log->written.push_back(value);
        return m_log->acceptWrites;
    }
    void SetDtr(bool on) override {
        m_log->dtr = on;
        m_log->calls.push_back(on ? "dtr+" : "dtr-");
    }
    void SetRts(bool on) override {
        m_log->rts = on;
        m_log->calls.push_back(on ? "rts+" : "rts-");
    }
    void Purge() override { m_log->calls.push_back("purge"); }

private:
    std::shared_ptr<DeviceLog> m_log;
};

// Puts a MemoryDevice behind every port while alive.
class MemoryPorts {
public:
    MemoryPorts() {
        // The lambda holds its own copy of the shared pointer, not this, so it does not depend on
        // the MemoryPorts object.
        platform::SetPortOpenerForTest([log = log](const std::string& name, unsigned long baud) {
            log->name = name;
            log->baud = baud;
            return std::make_unique<MemoryDevice>(log);
        });
    }
    ~MemoryPorts() { platform::SetPortOpenerForTest(nullptr); }
    std::shared_ptr<DeviceLog> log = std::make_shared<DeviceLog>();
};

// The using declarations make protected members of the port callable from the tests.
class TestPort : public CComPort {
public:
    using CComPort::CComPort;
    using CComPort::ClearWriteFailures;
    using CComPort::Flush;
    using CComPort::GetTxCrc;
    using CComPort::WriteFailures;
};

TEST(port_device_test, port_number_forms_the_com_name_and_passes_the_baud) {
    struct Case {
        int port;
        unsigned long baud;
        const char* name;
    };
    // Names count from 1 and ports from 0, so port 9 is COM10:. INT_MAX gives 2147483648, which
    // does not fit a 32-bit int, so the addition has to be done in a wider type.
    for (const Case& c : {Case{0, 38400, "COM1:"}, Case{9, 115200, "COM10:"},
                          Case{254, 9600, "COM255:"}, Case{INT_MAX, 9600, "COM2147483648:"}}) {
        MemoryPorts ports;
        TestPort port(c.port, c.baud);
        EXPECT_TRUE(port.PortOk());
        EXPECT_EQ(ports.log->name, c.name);
        EXPECT_EQ(ports.log->baud, c.baud);
    }
}

TEST(port_device_test, dtr_and_rts_follow_the_calls_and_flush_purges) {
    MemoryPorts ports;
    TestPort port(0, 38400);
    // Constructing the port must not touch the lines or purge, or the full list compared at the
    // end would not match.
    ASSERT_TRUE(ports.log->calls.empty());
    port.Dtr(true);
    EXPECT_TRUE(ports.log->dtr);
    EXPECT_FALSE(ports.log->rts);
    port.Rts(true);
    port.Dtr(false);
    EXPECT_FALSE(ports.log->dtr);
    EXPECT_TRUE(ports.log->rts);
    port.Rts(false);
    port.Flush();
    EXPECT_EQ(ports.log->calls,
              (std::vector<std::string>{"dtr+", "rts+", "dtr-", "rts-", "purge"}));
}

TEST(port_device_test, a_refused_write_still_counts_in_the_checksum) {
    MemoryPorts ports;
    ports.log->acceptWrites = false;
    TestPort port(0, 38400);
    port.WriteByte(0x71);
    port.WriteByte(0x05);
    // The checksum is a sum: 0x71 + 0x05 = 0x76, where an XOR would give 0x74. Both bytes count
    // although the device refused them.
    EXPECT_EQ(port.GetTxCrc(), 0x76);
    EXPECT_EQ(ports.log->written, (std::vector<unsigned char>{0x71, 0x05}));
    EXPECT_EQ(port.WriteFailures(), 2);
    port.ClearWriteFailures();
    ports.log->acceptWrites = true;
    port.WriteByte(0x01);
    // An accepted write adds no failure, so the count stays where clearing left it.
    EXPECT_EQ(port.WriteFailures(), 0);
}

// The platform's own device for 0-based port n.
std::string Native(int n) {
#ifdef _WIN32
    return "\\\\.\\COM" + std::to_string(n + 1);
#else
    // ttyS numbers start at 0, so COM1: is /dev/ttyS0.
    return "/dev/ttyS" + std::to_string(n);
#endif
}

TEST(port_device_test, port_names_map_to_device_paths) {
    SetComPortPath(40, "/tmp/vtx-test-port");
    SetComPortPath(41, "/tmp/vtx-other");
    // A null path removes the mapping, so COM42: is expected to give the native device again.
    SetComPortPath(41, nullptr);
    SetComPortPath(-1, "/tmp/ignored");
    struct Case {
        const char* name;
        std::string path;
    };
    // An empty path means that the name was rejected: number 0, no colon, another prefix, no
    // digits, trailing text, a sign, or a number too large for a 32-bit int.
    for (const Case& c :
         {Case{"COM1:", Native(0)}, Case{"COM10:", Native(9)}, Case{"COM41:", "/tmp/vtx-test-port"},
          Case{"COM42:", Native(41)}, Case{"COM256:", Native(255)}, Case{"COM0:", ""},
          Case{"COM1", ""}, Case{"LPT1:", ""}, Case{"COM:", ""}, Case{"COM1x:", ""},
          Case{"COM-1:", ""}, Case{"COM99999999999:", ""}}) {
        EXPECT_EQ(platform::PortPathForName(c.name), c.path) << c.name;
    }
    // The mapping is global and would otherwise remain for later tests.
    SetComPortPath(40, nullptr);
    EXPECT_EQ(platform::PortPathForName("COM41:"), Native(40));
}

}  // namespace
