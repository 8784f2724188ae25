// The journal file: JSON lines appended with O_APPEND and synced one by one. A line
// {"delivered": OFFSET} says every line before OFFSET reached the store.
#include "store/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace store {
namespace {

using nlohmann::json;

// An absent value becomes JSON null, not a missing key, because RecordOf reads with at(), which
// throws when a key is missing. MaybeOf turns the null back into nullopt.
template <typename T>
json Maybe(const std::optional<T>& value) {
    return value ? json(*value) : json();
}
template <typename T>
std::optional<T> MaybeOf(const json& value) {
    return value.is_null() ? std::nullopt : std::optional<T>(value.get<T>());
}

json RecordJson(const Record& r) {
    return {{"attemptKey", r.attemptKey},
            {"device", r.device},
            {"time", r.time},
            {"host", r.host},
            {"port", r.port},
            {"via", r.via},
            {"address", Maybe(r.address)},
            {"entry", r.entry},
            {"info", r.info},
            {"image", Maybe(r.image)},
            {"sha256", Maybe(r.sha256)},
            {"eepromImage", Maybe(r.eepromImage)},
            {"eepromSha256", Maybe(r.eepromSha256)},
            {"sequence", r.sequence},
            {"serial", Maybe(r.serial)},
            {"serialWritten", r.serialWritten},
            {"result", r.result},
            {"status", r.status},
            {"error", Maybe(r.error)},
            {"message", r.message},
            {"bytes", r.bytes},
            {"retries", r.retries},
            {"seconds", r.seconds},
            {"left", r.left},
            {"station", r.station},
            {"lot", r.lot},
            {"operator", r.operatorName},
            {"job", r.job}};
}

// The inverse of RecordJson: a field added or renamed there must change here too. A missing key or
// a wrong type throws json::exception, which Deliver reports as a broken line; so a key newly
// required here also refuses pending lines written without it.
Record RecordOf(const json& j) {
    Record r;
    r.attemptKey = j.at("attemptKey");
    r.device = j.at("device");
    r.time = j.at("time");
    r.host = j.at("host");
    r.port = j.at("port");
    r.via = j.at("via").get<std::vector<int>>();
    r.address = MaybeOf<int>(j.at("address"));
    r.entry = j.at("entry");
    r.info = j.at("info");
    r.image = MaybeOf<std::string>(j.at("image"));
    r.sha256 = MaybeOf<std::string>(j.at("sha256"));
    r.eepromImage = MaybeOf<std::string>(j.at("eepromImage"));
    r.eepromSha256 = MaybeOf<std::string>(j.at("eepromSha256"));
    r.sequence = j.at("sequence");
    r.serial = MaybeOf<uint64_t>(j.at("serial"));
    r.serialWritten = j.at("serialWritten");
    r.result = j.at("result");
    r.status = j.at("status");
    r.error = MaybeOf<std::string>(j.at("error"));
    r.message = j.at("message");
    r.bytes = j.at("bytes");
    r.retries = j.at("retries");
    r.seconds = j.at("seconds");
    r.left = j.at("left");
    r.station = j.at("station");
    r.lot = j.at("lot");
    r.operatorName = j.at("operator");
    r.job = j.at("job");
    return r;
}

// Reads errno, so call it right after the failed call, before another one can change it.
std::string SystemError(const std::string& path, const std::string& what) {
    return path + ": " + what + " (" + std::strerror(errno) + ")";
}

// One line of the journal and where it starts.
struct Line {
    off_t offset = 0;
    json value;
};

// A run's reservation as the journal tells it.
struct RunNumbers {
    // Built by Deliver from the "reserving" and "closed" lines. The offset is that of the
    // "reserving" line and tells a reservation of this run from one left by an earlier run.
    std::string id, sequence;
    bool closed = false;
    off_t offset = 0;
};

// A run killed inside a write may leave a last line without its end: it was never
// synced, so never counted as written. Cut it off; returns the size after.
off_t CutTornLine(const std::string& path, int fd, off_t size) {
    if (size == 0) return 0;
    std::string tail(static_cast<size_t>(std::min<off_t>(size, 65536)), '\0');
    const off_t start = size - static_cast<off_t>(tail.size());
    if (pread(fd, tail.data(), tail.size(), start) != static_cast<ssize_t>(tail.size()))
        throw Error(ErrorKind::journalFailed, SystemError(path, "cannot read the journal"));
    if (tail.back() == '\n') return size;
    const size_t end = tail.rfind('\n');
    const off_t whole = end == std::string::npos ? 0 : start + static_cast<off_t>(end) + 1;
    if (ftruncate(fd, whole) != 0)
        throw Error(ErrorKind::journalFailed, SystemError(path, "cannot cut a torn line"));
    return whole;
}

}  // namespace

