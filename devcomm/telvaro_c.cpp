// The C interface (vtx/telvaro_c.h) on CPgmComm: each call runs the C++ call, turns its
// error record into a kind number and keeps every exception inside.
#include <vtx/platform/afxexcept.h>
#include <vtx/telvaro.h>
#include <vtx/telvaro_c.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// The line is the programming connection itself; deriving gives the C calls the relay
// path, which CDvbComm keeps for derived classes. Final: it is deleted as itself (the
// base destructors are not virtual).
struct vtx_line final : public CPgmComm {
    explicit vtx_line(int port) : CPgmComm(port) {}

    std::vector<uint8_t> RelayPath() const {
        std::vector<uint8_t> hops;
        for (int i = 0; i < static_cast<int>(m_RelayPath.GetSize()); ++i)
            hops.push_back(m_RelayPath[i]);
        return hops;
    }
};

namespace {

// Number of comm's port-path mapping that the C interface opens through (see the header).
constexpr int kOpenPort = 60000;
std::mutex g_openMutex;

constexpr int kPortBase = 100;
constexpr int kLinkBase = 200;

int PortKind(vtx::PortError error) {
    return error == vtx::PortError::None ? VTX_E_PORT_IO : kPortBase + static_cast<int>(error);
}

// The kind of the last exchange of line, after a C++ call reported failure.
int LinkKind(const vtx_line& line) {
    const vtx::LinkError error = line.LastError();
    return error == vtx::LinkError::None ? VTX_E_INTERNAL : kLinkBase + static_cast<int>(error);
}

int Result(const vtx_line& line, bool ok) { return ok ? VTX_OK : LinkKind(line); }

// Runs body on a valid line with every exception turned into a kind.
template <typename Body>
int Call(vtx_line* line, Body body) noexcept {
    if (!line) return VTX_E_INVALID_ARGUMENT;
    try {
        return body(*line);
    } catch (const CInvalidArgException&) {
        return VTX_E_BAD_STATE;
    } catch (const std::bad_alloc&) {
        return VTX_E_NO_MEMORY;
    } catch (...) {
        return VTX_E_INTERNAL;
    }
}

#ifdef _WIN32
// "COM5" and "COM5:" name \\.\COM5, the form that reaches every port number.
std::string DevicePath(const char* port) {
    std::string name(port);
    if (!name.empty() && name.back() == ':') name.pop_back();
    bool com = name.size() > 3 && (name[0] == 'C' || name[0] == 'c') &&
               (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm');
    for (size_t i = 3; com && i < name.size(); ++i)
        com = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
    return com ? "\\\\.\\" + name : std::string(port);
}
#else
std::string DevicePath(const char* port) { return port; }
#endif

void CopyRecord(const RP_GETINFO& info, uint8_t* record, unsigned int length) {
    if (record) std::memcpy(record, &info, length < sizeof info ? length : sizeof info);
}

int Connected(vtx_line& line) { return line.ConnectOk() ? VTX_OK : VTX_E_NOT_CONNECTED; }

// One write, tried again up to retries times after the geometry is read again.
template <typename Write>
int WithRetries(vtx_line& line, uint32_t retries, Write write) {
    for (uint32_t attempt = 0;; ++attempt) {
        if (write()) return VTX_OK;
        const int kind = LinkKind(line);
        if (attempt >= retries || kind == VTX_E_OUT_OF_RANGE || kind == VTX_E_REQUEST_TOO_LONG)
            return kind;
        if (!line.PrgInfo()) return LinkKind(line);
    }
}

}  // namespace

extern "C" {

const char* vtx_error_text(int kind) {
    switch (kind) {
        case VTX_OK:
            return "no error";
        case VTX_E_OUT_OF_RANGE:
            return "page or address outside the device's memory";
        case VTX_E_INVALID_ARGUMENT:
            return "invalid argument";
        case VTX_E_STOPPED:
            return "stopped by the caller";
        case VTX_E_NOT_CONNECTED:
            return "not connected for programming";
        case VTX_E_IMAGE_TOO_LARGE:
            return "image too large for the device's memory";
        case VTX_E_BAD_STATE:
            return "state names a chip it did not list";
        case VTX_E_NO_ROOM:
            return "more chips than the array holds";
        case VTX_E_NO_MEMORY:
            return "out of memory";
        case VTX_E_INTERNAL:
            return "internal error";
        default:
            break;
    }
    if (kind > kPortBase && kind <= VTX_E_PORT_RS485_REFUSED)
        return vtx::Describe(static_cast<vtx::PortError>(kind - kPortBase));
    if ((kind > kLinkBase && kind < VTX_E_OUT_OF_RANGE) || kind == VTX_E_CANCELLED ||
        kind == VTX_E_COLLISION || kind == VTX_E_NO_ECHO)
        return vtx::Describe(static_cast<vtx::LinkError>(kind - kLinkBase));
    return "unknown error";
}

vtx_line* vtx_line_open(const char* port, int* error) {
    int scratch = VTX_OK;
    int& kind = error ? *error : scratch;
    kind = VTX_OK;
    if (!port || !*port) {
        kind = VTX_E_INVALID_ARGUMENT;
        return nullptr;
    }
    try {
        std::unique_ptr<vtx_line> line;
        {
            std::lock_guard<std::mutex> lock(g_openMutex);
            SetComPortPath(kOpenPort, DevicePath(port).c_str());
            try {
                line = std::make_unique<vtx_line>(kOpenPort);
            } catch (...) {
                SetComPortPath(kOpenPort, nullptr);
                throw;
            }
            SetComPortPath(kOpenPort, nullptr);
        }
        if (!line->PortOk()) {
            kind = PortKind(line->OpenError());
            return nullptr;
        }
        return line.release();
    } catch (const std::bad_alloc&) {
        kind = VTX_E_NO_MEMORY;
    } catch (...) {
        kind = VTX_E_INTERNAL;
    }
    return nullptr;
}

void vtx_line_close(vtx_line* line) {
    // The destructor ends an active connection; it throws nothing.
    std::unique_ptr<vtx_line> owned(line);
}

int vtx_relay_through(vtx_line* line, uint8_t hop) {
    return Call(line, [&](vtx_line& l) -> int {
        l.RelayThrough(hop);
        return VTX_OK;
    });
}

int vtx_relay_clear(vtx_line* line) {
    return Call(line, [&](vtx_line& l) -> int {
        l.RelayThrough(-1);
        return VTX_OK;
    });
}

int vtx_set_query_timeout(vtx_line* line, int32_t ms) {
    return Call(line, [&](vtx_line& l) -> int {
        l.SetQueryTimeout(ms);
        return VTX_OK;
    });
}

int vtx_get_info_length(vtx_line* line, uint8_t address, uint8_t record[40], uint32_t* length) {
    if (!record) return VTX_E_INVALID_ARGUMENT;
    return Call(line, [&](vtx_line& l) -> int {
        RP_GETINFO info{};
        std::memcpy(&info, record, sizeof info);
        if (!l.GetInfo(address, &info)) return LinkKind(l);
        const unsigned int received = l.LastReplyLength();
        CopyRecord(info, record, received);
        if (length) *length = received < sizeof info ? received : sizeof info;
        return VTX_OK;
    });
}

int vtx_get_info(vtx_line* line, uint8_t address, uint8_t record[40]) {
    return vtx_get_info_length(line, address, record, nullptr);
}

int vtx_get_state(vtx_line* line, uint8_t address, vtx_chip* chips, uint32_t capacity,
                  uint32_t* count) {
    if (!count || (!chips && capacity > 0)) return VTX_E_INVALID_ARGUMENT;
    return Call(line, [&](vtx_line& l) -> int {
        *count = 0;
        CArray<CChip, CChip> state;
        if (!l.GetState(address, state)) return LinkKind(l);
        const uint32_t listed = static_cast<uint32_t>(state.GetSize());
        *count = listed;
        for (uint32_t i = 0; i < listed && i < capacity; ++i) {
            const CChip& chip = state[static_cast<int>(i)];
            vtx_chip& out = chips[i];
            std::memset(&out, 0, sizeof out);
            std::memcpy(out.name, chip.m_szName, sizeof out.name - 1);
            out.attr = static_cast<uint8_t>(chip.m_nAttr);
            out.port_count = static_cast<uint16_t>(chip.m_nPorts);
            for (int p = 0; p < chip.m_nPorts; ++p) {
                out.ports[p][0] = static_cast<uint8_t>(chip.m_Ports[p].m_nValue1);
                out.ports[p][1] = static_cast<uint8_t>(chip.m_Ports[p].m_nValue2);
            }
        }
        return listed > capacity ? VTX_E_NO_ROOM : VTX_OK;
    });
}

int vtx_set_address(vtx_line* line, uint8_t old_address, uint8_t new_address) {
    return Call(line, [&](vtx_line& l) -> int {
        return Result(l, l.ChangeAddr(old_address, new_address));
    });
}

int vtx_connect_direct(vtx_line* line, uint8_t record[40]) {
    return Call(line, [&](vtx_line& l) -> int {
        RP_GETINFO info{};
        const bool ok = l.ConnectDirect(false, &info);
        CopyRecord(info, record, sizeof info);
        return Result(l, ok);
    });
}

int vtx_connect_dtr(vtx_line* line, uint8_t record[40]) {
    return Call(line, [&](vtx_line& l) -> int {
        RP_GETINFO info{};
        const bool ok = l.ConnectDirect(true, &info);
        CopyRecord(info, record, sizeof info);
        return Result(l, ok);
    });
}

int vtx_connect_address(vtx_line* line, uint8_t address, uint8_t record[40]) {
    return Call(line, [&](vtx_line& l) -> int {
        // ConnectRelay adds its hop to the path: hand it the hop added last.
        std::vector<uint8_t> hops = l.RelayPath();
        int last = -1;
        if (!hops.empty()) {
            last = hops.back();
            l.RelayThrough(-1);
            for (size_t i = 0; i + 1 < hops.size(); ++i) l.RelayThrough(hops[i]);
        }
        RP_GETINFO info{};
        const bool ok = l.ConnectRelay(last, address, &info);
        CopyRecord(info, record, sizeof info);
        return Result(l, ok);
    });
}

int vtx_program_info(vtx_line* line, uint32_t* page_size, uint32_t* pages, uint32_t* eeprom_size) {
    return Call(line, [&](vtx_line& l) -> int {
        if (!l.ConnectOk()) return VTX_E_NOT_CONNECTED;
        const RP_PRGINFO& info = l.ProgramInfo();
        if (page_size) *page_size = info.pageSize();
        if (pages) *pages = info.pages();
        if (eeprom_size) *eeprom_size = info.eepromSize();
        return VTX_OK;
    });
}

int vtx_write_page(vtx_line* line, uint32_t page, const uint8_t* data, size_t size) {
    return Call(line, [&](vtx_line& l) -> int {
        if (int kind = Connected(l)) return kind;
        if (!data || size != l.ProgramInfo().pageSize()) return VTX_E_INVALID_ARGUMENT;
        if (page >= l.ProgramInfo().pages()) return VTX_E_OUT_OF_RANGE;
        return Result(l, l.WriteFlashPage(static_cast<int>(page), data));
    });
}

int vtx_write_eeprom(vtx_line* line, uint32_t address, uint8_t value) {
    return Call(line, [&](vtx_line& l) -> int {
        if (int kind = Connected(l)) return kind;
        if (address >= l.ProgramInfo().eepromSize()) return VTX_E_OUT_OF_RANGE;
        return Result(l, l.WriteEeprom(static_cast<int>(address), value));
    });
}

int vtx_program_image(vtx_line* line, const uint8_t* flash, size_t flash_size,
                      const uint8_t* eeprom, size_t eeprom_size, uint32_t retries,
                      vtx_progress_fn progress, void* context) {
    if ((!flash && flash_size) || (!eeprom && eeprom_size)) return VTX_E_INVALID_ARGUMENT;
    return Call(line, [&](vtx_line& l) -> int {
        if (int kind = Connected(l)) return kind;
        const size_t pageSize = l.ProgramInfo().pageSize();
        if (flash_size && pageSize == 0) return VTX_E_IMAGE_TOO_LARGE;
        const size_t pages = flash_size ? (flash_size + pageSize - 1) / pageSize : 0;
        if (pages > l.ProgramInfo().pages() || eeprom_size > l.ProgramInfo().eepromSize())
            return VTX_E_IMAGE_TOO_LARGE;

        const uint32_t total = static_cast<uint32_t>(pages + eeprom_size);
        uint32_t done = 0;
        auto step = [&] { return progress && progress(context, ++done, total) != 0; };
        std::vector<uint8_t> page(pageSize);
        for (size_t p = 0; p < pages; ++p) {
            const size_t offset = p * pageSize;
            const size_t size = flash_size - offset < pageSize ? flash_size - offset : pageSize;
            std::fill(page.begin(), page.end(), 0xFF);
            std::memcpy(page.data(), flash + offset, size);
            int kind = WithRetries(
                l, retries, [&] { return l.WriteFlashPage(static_cast<int>(p), page.data()); });
            if (kind) return kind;
            if (step()) return VTX_E_STOPPED;
        }
        for (size_t a = 0; a < eeprom_size; ++a) {
            int kind = WithRetries(l, retries,
                                   [&] { return l.WriteEeprom(static_cast<int>(a), eeprom[a]); });
            if (kind) return kind;
            if (step()) return VTX_E_STOPPED;
        }
        return VTX_OK;
    });
}

int vtx_to_work(vtx_line* line) {
    return Call(line, [&](vtx_line& l) -> int {
        if (!l.ToWork()) return LinkKind(l);
        l.Detach();
        return VTX_OK;
    });
}

int vtx_disconnect(vtx_line* line) {
    return Call(line, [&](vtx_line& l) -> int { return l.Disconnect() ? VTX_OK : LinkKind(l); });
}

int vtx_device_in_loader(const vtx_line* line) { return line && line->DeviceInLoader() ? 1 : 0; }

int vtx_set_rs485(vtx_line* line, int mode, int rts_on_send, int32_t delay_before_ms,
                  int32_t delay_after_ms) {
    if (mode < VTX_RS485_OFF || mode > VTX_RS485_SOFTWARE || delay_before_ms < 0 ||
        delay_before_ms > 100 || delay_after_ms < 0 || delay_after_ms > 100)
        return VTX_E_INVALID_ARGUMENT;
    return Call(line, [&](vtx_line& l) -> int {
        vtx::Rs485Settings settings;
        settings.mode = static_cast<vtx::Rs485Mode>(mode);
        settings.rtsOnSend = rts_on_send != 0;
        settings.delayBeforeSendMs = delay_before_ms;
        settings.delayAfterSendMs = delay_after_ms;
        const vtx::PortError error = l.SetRs485(settings);
        return error == vtx::PortError::None ? VTX_OK : PortKind(error);
    });
}

int vtx_set_local_echo(vtx_line* line, int on) {
    return Call(line, [&](vtx_line& l) -> int {
        l.SetLocalEcho(on != 0);
        return VTX_OK;
    });
}

}  // extern "C"
