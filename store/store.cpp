// Opening a store by URL, the error names, keys, and the report over record rows.
#include "store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "sql.h"

namespace store {

// Maps a kind to a short fixed word, while Phrase below maps the same kinds to a sentence for
// people. A new kind needs a case in both. Not every word equals its enumerator: badUrl gives
// "badStoreUrl" and connectionLost gives "storeConnectionLost".
const char* Token(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::badUrl:
            return "badStoreUrl";
        case ErrorKind::storeUnreachable:
            return "storeUnreachable";
        case ErrorKind::connectionLost:
            return "storeConnectionLost";
        case ErrorKind::schemaTooNew:
            return "schemaTooNew";
        case ErrorKind::schemaFailed:
            return "schemaFailed";
        case ErrorKind::badSequence:
            return "badSequence";
        case ErrorKind::sequenceExhausted:
            return "sequenceExhausted";
        case ErrorKind::queryFailed:
            return "storeQueryFailed";
        case ErrorKind::journalFailed:
            return "journalFailed";
        case ErrorKind::journalBusy:
            return "journalBusy";
    }
    // Reached only by a value outside the listed cases. It stands after the switch rather than
    // under a default label, so compilers that check enum switches can still point out a kind
    // without a case.
    return "store";
}

const char* Phrase(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::badUrl:
            return "not a store URL (sqlite:PATH or postgresql://...)";
        case ErrorKind::storeUnreachable:
            return "the store cannot be reached";
        case ErrorKind::connectionLost:
            return "the connection to the store was lost";
        case ErrorKind::schemaTooNew:
            return "the store was made by a newer program";
        case ErrorKind::schemaFailed:
            return "the store's schema cannot be created or migrated";
        case ErrorKind::badSequence:
            return "not a valid request for serial numbers";
        case ErrorKind::sequenceExhausted:
            return "the serial numbers would pass 2^63-1";
        case ErrorKind::queryFailed:
            return "the store refused a statement";
        case ErrorKind::journalFailed:
            return "the local journal cannot be used";
        case ErrorKind::journalBusy:
            return "the local journal is in use by another run";
    }
    return "store error";
}

// Chooses the backend by the URL's prefix, then wraps the opened database with OpenSqlStore.
// Matching is case-sensitive and anchored at position 0.
std::unique_ptr<Store> Store::Open(const std::string& url) {
    if (url.rfind("sqlite:", 0) == 0) {
        std::string path = url.substr(7);
        // "sqlite:///abs/path" and "sqlite://rel" are read as the path after "//".
        if (path.rfind("//", 0) == 0) path.erase(0, 2);
        if (path.empty())
            throw Error(ErrorKind::badUrl, "'" + url + "': sqlite: needs a file (sqlite:PATH)");
        return OpenSqlStore(OpenSqlite(path));
    }
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0)
        return OpenSqlStore(OpenPostgres(url));
    // An unknown scheme may still carry a password, so the text goes through RedactUrl before it
    // lands in an error message.
    throw Error(ErrorKind::badUrl,
                "'" + RedactUrl(url) + "': not a store URL (sqlite:PATH or postgresql://...)");
}

// Picks the first directory that is set: TELVARO_STORE_DIR as it stands, then XDG_DATA_HOME with
// /telvaro added, then the share directory under HOME. An empty variable counts as unset.
std::string DefaultSqlitePath() {
    const auto env = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    std::string directory = env("TELVARO_STORE_DIR");
    if (directory.empty() && !env("XDG_DATA_HOME").empty())
        directory = env("XDG_DATA_HOME") + "/telvaro";
    if (directory.empty()) directory = env("HOME") + "/.local/share/telvaro";
    return directory + "/store.sqlite";
}

