// The production store: named serial-number sequences and one record row per device
// attempt, kept in SQLite on one station or in PostgreSQL for a line of stations, with
// the reports of a shift. Every operation that writes is idempotent by a key the caller
// gives (a reservation id, an attempt key), so a call repeated after a lost connection
// never hands out a number twice or doubles a row. Failures are thrown as store::Error
// with a named kind; nothing is printed. A Store object holds one connection and serves
// one thread at a time: threads of a run each open their own, or share one under a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace store {

// The kinds of failure, each with a stable token (Token) and a phrase (Phrase).
enum class ErrorKind {
    badUrl,             // the URL names no backend this program has, or is malformed
    storeUnreachable,   // the database cannot be opened or connected to
    connectionLost,     // the connection broke and could not be made again in time
    schemaTooNew,       // the schema was made by a newer program
    schemaFailed,       // the schema could not be created or migrated
    badSequence,        // an empty sequence name, a count of 0, a start past 2^63-1
    sequenceExhausted,  // the numbers asked for would pass 2^63-1; none were reserved
    queryFailed,        // the database refused a statement
    journalFailed,      // the local journal cannot be opened, locked, read or written
    journalBusy,        // another run holds the journal
};
const char* Token(ErrorKind kind);
const char* Phrase(ErrorKind kind);

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}
    ErrorKind kind() const { return m_kind; }

private:
    ErrorKind m_kind;
};

// The highest serial number ever handed out.
constexpr uint64_t kMaxSerial = 0x7FFFFFFFFFFFFFFF;

// The most numbers one request reserves (a run's devices): the numbers a run leaves
// unused are listed one by one.
constexpr uint64_t kMaxReservation = 65536;

// The schema version this program creates and understands.
constexpr int kSchemaVersion = 1;

// Numbers [first, first + count) of one sequence, reserved by one call.
struct Reservation {
    std::string id;  // the caller's key: asking again with it returns the same numbers
    std::string sequence;
    uint64_t first = 0;
    uint64_t count = 0;
};

struct ReserveRequest {
    std::string id;        // unique per run (NewKey()); repeated, returns the first answer
    std::string sequence;  // one per product
    uint64_t count = 1;
    uint64_t start = 0;  // the first number when the sequence does not exist yet
    std::string station, job;
};

// One device attempt: the fields of the tool's record line, the station, lot, operator
// and job, and the key that makes its delivery idempotent.
struct Record {
    std::string attemptKey;  // unique per attempt (NewKey())
    std::string device;      // what identifies the device across attempts ("" = the attempt)
    std::string time;        // the device's start, UTC, ISO 8601 ("2026-12-16T21:40:05Z")
    std::string host, port;
    std::vector<int> via;
    std::optional<int> address;
    std::string entry;  // "address", "255", "dtr" or "resume"
    std::string info;   // the information record in hex
    std::optional<std::string> image, sha256;
    std::optional<std::string> eepromImage, eepromSha256;
    std::string sequence;  // the sequence the serial number came from ("" without one)
    std::optional<uint64_t> serial;
    bool serialWritten = false;
    std::string result;  // "ok", "failed", "refused" or "interrupted"
    int status = 0;
    std::optional<std::string> error;  // the failure kind
    std::string message;
    uint64_t bytes = 0;
    int retries = 0;
    double seconds = 0;
    std::string left;
    std::string station, lot, operatorName, job;
};

// A reserved number that no device received, and why.
struct SpentNumber {
    uint64_t number = 0;
    std::string reason;
};

// Which records a report covers; empty fields do not filter. Times are ISO 8601 UTC as
// in Record::time; since is inclusive, until exclusive.
struct ReportFilter {
    std::string since, until, lot, station;
};

struct GroupCount {
    std::string key;
    uint64_t good = 0, failed = 0;
};

struct Report {
    uint64_t attempts = 0, good = 0, failed = 0;
    // Devices counted once however often they were run; a device is good when one of
    // its attempts was.
    uint64_t devices = 0, devicesGood = 0;
    double yield = 0;                 // devicesGood / devices (0 without devices)
    std::vector<GroupCount> perHour;  // key "2026-12-16T21:00Z"
    std::vector<GroupCount> perStation, perPort, perImage;
    std::vector<std::pair<std::string, uint64_t>> failuresByKind;  // most first
    // Over the attempts' Record::seconds, nearest rank.
    double medianSeconds = 0, p95Seconds = 0;
};

class Store {
public:
    // Opens the store that url names and creates or migrates its schema:
    // "sqlite:PATH" or "postgresql://..." (also "postgres://"). Throws Error: badUrl,
    // storeUnreachable, schemaTooNew, schemaFailed.
    static std::unique_ptr<Store> Open(const std::string& url);

    virtual ~Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The store's URL without its password, for messages.
    virtual std::string Where() const = 0;
    virtual int SchemaVersion() = 0;

    // Reserves request.count numbers in one transaction. Throws badSequence,
    // sequenceExhausted (nothing reserved), connectionLost, queryFailed.
    virtual Reservation Reserve(const ReserveRequest& request) = 0;
    virtual std::optional<Reservation> FindReservation(const std::string& id) = 0;
    // The next number the sequence would hand out (nullopt: no such sequence; kMaxSerial
    // + 1 once exhausted).
    virtual std::optional<uint64_t> NextNumber(const std::string& sequence) = 0;
    // Records numbers as spent with the reason; a number spent already keeps its first
    // reason.
    virtual void MarkSpent(const std::string& sequence, const std::vector<uint64_t>& numbers,
                           const std::string& reason) = 0;
    virtual std::vector<SpentNumber> Spent(const std::string& sequence) = 0;

    // Adds the row; false when a row with its attempt key is there already.
    virtual bool AddRecord(const Record& record) = 0;
    virtual std::vector<Record> Records(const ReportFilter& filter) = 0;
    Report Summarize(const ReportFilter& filter);

    // How often a broken connection was made again (always 0 for SQLite).
    virtual int Reconnects() const { return 0; }

protected:
    Store() = default;
};

// Where a station keeps its store when no URL is given: $TELVARO_STORE_DIR, else
// $XDG_DATA_HOME/telvaro, else ~/.local/share/telvaro; the file is store.sqlite. The
// directory is not made here: a missing one makes Open fail with storeUnreachable.
std::string DefaultSqlitePath();
// url with any password replaced by "***" (user:***@host, password=***).
std::string RedactUrl(const std::string& url);
// A fresh random key (32 hex digits) for reservations and attempts.
std::string NewKey();
// The report of records, as Store::Summarize makes it.
Report Summarize(const std::vector<Record>& records);

}  // namespace store
