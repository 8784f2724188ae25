// Device simulator: reads request frames from the line, logs them, and answers as
// the configured devices would, with faults on request.
#include "device_sim.h"

#include <algorithm>
#include <stdexcept>

#include "sim_line.h"

namespace devsim {
namespace {

// Imitates devices at the far end of a line: one thread gathers request bytes into frames, logs
// them and writes replies. Run collects a frame and hands it to OnFrame, which checks the sum,
// asks Answer for a reply and passes that to SendReply, where faults are applied before the bytes
// go out. Other threads change devices, faults and the hook, and read the log, under m_mutex,
// while m_logChanged wakes those waiting for progress. The hook and listener are copied under the
// mutex but called without it, so they can use the locking methods themselves.
constexpr uint8_t kStartByte = 0x71;
constexpr uint8_t kRelayCommand = 6;
constexpr int kIdleWaitMs = 100;  // between checks of the stop flag
constexpr int kFrameGapMs = 200;  // longest pause inside a request frame
constexpr size_t kMaxPayload = 254;

// The sum wraps modulo 256. Passing a count one short of the size leaves out a trailing checksum;
// for 71 03 05 03 the result is 7C.
uint8_t Sum(const std::vector<uint8_t>& bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// Splits a checked frame 71 L [hop 06]... address command payload checksum.
std::optional<Request> ParseRequest(const std::vector<uint8_t>& frame) {
    // Start byte, length, address, command and checksum are the least a request can have.
    if (frame.size() < 5) return std::nullopt;
    std::vector<uint8_t> body(frame.begin() + 2, frame.end() - 1);
    Request request;
    size_t at = 0;
    // The relay command is never a frame's own command, so (x, 6) is always a hop.
    while (body.size() - at >= 2 && body[at + 1] == kRelayCommand) {
        request.hops.push_back(body[at]);
        at += 2;
    }
    // Hops with no address and command behind them make no request, so such a frame is logged but
    // gets no reply.
    if (body.size() - at < 2) return std::nullopt;
    request.address = body[at];
    request.command = body[at + 1];
    request.payload.assign(body.begin() + static_cast<std::ptrdiff_t>(at + 2), body.end());
    return request;
}

bool Matches(const FaultRule& rule, const Request& request) {
    // A positive count runs down to 0 and the rule is then spent; -1 is never decremented and so
    // never runs out.
    if (rule.times == 0) return false;
    if (rule.address >= 0 && rule.address != request.address) return false;
    if (rule.command >= 0 && rule.command != request.command) return false;
    // A rule that asks for a certain first byte does not match a request without payload.
    if (rule.firstPayloadByte >= 0 &&
        (request.payload.empty() || request.payload[0] != rule.firstPayloadByte))
        return false;
    return true;
}

}  // namespace

std::vector<std::vector<uint8_t>> BuildStatePages(const std::vector<Chip>& chips) {
    std::vector<std::vector<uint8_t>> pages(1);
    pages[0] = {1, 0};
    for (const Chip& chip : chips) {
        std::vector<uint8_t> record(16, 0);
        // Copying at most 15 bytes keeps the last one free for the attribute; shorter names stay
        // padded with zeros.
        std::copy_n(chip.name.begin(), std::min<size_t>(chip.name.size(), 15), record.begin());
        record[15] = chip.attr;
        pages[0].insert(pages[0].end(), record.begin(), record.end());
    }
    pages[0].push_back(0xFF);
    // 84 entries of 3 bytes plus the closing FF make 253 bytes, within the 254 a reply can carry;
    // one more entry would make 256.
    const size_t kEntriesPerPage = 84;
    std::vector<uint8_t> page;
    size_t entries = 0;
    for (size_t index = 0; index < chips.size(); ++index) {
        for (const auto& port : chips[index].ports) {
            page.insert(page.end(), {static_cast<uint8_t>(index), port.first, port.second});
            if (++entries == kEntriesPerPage) {
                page.push_back(0xFF);
                pages.push_back(page);
                page.clear();
                entries = 0;
            }
        }
    }
    // Only a partly filled page is left to store here. With 85 ports, page 1 holds 84 and page 2
    // holds one; with exactly 84, no empty page follows.
    if (entries > 0) {
        page.push_back(0xFF);
        pages.push_back(page);
    }
    // The page count includes page 0 and is known only now, so it replaces the 1 put there at the
    // start; 85 ports give 3.
    pages[0][0] = static_cast<uint8_t>(pages.size());
    return pages;
}

DeviceSimulator::DeviceSimulator(int fd) : m_line(AttachLine(fd)) {}

DeviceSimulator::DeviceSimulator(const std::string& path) : m_line(OpenLine(path)) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined first.
DeviceSimulator::~DeviceSimulator() { Stop(); }

void DeviceSimulator::Start() {
    if (m_thread.joinable()) return;
    // Cleared before the thread exists, or Run could see the flag of an earlier Stop and return at
    // once.
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

void DeviceSimulator::Stop() {
    if (!m_thread.joinable()) return;
    // The flag is set before the wake, so a reader that returns early finds it set. The wake is
    // cleared only after the join, when nobody is reading any more.
    m_stop = true;
    m_line->Wake();
    m_thread.join();
    m_line->ClearWake();
}

void DeviceSimulator::AddDevice(const Device& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.push_back(device);
}

void DeviceSimulator::RemoveDevices() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.clear();
}

std::optional<Device> DeviceSimulator::FindDevice(const std::vector<uint8_t>& hops,
                                                  uint8_t address) const {
    // Returns a copy made under the lock, since a command 4 request can change the address on the
    // simulator's thread at any moment.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Device& device : m_devices)
        if (device.hops == hops && device.address == address) return device;
    return std::nullopt;
}

void DeviceSimulator::SetRequestHook(RequestHook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

void DeviceSimulator::AddFault(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(rule);
}

void DeviceSimulator::ClearFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

void DeviceSimulator::SetBytePace(std::chrono::microseconds pace) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pace = pace;
}

std::vector<LoggedFrame> DeviceSimulator::Frames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

std::vector<uint8_t> DeviceSimulator::StrayBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stray;
}

void DeviceSimulator::ClearLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
    m_stray.clear();
    m_answered = 0;
}

