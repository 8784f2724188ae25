// File access of the INI profile store, one implementation per platform.
#pragma once

#include <string>

namespace platform {

// The whole file as it stands; a missing file is empty. False when the file exists
// but cannot be read.
bool ReadIniText(const std::string& path, std::string* text);

// Writes text to a temporary file beside path, flushes it to disk and puts it in
// place of path, replacing an existing file in one step. False, with path unchanged
// and no temporary left behind, when any step fails.
bool ReplaceIniFile(const std::string& path, const std::string& text);

}  // namespace platform
