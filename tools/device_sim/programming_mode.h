// Programming mode of a simulated device: answers commands 3 and 7 to 11 as a device
// being programmed does, follows the host's scrambling stream and keeps a memory image.
#pragma once

#include <vtx/rng.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "device_sim.h"

namespace devsim {

// How the device spoils the reply to a write (commands 9 and 10). The data is
// handled as usual either way; only the answer changes.
enum class WriteFault {
    StatusZero,  // status byte 0
    Silent,      // no reply
    BareAck,     // empty payload, no status byte
};

// The reply to command 8 for a geometry: page size, pages, EEPROM size and two spare
// bytes (0xFF), each 16 bits low byte first.
std::vector<uint8_t> ProgramInfoRecord(unsigned pageSize, unsigned pages, unsigned eepromSize);

// One device, reached through `hops` (line order) at `address`, for
// DeviceSimulator::SetRequestHook. In work mode it answers command 3 and command 7
// (which enters programming mode); in programming mode also commands 8 to 11 at 254.
// On a direct line (no hops) it also answers commands 3 and 7 at 255. Requests for
// other paths or addresses are left to the simulator. Command 8 restarts its own
// scrambling stream; commands 9 and 10 are unscrambled with it in line order and
// written to flash pages and EEPROM bytes, answered with status 1 (0 when malformed or
// out of range). Command 11 returns to work mode. Thread-safe: the hook runs on the
// simulator's thread while tests read the image.
class ProgrammingDevice {
public:
    // record: the reply to command 8 (normally 8 bytes: page size, pages, EEPROM size,
    // spare, little-endian); the memory image takes its geometry, erased to 0xFF.
    ProgrammingDevice(std::vector<uint8_t> hops, uint8_t address, std::vector<uint8_t> record);
    ProgrammingDevice(const ProgrammingDevice&) = delete;
    ProgrammingDevice& operator=(const ProgrammingDevice&) = delete;

    // Answers a request meant for this device; std::nullopt for any other.
    std::optional<Reply> Handle(const Request& request);
    // Handle bound to this object, which must outlive the simulator's use of it.
    RequestHook Hook();

    // Payload of the reply to command 3; empty: no reply to command 3.
    void SetInfo(std::vector<uint8_t> info);
    // A new reply to command 8; a complete record resizes and erases the image.
    void SetRecord(std::vector<uint8_t> record);
    // Enters programming mode as a DTR reset into the loader does (a pty carries no DTR).
    void EnterProgrammingMode();
    // The next `count` write replies are spoiled by `fault`.
    void AddWriteFaults(WriteFault fault, int count);
    // Flash page `page` is refused (status 0, nothing written) the next `times` times
    // it is written; -1: always.
    void RefusePage(unsigned page, int times);
    // A silent device answers nothing at all.
    void SetSilent(bool silent);

    bool InProgrammingMode() const;
    std::vector<uint8_t> Flash() const;
    std::vector<uint8_t> Eeprom() const;
    // Requests this device received with the given command.
    int CommandCount(uint8_t command) const;

private:
    bool IsMine(const Request& request) const;
    void ApplyGeometry();
    uint8_t WriteFlash(std::vector<uint8_t> payload);
    uint8_t WriteEeprom(std::vector<uint8_t> payload);
    Reply WriteReply(uint8_t status);

    mutable std::mutex m_mutex;
    const std::vector<uint8_t> m_hops;
    uint8_t m_address;
    std::vector<uint8_t> m_record;
    std::vector<uint8_t> m_info{0x56, 0x54, 0x58};
    bool m_programming = false;
    bool m_silent = false;
    CRng m_rng;
    unsigned m_pageSize = 0;
    unsigned m_pages = 0;
    std::vector<uint8_t> m_flash;
    std::vector<uint8_t> m_eeprom;
    std::optional<std::vector<uint8_t>> m_pendingFirst;  // first packet of a split page
    std::deque<WriteFault> m_faults;
    std::map<unsigned, int> m_refusals;  // page -> times left (-1: always)
    int m_counts[256] = {};
};

}  // namespace devsim
