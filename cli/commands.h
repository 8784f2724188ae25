// The program's commands, each in a file of its own. Each prints its result on
// standard output (text, or JSON with --json) and returns the exit status; failures
// throw Failure.
#pragma once

#include <string>

#include "options.h"

namespace cli {

// Root of the file system tree that `ports` reads sysfs and /dev/serial from;
// TELVARO_SYSFS_ROOT overrides "/" (for tests with a fake tree).
std::string SysfsRoot();

// The port of --port or TELVARO_PORT; a usage failure without one.
const std::string& RequirePort(const GlobalOptions& options);

int RunPorts(const GlobalOptions& options);
int RunScan(const GlobalOptions& options, const ScanOptions& scan);
int RunInfo(const GlobalOptions& options, int address);
int RunState(const GlobalOptions& options, int address);
int RunSetAddress(const GlobalOptions& options, int oldAddress, int newAddress);
int RunProgram(const GlobalOptions& options, const ProgramOptions& program);

}  // namespace cli
