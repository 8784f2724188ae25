// The images uploaded to the console: files in a directory of its own, bounded in
// count and bytes, dropped when unused for a while, removed with the directory at exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace serve {

class UploadStore {
public:
    // Uploads kept at once; their bytes are bounded by kKeptUploadsOfMax largest uploads.
    static constexpr size_t kKeptUploads = 16;
    static constexpr uintmax_t kKeptUploadsOfMax = 4;
    // An upload unused this long is dropped.
    static constexpr std::chrono::hours kIdle{4};

    // maxUpload: the largest upload (--max-upload). Makes the directory in $TMPDIR.
    explicit UploadStore(uintmax_t maxUpload);
    ~UploadStore();  // removes the directory and its files
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    // A new file to receive an upload into.
    struct Slot {
        std::string id, path;
    };
    Slot Reserve();
    // Keeps a received upload under `name`; the oldest are dropped beyond the bounds.
    void Keep(const Slot& slot, const std::string& name, uintmax_t bytes);
    void Discard(const Slot& slot);

    struct Found {
        std::string name, path;
    };
    // The upload `id` (its use keeps it), or nothing when it is not (or no longer) kept.
    std::optional<Found> Find(const std::string& id);

private:
    struct Upload {
        std::string name, path;
        uintmax_t bytes = 0;
        long number = 0;  // the order of arrival
        std::chrono::steady_clock::time_point used;
    };
    void DropExpired();  // m_mutex held
    void DropOldest();   // m_mutex held

    const uintmax_t m_keptBytes;
    std::string m_dir;
    std::mutex m_mutex;
    std::map<std::string, Upload> m_uploads;
    uintmax_t m_bytes = 0;
    long m_next = 1;
};

}  // namespace serve
