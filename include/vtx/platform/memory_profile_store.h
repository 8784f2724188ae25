// Profile store held in memory: for tests, and for hosts that keep no settings.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "comm_export.h"
#include "profile_store.h"

namespace platform {

class COMM_API MemoryProfileStore : public ProfileStore {
public:
    int GetInt(const std::string& section, const std::string& entry, int defaultValue) override;
    bool WriteInt(const std::string& section, const std::string& entry, int value) override;

    bool Has(const std::string& section, const std::string& entry) const;
    // Number of WriteInt calls so far, including those that rewrote an equal value.
    int WriteCount() const { return m_nWrites; }

private:
    std::map<std::pair<std::string, std::string>, int> m_values;
    int m_nWrites = 0;
};

}  // namespace platform
