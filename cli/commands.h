// The program's commands, each in a file of its own. Each prints its result on
// standard output (text, or JSON with --json) and returns the exit status; failures
// throw Failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "options.h"

namespace cli {

// The ports of --port or TELVARO_PORT (each entry may be a comma-separated list), in
// the order given; a usage failure without one or with one port named twice.
std::vector<std::string> RequirePorts(const GlobalOptions& options);

// Runs query(port, labelled) for each port, one after another. One port: as
// it is. Several: labelled, a port's failure is told on standard error (and as its
// entry with --json, where all results form one array) and the next port is asked;
// the exit status is the most severe of all (MoreSevere).
int OnEachPort(const GlobalOptions& options,
               const std::function<int(const std::string& port, bool labelled)>& query);

// The more severe of two exit statuses: an interruption, then 74 (a spoiled line),
// 69, 70, 73, 65, 64, and 0 the least.
int MoreSevere(int a, int b);

int RunImage(const GlobalOptions& options, const ImageOptions& image);
int RunPorts(const GlobalOptions& options);
int RunScan(const GlobalOptions& options, const ScanOptions& scan);
int RunInfo(const GlobalOptions& options, int address);
int RunState(const GlobalOptions& options, int address);
int RunSetAddress(const GlobalOptions& options, int oldAddress, int newAddress, bool force);
int RunProgram(const GlobalOptions& options, const ProgramOptions& program);

}  // namespace cli
