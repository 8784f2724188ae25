// The store's rules, once for both databases: the schema and its version, the
// sequences, the spent numbers and the record rows.
#include <ctime>
#include <functional>
#include <string>
#include <type_traits>

#include "sql.h"
#include "store/store.h"

namespace store {
namespace {

// Gives out blocks of serial numbers and keeps spent numbers, records and the schema version,
// using only the Sql interface. Operations that touch the database pass a lambda to Transact,
// which begins, runs it, commits, and after a lost connection reconnects and runs it again; a
// lambda must therefore bear being run twice, and results leave it through captured locals.
// Migrate runs in the constructor, so the tables exist before the first operation. Three tries
// include the first run, so one transaction outlives at most two lost connections.
constexpr int kTransactionTries = 3;

// Fixed-width UTC text to the second, so comparing two such texts as strings compares their times.
// gmtime_r writes into the local struct, not a buffer shared between threads.
std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

Value Number(uint64_t number) { return std::to_string(number); }
// An absent value becomes NULL, not "0" or "", so serial 0 and no serial stay different in the
// table.
template <typename T>
Value Maybe(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    // Must be decided at compile time: std::to_string has no overload for std::string, so a plain
    // if would not compile.
    if constexpr (std::is_same_v<T, std::string>)
        return *value;
    else
        return std::to_string(*value);
}

// Reads NULL as 0. Where NULL has a meaning of its own, as in last_number, the caller tests for it
// first.
uint64_t ToNumber(const Value& value) { return value ? std::stoull(*value) : 0; }

// {3, 7} becomes "[3,7]" and an empty list "[]"; ViaOf reads this form back.
std::string ViaText(const std::vector<int>& via) {
    std::string text = "[";
    for (size_t i = 0; i < via.size(); ++i) text += (i ? "," : "") + std::to_string(via[i]);
    return text + "]";
}

// Expects what ViaText writes. For "[3,7]" it starts after the bracket, reads 3, steps over the
// comma, reads 7 and stops at "]"; "[]" and "" give an empty list. Anything else that is not a
// number makes std::stoi throw.
std::vector<int> ViaOf(const std::string& text) {
    std::vector<int> via;
    size_t at = 1;
    while (at < text.size() && text[at] != ']') {
        size_t used = 0;
        via.push_back(std::stoi(text.substr(at), &used));
        at += used;
        if (at < text.size() && text[at] == ',') ++at;
    }
    return via;
}

// The order is a contract: RecordValues fills $1 to $28 in it and RecordOf reads columns back in
// it. A new column goes in the same place in all three, adds a placeholder in AddRecord, and needs
// a migration for each database.
const char* kRecordColumns =
    "attempt_key, device, time_utc, host, port, via, address, entry, info, image, sha256, "
    "eeprom_image, eeprom_sha256, sequence, serial, serial_written, result, status, error, "
    "message, bytes, retries, seconds, left_state, station, lot, operator_name, job";

// Everything travels as text, so seconds keep six decimals: 1.5 is sent as "1.500000". The written
// flag is "1" or "0" because its column is an INTEGER.
std::vector<Value> RecordValues(const Record& r) {
    return {r.attemptKey,
            r.device,
            r.time,
            r.host,
            r.port,
            ViaText(r.via),
            Maybe(r.address),
            r.entry,
            r.info,
            r.image,
            r.sha256,
            r.eepromImage,
            r.eepromSha256,
            r.sequence,
            Maybe(r.serial),
            std::string(r.serialWritten ? "1" : "0"),
            r.result,
            std::to_string(r.status),
            r.error,
            r.message,
            Number(r.bytes),
            std::to_string(r.retries),
            std::to_string(r.seconds),
            r.left,
            r.station,
            r.lot,
            r.operatorName,
            r.job};
}

// Each call of text or maybe takes the next column, so the order of these statements is the
// mapping. Swapping two of them would put values in the wrong fields.
Record RecordOf(const Row& row) {
    size_t i = 0;
    // NULL becomes "" here. The numbers parsed from text() rely on their columns being NOT NULL,
    // since std::stoi("") throws; address and serial may be NULL and go through maybe.
    const auto text = [&] { return row[i++].value_or(""); };
    const auto maybe = [&] { return row[i++]; };
    Record r;
    r.attemptKey = text();
    r.device = text();
    r.time = text();
    r.host = text();
    r.port = text();
    r.via = ViaOf(text());
    if (const Value address = maybe()) r.address = std::stoi(*address);
    r.entry = text();
    r.info = text();
    r.image = maybe();
    r.sha256 = maybe();
    r.eepromImage = maybe();
    r.eepromSha256 = maybe();
    r.sequence = text();
    if (const Value serial = maybe()) r.serial = std::stoull(*serial);
    r.serialWritten = text() == "1";
    r.result = text();
    r.status = std::stoi(text());
    r.error = maybe();
    r.message = text();
    r.bytes = std::stoull(text());
    r.retries = std::stoi(text());
    r.seconds = std::stod(text());
    r.left = text();
    r.station = text();
    r.lot = text();
    r.operatorName = text();
    r.job = text();
    return r;
}

// The row must hold sequence, first_number, number_count in that order, as both lookups by id
// select them.
Reservation ReservationOf(const std::string& id, const Row& row) {
    return {id, row[0].value_or(""), ToNumber(row[1]), ToNumber(row[2])};
}

// Held while a migration runs; released also when it fails.
class MigrationLock {
public:
    // The lock is taken outside Transact, so nothing here would catch ConnectionLost and
    // reconnect; it is turned into the Error that callers get elsewhere.
    explicit MigrationLock(Sql& sql) : m_sql(sql) {
        try {
            m_sql.LockForMigration(true);
        } catch (const ConnectionLost& lost) {
            throw Error(ErrorKind::connectionLost,
                        m_sql.Where() + ": connection lost (" + lost.detail + ")");
        }
    }
    // Also runs while an exception from a failed migration is unwinding, when a second one leaving
    // the destructor would end the program.
    ~MigrationLock() {
        try {
            m_sql.LockForMigration(false);
        } catch (...) {
            // A broken connection took the lock with it.
        }
    }
    // A copy would release the lock a second time.
    MigrationLock(const MigrationLock&) = delete;
    MigrationLock& operator=(const MigrationLock&) = delete;

private:
    Sql& m_sql;
};

// Rule for a sequence row: last_number is NULL until the first reservation, then the highest
// number given out. The next number is start_number in the first case and last_number + 1 in the
// second.
class SqlStore : public Store {
public:
    explicit SqlStore(std::unique_ptr<Sql> sql) : m_sql(std::move(sql)) { Migrate(); }

