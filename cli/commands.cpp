// The commands: the library's objects used as a host application uses them, with
// output for people and for scripts.
#include "commands.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "device_line.h"
#include "failure.h"
#include "image.h"
#include "ports.h"
#include "progress.h"

namespace cli {
namespace {

using nlohmann::json;

// Carries out the commands on a port and prints their results as text or JSON. A query of a single
// device notes the received-byte count, asks, and leaves it to FailExchange to tell silence from a
// bad reply. Programming loads the images before it opens the line, then connects, checks the
// sizes, writes flash pages and after them EEPROM bytes through WriteWithRetries, and ends the
// connection through FinishConnection before it reports. The signal handler and the write loops
// share g_signal, which is tested between writes, so that a request to stop does not cut one
// short.
void PrintJson(const json& value) {
    // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
    // character; the default handler would throw, and names read from a device can hold such
    // bytes.
    std::printf("%s\n", value.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

// Each byte gives two lower-case digits with a leading zero, so 0x0A becomes "0a" and the text is
// twice as long as count. A count of zero gives an empty text.
std::string Hex(const unsigned char* bytes, size_t count) {
    std::string text;
    char digits[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

std::string Printable(const std::string& text) {
    std::string shown = text;
    // isprint is undefined for negative values other than EOF, hence the cast to unsigned char.
    // Bytes are replaced one for one, so the length stays the same, and control characters from a
    // device do not reach the terminal.
    for (char& c : shown)
        if (!std::isprint(static_cast<unsigned char>(c))) c = '.';
    return shown;
}

// The result refers to the string inside options, so it is valid only as long as options lives.
const std::string& RequirePort(const GlobalOptions& options) {
    if (options.port.empty())
        throw Failure(EX_USAGE, "no port given: use --port PORT or set TELVARO_PORT");
    return options.port;
}

// ---- signals during program ------------------------------------------------

volatile sig_atomic_t g_signal = 0;

// Storing a sig_atomic_t is about all a handler may portably do. A second signal overwrites the
// number of the first, so the last one is reported.
void OnSignal(int number) { g_signal = number; }

// SIGINT and SIGTERM only set a flag while it lives, so that the page in flight is
// finished and the device is sent back to work mode before the program ends.
class SignalGuard {
public:
    // The zeroed action leaves SA_RESTART unset, so a blocking system call may return early with
    // EINTR when one of the two signals comes in. The earlier actions are kept for the destructor.
    SignalGuard() {
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_oldInt);
        sigaction(SIGTERM, &action, &m_oldTerm);
    }
    // Runs on a throw as well, so the earlier handling of both signals returns however RunProgram
    // ends.
    ~SignalGuard() {
        sigaction(SIGINT, &m_oldInt, nullptr);
        sigaction(SIGTERM, &m_oldTerm, nullptr);
    }
    // A copy would put the saved actions back a second time, at the end of its own life.
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
};

// ---- program ---------------------------------------------------------------

struct ProgramRun {
    // The four references are borrowed from RunProgram, whose locals must outlive this object.
    Line& line;
    const GlobalOptions& options;
    const ProgramOptions& program;
    Progress& progress;
    // The three counters grow only after a write has succeeded, so WrittenSoFar never counts the
    // write that failed. bytesDone counts flash and EEPROM together and includes the fill bytes of
    // a page.
    size_t bytesDone = 0;
    size_t pagesDone = 0;
    size_t eepromDone = 0;
    // Retries summed over the whole run; the limit in ProgramOptions applies to each write on its
    // own.
    int retries = 0;
};

std::string WrittenSoFar(const ProgramRun& run) {
    return std::to_string(run.pagesDone) + " flash pages and " + std::to_string(run.eepromDone) +
           " EEPROM bytes written so far";
}

// One write with its retries: after a failure the program information is read again,
// which restarts the scrambling stream at both ends, and the write is sent again.
template <typename Write>
void WriteWithRetries(ProgramRun& run, const std::string& what, Write write) {
    Line& line = run.line;
    // attempt is the number of retries already made, so a limit of 2 allows three writes: attempts
    // 0 and 1 may be followed by another, attempt 2 ends in a throw. A limit of 0 means a single
    // write.
    for (int attempt = 0;; ++attempt) {
        // Taken anew for each attempt, so bytes that answered an earlier attempt, or the PrgInfo
        // between two attempts, do not count as an answer to this one.
        const size_t before = line.monitor().Received();
        if (write()) return;
        // Closes a cut-off frame, so that the bytes of the next exchange are not traced as its
        // continuation.
        line.monitor().Flush();
        // A single received byte is enough for "answered". It decides between EX_IOERR for a
        // refusal and EX_UNAVAILABLE for silence once the retries are used up.
        const bool answered = line.monitor().Received() != before;
        if (attempt >= run.program.retries) {
            if (answered)
                throw Failure(EX_IOERR, what + " refused by the device (after " +
                                            std::to_string(attempt) + " retries; " +
                                            WrittenSoFar(run) + ")");
            throw Failure(EX_UNAVAILABLE,
                          "device stopped answering at " + what + " (" + WrittenSoFar(run) + ")");
        }
        ++run.retries;
        run.progress.Note(what + (answered ? " refused" : " not acknowledged") + ", retry " +
                          std::to_string(attempt + 1) + " of " +
                          std::to_string(run.program.retries) +
                          " after reading the program information again");
        // If this exchange fails the write is given up at once, even with retries left: without
        // the restarted stream, sending the data again would be of no use.
        if (!line.device().PrgInfo())
            throw Failure(EX_UNAVAILABLE,
                          "device stopped answering at " + what + " (" + WrittenSoFar(run) + ")");
    }
}

void CheckFits(const Image& image, uint64_t capacity, const std::string& memory,
               const std::string& geometry) {
    // End() is one past the highest address, so an image that ends exactly at the capacity fits.
    // With a capacity of 32768, an End() of 32769 is refused and reported as reaching 0x8000. Past
    // this line End() is at least 1, so subtracting one cannot wrap.
    if (image.End() <= capacity) return;
    char text[64];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(image.End() - 1));
    throw Failure(EX_DATAERR, image.path + ": image does not fit: it reaches address " + text +
                                  " (" + std::to_string(image.End()) + " bytes) but the " + memory +
                                  " holds " + std::to_string(capacity) + " bytes" + geometry +
                                  "; nothing written");
}

// Sends the device back to work mode (a few tries) or, with --stay, leaves it in
// programming mode. True when the device acknowledged or was meant to stay.
bool FinishConnection(Line& line, bool stay) {
    DeviceLine& device = line.device();
    // Starting from stay makes a wanted stay count as success without anything being sent.
    bool ok = stay;
    if (!stay) {
        // Stops at the first acknowledgement; three failures leave ok false, which the caller
        // reports.
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) ok = device.ToWork();
    }
    // Also clears the connected flag, without which the connection's destructor would try to end
    // the connection again. Do this last: the relay path is cleared with it.
    device.Abandon();  // command 11 was sent already, or is not wanted
    line.monitor().Flush();
    return ok;
}

}  // namespace

std::string SysfsRoot() {
    const char* root = std::getenv("TELVARO_SYSFS_ROOT");
    // A variable that is set but empty counts as unset, so the search then starts at the real
    // root.
    return root && *root ? root : "/";
}

int RunPorts(const GlobalOptions& options) {
    const std::vector<SerialPortInfo> ports = ListSerialPorts(SysfsRoot());
    if (options.json) {
        json list = json::array();
        for (const SerialPortInfo& port : ports) {
            json entry{{"path", port.path}, {"byId", port.byId}, {"driver", port.driver}};
            // The vendor id stands for the whole USB group: without one, the "usb" key is absent
            // rather than null or filled with empty texts.
            if (!port.vendorId.empty()) {
                entry["usb"] = {{"vendorId", port.vendorId},
                                {"productId", port.productId},
                                {"manufacturer", port.manufacturer},
                                {"product", port.product},
                                {"serial", port.serial}};
            }
            list.push_back(entry);
        }
        PrintJson(list);
        return 0;
    }
    if (ports.empty()) {
        // Goes to standard error, so a script reading standard output sees no lines. Finding no
        // port is still a success, and with JSON it gives an empty array.
        if (!options.quiet) std::fprintf(stderr, "telvaro: no serial ports found\n");
        return 0;
    }
    for (const SerialPortInfo& port : ports) {
        std::string line = port.path + "  driver " + (port.driver.empty() ? "?" : port.driver);
        if (!port.vendorId.empty()) {
            line += "  usb " + port.vendorId + ":" + port.productId;
            std::string name = port.manufacturer;
            // The blank is added only between two names, so a product without a manufacturer does
            // not start with one.
            if (!port.product.empty()) name += (name.empty() ? "" : " ") + port.product;
            if (!name.empty()) line += "  " + Printable(name);
            if (!port.serial.empty()) line += "  serial " + Printable(port.serial);
        }
        if (!port.byId.empty()) line += "\n    " + port.byId;
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

int RunScan(const GlobalOptions& options, int from, int to) {
    // Both ends belong to the range: equal values ask exactly one address, and only a reversed
    // range is refused, before the port is opened.
    if (from > to)
        throw Failure(EX_USAGE,
                      "--from " + std::to_string(from) + " is above --to " + std::to_string(to));
    Line line(RequirePort(options), options.via, options.trace);
    line.UseRelayPath();
    // The progress line redraws itself with control sequences, which would clutter a log file, so
    // it needs a terminal on standard error.
    const bool showProgress = !options.quiet && isatty(STDERR_FILENO) == 1;
    std::vector<int> found;
    for (int address = from; address <= to; ++address) {
        // The carriage return goes back to the start of the line and the escape sequence erases
        // what a longer earlier text left behind.
        if (showProgress)
            std::fprintf(stderr, "\rscanning %d..%d: at %d, %zu found \x1b[K", from, to, address,
                         found.size());
        RP_GETINFO info{};
        // A failed query is not an error here: a silent address and a malformed reply are both
        // simply left out of the list.
        if (line.device().GetInfo(address, &info)) found.push_back(address);
        // Ends any cut-off reply, so that it is traced under its own address and not joined to the
        // next one.
        line.monitor().Flush();
    }
    if (showProgress) std::fputs("\r\x1b[K", stderr);
    if (options.json) {
        PrintJson({{"from", from}, {"to", to}, {"via", options.via}, {"devices", found}});
        return 0;
    }
    // Finding nothing also returns 0; scripts must look at the list, not at the exit status.
    for (int address : found)
        std::printf("device %d answered%s\n", address, line.ViaText().c_str());
    if (!options.quiet)
        std::printf("%zu device%s answered between %d and %d\n", found.size(),
                    found.size() == 1 ? "" : "s", from, to);
    return 0;
}

int RunInfo(const GlobalOptions& options, int address) {
    Line line(RequirePort(options), options.via, options.trace);
    line.UseRelayPath();
    RP_GETINFO info{};
    // Has to be read before the query, since FailExchange compares it with the count afterwards to
    // see whether any byte came back.
    const size_t before = line.monitor().Received();
    if (!line.device().GetInfo(address, &info))
        line.FailExchange(address, before, "information query");
    // Looking at an object through unsigned char is allowed for any type, so the record can be
    // dumped in its memory layout, without knowing its fields.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
    if (options.json) {
        PrintJson({{"address", address},
                   {"via", options.via},
                   {"record", Hex(bytes, sizeof info)},
                   {"status", info.status}});
        return 0;
    }
    std::printf("device %d%s: information record (%zu bytes)\n", address, line.ViaText().c_str(),
                sizeof info);
    for (size_t row = 0; row < sizeof info; row += 16) {
        std::string hex, text;
        char digits[4];
        // Runs over a full row even past the end of the record, and pads each absent byte with
        // three blanks so the text column stays aligned. A record of 40 bytes would end in a row
        // of 8 values and 8 gaps.
        for (size_t i = row; i < row + 16; ++i) {
            if (i < sizeof info) {
                std::snprintf(digits, sizeof digits, "%02x ", bytes[i]);
                hex += digits;
                text += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
            } else {
                hex += "   ";
            }
        }
        std::printf("  %02zx  %s |%s|\n", row, hex.c_str(), text.c_str());
    }
    std::printf("  status (byte 36): 0x%02x (%d)\n", info.status, info.status);
    return 0;
}

int RunState(const GlobalOptions& options, int address) {
    Line line(RequirePort(options), options.via, options.trace);
    line.UseRelayPath();
    CArray<CChip, CChip> chips;
    const size_t before = line.monitor().Received();
    bool ok = false;
    try {
        ok = line.device().GetState(address, chips);
    } catch (const CInvalidArgException&) {
        // The exception can leave a frame unfinished in the monitor; it is printed before the
        // failure is thrown.
        line.monitor().Flush();
        throw Failure(EX_IOERR, "device " + std::to_string(address) + line.ViaText() +
                                    ": reply malformed (a port entry names a chip the state "
                                    "does not list)");
    }
    // Reached when GetState returned false rather than threw, so silence is still possible and the
    // byte count has to decide.
    if (!ok) line.FailExchange(address, before, "state query");
    if (options.json) {
        json list = json::array();
        for (int i = 0; i < chips.GetSize(); ++i) {
            const CChip& chip = chips[i];
            json ports = json::array();
            for (int p = 0; p < chip.m_nPorts; ++p)
                ports.push_back({chip.m_Ports[p].m_nValue1, chip.m_Ports[p].m_nValue2});
            list.push_back({{"index", i},
                            {"name", std::string(chip.m_szName)},
                            {"attr", chip.m_nAttr},
                            {"ports", ports}});
        }
        PrintJson({{"address", address}, {"via", options.via}, {"chips", list}});
        return 0;
    }
    std::printf("device %d%s: %d chip%s\n", address, line.ViaText().c_str(),
                static_cast<int>(chips.GetSize()), chips.GetSize() == 1 ? "" : "s");
    // An empty list is a valid answer: the count line stands alone, without a table heading.
    if (chips.GetSize() == 0) return 0;
    std::printf("  %-3s %-15s  %-4s  %s\n", "#", "CHIP", "ATTR", "PORT ENTRIES");
    for (int i = 0; i < chips.GetSize(); ++i) {
        const CChip& chip = chips[i];
        std::string ports;
        for (int p = 0; p < chip.m_nPorts; ++p)
            ports += (p ? " " : "") + std::to_string(chip.m_Ports[p].m_nValue1) + "/" +
                     std::to_string(chip.m_Ports[p].m_nValue2);
        std::printf("  %-3d %-15s  0x%02x  %s\n", i, Printable(chip.m_szName).c_str(), chip.m_nAttr,
                    ports.empty() ? "-" : ports.c_str());
    }
    return 0;
}

int RunSetAddress(const GlobalOptions& options, int oldAddress, int newAddress) {
    Line line(RequirePort(options), options.via, options.trace);
    line.UseRelayPath();
    // Covers all the tries inside ChangeAddr, so one byte received in any of them makes the
    // failure a malformed reply instead of no answer.
    const size_t before = line.monitor().Received();
    // A failure names the old address, the one the request was sent to.
    if (!line.device().ChangeAddr(oldAddress, newAddress))
        line.FailExchange(oldAddress, before, "address change, tried for 10 s");
    line.monitor().Flush();
    if (options.json)
        PrintJson({{"oldAddress", oldAddress}, {"newAddress", newAddress}, {"via", options.via}});
    else if (!options.quiet)
        std::printf("device %d%s now has address %d\n", oldAddress, line.ViaText().c_str(),
                    newAddress);
    return 0;
}

int RunProgram(const GlobalOptions& options, const ProgramOptions& program) {
    // Options and images are dealt with before the line is opened, so a missing or unreadable
    // image ends the command while the device is still in its normal mode.
    if (program.flash.empty() && program.eeprom.empty())
        throw Failure(EX_USAGE, "program: nothing to write: give --flash IMAGE or --eeprom IMAGE");
    const ImageFormat format = ParseImageFormat(program.format);
    std::optional<Image> flash, eeprom;
    if (!program.flash.empty()) flash = LoadImage(program.flash, format);
    if (!program.eeprom.empty()) eeprom = LoadImage(program.eeprom, format);

    SignalGuard signals;
    // Cleared before connecting. A signal that arrives while the connection is being made stays in
    // the flag, and the first test in the write loops then stops before anything is written.
    g_signal = 0;
    Line line(RequirePort(options), options.via, options.trace);
    DeviceLine& device = line.device();
    RP_GETINFO info{};
    bool connected;
    // An address of zero or more selects the connection by address and relay path; a negative one
    // means the device directly on the line.
    if (program.address >= 0) {
        // The relay connection appends its hop last, which makes it the first device
        // on the line; the hops behind it go in first.
        device.RelayThrough(-1);
        const std::vector<int>& via = options.via;
        // For a path of 9,12,15 this adds 15 and then 12, and ConnectRelay is given 9. A path of
        // one hop adds nothing here, and an empty path passes -1.
        for (size_t i = via.size(); i > 1; --i) device.RelayThrough(via[i - 1]);
        connected = device.ConnectRelay(via.empty() ? -1 : via.front(), program.address, &info);
    } else {
        connected = device.ConnectDirect(program.dtr, &info);
    }
    line.monitor().Flush();
    const std::string target = program.address >= 0
                                   ? "device " + std::to_string(program.address) + line.ViaText()
                                   : "device on " + line.path();
    if (!connected) {
        // Forgets the relay path and the connected flag before the throw, so the destructor sends
        // nothing to a device that never confirmed.
        device.Abandon();
        throw Failure(EX_UNAVAILABLE, target + " did not enter programming mode" +
                                          (program.address >= 0 ? ""
                                                                : " (no program information "
                                                                  "within 5 s)"));
    }

    // A copy, not a reference: retries read the program information again, and the sizes used to
    // cut the pages must not change during the run.
    const RP_PRGINFO geometry = device.ProgramInfo();
    // Widened before the multiplication, so the product is not cut to the width of the two
    // factors.
    const uint64_t flashSize = uint64_t{geometry.pageSize()} * geometry.pages();
    try {
        if (flash)
            CheckFits(*flash, flashSize, "device's flash",
                      " (" + std::to_string(geometry.pages()) + " pages of " +
                          std::to_string(geometry.pageSize()) + ")");
        if (eeprom) CheckFits(*eeprom, geometry.eepromSize(), "device's EEPROM", "");
        // A page goes in packets of at most 202 bytes; the second one of a split
        // page must fit a frame through the relay path as well.
        const unsigned hops = program.address >= 0 ? static_cast<unsigned>(options.via.size()) : 0;
        // Each hop takes two bytes off the limit: through two hops a page of 448 bytes passes and
        // one of 449 is refused. An EEPROM-only run skips the test.
        if (flash && !flash->bytes.empty() && geometry.pageSize() > 452 - 2 * hops)
            throw Failure(EX_UNAVAILABLE,
                          target + ": flash pages of " + std::to_string(geometry.pageSize()) +
                              " bytes do not fit the packet frame; nothing written");
    } catch (const Failure&) {
        // The device is already in programming mode here, so it must be released before the
        // failure goes on. The result is ignored in order to report the original cause.
        FinishConnection(line, program.stay);
        throw;
    }

    // Pages the flash image touches, each filled with 0xFF where the image is silent.
    std::map<unsigned, std::vector<unsigned char>> pages;
    if (flash) {
        for (const auto& [address, value] : flash->bytes) {
            // With pages of 128 bytes, address 300 falls in page 2 at offset 44. Pages the image
            // never touches get no entry and are not written.
            const unsigned page = address / geometry.pageSize();
            auto [it, added] = pages.try_emplace(page);
            // Filled only when the page is new; filling on each byte would wipe the values placed
            // before. The map keeps the pages in ascending order for the write loop.
            if (added) it->second.assign(geometry.pageSize(), 0xFF);
            it->second[address % geometry.pageSize()] = value;
        }
    }
    const size_t eepromBytes = eeprom ? eeprom->bytes.size() : 0;
    // Counts whole pages including their fill, as bytesDone does, so progress ends exactly at the
    // total: 3 pages of 128 bytes and 10 EEPROM bytes make 394.
    const size_t total = pages.size() * geometry.pageSize() + eepromBytes;

    Progress progress("programming", total, options.quiet || options.json);
    ProgramRun run{line, options, program, progress};
    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    int failureStatus = 0;
    try {
        for (const auto& entry : pages) {
            // Tested before each page, never during one, so a page that has begun is still
            // finished, with its retries.
            if (g_signal) break;
            const unsigned page = entry.first;
            const std::vector<unsigned char>& data = entry.second;
            WriteWithRetries(run, "page " + std::to_string(page), [&] {
                // Made inside the lambda so that each retry starts from the plain data; a copy
                // shared by the attempts could be sent already scrambled.
                std::vector<unsigned char> copy = data;  // the library may scramble it
                return device.WriteFlashPage(static_cast<int>(page), copy.data());
            });
            ++run.pagesDone;
            run.bytesDone += data.size();
            progress.Update(run.bytesDone);
        }
        if (eeprom) {
            for (const auto& entry : eeprom->bytes) {
                // The flag stays set, so a signal during the flash pages also stops here before
                // the first EEPROM byte.
                if (g_signal) break;
                const uint32_t address = entry.first;
                const uint8_t value = entry.second;
                WriteWithRetries(run, "EEPROM byte " + std::to_string(address), [&] {
                    return device.WriteEeprom(static_cast<int>(address), value);
                });
                ++run.eepromDone;
                ++run.bytesDone;
                progress.Update(run.bytesDone);
            }
        }
    } catch (const Failure& error) {
        // Kept instead of passed on, because the device still has to be sent back to work mode and
        // the message is to say whether that worked.
        failure = error.what();
        failureStatus = error.status();
    }
    line.monitor().Flush();
    progress.Finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const bool finished = FinishConnection(line, program.stay);
    const std::string modeNote = program.stay ? "device left in programming mode"
                                 : finished   ? "device back in work mode"
                                            : "device did not acknowledge the return to work mode";
    // A failed write comes first, then a signal, then a missing acknowledgement of work mode, so
    // the earliest cause sets the exit status and modeNote tells the rest.
    if (!failure.empty()) throw Failure(failureStatus, failure + "; " + modeNote);
    // Also true for a signal that came after the last write: the run then ends as interrupted
    // although the counts are complete.
    if (g_signal) {
        const int number = g_signal;
        // Follows the shell convention of 128 plus the signal number: 130 for SIGINT and 143 for
        // SIGTERM.
        throw Failure(128 + number, std::string("interrupted by ") +
                                        (number == SIGINT ? "SIGINT" : "SIGTERM") + " (" +
                                        WrittenSoFar(run) + "); " + modeNote);
    }
    if (!finished)
        throw Failure(EX_UNAVAILABLE, target + ": " + modeNote + " (everything was written)");

    // Guards the division for a run too short for the clock to measure; the rate is then given as
    // 0.
    const double rate = seconds > 0 ? run.bytesDone / seconds : 0;
    if (options.json) {
        // Both memories are listed even if only one was written; the other has an empty image and
        // format and zero counts, so scripts find the same keys each time.
        PrintJson({{"port", line.path()},
                   {"via", options.via},
                   {"programInfo",
                    {{"pageSize", geometry.pageSize()},
                     {"pages", geometry.pages()},
                     {"eepromSize", geometry.eepromSize()},
                     {"spare", geometry.spare()}}},
                   {"flash",
                    {{"image", program.flash},
                     {"format", flash ? ImageFormatName(flash->format) : ""},
                     {"pages", run.pagesDone},
                     {"bytes", run.pagesDone * geometry.pageSize()}}},
                   {"eeprom",
                    {{"image", program.eeprom},
                     {"format", eeprom ? ImageFormatName(eeprom->format) : ""},
                     {"bytes", run.eepromDone}}},
                   {"retries", run.retries},
                   {"seconds", seconds},
                   {"bytesPerSecond", rate},
                   {"workMode", !program.stay}});
    } else if (!options.quiet) {
        // Takes its counts from the run, so the byte total includes the fill of partly used pages
        // and can be larger than the image.
        std::printf(
            "wrote %zu bytes: %zu flash pages of %u bytes, %zu EEPROM bytes, in %.1f s "
            "(%.0f bytes/s), %d retr%s; %s\n",
            run.bytesDone, run.pagesDone, geometry.pageSize(), run.eepromDone, seconds, rate,
            run.retries, run.retries == 1 ? "y" : "ies", modeNote.c_str());
    }
    return 0;
}

}  // namespace cli
