// Application profile: integers kept by section and entry between runs.
#pragma once

#include <string>

#include "comm_export.h"

namespace platform {

class COMM_API ProfileStore {
public:
    virtual ~ProfileStore() = default;
    // The stored integer, or defaultValue when the entry is missing.
    virtual int GetInt(const std::string& section, const std::string& entry, int defaultValue) = 0;
    // Stores the integer at once; false when it could not be kept.
    virtual bool WriteInt(const std::string& section, const std::string& entry, int value) = 0;
};

}  // namespace platform
