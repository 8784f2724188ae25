// SQLite: one file, shared by the processes of one station. Writers take the lock at
// BEGIN IMMEDIATE and wait for each other (busy timeout); the journal is a write-ahead
// log synced at every commit.
#include <sqlite3.h>

#include "sql.h"
#include "store/store.h"

namespace store {
namespace {

// Implements the Sql interface on one SQLite file. The constructor opens the file, sets the busy
// timeout and then the journal modes; after that all work goes through Run, which prepares a
// statement, binds its parameters as text, steps through it and copies the rows out as text.
// Failures go to Fail, which throws Error. ConnectionLost is not thrown here and Reconnect keeps
// its default, so transactions on this database are not repeated. The timeout is in milliseconds:
// 30 seconds.
constexpr int kBusyMs = 30000;

// The v2 form puts off the real close until the last statement of the connection is finalized.
struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// "$1" becomes "?1": SQLite binds ?N by number wherever it stands.
std::string Numbered(const std::string& statement) {
    std::string text = statement;
    // Replaces every "$", so statement text must not contain one for another purpose. Bound values
    // are not touched.
    for (char& c : text)
        if (c == '$') c = '?';
    return text;
}

class SqliteDb : public Sql {
public:
    explicit SqliteDb(const std::string& path) : m_path(path) {
        sqlite3* db = nullptr;
        // NOMUTEX turns off SQLite's own locking of the connection, so one object must not be used
        // by two threads at once.
        const int opened = sqlite3_open_v2(
            path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            nullptr);
        // Owned before the check, because a failed open usually still returns a handle that has to
        // be closed. It is null only when SQLite could not allocate one, hence the two sources of
        // the message below.
        m_db.reset(db);
        if (opened != SQLITE_OK)
            throw Error(ErrorKind::storeUnreachable,
                        "sqlite:" + path + ": cannot be opened (" +
                            (db ? sqlite3_errmsg(db) : sqlite3_errstr(opened)) + ")");
        // Set before the first statement, as switching the journal mode may already have to wait
        // for another process.
        sqlite3_busy_timeout(m_db.get(), kBusyMs);
        // SQLite reads the file only when a statement needs it, so a file that is not a database
        // shows up here and is reported as a store that cannot be opened.
        try {
            Run("PRAGMA journal_mode=WAL", {});
            Run("PRAGMA synchronous=FULL", {});
        } catch (const Error& error) {
            throw Error(ErrorKind::storeUnreachable, error.what());
        }
    }

