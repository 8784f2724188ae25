// Programming mode of a simulated device: the loader's side of commands 7 to 11.
#include "programming_mode.h"

#include <algorithm>
#include <utility>

namespace devsim {
namespace {
// Commands 8 to 11 come to 254 whatever the device's own address is; 255 reaches a device on a
// direct line for commands 3 and 7.
const uint8_t kProgAddress = 254;
const uint8_t kDirectAddress = 255;
// Data bytes in the first packet of a split page, not counting the two bytes of page number before
// them.
const size_t kFirstPacketData = 200;

// Low byte first: 34 12 gives 0x1234. The caller makes sure that offset + 1 is inside the vector.
unsigned Word(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<unsigned>(bytes[offset] | (bytes[offset + 1] << 8));
}
}  // namespace

// A geometry of 256, 256 and 512 gives 00 01 00 01 00 02 FF FF. Only the low 16 bits of each value
// are kept.
std::vector<uint8_t> ProgramInfoRecord(unsigned pageSize, unsigned pages, unsigned eepromSize) {
    return {static_cast<uint8_t>(pageSize),
            static_cast<uint8_t>(pageSize >> 8),
            static_cast<uint8_t>(pages),
            static_cast<uint8_t>(pages >> 8),
            static_cast<uint8_t>(eepromSize),
            static_cast<uint8_t>(eepromSize >> 8),
            0xFF,
            0xFF};
}

ProgrammingDevice::ProgrammingDevice(std::vector<uint8_t> hops, uint8_t address,
                                     std::vector<uint8_t> record)
    : m_hops(std::move(hops)), m_address(address), m_record(std::move(record)) {
    ApplyGeometry();
}

RequestHook ProgrammingDevice::Hook() {
    return [this](const Request& request) { return Handle(request); };
}

// Called with m_mutex held, because command 4 can change m_address. The hops must match in number
// and order.
bool ProgrammingDevice::IsMine(const Request& request) const {
    if (request.hops != m_hops) return false;
    switch (request.command) {
        case 3:
        case 7:
            return request.address == m_address ||
                   (m_hops.empty() && request.address == kDirectAddress);
        case 8:
        case 9:
        case 10:
        case 11:
            return request.address == kProgAddress;
        default:
            return false;
    }
}

// std::nullopt passes the request on to the simulator, while a Reply with silent set claims the
// request and sends nothing.
std::optional<Reply> ProgrammingDevice::Handle(const Request& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The new address is taken over here so that later requests match it, yet the request is still
    // passed on for the simulator to handle. It is not counted, and a silent device keeps its old
    // address.
    if (request.command == 4 && request.hops == m_hops && request.address == m_address &&
        request.payload.size() == 1 && !m_silent) {
        m_address = request.payload[0];
        return std::nullopt;
    }
    if (!IsMine(request)) return std::nullopt;
    // Counted before the tests for silence and mode, so CommandCount includes requests that get no
    // answer.
    ++m_counts[request.command];
    Reply silence;
    silence.silent = true;
    if (m_silent) return silence;
    if (request.command == 3) {
        if (m_info.empty()) return silence;
        return Reply{false, m_info};
    }
    if (request.command == 7) {
        m_programming = true;
        return Reply{};
    }
    // Commands 8 to 11 go unheard in work mode.
    if (!m_programming) return silence;
    switch (request.command) {
        case 8:
            // The host starts its stream at the same point, so both sides agree from the next
            // write on. A half-received page belongs to the old stream and is dropped.
            m_rng.Init(SCRAMBLE_SEED);
            m_pendingFirst.reset();
            return Reply{false, m_record};
        case 9:
            return WriteReply(WriteFlash(request.payload));
        case 10:
            return WriteReply(WriteEeprom(request.payload));
        default:  // 11
            m_programming = false;
            m_pendingFirst.reset();
            return Reply{};
    }
}

// The status is computed before this call, so a spoiled reply does not undo the write. Each write
// uses up one queued fault, even if it was refused; BareAck leaves the payload empty.
Reply ProgrammingDevice::WriteReply(uint8_t status) {
    if (m_faults.empty()) return Reply{false, {status}};
    const WriteFault fault = m_faults.front();
    m_faults.pop_front();
    Reply reply;
    if (fault == WriteFault::StatusZero) reply.payload = {0};
    if (fault == WriteFault::Silent) reply.silent = true;
    return reply;
}

uint8_t ProgrammingDevice::WriteFlash(std::vector<uint8_t> payload) {
    // Unscrambling comes before the checks, so a rejected packet also advances the stream by its
    // full length and stays in step with the host.
    for (uint8_t& byte : payload) byte ^= static_cast<uint8_t>(m_rng.Next());
    // For pages of 256 bytes the packets hold 2 + 200 and 56 bytes, together the 258 checked
    // below. Status 1 for the first says only that its length is right; the page number is judged
    // with the second.
    const bool split = m_pageSize > kFirstPacketData;
    if (split && !m_pendingFirst) {
        if (payload.size() != kFirstPacketData + 2) return 0;
        m_pendingFirst = std::move(payload);
        return 1;
    }
    std::vector<uint8_t> page;
    if (split) {
        page = std::move(*m_pendingFirst);
        // Cleared before the checks, so after a failed second packet the next write is taken as a
        // first packet again.
        m_pendingFirst.reset();
        page.insert(page.end(), payload.begin(), payload.end());
    } else {
        page = std::move(payload);
    }
    if (page.size() != m_pageSize + 2) return 0;
    const unsigned number = Word(page, 0);
    if (number >= m_pages) return 0;
    auto refusal = m_refusals.find(number);
    // A count of 2 refuses two complete writes and lets the third through, as 0 no longer refuses.
    // -1 is not counted down and so never runs out.
    if (refusal != m_refusals.end() && refusal->second != 0) {
        if (refusal->second > 0) --refusal->second;
        return 0;
    }
    // Page 3 of 256 bytes fills offsets 768 to 1023. The size and number checks above keep the
    // copy inside m_flash.
    std::copy(page.begin() + 2, page.end(), m_flash.begin() + number * m_pageSize);
    return 1;
}

// The payload is a 16-bit address and one value: 05 01 AA writes 0xAA to byte 261.
uint8_t ProgrammingDevice::WriteEeprom(std::vector<uint8_t> payload) {
    for (uint8_t& byte : payload) byte ^= static_cast<uint8_t>(m_rng.Next());
    if (payload.size() != 3) return 0;
    const unsigned address = Word(payload, 0);
    if (address >= m_eeprom.size()) return 0;
    m_eeprom[address] = payload[2];
    return 1;
}

// Takes no lock itself: SetRecord already holds the mutex, which is not recursive. A record under
// 8 bytes leaves geometry and memory as they were, though it is still the reply to command 8.
void ProgrammingDevice::ApplyGeometry() {
    if (m_record.size() < 8) return;
    m_pageSize = Word(m_record, 0);
    m_pages = Word(m_record, 2);
    m_flash.assign(static_cast<size_t>(m_pageSize) * m_pages, 0xFF);
    m_eeprom.assign(Word(m_record, 4), 0xFF);
    m_pendingFirst.reset();
}

void ProgrammingDevice::SetInfo(std::vector<uint8_t> info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = std::move(info);
}

void ProgrammingDevice::SetRecord(std::vector<uint8_t> record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_record = std::move(record);
    ApplyGeometry();
}

void ProgrammingDevice::EnterProgrammingMode() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_programming = true;
}

// Faults queue up behind those already waiting and are used in that order.
void ProgrammingDevice::AddWriteFaults(WriteFault fault, int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < count; ++i) m_faults.push_back(fault);
}

void ProgrammingDevice::RefusePage(unsigned page, int times) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusals[page] = times;
}

void ProgrammingDevice::SetSilent(bool silent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

bool ProgrammingDevice::InProgrammingMode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_programming;
}

// Returns a copy made under the lock, so the caller never sees a page half written.
std::vector<uint8_t> ProgrammingDevice::Flash() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flash;
}

std::vector<uint8_t> ProgrammingDevice::Eeprom() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eeprom;
}

int ProgrammingDevice::CommandCount(uint8_t command) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts[command];
}

}  // namespace devsim
