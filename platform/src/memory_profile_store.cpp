// Profile store held in memory.
#include <vtx/platform/memory_profile_store.h>

namespace platform {

int MemoryProfileStore::GetInt(const std::string& section, const std::string& entry,
                               int defaultValue) {
    // Looked up with find, because operator[] would insert a zero for a missing entry and Has
    // would then report it.
    auto it = m_values.find({section, entry});
    return it == m_values.end() ? defaultValue : it->second;
}

bool MemoryProfileStore::WriteInt(const std::string& section, const std::string& entry, int value) {
    m_values[{section, entry}] = value;
    // Counts calls, not changes: writing the same value twice adds 2.
    ++m_nWrites;
    return true;
}

bool MemoryProfileStore::Has(const std::string& section, const std::string& entry) const {
    return m_values.count({section, entry}) != 0;
}

}  // namespace platform
