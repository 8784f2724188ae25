// devsim: plays one device of the packet protocol on a serial device or a new
// pseudo-terminal and prints every frame it receives. The device also has the
// programming mode, with a memory of the geometry given, written to files on exit.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "device_sim.h"
#include "programming_mode.h"

namespace {

// Volatile sig_atomic_t is a type that a signal handler may write while the interrupted code reads
// it. It goes from 0 to 1 and is not reset, so a signal that comes before the wait in main still
// ends that wait at once.
volatile sig_atomic_t g_quit = 0;

void OnSignal(int) { g_quit = 1; }

// A bad value: the message names the option and what is wrong with the value.
struct BadValue : std::runtime_error {
    // The option name goes first, so the text reads "--info: odd number of hex digits"; main puts
    // "devsim: " before it and exits with 2.
    BadValue(const std::string& option, const std::string& what)
        : std::runtime_error(option + ": " + what) {}
};

// Empty fields at the start or in the middle are kept, but an empty one at the end is dropped:
// "a::b" gives "a", "", "b", while "3:" gives just "3". Empty text gives no parts at all, so
// callers test parts.empty() before they read parts[0].
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) parts.push_back(part);
    return parts;
}

// A whole number from min to max (decimal, or hex with 0x); what names the value.
long Number(const std::string& option, const std::string& what, const std::string& text, long min,
            long max) {
    // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    // Empty text needs its own test: strtol returns 0 for it and leaves end on the terminator,
    // which looks like a complete number. The test of *end rejects trailing characters, as in
    // "12x".
    if (text.empty() || *end != '\0' || errno == ERANGE || value < min || value > max)
        throw BadValue(option, what + " '" + text + "' is not a number from " +
                                   std::to_string(min) + " to " + std::to_string(max));
    return value;
}

// The limits 0 and 255 are checked before the cast, so no bits are lost: "0x1F" gives 31 and "256"
// throws.
uint8_t Byte(const std::string& option, const std::string& what, const std::string& text) {
    return static_cast<uint8_t>(Number(option, what, text, 0, 255));
}

// Separators are removed before the digits are paired, so they may stand anywhere: "56:54, 58"
// gives the bytes 56 54 58, and "5:6" is the single byte 56. Only the total number of digits has
// to be even.
std::vector<uint8_t> ParseHex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        // The cast matters because isxdigit and isspace are undefined for negative values, which a
        // plain char above 0x7F can have.
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (!std::isspace(static_cast<unsigned char>(c)) && c != ':' && c != ',')
            throw BadValue("--info", std::string("'") + c + "' is not a hex digit");
    }
    if (digits.size() % 2) throw BadValue("--info", "odd number of hex digits");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    // The size is checked here as well as the digits because text of separators alone passes both
    // tests above and leaves no bytes.
    if (bytes.empty() || bytes.size() > 254)
        throw BadValue("--info", "a record of 1 to 254 bytes is needed");
    return bytes;
}

// "AB:2:1/2,3/4" gives the name AB, the attribute 2 and the port pairs (1,2) and (3,4). Attribute
// and ports may be left off from the end, but ports need an attribute before them: in "AB::1/2"
// the empty attribute is not a number and throws.
devsim::Chip ParseChip(const std::string& text) {
    const std::vector<std::string> parts = Split(text, ':');
    if (parts.empty() || parts[0].empty() || parts[0].size() > 15 || parts.size() > 3)
        throw BadValue("--chip",
                       "'" + text + "' is not NAME:ATTR[:V1/V2,...] (name 1 to 15 characters)");
    devsim::Chip chip;
    chip.name = parts[0];
    // Where char is signed, the byte 0xFF reads as -1 and would not equal 0xFF without the cast.
    if (static_cast<unsigned char>(chip.name[0]) == 0xFF)
        throw BadValue("--chip", "a name cannot begin with the byte 0xFF");
    if (parts.size() > 1) chip.attr = Byte("--chip", "attribute", parts[1]);
    if (parts.size() > 2) {
        for (const std::string& entry : Split(parts[2], ',')) {
            const std::vector<std::string> values = Split(entry, '/');
            if (values.size() != 2)
                throw BadValue("--chip", "port entry '" + entry + "' is not V1/V2");
            chip.ports.emplace_back(Byte("--chip", "port value", values[0]),
                                    Byte("--chip", "port value", values[1]));
        }
    }
    return chip;
}