bool DeviceSimulator::WaitForFrames(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait releases the mutex, which lets OnFrame log meanwhile. On timeout the condition is
    // tested once more and its result returned.
    return m_logChanged.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
}

bool DeviceSimulator::WaitUntilAnswered(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // With nothing logged this is true at once (0 >= 0), so wait for the expected frame with
    // WaitForFrames first.
    return m_logChanged.wait_for(lock, timeout, [&] { return m_answered >= m_frames.size(); });
}

std::chrono::microseconds DeviceSimulator::LastReplyLongestGap() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_longestGap;
}

void DeviceSimulator::SetFrameListener(std::function<void(const LoggedFrame&)> listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

int DeviceSimulator::ReadByte(int timeoutMs) {
    // Once a stop is requested every read reports -1, so a frame in progress ends early and is
    // logged as incomplete.
    if (m_stop) return -1;
    return m_line->ReadByte(timeoutMs);
}

void DeviceSimulator::SetEcho(bool on, int collideRequest) {
    m_echo = on;
    m_collideRequest = collideRequest;
}

void DeviceSimulator::Echo(int byte) {
    if (byte < 0 || !m_echo) return;
    uint8_t echo = static_cast<uint8_t>(byte);
    // m_requestCount goes up before the start byte is echoed, so the whole frame is garbled, start
    // byte included: 71 comes back as D4. Neither Start nor ClearLog resets the count.
    if (m_collideRequest > 0 && m_requestCount == m_collideRequest) echo ^= 0xA5;
    WriteAll(&echo, 1);
}

int DeviceSimulator::ReadEchoed(int timeoutMs) {
    const int byte = ReadByte(timeoutMs);
    Echo(byte);
    return byte;
}

void DeviceSimulator::Run() {
    while (!m_stop) {
        // A start byte begins the next request; its own echo belongs to it.
        int byte = ReadByte(kIdleWaitMs);
        if (byte < 0) continue;
        if (byte == kStartByte) ++m_requestCount;
        Echo(byte);
        if (byte != kStartByte) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stray.push_back(static_cast<uint8_t>(byte));
            continue;
        }
        std::vector<uint8_t> frame{kStartByte};
        int length = ReadEchoed(kFrameGapMs);
        bool complete = length >= 0;
        if (complete) {
            frame.push_back(static_cast<uint8_t>(length));
            // The length counts everything after itself, checksum included. The gap limit applies
            // to each byte anew, not to the whole frame.
            for (int i = 0; i < length; ++i) {
                int next = ReadEchoed(kFrameGapMs);
                if (next < 0) {
                    complete = false;
                    break;
                }
                frame.push_back(static_cast<uint8_t>(next));
            }
        }
        OnFrame(frame, complete);
    }
}

void DeviceSimulator::OnFrame(const std::vector<uint8_t>& bytes, bool complete) {
    LoggedFrame logged{bytes, complete, false};
    // A length of 0 gives a complete frame of two bytes, which has no checksum and so fails the
    // size test.
    logged.checksumOk =
        complete && bytes.size() >= 3 && Sum(bytes, bytes.size() - 1) == bytes.back();
    std::function<void(const LoggedFrame&)> listener;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back(logged);
        listener = m_listener;
    }
    // This first notice serves WaitForFrames, before the reply is made; the one at the end serves
    // WaitUntilAnswered.
    m_logChanged.notify_all();
    if (listener) listener(logged);
    if (logged.checksumOk) {
        if (std::optional<Request> request = ParseRequest(bytes)) {
            std::optional<Reply> reply = Answer(*request);
            if (reply && !reply->silent) SendReply(*request, *reply);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Frames left without a reply count too, or WaitUntilAnswered would run into its timeout
        // after a bad or silenced one.
        ++m_answered;
    }
    m_logChanged.notify_all();
}