    std::vector<Row> Run(const std::string& statement, const std::vector<Value>& params) override {
        sqlite3_stmt* raw = nullptr;
        const std::string text = Numbered(statement);
        if (sqlite3_prepare_v2(m_db.get(), text.c_str(), -1, &raw, nullptr) != SQLITE_OK)
            Fail(statement);
        // From here the statement is finalized on every way out, including the throw in Fail. A
        // failed prepare leaves raw null, with nothing to free.
        std::unique_ptr<sqlite3_stmt, FinalizeStatement> prepared(raw);
        for (size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            // TRANSIENT makes SQLite copy the text. A column declared INTEGER turns the text "42"
            // into the number 42 when it is stored.
            if (params[i])
                sqlite3_bind_text(raw, at, params[i]->c_str(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(raw, at);
        }
        std::vector<Row> rows;
        for (;;) {
            // Gives one ROW per result row and then DONE; a statement without rows gives DONE at
            // once. Anything else is an error, including a lock still held when the busy timeout
            // ends.
            const int step = sqlite3_step(raw);
            if (step == SQLITE_DONE) break;
            if (step != SQLITE_ROW) Fail(statement);
            Row row;
            for (int c = 0; c < sqlite3_column_count(raw); ++c) {
                // Numbers are converted to text and NULL comes back as a null pointer. The pointer
                // holds only until the next step, so the text is copied into the row.
                const unsigned char* value = sqlite3_column_text(raw, c);
                row.push_back(value ? Value(reinterpret_cast<const char*>(value)) : std::nullopt);
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // count(*) returns exactly one row, so indexing it needs no check.
    bool HasTable(const std::string& name) override {
        return Run("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = $1",
                   {name})[0][0] == "1";
    }
    // A plain BEGIN would take the write lock only at the first write, and could then be refused
    // after the transaction had already read.
    void Begin() override { Run("BEGIN IMMEDIATE", {}); }
    const char* ForUpdate() const override { return ""; }

    // Table and column names must match those in sql_store.cpp and the PostgreSQL list; only the
    // types differ. INTEGER holds 64 signed bits, enough for serials up to 2^63-1.
    std::vector<std::string> Migration(int version) const override {
        if (version != 1) return {};
        return {
            "CREATE TABLE sequences (name TEXT PRIMARY KEY, start_number INTEGER NOT NULL, "
            "last_number INTEGER)",
            "CREATE TABLE reservations (id TEXT PRIMARY KEY, sequence TEXT NOT NULL REFERENCES "
            "sequences(name), first_number INTEGER NOT NULL, number_count INTEGER NOT NULL, "
            "station TEXT NOT NULL, job TEXT NOT NULL, time_utc TEXT NOT NULL)",
            "CREATE TABLE spent (sequence TEXT NOT NULL, number INTEGER NOT NULL, reason TEXT "
            "NOT NULL, time_utc TEXT NOT NULL, PRIMARY KEY (sequence, number))",
            "CREATE TABLE records (attempt_key TEXT PRIMARY KEY, device TEXT NOT NULL, time_utc "
            "TEXT NOT NULL, host TEXT NOT NULL, port TEXT NOT NULL, via TEXT NOT NULL, address "
            "INTEGER, entry TEXT NOT NULL, info TEXT NOT NULL, image TEXT, sha256 TEXT, "
            "eeprom_image TEXT, eeprom_sha256 TEXT, sequence TEXT NOT NULL, serial INTEGER, "
            "serial_written INTEGER NOT NULL, result TEXT NOT NULL, status INTEGER NOT NULL, "
            "error TEXT, message TEXT NOT NULL, bytes INTEGER NOT NULL, retries INTEGER NOT "
            "NULL, seconds REAL NOT NULL, left_state TEXT NOT NULL, station TEXT NOT NULL, lot "
            "TEXT NOT NULL, operator_name TEXT NOT NULL, job TEXT NOT NULL)",
            "CREATE INDEX records_time ON records (time_utc)",
            "CREATE INDEX records_serial ON records (sequence, serial)",
        };
    }

    std::string Where() const override { return "sqlite:" + m_path; }

private:
    // Call it straight after the failing call: the code and message belong to the connection, and
    // another SQLite call may replace them.
    [[noreturn]] void Fail(const std::string& statement) {
        const int code = sqlite3_errcode(m_db.get());
        // These codes concern the file itself: it cannot be opened, read or written, or is no
        // database. The rest count as a failed query.
        const ErrorKind kind = code == SQLITE_CANTOPEN || code == SQLITE_NOTADB ||
                                       code == SQLITE_IOERR || code == SQLITE_READONLY
                                   ? ErrorKind::storeUnreachable
                                   : ErrorKind::queryFailed;
        // Only the first word goes into the message: "INSERT INTO spent ..." gives "INSERT", and
        // "COMMIT", having no space, is kept whole.
        const std::string verb = statement.substr(0, statement.find(' '));
        throw Error(kind, Where() + ": " + verb + " failed (" + sqlite3_errmsg(m_db.get()) + ")");
    }

    std::string m_path;
    std::unique_ptr<sqlite3, CloseDb> m_db;
};

}  // namespace

std::unique_ptr<Sql> OpenSqlite(const std::string& path) {
    return std::make_unique<SqliteDb>(path);
}

}  // namespace store