    std::string Where() const override { return m_sql->Where(); }

    // Asks the database each time, so it also shows a migration made by another program after this
    // store was opened.
    int SchemaVersion() override {
        int version = 0;
        Transact([&] { version = CurrentVersion(); });
        return version;
    }

    // Refuses bad requests before a transaction starts. ReserveIn relies on this: a count of 0
    // would make its last number fall before the first, and the limits keep its sums within 64
    // bits.
    Reservation Reserve(const ReserveRequest& request) override {
        if (request.sequence.empty() || request.id.empty() || request.count == 0 ||
            request.start > kMaxSerial || request.count > kMaxReservation)
            throw Error(ErrorKind::badSequence,
                        "sequence '" + request.sequence + "': " + std::to_string(request.count) +
                            " numbers from " + std::to_string(request.start) +
                            " cannot be reserved (a name, a key, 1 to " +
                            std::to_string(kMaxReservation) + " numbers, a start up to 2^63-1)");
        Reservation reservation;
        Transact([&] { reservation = ReserveIn(request); });
        return reservation;
    }

    std::optional<Reservation> FindReservation(const std::string& id) override {
        std::optional<Reservation> found;
        Transact([&] {
            const auto rows = m_sql->Run(
                "SELECT sequence, first_number, number_count FROM reservations WHERE id = $1",
                {id});
            found = rows.empty() ? std::nullopt : std::optional(ReservationOf(id, rows[0]));
        });
        return found;
    }

    // Only a look ahead: nothing is reserved, so another station may take the number before this
    // one calls Reserve. A start of 100 with no reservation gives 100; a last number of 104 gives
    // 105.
    std::optional<uint64_t> NextNumber(const std::string& sequence) override {
        std::optional<uint64_t> next;
        Transact([&] {
            const auto rows = m_sql->Run(
                "SELECT start_number, last_number FROM sequences WHERE name = $1", {sequence});
            // Leaves the lambda only; the transaction still commits, and the caller gets nullopt
            // for an unknown sequence.
            if (rows.empty()) return;
            next = rows[0][1] ? ToNumber(rows[0][1]) + 1 : ToNumber(rows[0][0]);
        });
        return next;
    }

