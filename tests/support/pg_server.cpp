// The throwaway PostgreSQL server: Debian keeps its programs in
// /usr/lib/postgresql/VERSION/bin, outside PATH.
#include "pg_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "run_tool.h"

namespace testsupport {
namespace {

constexpr const char* kRunuser = "/usr/sbin/runuser";

// The bin directory of the newest installed server, "" when there is none.
std::string ServerBin() {
    // With the error code overload, a missing /usr/lib/postgresql makes an empty iteration instead
    // of an exception, so the result is then "".
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ignored))
        if (fs::exists(entry.path() / "bin" / "initdb")) found.push_back(entry.path() / "bin");
    if (found.empty()) return "";
    // Versions are compared as numbers: as text "9" would sort after "15". For
    // /usr/lib/postgresql/15/bin the parent's filename is "15", hence 15.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return std::stoi(a.parent_path().filename().string()) <
               std::stoi(b.parent_path().filename().string());
    });
    return found.back().string();
}

// A port of 127.0.0.1 that nothing listens on now.
std::string FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which makes bind pick a free one; getsockname then reads back which one it
    // was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    // Closed before returning, because the server has to bind the same number itself.
    if (fd >= 0) close(fd);
    return ok ? std::to_string(ntohs(address.sin_port)) : "";
}

}  // namespace

// On success returns standard output alone; on failure standard error is appended, so callers can
// put the text straight into m_problem.
std::string PgServer::Run(const std::string& program, const std::vector<std::string>& args,
                          bool* ok) const {
    std::vector<std::string> line;
    std::string command = program;
    if (m_asNobody) {
        // The "--" ends runuser's own options, so that flags such as -D in args reach the program.
        line = {"-u", "nobody", "--", program};
        command = kRunuser;
    }
    line.insert(line.end(), args.begin(), args.end());
    const ToolResult result = RunTool(command, line, {{"LC_ALL", "C"}});
    *ok = result.status == 0;
    return result.status == 0 ? result.out : result.out + result.err;
}

// Each step that fails leaves its reason in m_problem, which is what ok() tests, and returns
// early. The order matters: m_asNobody must be set before the first Run, and m_started comes last,
// so the destructor stops only a server that came up.
PgServer::PgServer(bool loopbackTcp) : m_bin(ServerBin()) {
    if (loopbackTcp) {
        // Without loopbackTcp the defaults stay: port 5432 only names the socket file in this
        // object's own directory, so several servers can run side by side.
        m_port = FreeLoopbackPort();
        m_listen = "127.0.0.1";
        if (m_port.empty()) {
            m_problem = "no free port on 127.0.0.1";
            return;
        }
    }
    if (m_bin.empty()) {
        m_problem = "no PostgreSQL server installed (Debian package postgresql)";
        return;
    }
    if (geteuid() == 0) {
        // initdb refuses root: the server runs as nobody in a directory of its own.
        const passwd* nobody = getpwnam("nobody");
        if (!nobody || access(kRunuser, X_OK) != 0) {
            m_problem = "running as root without the user nobody or runuser";
            return;
        }
        m_asNobody = true;
        // nobody must own the directory before initdb runs, since initdb creates "data" inside it
        // and the server later puts its socket and log there.
        if (chown(m_dir.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            m_problem = "cannot give the server's directory to nobody";
            return;
        }
    }
    const std::string data = (m_dir / "data").string();
    bool ok = false;
    // Trust authentication lets Url and Psql connect without a password, and "vtx" is their
    // default user. Skipping the sync to disk saves time on data that is thrown away.
    std::string out = Run(
        m_bin + "/initdb",
        {"-D", data, "-U", "vtx", "--auth=trust", "-E", "UTF8", "--no-locale", "--no-sync"}, &ok);
    if (!ok) {
        m_problem = "initdb failed: " + out;
        return;
    }
    // With -w pg_ctl returns once the server accepts connections, or fails after 60 seconds. The
    // -o text goes through a shell, so the default m_listen of two quotes arrives as an empty
    // listen_addresses, which means no TCP at all.
    out =
        Run(m_bin + "/pg_ctl",
            {"start", "-w", "-t", "60", "-D", data, "-l", (m_dir / "log").string(), "-o",
             "-k " + m_dir.path().string() + " -p " + m_port + " -c listen_addresses=" + m_listen},
            &ok);
    if (!ok) {
        // pg_ctl itself says little about the cause; the server's own message is in the log.
        m_problem = "pg_ctl start failed: " + out + ReadFile(m_dir / "log");
        return;
    }
    m_started = true;
}

PgServer::~PgServer() {
    if (!m_started) return;
    bool ok = false;
    // An immediate stop skips the shutdown checkpoint, as the data is not needed again. It has to
    // finish here, while m_dir still exists: members are destroyed after this body.
    Run(m_bin + "/pg_ctl", {"stop", "-w", "-m", "immediate", "-D", (m_dir / "data").string()}, &ok);
}

std::string PgServer::Url(const std::string& database, const std::string& extra,
                          const std::string& user) const {
    // A host that starts with a slash is a socket directory to libpq. Url("jobs",
    // "application_name=x") ends in "&port=5432&user=vtx&application_name=x" on a server without
    // TCP.
    return "postgresql:///" + database + "?host=" + m_dir.path().string() + "&port=" + m_port +
           "&user=" + user + (extra.empty() ? "" : "&" + extra);
}

std::string PgServer::TcpUrl(const std::string& database) const {
    return "postgresql://vtx@127.0.0.1:" + m_port + "/" + database;
}

std::string PgServer::DownUrl() const {
    return "postgresql://vtx:secret@/postgres?host=" + (m_dir / "nothing-here").string() +
           "&port=" + m_port;
}

// The name goes into the SQL unquoted, where PostgreSQL folds it to lower case, but into the URL
// as it stands: pass a plain lower-case identifier. Throws like Psql when the database exists
// already.
std::string PgServer::NewDatabase(const std::string& name) {
    Psql("postgres", "CREATE DATABASE " + name);
    return Url(name);
}

// psql runs directly as the calling user, not through Run, so the script file need not be readable
// by nobody. ON_ERROR_STOP turns the first failed statement into a nonzero exit status, and -X
// keeps a personal psqlrc out of the output.
std::string PgServer::Psql(const std::string& database, const std::string& sql,
                           const std::string& user) const {
    TempDir scratch;
    WriteFile(scratch / "script.sql", sql);
    const ToolResult result =
        RunTool(m_bin + "/psql",
                {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", m_dir.path().string(), "-p",
                 m_port, "-U", user, "-d", database, "-f", (scratch / "script.sql").string()});
    if (result.status != 0) throw std::runtime_error("psql: " + sql + ": " + result.err);
    return result.out;
}

// Fast mode disconnects the clients instead of waiting for them to leave. Directory, port and
// listen address are those of the first start, so URLs handed out earlier stay valid.
bool PgServer::Restart() {
    bool ok = false;
    Run(m_bin + "/pg_ctl",
        {"restart", "-w", "-t", "60", "-m", "fast", "-D", (m_dir / "data").string(), "-l",
         (m_dir / "log").string(), "-o",
         "-k " + m_dir.path().string() + " -p " + m_port + " -c listen_addresses=" + m_listen},
        &ok);
    return ok;
}

}  // namespace testsupport
