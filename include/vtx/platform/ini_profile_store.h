// Profile store in one INI file: "[section]" lines, then "entry=value" lines.
#pragma once

#include <string>
#include <utility>

#include "comm_export.h"
#include "profile_store.h"

namespace platform {

// Every call reads the file; every write rewrites it whole through a temporary file in
// the same directory that is then renamed over it, so that a crash leaves the old or
// the new file, never a half-written one. Lines it does not change (other sections,
// other entries, comments) are kept as they stand. Section and entry names compare
// without regard to case. A missing file reads as all defaults and is created by the
// first write.
class COMM_API IniProfileStore : public ProfileStore {
public:
    explicit IniProfileStore(std::string path) : m_path(std::move(path)) {}

    // The entry's value when it is a decimal integer, else defaultValue.
    int GetInt(const std::string& section, const std::string& entry, int defaultValue) override;
    // False when the file could not be written; it is then unchanged.
    bool WriteInt(const std::string& section, const std::string& entry, int value) override;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace platform
