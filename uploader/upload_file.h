// The upload exchange with a VTX-9 receiver for one file, and the stored MD5 digests
// kept beside each uploaded file (the file's path plus ".md5", 16 raw bytes).
#pragma once

#include <string>

constexpr int kDigestSize = 16;

// Process-wide forced-upload flag: set once by the entry point, read by every exchange.
extern int g_forceUpload;

// Runs the whole exchange for one file over its own connection to `receiver`. A path that
// is not a regular file (FIFO, device, directory) fails with "File open error" before the
// receiver hears its name.
// Returns 0 when the file was sent and the receiver answered "close file", or when it
// was skipped (up to date, or unchanged since the last upload); 1 otherwise.
// A file to be sent loses its side file before its first byte goes (it is not sent when
// the side file can be neither removed nor emptied); the side file gets the digest of
// what was sent only once the receiver confirmed "close file" with its replies in step,
// and a side file that cannot be written then fails the file.
int UploadFile(const char* path, const char* receiver);

// The name the receiver knows the file by: the last component of `path` (POSIX basename).
std::string BaseName(const char* path);

// Reads the digest stored beside `path` into `digest`. Returns 1 when 16 bytes were
// read, 0 when the side file is shorter, -1 when it cannot be opened or is not a regular
// file, a symbolic link included (digest untouched).
int ReadStoredDigest(const char* path, unsigned char digest[kDigestSize]);

// Stores `digest` beside `path`, replacing an older side file. Returns 1 when written,
// 0 when the write fell short, -1 when the side file cannot be created or exists as
// something else than a regular file (a symbolic link is never written through).
int WriteStoredDigest(const char* path, const unsigned char digest[kDigestSize]);

// Computes the MD5 of the content of `path` into `digest`. Returns 0 on success and -1
// when the file cannot be opened or read or is not a regular file; `digest` is then
// untouched.
int ComputeFileDigest(const char* path, unsigned char digest[kDigestSize]);