    // All numbers are marked in one transaction with one time, or none are. A number already spent
    // keeps its first reason and time.
    void MarkSpent(const std::string& sequence, const std::vector<uint64_t>& numbers,
                   const std::string& reason) override {
        if (numbers.empty()) return;
        const std::string now = UtcNow();
        Transact([&] {
            for (uint64_t number : numbers)
                m_sql->Run(
                    "INSERT INTO spent (sequence, number, reason, time_utc) VALUES ($1, $2, $3, "
                    "$4) ON CONFLICT DO NOTHING",
                    {sequence, Number(number), reason, now});
        });
    }

    std::vector<SpentNumber> Spent(const std::string& sequence) override {
        std::vector<SpentNumber> spent;
        Transact([&] {
            // A repeated run would otherwise append to the rows of the run before it.
            spent.clear();
            for (const Row& row :
                 m_sql->Run("SELECT number, reason FROM spent WHERE sequence = $1 ORDER BY number",
                            {sequence}))
                spent.push_back({ToNumber(row[0]), row[1].value_or("")});
        });
        return spent;
    }

    // RETURNING yields a row only for an insert that took place. An attempt key already in the
    // table gives no row, so the result is false and the stored record stays as it was.
    bool AddRecord(const Record& record) override {
        bool added = false;
        const std::string statement = std::string("INSERT INTO records (") + kRecordColumns +
                                      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
                                      "$12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, "
                                      "$23, $24, $25, $26, $27, $28) ON CONFLICT DO NOTHING "
                                      "RETURNING attempt_key";
        Transact([&] { added = !m_sql->Run(statement, RecordValues(record)).empty(); });
        return added;
    }

    std::vector<Record> Records(const ReportFilter& filter) override {
        std::string statement = std::string("SELECT ") + kRecordColumns + " FROM records";
        std::vector<Value> params;
        // An empty filter value adds no condition. The value is pushed first, so the size of
        // params is its placeholder number: since and lot alone give "WHERE time_utc >= $1 AND lot
        // = $2". since is included, until is not.
        const auto where = [&](const char* condition, const std::string& value) {
            if (value.empty()) return;
            params.push_back(value);
            statement += (params.size() == 1 ? " WHERE " : " AND ") + std::string(condition) +
                         " $" + std::to_string(params.size());
        };
        where("time_utc >=", filter.since);
        where("time_utc <", filter.until);
        where("lot =", filter.lot);
        where("station =", filter.station);
        // The key settles the order of records with equal times, so the same rows come out in the
        // same order.
        statement += " ORDER BY time_utc, attempt_key";
        std::vector<Record> records;
        Transact([&] {
            records.clear();
            for (const Row& row : m_sql->Run(statement, params)) records.push_back(RecordOf(row));
        });
        return records;
    }

    int Reconnects() const override { return m_reconnects; }

private:
    // Runs body in one transaction. A lost connection is made again and body repeated:
    // every write it does is keyed, so a commit whose answer was lost lands once.
    void Transact(const std::function<void()>& body) {
        for (int attempt = 1;; ++attempt) {
            try {
                m_sql->Begin();
                body();
                m_sql->Run("COMMIT", {});
                return;
            } catch (const ConnectionLost& lost) {
                // The count is tested first, so the third loss fails at once without waiting for
                // another reconnect. No rollback is needed, as the server drops an open
                // transaction with its connection.
                if (attempt == kTransactionTries || !m_sql->Reconnect())
                    throw Error(ErrorKind::connectionLost,
                                Where() + ": connection lost (" + lost.detail + ")");
                ++m_reconnects;
            } catch (...) {
                // Closes the transaction, or the next Begin on this connection would find it still
                // open. A failure here is swallowed so that the throw below passes on the first
                // error.
                try {
                    m_sql->Run("ROLLBACK", {});
                } catch (...) {
                    // The connection went with the statement: nothing stays open.
                }
                throw;
            }
        }
    }

    // MAX over an empty table still returns one row, holding NULL, which counts as version 0. The
    // table itself must exist.
    int CurrentVersion() {
        const auto rows = m_sql->Run("SELECT MAX(version) FROM schema_migrations", {});
        return rows.empty() || !rows[0][0] ? 0 : std::stoi(*rows[0][0]);
    }

