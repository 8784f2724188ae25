/*
 * Stores uploads as files in a fresh temporary directory and finds them by id. The caller reserves
 * a slot, writes the file at its path, then calls Keep or Discard; Find knows an upload only after
 * Keep. No timer runs: expired uploads go when Keep or Find is called.
 */
#include "uploads.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "station/failure.h"
#include "station/outcome.h"

namespace serve {

UploadStore::UploadStore(uintmax_t maxUpload) : m_keptBytes(kKeptUploadsOfMax * maxUpload) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/telvaro-serve-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (!mkdtemp(&pattern[0]))
        throw station::Refusal("software", "cannot make the upload directory");
    m_dir = pattern;
}

UploadStore::~UploadStore() {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

UploadStore::Slot UploadStore::Reserve() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string id = "u" + std::to_string(m_next++);
    return {id, m_dir + "/" + id};
}

void UploadStore::Discard(const Slot& slot) { unlink(slot.path.c_str()); }

void UploadStore::Keep(const Slot& slot, const std::string& name, uintmax_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    DropExpired();
    // The number behind the "u" gives the age; as text, "u10" would sort before "u2".
    const long number = std::stol(slot.id.substr(1));
    m_uploads[slot.id] = {name, slot.path, bytes, number, std::chrono::steady_clock::now()};
    m_bytes += bytes;
    // The newest upload stays even if it alone exceeds the byte limit.
    while (m_uploads.size() > kKeptUploads || (m_bytes > m_keptBytes && m_uploads.size() > 1))
        DropOldest();
}

std::optional<UploadStore::Found> UploadStore::Find(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    DropExpired();
    const auto found = m_uploads.find(id);
    if (found == m_uploads.end()) return std::nullopt;
    found->second.used = std::chrono::steady_clock::now();
    return Found{found->second.name, found->second.path};
}

void UploadStore::DropExpired() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_uploads.begin(); it != m_uploads.end();) {
        if (now - it->second.used < kIdle) {
            ++it;
            continue;
        }
        unlink(it->second.path.c_str());
        m_bytes -= it->second.bytes;
        it = m_uploads.erase(it);
    }
}

// Oldest by arrival, not by last use. The map must not be empty, or end() would be dereferenced.
void UploadStore::DropOldest() {
    const auto oldest = std::min_element(
        m_uploads.begin(), m_uploads.end(),
        [](const auto& a, const auto& b) { return a.second.number < b.second.number; });
    unlink(oldest->second.path.c_str());
    m_bytes -= oldest->second.bytes;
    m_uploads.erase(oldest);
}

}  // namespace serve
