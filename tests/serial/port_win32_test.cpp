// What only Windows shows, under Wine: ports reached by their \\.\COM<n> names from
// COM1 to COM256, a port that does not exist, the DCB and time-outs of an open port
// read back, an exception thrown in comm.dll caught here, and the port selector
// driven across the DLL boundary. The port ends of the linked pairs
// (VTX_WINE_PORT_PAIRS, set by scripts/test-windows.sh) are COM1, COM10, COM100 and
// COM255, the highest that Wine maps (port_device_test names COM256 as well). Wine
// derives DTR and RTS control from modem lines that a pseudo-terminal lacks, so
// those two DCB fields cannot be read back here.
#include <gtest/gtest.h>
#include <vtx/comm.h>
#include <vtx/platform/afxcoll.h>
#include <vtx/platform/app.h>
#include <vtx/platform/profile_store.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "port_fixture.h"
#include "pty_pair.h"

// Last: <windows.h> defines the window message names of afxwin.h as macros.
#include "comm_handle.h"

namespace {

using porttest::Bytes;
using porttest::MsSince;
using porttest::TestPort;
using Clock = porttest::Clock;

// The COM numbers of the port ends of the linked pairs.
std::vector<int> PortEnds() {
    std::vector<int> numbers;
    const char* text = std::getenv("VTX_WINE_PORT_PAIRS");
    std::string list = text ? text : "";
    size_t at = 0;
    while (at < list.size()) {
        numbers.push_back(std::atoi(list.c_str() + at));
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return numbers;
}

TEST(port_win32_test, ports_open_by_number_through_their_device_names_up_to_com255) {
    const std::vector<int> ends = PortEnds();
    ASSERT_EQ(ends, (std::vector<int>{1, 10, 100, 255})) << "run by scripts/test-windows.sh";
    // Each pair is taken in turn: a PtyPair takes the first free one.
    std::vector<std::unique_ptr<testsupport::PtyPair>> pairs;
    for (size_t k = 0; k < ends.size(); ++k) {
        pairs.push_back(std::make_unique<testsupport::PtyPair>());
        ASSERT_EQ(pairs.back()->slavePath(), "\\\\.\\COM" + std::to_string(ends[k]));
        // No path set: port number COM<n> - 1 opens \\.\COM<n> itself.
        TestPort port(ends[k] - 1, 38400);
        ASSERT_TRUE(port.PortOk()) << "COM" << ends[k];
        port.WriteByte(0x40 + static_cast<int>(k));
        EXPECT_EQ(pairs.back()->Read(1), Bytes{static_cast<uint8_t>(0x40 + k)}) << ends[k];
        pairs.back()->Write({0x5A});
        EXPECT_EQ(port.ReadByte(), 0x5A) << "COM" << ends[k];
    }
}

TEST(port_win32_test, a_port_that_does_not_exist_leaves_the_no_port_state) {
    for (int number : {2, 9, 50, 256}) {
        TestPort port(number - 1, 38400);
        EXPECT_FALSE(port.PortOk()) << "COM" << number;
        EXPECT_EQ(port.OpenError(), vtx::PortError::NotFound) << "COM" << number;
        const auto start = Clock::now();
        EXPECT_EQ(port.ReadByte(), -1);
        EXPECT_LT(MsSince(start), 100.0) << "no wait without a port";
        port.WriteByte(0x55);
    }
}

TEST(port_win32_test, the_open_port_has_the_line_settings_and_time_outs) {
    testsupport::PtyPair pair;
    for (DWORD baud : {DWORD{38400}, DWORD{9600}, DWORD{115200}}) {
        platform::OpenFailure failure;
        HANDLE handle = platform::win32::OpenCommHandle(pair.slavePath(), baud, failure);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << baud << ": " << vtx::Describe(failure.kind);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(handle, &dcb));
        EXPECT_EQ(dcb.BaudRate, baud);
        EXPECT_EQ(dcb.ByteSize, 8);
        EXPECT_EQ(dcb.Parity, NOPARITY);
        EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
        EXPECT_TRUE(dcb.fBinary);
        EXPECT_FALSE(dcb.fParity);
        EXPECT_FALSE(dcb.fOutxCtsFlow);
        EXPECT_FALSE(dcb.fOutxDsrFlow);
        EXPECT_FALSE(dcb.fOutX);
        EXPECT_FALSE(dcb.fInX);
        COMMTIMEOUTS timeouts{};
        ASSERT_TRUE(GetCommTimeouts(handle, &timeouts));
        EXPECT_EQ(timeouts.ReadIntervalTimeout, 10u);
        EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 10u);
        EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 10u);
        EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
        EXPECT_GT(timeouts.WriteTotalTimeoutConstant, 0u) << "writes are bounded";
        CloseHandle(handle);
    }
}

