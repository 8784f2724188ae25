// A throwaway PostgreSQL server of the installed Debian package for tests and
// benchmarks: initdb and pg_ctl in a fresh temporary directory, run as the unprivileged
// user nobody when the caller is root, listening only on a Unix socket in that
// directory (and, when asked, on a free TCP port of 127.0.0.1). Stopped and removed with
// the object.
#pragma once

#include <string>
#include <vector>

#include "temp_files.h"

namespace testsupport {

class PgServer {
public:
    explicit PgServer(bool loopbackTcp = false);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // False, with the reason in problem(), when the server could not be started.
    bool ok() const { return m_problem.empty(); }
    const std::string& problem() const { return m_problem; }

    // Makes a fresh database; its URL (superuser "vtx", the socket directory, extra
    // parameters such as "application_name=x" appended).
    std::string NewDatabase(const std::string& name);
    std::string Url(const std::string& database, const std::string& extra = "",
                    const std::string& user = "vtx") const;
    // The same database through 127.0.0.1 (only with loopbackTcp).
    std::string TcpUrl(const std::string& database) const;
    // Runs the SQL script in database through psql as user, statement by statement;
    // its output (unaligned, tuples only). Throws std::runtime_error when one fails.
    std::string Psql(const std::string& database, const std::string& sql,
                     const std::string& user = "vtx") const;
    // pg_ctl restart: every connection is dropped; true when the server is back.
    bool Restart();
    // A URL where no server listens (the same kind of socket directory, empty), with the
    // password "secret" in it.
    std::string DownUrl() const;

private:
    std::string Run(const std::string& program, const std::vector<std::string>& args,
                    bool* ok) const;

    TempDir m_dir;
    std::string m_bin;
    bool m_asNobody = false;
    bool m_started = false;
    std::string m_port = "5432";  // the socket's name, and the TCP port if there is one
    std::string m_listen = "''";
    std::string m_problem;
};

}  // namespace testsupport