Journal::Journal(const std::string& path) : m_path(path) {
    // O_APPEND puts each write at the end of the file, wherever reads took place. O_CLOEXEC keeps
    // a program started by this one from inheriting the descriptor, and with it the lock, beyond
    // the life of the journal.
    m_fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        throw Error(ErrorKind::journalFailed, SystemError(path, "cannot open the journal"));
    try {
        // The lock comes before CutTornLine: without it, a line another run is still writing would
        // look torn and be cut. LOCK_NB makes a second run fail at once instead of waiting.
        if (flock(m_fd, LOCK_EX | LOCK_NB) != 0)
            throw Error(ErrorKind::journalBusy, path + ": in use by another run");
        struct stat st {};
        if (fstat(m_fd, &st) != 0)
            throw Error(ErrorKind::journalFailed, SystemError(path, "cannot read the journal"));
        // Taken after the cut, so this run's first line starts exactly here; Deliver compares
        // reservation offsets with it.
        m_openedAt = CutTornLine(path, m_fd, st.st_size);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        close(m_fd);
        throw;
    }
}

Journal::~Journal() { close(m_fd); }

// Writes the line and its newline, then syncs. The newline goes last, so a line that was cut short
// can be told by its missing end. The text must hold no raw newline; dump() without indentation
// gives none, as JSON escapes those inside strings.
void Journal::Append(const std::string& line) {
    const std::string text = line + "\n";
    struct stat st {};
    // The size before the write is where a partly written line is cut back to, so that the next
    // append does not continue it.
    const bool sized = fstat(m_fd, &st) == 0;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(m_fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<size_t>(written);
    }
    const bool whole = done == text.size();
    if (!whole && done > 0 && sized) {
        const int cut = ftruncate(m_fd, st.st_size);  // no torn line stays
        (void)cut;
    }
    if (!whole || fdatasync(m_fd) != 0)
        throw Error(ErrorKind::journalFailed, SystemError(m_path, "cannot write the journal"));
}

void Journal::Reserving(const ReserveRequest& request) {
    Append(json{{"reserving", {{"id", request.id}, {"sequence", request.sequence}}}}.dump());
}

void Journal::Reserved(const Reservation& reservation) {
    Append(json{{"reserved",
                 {{"id", reservation.id},
                  {"sequence", reservation.sequence},
                  {"first", reservation.first},
                  {"count", reservation.count}}}}
               .dump());
}

