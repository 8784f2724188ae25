// Signals: SIGINT, SIGTERM and SIGHUP ask the program to stop at the next safe point
// (after the exchange in flight); a second one ends it at once. SIGPIPE is ignored,
// so that a closed output never ends a run: the write fails and is reported later.
#pragma once

#include <string>

namespace cli {

// Installs the handlers for the life of the process.
void InstallSignalHandlers();

// The signal that asked to stop, or 0.
int StopSignal();
bool StopRequested();

// "SIGINT", "SIGTERM" or "SIGHUP".
std::string SignalName(int number);

// Sleeps ms milliseconds or until a stop is requested; false when interrupted.
bool SleepUnlessStopped(int ms);

}  // namespace cli
