// The few things the store needs of a SQL database, so that its rules are written once
// for SQLite and PostgreSQL: statements with $1..$n text parameters, rows of text, a
// transaction, and a connection that can be lost and made again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace store {

using Value = std::optional<std::string>;  // nullopt is NULL
using Row = std::vector<Value>;

// The connection broke (thrown by Sql; the store makes it again and repeats the
// transaction, whose writes are idempotent by key).
struct ConnectionLost {
    std::string detail;
};

class Sql {
public:
    virtual ~Sql() = default;
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    // Runs one statement; its rows. Throws Error (queryFailed) or ConnectionLost.
    virtual std::vector<Row> Run(const std::string& statement,
                                 const std::vector<Value>& params) = 0;
    // A transaction that writes: SQLite takes the write lock at once.
    virtual void Begin() = 0;
    // " FOR UPDATE" where row locks exist, "" where a write transaction locks all.
    virtual const char* ForUpdate() const = 0;
    virtual bool HasTable(const std::string& name) = 0;
    // Keeps other migrations out from before the migration's transaction to after it
    // (in SQLite its write lock does).
    virtual void LockForMigration(bool /*take*/) {}
    // The statements of a schema version, in this database's types.
    virtual std::vector<std::string> Migration(int version) const = 0;
    // Makes the connection again; false when it cannot be made (yet).
    virtual bool Reconnect() { return false; }
    virtual std::string Where() const = 0;

protected:
    Sql() = default;
};

// Throw Error (storeUnreachable) when the database cannot be opened.
std::unique_ptr<Sql> OpenSqlite(const std::string& path);
std::unique_ptr<Sql> OpenPostgres(const std::string& url);

class Store;
// The store over an open database; creates or migrates its schema.
std::unique_ptr<Store> OpenSqlStore(std::unique_ptr<Sql> sql);

}  // namespace store