void Journal::Recorded(const Record& record) {
    // A plain dump() throws on text that is not valid UTF-8. Here the bad bytes are replaced
    // instead, so an odd message or device text does not cost the whole record.
    Append(
        json{{"record", RecordJson(record)}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The journal comes first: if AddRecord throws, the line is already on disk and the key is not in
// m_inStore, so Deliver sends it again.
void Journal::Add(Store& store, const Record& record) {
    Recorded(record);
    store.AddRecord(record);
    m_inStore.insert(record.attemptKey);
}

void Journal::Closed(const Reservation& reservation) {
    Append(json{{"closed", {{"id", reservation.id}}}}.dump());
}

namespace {

// Must match, byte for byte, what dump() writes for the mark at the end of Deliver, without
// spaces; otherwise LastMark finds no mark and the journal is read from its start.
constexpr char kMark[] = "{\"delivered\":";

// The offset of the last delivered mark's line, found from the end so that a long
// journal is not read whole on every run; 0 when there is none.
off_t LastMark(const std::string& path, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        throw Error(ErrorKind::journalFailed, SystemError(path, "cannot read"));
    // The leading newline ties the match to the start of a line. Text inside a record cannot
    // imitate it, since its newlines are escaped. A mark on the very first line is not matched,
    // but its offset is 0, which is returned anyway.
    const std::string needle = std::string("\n") + kMark;
    std::string chunk(65536, '\0');
    for (off_t end = st.st_size; end > 0;) {
        // Chunks overlap by the needle's length, so that one cut in two is still found.
        const off_t start = std::max<off_t>(0, end - static_cast<off_t>(chunk.size()));
        const ssize_t got = pread(fd, chunk.data(), static_cast<size_t>(end - start), start);
        if (got != end - start)
            throw Error(ErrorKind::journalFailed, SystemError(path, "cannot read"));
        const std::string text = chunk.substr(0, static_cast<size_t>(got));
        const size_t at = text.rfind(needle);
        if (at != std::string::npos) return start + static_cast<off_t>(at) + 1;
        if (start == 0) return 0;
        // With 100000 bytes the first chunk covers 34464 to 100000; the needle has 14 bytes, so
        // the next chunk ends at 34478 and starts at 0.
        end = start + static_cast<off_t>(needle.size());
    }
    return 0;
}

Error NotALine(const std::string& path, off_t offset) {
    return Error(ErrorKind::journalFailed,
                 path + ": the line at byte " + std::to_string(offset) + " is not a journal line");
}

// Every whole line from the last delivered mark on; a torn last line is left out.
std::vector<Line> PendingLines(const std::string& path, int fd) {
    const off_t base = LastMark(path, fd);
    std::string text;
    char buffer[65536];
    for (off_t at = base;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error(ErrorKind::journalFailed, SystemError(path, "cannot read"));
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    std::vector<Line> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const off_t offset = base + static_cast<off_t>(start);
        // With exceptions off, a parse error gives a discarded value, which the next line turns
        // into an error naming the byte; an empty line is refused in the same way.
        Line line{offset, json::parse(text.substr(start, end - start), nullptr, false)};
        if (line.value.is_discarded() || !line.value.is_object()) throw NotALine(path, offset);
        if (line.value.contains("delivered")) {
            const off_t mark = line.value["delivered"].is_number_unsigned()
                                   ? line.value["delivered"].get<off_t>()
                                   : throw NotALine(path, offset);
            // Lines at or after the mark's offset stay: with lines at 0 and 80, a mark of 80 drops
            // only the first.
            lines.erase(std::remove_if(lines.begin(), lines.end(),
                                       [mark](const Line& l) { return l.offset < mark; }),
                        lines.end());
            continue;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

// Counts lines of every kind but marks, not just records. A record that Add has already stored
// still counts until Deliver writes a mark.
size_t Journal::Pending() const { return PendingLines(m_path, m_fd).size(); }

// Reads and checks all pending lines, sends the records, settles reservations left by earlier
// runs, and writes the mark last. A throw on the way leaves no mark, so the next call starts from
// the same lines; keys in the store and in m_inStore keep repeats from doubling rows.
Delivery Journal::Deliver(Store& store) {
    Delivery delivery;
    const std::vector<Line> lines = PendingLines(m_path, m_fd);
    std::map<std::string, RunNumbers> runs;
    std::map<std::string, std::set<uint64_t>> given;  // sequence: numbers in records
    // Every line is read before anything is sent: a journal with a broken line is
    // refused whole.
    std::vector<Record> records;
    for (const Line& line : lines) {
        const json& value = line.value;
        try {
            if (value.contains("record")) {
                records.push_back(RecordOf(value["record"]));
                if (records.back().serial)
                    given[records.back().sequence].insert(*records.back().serial);
            } else if (value.contains("reserving")) {
                const json& run = value["reserving"];
                runs[run.at("id")] = {run.at("id"), run.at("sequence"), false, line.offset};
            } else if (value.contains("closed")) {
                // A "reserved" line matches no branch: what was granted is asked of the store
                // below, which also covers a run that ended before it could write that line.
                runs[value["closed"].at("id")].closed = true;
            }
        } catch (const json::exception&) {
            throw NotALine(m_path, line.offset);
        }
    }
    for (const Record& record : records) {
        // While a reservation of this run is open no mark is written, so later calls read the same
        // records again. Those known to be stored are skipped and counted neither as records nor
        // as duplicates.
        if (m_inStore.count(record.attemptKey)) continue;
        ++(store.AddRecord(record) ? delivery.records : delivery.duplicates);
        m_inStore.insert(record.attemptKey);
    }
    bool open = false;  // a reservation of this run, still in use
    for (const auto& [id, run] : runs) {
        if (run.closed) continue;
        // A reservation made since this journal was opened may still be handing out numbers, so
        // its unused ones must not be marked spent yet.
        if (run.offset >= m_openedAt) {
            open = true;
            continue;
        }
        // A run before this one ended without closing: find what the store gave it.
        if (const std::optional<Reservation> numbers = store.FindReservation(id)) {
            std::vector<uint64_t> unused;
            const std::set<uint64_t>& used = given[numbers->sequence];
            // With first 100, count 5 and records for 100 and 102, the numbers 101, 103 and 104
            // are marked spent. A number counts as used when a record names it, whatever the
            // result.
            for (uint64_t n = numbers->first; n < numbers->first + numbers->count; ++n)
                if (!used.count(n)) unused.push_back(n);
            store.MarkSpent(numbers->sequence, unused, "run ended before closing");
            delivery.spent += unused.size();
            // Written after MarkSpent: if the run ends between the two, the next Deliver repeats
            // the marking, which keeps the first reason, instead of losing the numbers.
            Closed(*numbers);
        } else {
            // The store knows no such reservation, so there is nothing to spend; closing it keeps
            // later calls from asking again. Closed uses only the id.
            Closed({id, run.sequence, 0, 0});
        }
        ++delivery.reservations;
    }
    // An open reservation holds the mark back because its "reserving" line and records are needed
    // to work out its unused numbers if this run dies. Without pending lines no mark is added, so
    // repeated calls do not grow the file.
    if (!open && !lines.empty()) {
        struct stat st {};
        // The size is taken after the "closed" lines were appended, so the mark covers them too;
        // it equals the offset of the mark's own line.
        if (fstat(m_fd, &st) != 0)
            throw Error(ErrorKind::journalFailed, SystemError(m_path, "cannot read the journal"));
        Append(json{{"delivered", st.st_size}}.dump());
    }
    return delivery;
}

}  // namespace store
