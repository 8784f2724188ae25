// devsim: plays one device of the packet protocol on a serial device or a new
// pseudo-terminal and prints every frame it receives.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "device_sim.h"

namespace {

volatile sig_atomic_t g_quit = 0;

void OnSignal(int) { g_quit = 1; }

const char kUsage[] =
    "usage: devsim (--pty | DEVICE) [options]\n"
    "  --pty              open a new pseudo-terminal and print its slave path\n"
    "  --address N        device address (default 5)\n"
    "  --hops A,B,...     relay hops in line order before the device\n"
    "  --info HEX         information record payload (default 40 bytes 00..27)\n"
    "  --chip NAME:ATTR[:V1/V2,...]  a chip of the state with its port entries (repeatable)\n"
    "  --pace-us N        microseconds between reply bytes\n"
    "  --fault KIND[:COMMAND]  silent, checksum, oversized, cut, zero, garbage (repeatable)\n";

std::vector<uint8_t> ParseHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) parts.push_back(part);
    return parts;
}

bool ParseFault(const std::string& text, devsim::FaultRule& rule) {
    std::vector<std::string> parts = Split(text, ':');
    if (parts.empty()) return false;
    const std::pair<const char*, devsim::FaultKind> kinds[] = {
        {"silent", devsim::FaultKind::Silent},       {"checksum", devsim::FaultKind::WrongChecksum},
        {"oversized", devsim::FaultKind::Oversized}, {"cut", devsim::FaultKind::CutShort},
        {"zero", devsim::FaultKind::ZeroLength},     {"garbage", devsim::FaultKind::GarbageBefore}};
    bool known = false;
    for (const auto& kind : kinds)
        if (parts[0] == kind.first) rule.kind = kind.second, known = true;
    if (parts.size() > 1) rule.command = std::stoi(parts[1], nullptr, 0);
    return known;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    bool usePty = false;
    devsim::Device device;
    for (int i = 0; i < 40; ++i) device.info.push_back(static_cast<uint8_t>(i));
    std::vector<devsim::Chip> chips;
    std::vector<devsim::FaultRule> faults;
    long paceUs = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--pty") {
                usePty = true;
            } else if (arg == "--address") {
                device.address = static_cast<uint8_t>(std::stoi(value(), nullptr, 0));
            } else if (arg == "--hops") {
                for (const std::string& hop : Split(value(), ','))
                    device.hops.push_back(static_cast<uint8_t>(std::stoi(hop, nullptr, 0)));
            } else if (arg == "--info") {
                device.info = ParseHex(value());
            } else if (arg == "--chip") {
                std::vector<std::string> parts = Split(value(), ':');
                devsim::Chip chip;
                chip.name = parts.at(0);
                chip.attr =
                    parts.size() > 1 ? static_cast<uint8_t>(std::stoi(parts[1], nullptr, 0)) : 0;
                if (parts.size() > 2) {
                    for (const std::string& entry : Split(parts[2], ',')) {
                        std::vector<std::string> values = Split(entry, '/');
                        chip.ports.emplace_back(
                            static_cast<uint8_t>(std::stoi(values.at(0), nullptr, 0)),
                            static_cast<uint8_t>(std::stoi(values.at(1), nullptr, 0)));
                    }
                }
                chips.push_back(chip);
            } else if (arg == "--pace-us") {
                paceUs = std::stol(value());
            } else if (arg == "--fault") {
                devsim::FaultRule rule;
                if (!ParseFault(value(), rule)) throw std::invalid_argument("unknown fault");
                faults.push_back(rule);
            } else if (arg == "-h" || arg == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
                path = arg;
            } else {
                throw std::invalid_argument("unknown argument " + arg);
            }
        }
        if (usePty == !path.empty()) throw std::invalid_argument("give either --pty or a device");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "devsim: %s\n%s", e.what(), kUsage);
        return 2;
    }
    if (!chips.empty()) device.statePages = devsim::BuildStatePages(chips);

    int ptyMaster = -1;
    int ptySlave = -1;  // kept open in raw mode so nothing is echoed before a port opens
    if (usePty) {
        ptyMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ptyMaster < 0 || grantpt(ptyMaster) != 0 || unlockpt(ptyMaster) != 0) {
            std::perror("devsim: pseudo-terminal");
            return 1;
        }
        path = ptsname(ptyMaster);
        ptySlave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (ptySlave >= 0 && tcgetattr(ptySlave, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(ptySlave, TCSANOW, &tio);
        }
    }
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
        sim->SetFrameListener([](const devsim::LoggedFrame& frame) {
            std::string line = "rx";
            char hex[4];
            for (uint8_t byte : frame.bytes) {
                std::snprintf(hex, sizeof hex, " %02X", byte);
                line += hex;
            }
            line += !frame.complete ? "  (incomplete)" : frame.checksumOk ? "" : "  (bad checksum)";
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        });
        std::printf("devsim: device %d on %s\n", device.address, path.c_str());
        std::fflush(stdout);
        // The signals stay blocked outside sigsuspend, in this thread and in the
        // simulator's thread that inherits the mask, so none is lost between the test
        // of g_quit and the wait, and none lands on the simulator's thread.
        sigset_t quitSignals, waitMask;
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
    if (ptySlave >= 0) close(ptySlave);
    if (ptyMaster >= 0) close(ptyMaster);
    return status;
}
