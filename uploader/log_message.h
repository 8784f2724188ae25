// vtxload's message log: console output plus a timestamped copy appended to "log.txt".
#pragma once

#include <string>

// Prints the formatted message to standard output, then appends it behind a local-time
// timestamp ("%d-%m-%Y %I:%M:%S ", 20 characters) to "log.txt" in the current directory.
// The file copy is cut to 99 characters and always ends with a line feed. Each entry is
// appended with one write, so it is in the file whole or not at all (a write cut short by
// a full disk is taken back). The cut never splits a UTF-8 character. "log.txt" is used
// only as a regular file of this user, never through a symbolic link, and created with
// mode 0600; otherwise, or when it cannot be opened, the console says once per run that
// the log is off, and why ("Log off: log.txt is a symbolic link.").
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `text` as shown on the console and in the log: control characters escaped (\n, \t,
// \x1b, ...), so that a name cannot forge a log entry or drive the terminal. That takes in
// the C1 controls, as bytes 0x80-0x9f outside a UTF-8 character (\x9b) or as UTF-8
// characters (\u0085), and the line and paragraph separators (\u2028, \u2029). Text
// without control characters comes back unchanged.
std::string Printable(const std::string& text);