    // A store at this program's version is only read: a station's role needs no right
    // to change the schema. Anything older is migrated under a lock, one version per
    // step, each step in the transaction that records it.
    void Migrate() {
        int version = 0;
        // The table is looked for first, because selecting from a missing one would fail the
        // transaction.
        Transact([&] { version = m_sql->HasTable("schema_migrations") ? CurrentVersion() : 0; });
        RefuseNewer(version);
        if (version == kSchemaVersion) return;
        // Declared before the transaction and destroyed when the function ends, so the lock is
        // released only after the commit or rollback.
        MigrationLock lock(*m_sql);
        Transact([&] {
            StepTry("the version table", [&] {
                m_sql->Run(
                    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                    "time_utc TEXT NOT NULL)",
                    {});
            });
            const int now = CurrentVersion();  // another program may have migrated meanwhile
            RefuseNewer(now);
            // From version 0 the steps are 1, 2 and so on up to kSchemaVersion; if that is already
            // reached, none runs. All steps share this one transaction, so a failure in a later
            // one undoes the earlier ones too.
            for (int next = now + 1; next <= kSchemaVersion; ++next)
                StepTry("version " + std::to_string(next), [&] {
                    for (const std::string& statement : m_sql->Migration(next))
                        m_sql->Run(statement, {});
                    m_sql->Run("INSERT INTO schema_migrations (version, time_utc) VALUES ($1, $2)",
                               {std::to_string(next), UtcNow()});
                });
        });
    }

    // Checked before the lock and again under it, since a newer program may have migrated in
    // between.
    void RefuseNewer(int version) const {
        if (version > kSchemaVersion)
            throw Error(ErrorKind::schemaTooNew,
                        Where() + ": the schema is version " + std::to_string(version) +
                            ", newer than this program's " + std::to_string(kSchemaVersion) +
                            "; use a newer telvaro");
    }

    // Only Error is reworded. ConnectionLost is a separate type and passes through to Transact,
    // which needs it to repeat the migration.
    void StepTry(const std::string& what, const std::function<void()>& step) {
        try {
            step();
        } catch (const Error& error) {
            throw Error(ErrorKind::schemaFailed,
                        "cannot create the schema's " + what + ": " + error.what());
        }
    }

    Reservation ReserveIn(const ReserveRequest& request) {
        const auto existing = m_sql->Run(
            "SELECT sequence, first_number, number_count FROM reservations WHERE id = $1",
            {request.id});
        // The id makes a request repeatable: asking again returns the block given the first time,
        // whatever count or start the new request names, and uses no more numbers.
        if (!existing.empty()) return ReservationOf(request.id, existing[0]);
        // Makes sure there is a row to lock. For a sequence that already exists nothing changes,
        // so request.start counts only the first time.
        m_sql->Run(
            "INSERT INTO sequences (name, start_number, last_number) VALUES ($1, $2, NULL) ON "
            "CONFLICT DO NOTHING",
            {request.sequence, Number(request.start)});
        // Where row locks exist, another station reserving from this sequence waits here until the
        // commit, so two never work from the same last_number.
        const auto rows = m_sql->Run(
            std::string("SELECT start_number, last_number FROM sequences WHERE name = $1") +
                m_sql->ForUpdate(),
            {request.sequence});
        // Needs its own flag: after the last possible number, next is past the limit and
        // kMaxSerial - next below would wrap round to a huge value.
        const bool exhausted = rows[0][1] && ToNumber(rows[0][1]) == kMaxSerial;
        const uint64_t next = rows[0][1] ? ToNumber(rows[0][1]) + 1 : ToNumber(rows[0][0]);
        // Compares without adding, so nothing can overflow. With next four below the limit, a
        // count of 5 gives 4 > 4 and fits exactly; a count of 6 is refused.
        if (exhausted || request.count - 1 > kMaxSerial - next)
            throw Error(ErrorKind::sequenceExhausted,
                        "sequence '" + request.sequence + "': " + std::to_string(request.count) +
                            " numbers from " + (exhausted ? "2^63" : std::to_string(next)) +
                            " would pass 2^63-1; none reserved");
        // With next 100 and a count of 5, last is 104 and the following reservation starts at 105.
        const uint64_t last = next + request.count - 1;
        m_sql->Run("UPDATE sequences SET last_number = $2 WHERE name = $1",
                   {request.sequence, Number(last)});
        // Committed together with the new last_number, so numbers are never used up without a
        // reservation that can be found by its id.
        m_sql->Run(
            "INSERT INTO reservations (id, sequence, first_number, number_count, station, job, "
            "time_utc) VALUES ($1, $2, $3, $4, $5, $6, $7)",
            {request.id, request.sequence, Number(next), Number(request.count), request.station,
             request.job, UtcNow()});
        return {request.id, request.sequence, next, request.count};
    }

    std::unique_ptr<Sql> m_sql;
    int m_reconnects = 0;
};

}  // namespace

// Takes over the connection. Errors from the migration come out of this call, and then no store
// exists.
std::unique_ptr<Store> OpenSqlStore(std::unique_ptr<Sql> sql) {
    return std::make_unique<SqlStore>(std::move(sql));
}

}  // namespace store
