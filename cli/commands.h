// The program's commands. Each prints its result on standard output (text, or JSON
// with --json) and returns the exit status; failures throw Failure.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct GlobalOptions {
    std::string port;
    std::vector<int> via;  // relay hops in line order
    bool trace = false;
    bool json = false;
    bool quiet = false;
};

struct ProgramOptions {
    int address = -1;  // through the relay path when 0 or more
    bool dtr = false;
    std::string flash;
    std::string eeprom;
    std::string format = "auto";
    int retries = 3;
    bool stay = false;
};

// Root of the file system tree that `ports` reads sysfs and /dev/serial from;
// TELVARO_SYSFS_ROOT overrides "/" (for tests with a fake tree).
std::string SysfsRoot();

int RunPorts(const GlobalOptions& options);
int RunScan(const GlobalOptions& options, int from, int to);
int RunInfo(const GlobalOptions& options, int address);
int RunState(const GlobalOptions& options, int address);
int RunSetAddress(const GlobalOptions& options, int oldAddress, int newAddress);
int RunProgram(const GlobalOptions& options, const ProgramOptions& program);

}  // namespace cli