// RTS_CONTROL_TOGGLE has no delays and no inverted polarity: those are refused before
// the DCB is touched. Whether the driver took the toggle is read back from the DCB;
// Wine keeps no RTS control of its own for a pseudo-terminal, so there the read-back
// differs and the setting is refused, as with a real driver that does not support it.
TEST(port_win32_test, rs485_driver_mode_is_the_dcb_toggle_read_back_and_software_mode_sends) {
    testsupport::PtyPair pair;
    SetComPortPath(31, pair.slavePath().c_str());
    TestPort port(31, 38400);
    ASSERT_TRUE(port.PortOk());
    int systemError = -1;
    EXPECT_EQ(port.SetRs485({vtx::Rs485Mode::Driver, true, 2, 0}, &systemError),
              vtx::PortError::Rs485Refused);
    EXPECT_EQ(systemError, 0);
    EXPECT_EQ(port.SetRs485({vtx::Rs485Mode::Driver, false, 0, 0}), vtx::PortError::Rs485Refused);
    EXPECT_EQ(port.Rs485().mode, vtx::Rs485Mode::Off);

    const vtx::PortError toggle = port.SetRs485({vtx::Rs485Mode::Driver, true, 0, 0}, &systemError);
    std::printf("RTS_CONTROL_TOGGLE: %s (system error %d)\n", vtx::Describe(toggle), systemError);
    EXPECT_TRUE(toggle == vtx::PortError::None || toggle == vtx::PortError::Rs485Refused);
    EXPECT_EQ(port.Rs485().mode,
              toggle == vtx::PortError::None ? vtx::Rs485Mode::Driver : vtx::Rs485Mode::Off);

    ASSERT_EQ(port.SetRs485({vtx::Rs485Mode::Software, true, 1, 1}), vtx::PortError::None);
    port.WriteByte(0x71);
    port.WriteByte(0x03);
    EXPECT_EQ(port.ReadByte(), -1);  // the end of the request: drained, RTS dropped
    EXPECT_EQ(pair.Read(2), (Bytes{0x71, 0x03}));
    SetComPortPath(31, nullptr);
}

TEST(port_win32_test, an_exception_thrown_in_comm_dll_is_caught_in_the_host) {
    CByteArray bytes;
    bytes.Add(7);
    EXPECT_THROW(bytes.GetAt(1), CInvalidArgException);
    try {
        bytes.SetAtGrow(-1, 0);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "invalid argument");
        EXPECT_NE(dynamic_cast<const CInvalidArgException*>(&e), nullptr);
    }
    EXPECT_EQ(bytes.GetAt(0), 7) << "the array is intact";
}

// A host-side profile store and parent window, called from comm.dll.
class HostStore : public platform::ProfileStore {
public:
    int GetInt(const std::string&, const std::string& entry, int defaultValue) override {
        reads.push_back(entry);
        return entry == "CPortComboBox1001" ? 3 : defaultValue;
    }
    bool WriteInt(const std::string& section, const std::string& entry, int value) override {
        writes.push_back(section + "/" + entry + "=" + std::to_string(value));
        return true;
    }
    std::vector<std::string> reads, writes;
};

class HostParent : public CWnd {
public:
    int OnCmdMsg(unsigned int nID, int nCode, void*, AFX_CMDHANDLERINFO*) override {
        offered.push_back(MakeCmdCode(nCode & 0xFFFF, 0) == nCode ? nID : nID + 0x10000u);
        return 0;
    }
    std::vector<unsigned int> offered;
};

// A host class derived from the exported control: its virtual table mixes both sides.
class HostCombo : public CPortComboBox {
public:
    void PreSubclassWindow() override {
        ++attached;
        CPortComboBox::PreSubclassWindow();
    }
    int attached = 0;
};

TEST(port_win32_test, the_port_selector_works_across_the_dll_boundary) {
    CWinApp app;
    HostStore store;
    app.SetProfileStore(&store);
    HostParent parent;
    HostCombo combo;
    EXPECT_TRUE(combo.IsKindOf(CComboBox::GetThisClass()));
    EXPECT_EQ(combo.GetRuntimeClass(), &CPortComboBox::classCPortComboBox);
    EXPECT_STREQ(combo.GetRuntimeClass()->m_lpszClassName, "CPortComboBox");
    ASSERT_TRUE(combo.SubclassDlgItem(1001, &parent));
    EXPECT_EQ(combo.attached, 1);
    EXPECT_EQ(store.reads, std::vector<std::string>{"CPortComboBox1001"});
    EXPECT_EQ(combo.GetCount(), 10);
    EXPECT_EQ(combo.GetLBText(9), "COM10:");
    EXPECT_EQ(combo.GetCurr(), 3);
    EXPECT_TRUE(store.writes.empty());
    combo.SelectByUser(6);
    EXPECT_EQ(store.writes, std::vector<std::string>{"PortNum/CPortComboBox1001=6"});
    EXPECT_FALSE(parent.offered.empty()) << "the parent is offered the notification";
    EXPECT_EQ(combo.GetCurr(), 6);
}

}  // namespace