std::string RedactUrl(const std::string& url) {
    std::string text = url;
    // user:password@ in the authority.
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        const size_t start = scheme + 3;
        // npos is the largest size_t, so min picks whichever delimiter exists and stays npos if
        // neither does.
        const size_t end = std::min(text.find('/', start), text.find('?', start));
        // Searching backwards from the end of the authority finds its last '@', so a password that
        // itself holds an '@' is covered whole.
        const size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
        if (at != std::string::npos && at >= start) {
            // Without a colon before the '@' there is a user name and no password, and nothing is
            // replaced.
            const size_t colon = text.find(':', start);
            if (colon != std::string::npos && colon < at)
                text.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=... among the parameters.
    for (size_t at = text.find("password="); at != std::string::npos;
         at = text.find("password=", at + 1)) {
        // 9 is the length of "password=". The value runs to the next '&', space or the end; an
        // empty value becomes "***" too. Names that end the same way, such as sslpassword=, also
        // match.
        const size_t value = at + 9;
        const size_t end = text.find_first_of("& ", value);
        text.replace(value, (end == std::string::npos ? text.size() : end) - value, "***");
    }
    return text;
}

// Returns 16 random bytes as 32 lowercase hex digits. A failed open or a short read throws rather
// than giving a key partly made of zeros.
std::string NewKey() {
    unsigned char bytes[16] = {};
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool got = fd >= 0 && read(fd, bytes, sizeof bytes) == sizeof bytes;
    if (fd >= 0) close(fd);
    if (!got) throw Error(ErrorKind::journalFailed, "/dev/urandom: cannot read a fresh key");
    static const char* digits = "0123456789abcdef";
    std::string key;
    for (unsigned char byte : bytes) {
        // High half first: byte 0xA7 gives digits[10] = 'a', then digits[7] = '7'.
        key += digits[byte >> 4];
        key += digits[byte & 15];
    }
    return key;
}

namespace {

// Copies the values out in the map's order, so the report's lists are sorted by key.
std::vector<GroupCount> Groups(const std::map<std::string, GroupCount>& groups) {
    std::vector<GroupCount> list;
    for (const auto& [key, group] : groups) list.push_back(group);
    return list;
}

// Nearest rank: the smallest value with at least p of the values at or below it.
double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // With 5 values and p = 0.5 the rank is ceil(2.5) = 3, which is sorted[2]. With 4 values it is
    // 2, the lower of the middle pair; nothing is interpolated.
    const size_t rank = static_cast<size_t>(std::ceil(p * sorted.size()));
    // Ranks count from 1. Raising a rank of 0 to 1 keeps the subtraction from wrapping below zero.
    return sorted[std::max<size_t>(rank, 1) - 1];
}

}  // namespace

// Makes one pass that fills maps keyed by group, then turns them into sorted lists and ratios.
// Failed attempts count in the timings as well as in the groups.
Report Summarize(const std::vector<Record>& records) {
    Report report;
    std::map<std::string, GroupCount> hours, stations, ports, images;
    std::map<std::string, uint64_t> kinds;
    std::map<std::string, bool> devices;  // device: one of its attempts was good
    std::vector<double> seconds;
    for (const Record& record : records) {
        const bool good = record.result == "ok";
        ++report.attempts;
        ++(good ? report.good : report.failed);
        const auto count = [good](std::map<std::string, GroupCount>& groups,
                                  const std::string& key) {
            // operator[] creates a group at its first record, so the key is stored in the value
            // too for Groups to carry along.
            GroupCount& group = groups[key];
            group.key = key;
            ++(good ? group.good : group.failed);
        };
        // The first 13 characters of an ISO 8601 time reach through the hour, so records of the
        // same hour share a key. A shorter text is taken whole.
        count(hours, record.time.substr(0, 13) + ":00Z");
        count(stations, record.station);
        count(ports, record.port);
        // Records without an image are gathered under the empty key instead of being dropped, so
        // the per-image counts still add up to the attempts.
        count(images, record.image.value_or(""));
        // A failure without an error name is counted under its result text.
        if (!good) ++kinds[record.error.value_or(record.result)];
        // An attempt with no device name is filed under its attempt key, so such attempts do not
        // merge into one nameless device.
        bool& deviceGood = devices[record.device.empty() ? record.attemptKey : record.device];
        // A new entry starts false; one good attempt makes the device good and later failures do
        // not undo it.
        deviceGood = deviceGood || good;
        seconds.push_back(record.seconds);
    }
    report.devices = devices.size();
    for (const auto& [device, good] : devices) report.devicesGood += good ? 1 : 0;
    // Yield counts devices, not attempts: a device that failed twice and then passed is one good
    // device. No devices gives 0 instead of 0/0.
    report.yield = report.devices ? double(report.devicesGood) / double(report.devices) : 0;
    report.perHour = Groups(hours);
    report.perStation = Groups(stations);
    report.perPort = Groups(ports);
    report.perImage = Groups(images);
    for (const auto& kind : kinds) report.failuresByKind.push_back(kind);
    // The pairs arrive in name order from the map, and a stable sort keeps that order among kinds
    // with equal counts.
    std::stable_sort(report.failuresByKind.begin(), report.failuresByKind.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // Percentile indexes by rank and therefore needs ascending order.
    std::sort(seconds.begin(), seconds.end());
    report.medianSeconds = Percentile(seconds, 0.5);
    report.p95Seconds = Percentile(seconds, 0.95);
    return report;
}

// The store:: qualifier reaches the free function; inside this member the bare name would find the
// member itself.
Report Store::Summarize(const ReportFilter& filter) { return store::Summarize(Records(filter)); }

}  // namespace store