devsim::FaultRule ParseFault(const std::string& text) {
    const std::vector<std::string> parts = Split(text, ':');
    // "late" maps to FaultKind::None because the reply itself is left intact; its effect comes
    // from the delay set below.
    const std::pair<const char*, devsim::FaultKind> kinds[] = {
        {"silent", devsim::FaultKind::Silent},       {"checksum", devsim::FaultKind::WrongChecksum},
        {"oversized", devsim::FaultKind::Oversized}, {"cut", devsim::FaultKind::CutShort},
        {"zero", devsim::FaultKind::ZeroLength},     {"garbage", devsim::FaultKind::GarbageBefore},
        {"double", devsim::FaultKind::Doubled},      {"late", devsim::FaultKind::None}};
    devsim::FaultRule rule;
    bool known = false;
    // The comma joins both assignments into one statement, so both depend on the if. The flag
    // known is needed because "late" is a valid word whose kind is None, so the kind alone cannot
    // tell a match.
    for (const auto& kind : kinds)
        if (!parts.empty() && parts[0] == kind.first) rule.kind = kind.second, known = true;
    if (!known || parts.size() > 2)
        throw BadValue("--fault", "'" + text +
                                      "' is not KIND[:COMMAND] with KIND one of silent, checksum, "
                                      "oversized, cut, zero, garbage, double, late");
    // Throws for a command outside 0 to 255, so the rule holds a value that fits the one-byte
    // command.
    if (parts.size() > 1) rule.command = Number("--fault", "command", parts[1], 0, 255);
    // A late reply comes after the library's 500 ms deadline.
    if (parts[0] == "late") rule.delay = std::chrono::milliseconds(700);
    return rule;
}

// PAGE, PAGE:TIMES or PAGE:always.
std::pair<unsigned, int> ParseRefusal(const std::string& text) {
    const std::vector<std::string> parts = Split(text, ':');
    if (parts.empty() || parts.size() > 2)
        throw BadValue("--refuse-page", "'" + text + "' is not PAGE[:TIMES|always]");
    const unsigned page =
        static_cast<unsigned>(Number("--refuse-page", "page", parts[0], 0, 65535));
    // The count follows the convention of RefusePage: "3" gives {3, 1}, "3:2" gives {3, 2} and
    // "3:always" gives {3, -1}. A typed count starts at 1, so -1 can come only from the word
    // always.
    int times = 1;
    if (parts.size() == 2)
        times = parts[1] == "always"
                    ? -1
                    : static_cast<int>(Number("--refuse-page", "times", parts[1], 1, 1000000));
    return {page, times};
}

// True only when every byte reached the file: the close flushes what the stream
// still buffers (a full disk shows there).
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // A file that cannot be opened needs no test of its own: the failed open sets the stream's
    // fail state, which stays set through write and close and makes the result false. An empty
    // image leaves an empty file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

}  // namespace

