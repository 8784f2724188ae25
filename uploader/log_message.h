// vtxload's message log: console output plus a timestamped copy appended to "log.txt".
#pragma once

// Prints the formatted message to standard output, then appends it behind a local-time
// timestamp ("%d-%m-%Y %I:%M:%S ", 20 characters) to "log.txt" in the current directory.
// The file copy is cut to 99 characters and always ends with a line feed. Failing to write
// the file is silently ignored.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