std::optional<Reply> DeviceSimulator::Answer(const Request& request) {
    RequestHook hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A silenced request is lost on the way: the device neither acts nor answers.
        for (FaultRule& rule : m_faults) {
            // Silent rules are looked up here, before the hook and the devices, so one takes
            // effect even if another kind of rule stands earlier in the list. The other kinds are
            // used up only in SendReply, when there is a reply to spoil.
            if (rule.kind == FaultKind::Silent && Matches(rule, request)) {
                if (rule.times > 0) --rule.times;
                return std::nullopt;
            }
        }
        hook = m_hook;
    }
    if (hook) {
        // A reply marked silent also returns here: the request counts as handled, and OnFrame
        // sends nothing.
        if (std::optional<Reply> reply = hook(request)) return reply;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Device& device : m_devices) {
        if (device.hops != request.hops || device.address != request.address) continue;
        switch (request.command) {
            case 3:
                return Reply{false, device.info};
            case 4:
                if (request.payload.empty()) return std::nullopt;
                // The device moves before its reply is written. Fault rules still match the old
                // address, because SendReply compares them with the request.
                device.address = request.payload[0];
                return Reply{false, {request.payload[0]}};
            case 1:
                // With three pages, 0 to 2 are answered and 3 gets no reply.
                if (request.payload.empty() || request.payload[0] >= device.statePages.size())
                    return std::nullopt;
                return Reply{false, device.statePages[request.payload[0]]};
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

void DeviceSimulator::SendReply(const Request& request, const Reply& reply) {
    FaultRule fault;
    std::chrono::microseconds pace;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pace = m_pace;
        for (FaultRule& rule : m_faults) {
            // The first matching rule wins and is the only one used up; without a match, fault
            // keeps its default kind None and adds no delay or pace.
            if (rule.kind != FaultKind::Silent && Matches(rule, request)) {
                if (rule.times > 0) --rule.times;
                fault = rule;
                break;
            }
        }
    }
    std::vector<uint8_t> payload = reply.payload;
    if (fault.kind == FaultKind::Oversized) {
        payload.resize(kMaxPayload);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    }
    std::vector<uint8_t> frame;
    // The length counts the payload and the checksum but not itself, and replies have no start
    // byte: payload 05 goes out as 02 05 07.
    frame.push_back(static_cast<uint8_t>(payload.size() + 1));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(Sum(frame, frame.size()));
    switch (fault.kind) {
        case FaultKind::WrongChecksum:
            // Even FF, which wraps to 00, ends up wrong.
            ++frame.back();
            break;
        case FaultKind::CutShort: {
            size_t keep =
                fault.keepBytes >= 0 ? static_cast<size_t>(fault.keepBytes) : frame.size() - 1;
            // For 02 05 07 the default keeps 02 05. A keepBytes of 0 sends nothing, and one beyond
            // the frame leaves it whole.
            frame.resize(std::min(keep, frame.size()));
            break;
        }
        case FaultKind::ZeroLength:
            // Changed after the checksum was computed, which therefore still covers the real
            // length: 02 05 07 becomes 00 05 07.
            frame[0] = 0;
            break;
        case FaultKind::GarbageBefore:
            frame.insert(frame.begin(), fault.garbage.begin(), fault.garbage.end());
            break;
        case FaultKind::Doubled:
            frame.insert(frame.end(), frame.begin(), frame.end());
            break;
        default:
            break;
    }
    // This sleeps on the simulator's own thread, so no request is read meanwhile and Stop waits
    // until it is over.
    if (fault.delay.count() > 0) std::this_thread::sleep_for(fault.delay);
    WritePaced(frame, fault.pace.count() > 0 ? fault.pace : pace);
}

void DeviceSimulator::WriteAll(const uint8_t* data, size_t size) {
    m_line->Write(data, size);  // a line that is gone loses the reply
}

void DeviceSimulator::WritePaced(const std::vector<uint8_t>& bytes,
                                 std::chrono::microseconds pace) {
    // An unpaced reply leaves m_longestGap as the last paced one set it.
    if (pace.count() <= 0) {
        WriteAll(bytes.data(), bytes.size());
        return;
    }
    // Byte k leaves at start + k * pace, so sleeping late does not add up.
    // The gap is taken from before one write to after the next, so it is never less
    // than the time the reader had to wait.
    const auto start = std::chrono::steady_clock::now();
    auto previous = start;
    std::chrono::microseconds longest{0};
    for (size_t i = 0; i < bytes.size(); ++i) {
        // At a pace of 1000 us, byte 3 is due 3000 us after the start, even if byte 2 left late.
        std::this_thread::sleep_until(start + pace * static_cast<long>(i));
        const auto before = std::chrono::steady_clock::now();
        WriteAll(&bytes[i], 1);
        const auto after = std::chrono::steady_clock::now();
        if (i > 0)
            longest = std::max(
                longest, std::chrono::duration_cast<std::chrono::microseconds>(after - previous));
        previous = before;
    }
    // Stored before OnFrame counts the frame as answered, so a caller back from WaitUntilAnswered
    // reads the gap of the finished reply.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_longestGap = longest;
}

}  // namespace devsim