// Runs in four steps: parse and convert the options, build the programming device, open the line
// and let the simulator play until SIGINT or SIGTERM, then write the memory files. It returns 2
// for a bad command line, 1 when the pseudo-terminal, the line or an output file fails, and 0
// otherwise.
int main(int argc, char** argv) {
    CLI::App app(
        "devsim: plays a device of the packet protocol on a serial line or a new "
        "pseudo-terminal, with its programming mode, and prints every frame it receives.",
        "devsim");
    bool usePty = false;
    std::string path;
    int address = 5;
    std::vector<int> hops;
    std::string infoHex;
    std::vector<std::string> chipTexts, faultTexts, refusalTexts;
    long paceUs = 0;
    int pageSize = 256, pages = 256, eepromSize = 512;
    bool loader = false;
    bool echo = false;
    // The option accepts values from 1, so 0 means that no echo is garbled.
    int collideEcho = 0;
    std::string flashOut, eepromOut;

    CLI::Option* pty =
        app.add_flag("--pty", usePty, "open a new pseudo-terminal and print its slave path");
    app.add_option("DEVICE", path, "serial device to play on (instead of --pty)")->excludes(pty);
    app.add_option("--address", address, "device address (default 5)")->check(CLI::Range(0, 253));
    app.add_option("--hops", hops, "relay hops in line order before the device")
        ->delimiter(',')
        ->check(CLI::Range(0, 255))
        ->type_name("A,B,...");
    app.add_option("--info", infoHex, "information record payload (default 40 bytes 00..27)")
        ->type_name("HEX");
    app.add_option("--chip", chipTexts, "a chip of the state with its port entries (repeatable)")
        ->type_name("NAME:ATTR[:V1/V2,...]");
    app.add_option("--pace-us", paceUs, "microseconds between reply bytes")
        ->check(CLI::Range(0L, 1000000L));
    app.add_option("--fault", faultTexts,
                   "silent, checksum, oversized, cut, zero or garbage replies, a reply sent twice "
                   "(double) or 700 ms late (late) (repeatable)")
        ->type_name("KIND[:COMMAND]");
    app.add_option("--page-size", pageSize, "flash page size in bytes (default 256)")
        ->check(CLI::Range(0, 452));
    app.add_option("--pages", pages, "number of flash pages (default 256)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--eeprom-size", eepromSize, "EEPROM bytes (default 512)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--refuse-page", refusalTexts,
                   "answer writes of this flash page with status 0, TIMES times or always "
                   "(default once; repeatable)")
        ->type_name("PAGE[:TIMES|always]");
    app.add_flag("--loader", loader,
                 "start in programming mode, as a DTR reset into the loader does (a "
                 "pseudo-terminal carries no DTR)");
    app.add_flag("--echo", echo,
                 "write every byte received straight back, before any reply, as a two-wire "
                 "RS-485 transceiver with its receiver always on does");
    app.add_option("--collide-echo", collideEcho,
                   "garble the echo of the Nth request (1 is the first), as a collision on the "
                   "bus would (implies --echo)")
        ->check(CLI::Range(1, 1000000000))
        ->type_name("N");
    app.add_option("--flash-out", flashOut, "write the flash memory to this file on exit")
        ->type_name("FILE");
    app.add_option("--eeprom-out", eepromOut, "write the EEPROM to this file on exit")
        ->type_name("FILE");

    devsim::Device device;
    std::vector<devsim::Chip> chips;
    std::vector<devsim::FaultRule> faults;
    std::vector<std::pair<unsigned, int>> refusals;
    // Options are also converted inside this try, so a bad chip, fault or refusal ends the program
    // before a line is opened.
    try {
        app.parse(argc, argv);
        // The two sides are equal when both or neither of --pty and DEVICE are given. The
        // excludes() above covers both, so this mainly catches neither.
        if (usePty == !path.empty()) throw CLI::ValidationError("give either --pty or a DEVICE");
        // The range checks on --address and --hops have already limited these values to one byte,
        // so the casts keep them whole.
        device.address = static_cast<uint8_t>(address);
        for (int hop : hops) device.hops.push_back(static_cast<uint8_t>(hop));
        if (!infoHex.empty())
            device.info = ParseHex(infoHex);
        else
            for (int i = 0; i < 40; ++i) device.info.push_back(static_cast<uint8_t>(i));
        for (const std::string& text : chipTexts) chips.push_back(ParseChip(text));
        if (chips.size() > 15) throw BadValue("--chip", "at most 15 chips fit the state");
        for (const std::string& text : faultTexts) faults.push_back(ParseFault(text));
        for (const std::string& text : refusalTexts) refusals.push_back(ParseRefusal(text));
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help as a ParseError with exit code 0, and app.exit prints the help
        // text. This handler must come before the one for std::exception, which is a base of
        // ParseError and would take it first.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        std::fprintf(stderr, "devsim: %s\nRun 'devsim --help' for usage.\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "devsim: %s\nRun 'devsim --help' for usage.\n", e.what());
        return 2;
    }
    if (!chips.empty()) device.statePages = devsim::BuildStatePages(chips);

    // Declared outside the try block below, so it outlives the simulator, whose hook points to it,
    // and its memory can still be read after the simulator is gone.
    devsim::ProgrammingDevice programming(device.hops, device.address,
                                          devsim::ProgramInfoRecord(pageSize, pages, eepromSize));
    programming.SetInfo(device.info);
    if (loader) programming.EnterProgrammingMode();
    // Refusals are stored by page, so when a page is given twice the last one counts.
    for (const auto& [page, times] : refusals) programming.RefusePage(page, times);

    int ptyMaster = -1;
    int ptySlave = -1;  // kept open in raw mode so nothing is echoed before a port opens
    if (usePty) {
        ptyMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ptyMaster < 0 || grantpt(ptyMaster) != 0 || unlockpt(ptyMaster) != 0) {
            std::perror("devsim: pseudo-terminal");
            return 1;
        }
        // ptsname returns a buffer that a later call may overwrite; the assignment copies it. From
        // here path names the slave, which is what a host opens and what the start line prints.
        path = ptsname(ptyMaster);
        ptySlave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (ptySlave >= 0 && tcgetattr(ptySlave, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(ptySlave, TCSANOW, &tio);
        }
    }
    // The keyword struct is needed because the function sigaction hides the type of the same name.
    // The braces zero the flags and the mask.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    int status = 0;
    try {
        std::unique_ptr<devsim::DeviceSimulator> sim =
            usePty ? std::make_unique<devsim::DeviceSimulator>(ptyMaster)
                   : std::make_unique<devsim::DeviceSimulator>(path);
        sim->AddDevice(device);
        for (const devsim::FaultRule& rule : faults) sim->AddFault(rule);
        sim->SetBytePace(std::chrono::microseconds(paceUs));
        // Passing a collision number turns the echo on even without --echo, since there must be an
        // echo to garble.
        sim->SetEcho(echo || collideEcho > 0, collideEcho);
        sim->SetRequestHook(programming.Hook());
        sim->SetFrameListener([](const devsim::LoggedFrame& frame) {
            std::string line = "rx";
            // Room for a space, two hex digits and the terminator.
            char hex[4];
            for (uint8_t byte : frame.bytes) {
                std::snprintf(hex, sizeof hex, " %02X", byte);
                line += hex;
            }
            // An incomplete frame is reported as such whatever its checksum flag says.
            line += !frame.complete ? "  (incomplete)" : frame.checksumOk ? "" : "  (bad checksum)";
            std::printf("%s\n", line.c_str());
            // Stdout is buffered in blocks when it goes to a pipe or file, so without the flush a
            // reader would see frames late.
            std::fflush(stdout);
        });
        std::printf("devsim: device %d on %s\n", device.address, path.c_str());
        std::fflush(stdout);
        // The signals stay blocked outside sigsuspend, in this thread and in the
        // simulator's thread that inherits the mask, so none is lost between the test
        // of g_quit and the wait, and none lands on the simulator's thread.
        sigset_t quitSignals, waitMask;
        // The order matters: the mask is set before Start so that the new thread inherits it. The
        // third argument of pthread_sigmask returns the former mask, and removing both signals
        // from it gives the mask under which sigsuspend waits, even if they were blocked when the
        // program began.
        sigemptyset(&quitSignals);
        sigaddset(&quitSignals, SIGINT);
        sigaddset(&quitSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &quitSignals, &waitMask);
        sigdelset(&waitMask, SIGINT);
        sigdelset(&waitMask, SIGTERM);
        sim->Start();
        while (!g_quit) sigsuspend(&waitMask);
        sim->Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "devsim: %s\n", e.what());
        status = 1;
    }
    // Also reached after an exception, so the files then hold whatever was programmed up to that
    // point, or 0xFF throughout if nothing was. Each file is tried even when the other one fails.
    if (!flashOut.empty() && !WriteFile(flashOut, programming.Flash())) {
        std::fprintf(stderr, "devsim: %s: cannot write the flash memory\n", flashOut.c_str());
        status = 1;
    }
    if (!eepromOut.empty() && !WriteFile(eepromOut, programming.Eeprom())) {
        std::fprintf(stderr, "devsim: %s: cannot write the EEPROM\n", eepromOut.c_str());
        status = 1;
    }
    if (ptySlave >= 0) close(ptySlave);
    if (ptyMaster >= 0) close(ptyMaster);
    return status;
}
