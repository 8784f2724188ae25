// PostgreSQL through libpq: one connection per store object. A connection that breaks
// (the server restarted, the backend terminated, the socket dropped) is reported as
// ConnectionLost and made again on request.
#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "sql.h"
#include "store/store.h"

namespace store {
namespace {

struct FinishConn {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Conn = std::unique_ptr<PGconn, FinishConn>;
using Result = std::unique_ptr<PGresult, ClearResult>;

// The first line of libpq's message, without its trailing newline.
std::string FirstLine(const char* message) {
    std::string text = message ? message : "";
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Broken connection, shut-down or restarting server, terminated backend.
bool LostState(const char* state) {
    return state && (std::strncmp(state, "08", 2) == 0 || std::strcmp(state, "57P01") == 0 ||
                     std::strcmp(state, "57P02") == 0 || std::strcmp(state, "57P03") == 0);
}

class PostgresDb : public Sql {
public:
    explicit PostgresDb(const std::string& url) : m_url(url) {
        if (!Connect())
            throw Error(ErrorKind::storeUnreachable,
                        RedactUrl(m_url) + ": cannot connect (" + m_lastProblem + ")");
    }

    std::vector<Row> Run(const std::string& statement, const std::vector<Value>& params) override {
        std::vector<const char*> values;
        for (const Value& value : params) values.push_back(value ? value->c_str() : nullptr);
        Result result(PQexecParams(m_conn.get(), statement.c_str(), static_cast<int>(values.size()),
                                   nullptr, values.data(), nullptr, nullptr, 0));
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const char* state =
                result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
            const std::string message = FirstLine(PQerrorMessage(m_conn.get()));
            if (PQstatus(m_conn.get()) == CONNECTION_BAD || LostState(state))
                throw ConnectionLost{message};
            const std::string verb = statement.substr(0, statement.find(' '));
            throw Error(ErrorKind::queryFailed,
                        Where() + ": " + verb + " failed (" + message + ")");
        }
        std::vector<Row> rows;
        for (int r = 0; r < PQntuples(result.get()); ++r) {
            Row row;
            for (int c = 0; c < PQnfields(result.get()); ++c)
                row.push_back(PQgetisnull(result.get(), r, c)
                                  ? std::nullopt
                                  : Value(PQgetvalue(result.get(), r, c)));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    bool HasTable(const std::string& name) override {
        return Run("SELECT to_regclass($1) IS NOT NULL", {name})[0][0] == "t";
    }
    void Begin() override { Run("BEGIN", {}); }
    const char* ForUpdate() const override { return " FOR UPDATE"; }
    // A lock of the session, not of a table: the tables may not exist yet, and stations
    // opening a fresh store together would race to create them. Taken before the
    // migration's transaction begins, so that it sees (and its catalog caches learn of)
    // what the holder before made.
    void LockForMigration(bool take) override {
        Run(take ? "SELECT pg_advisory_lock(7361636)" : "SELECT pg_advisory_unlock(7361636)", {});
    }

    std::vector<std::string> Migration(int version) const override {
        if (version != 1) return {};
        return {
            "CREATE TABLE sequences (name TEXT PRIMARY KEY, start_number BIGINT NOT NULL, "
            "last_number BIGINT)",
            "CREATE TABLE reservations (id TEXT PRIMARY KEY, sequence TEXT NOT NULL REFERENCES "
            "sequences(name), first_number BIGINT NOT NULL, number_count BIGINT NOT NULL, "
            "station TEXT NOT NULL, job TEXT NOT NULL, time_utc TEXT NOT NULL)",
            "CREATE TABLE spent (sequence TEXT NOT NULL, number BIGINT NOT NULL, reason TEXT "
            "NOT NULL, time_utc TEXT NOT NULL, PRIMARY KEY (sequence, number))",
            "CREATE TABLE records (attempt_key TEXT PRIMARY KEY, device TEXT NOT NULL, time_utc "
            "TEXT NOT NULL, host TEXT NOT NULL, port TEXT NOT NULL, via TEXT NOT NULL, address "
            "INTEGER, entry TEXT NOT NULL, info TEXT NOT NULL, image TEXT, sha256 TEXT, "
            "eeprom_image TEXT, eeprom_sha256 TEXT, sequence TEXT NOT NULL, serial BIGINT, "
            "serial_written INTEGER NOT NULL, result TEXT NOT NULL, status INTEGER NOT NULL, "
            "error TEXT, message TEXT NOT NULL, bytes BIGINT NOT NULL, retries INTEGER NOT "
            "NULL, seconds DOUBLE PRECISION NOT NULL, left_state TEXT NOT NULL, station TEXT "
            "NOT NULL, lot TEXT NOT NULL, operator_name TEXT NOT NULL, job TEXT NOT NULL)",
            "CREATE INDEX records_time ON records (time_utc)",
            "CREATE INDEX records_serial ON records (sequence, serial)",
        };
    }

    // Tries for a while: a restarting server takes a few seconds to accept again.
    bool Reconnect() override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            if (Connect()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    std::string Where() const override { return RedactUrl(m_url); }

private:
    // Defaults first: what the URL says overrides them.
    bool Connect() {
        const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
        const char* values[] = {"5", "telvaro", m_url.c_str(), nullptr};
        m_conn.reset(PQconnectdbParams(keys, values, 1));
        if (m_conn && PQstatus(m_conn.get()) == CONNECTION_OK) {
            // libpq would print the server's notices to standard error.
            PQsetNoticeProcessor(
                m_conn.get(), [](void*, const char*) {}, nullptr);
            return true;
        }
        m_lastProblem = m_conn ? FirstLine(PQerrorMessage(m_conn.get())) : "out of memory";
        return false;
    }

    std::string m_url;
    std::string m_lastProblem;
    Conn m_conn;
};

}  // namespace

std::unique_ptr<Sql> OpenPostgres(const std::string& url) {
    return std::make_unique<PostgresDb>(url);
}

}  // namespace store
