// Signals: SIGINT, SIGTERM and SIGHUP ask the program to stop at the next safe point
// (after the exchange in flight, on every line); a second one ends it at once. SIGPIPE is ignored,
// so that a closed output never ends a run: the write fails and is reported later.
#pragma once

#include <string>

namespace station {

// Installs the handlers for the life of the process, and the calling thread's cancel
// check (InstallCancelCheck).
void InstallSignalHandlers();
// Makes the library's longer calls on the calling thread (an address change, the
// polling after a DTR pulse, the pages of a state query) give up within one exchange
// once a stop is requested. Each thread that talks to a line calls it.
void InstallCancelCheck();

// The signal that asked to stop, or 0.
int StopSignal();
bool StopRequested();

// "SIGINT", "SIGTERM" or "SIGHUP".
std::string SignalName(int number);

// Sleeps ms milliseconds or until a stop is requested; false when interrupted.
bool SleepUnlessStopped(int ms);

}  // namespace station
