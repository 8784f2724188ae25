// The store on a throwaway PostgreSQL server, started once for this executable: the
// common cases, and what only a server shows: a backend terminated and a server
// restarted in the middle of a run. Exits 77 (skipped) when no server can be started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "pg_server.h"
#include "run_tool.h"
#include "store/store.h"
#include "store_backend.h"
#include "temp_files.h"

namespace {
testsupport::PgServer* g_server = nullptr;
}  // namespace

namespace storetest {
namespace {

class PgDatabases : public Backend {
public:
    std::string NewUrl() override { return g_server->NewDatabase("s" + std::to_string(m_next++)); }
    void Execute(const std::string& url, const std::string& sql) override {
        const size_t slash = url.find(":///") + 4;
        g_server->Psql(url.substr(slash, url.find('?') - slash), sql);
    }
    std::string DownUrl() override { return g_server->DownUrl(); }

private:
    int m_next = 0;
};

}  // namespace

Backend& TheBackend() {
    static PgDatabases databases;
    return databases;
}

}  // namespace storetest

namespace {

// Runs a station of 40 devices named application_name=victim, and calls disturb once
// it has recorded 5; the station must finish on its own.
void RunThrough(const std::function<void(const std::string& db)>& disturb, int* reconnects) {
    const std::string url = storetest::TheBackend().NewUrl();
    const std::string db = url.substr(url.find(":///") + 4, url.find('?') - url.find(":///") - 4);
    testsupport::TempDir dir;
    testsupport::Tool station(
        STORE_STATION, {url + "&application_name=victim", (dir / "journal").string(), "st1", "vtx9",
                        "40", "1", "--pause-ms", "20"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::string out = station.OutSoFar(); std::count(out.begin(), out.end(), '\n') < 6 &&
                                               std::chrono::steady_clock::now() < deadline;
         out = station.OutSoFar())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    disturb(db);
    const std::optional<testsupport::ToolResult> result = station.Wait();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 0) << result->err;
    ASSERT_EQ(std::sscanf(result->out.substr(result->out.rfind("done")).c_str(),
                          "done reconnects=%d", reconnects),
              1);
    const std::unique_ptr<store::Store> store = store::Store::Open(url);
    std::set<uint64_t> serials;
    for (const store::Record& record : store->Records({})) serials.insert(*record.serial);
    EXPECT_EQ(store->Records({}).size(), 40u);
    EXPECT_EQ(serials.size(), 40u);
    EXPECT_EQ(*serials.begin(), 1u);
    EXPECT_EQ(*serials.rbegin(), 40u);
}

TEST(StorePgTest, a_terminated_backend_is_reconnected_and_the_run_goes_on_without_repeats) {
    int reconnects = 0;
    RunThrough(
        [](const std::string& db) {
            const std::string killed = g_server->Psql(
                db,
                "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                "application_name = 'victim'");
            EXPECT_EQ(killed, "1\n");
        },
        &reconnects);
    EXPECT_EQ(reconnects, 1);
}

TEST(StorePgTest, a_server_restart_mid_run_loses_and_repeats_nothing) {
    int reconnects = 0;
    RunThrough([](const std::string&) { ASSERT_TRUE(g_server->Restart()); }, &reconnects);
    EXPECT_GE(reconnects, 1);
}

// The ```sql blocks of store/README.md, in order.
std::vector<std::string> ReadmeSql() {
    std::vector<std::string> blocks;
    std::istringstream lines(testsupport::ReadFile(STORE_README));
    std::string line, block;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line == "```sql") {
            inside = true;
            block.clear();
        } else if (inside && line == "```") {
            inside = false;
            blocks.push_back(block);
        } else if (inside) {
            block += line + "\n";
        }
    }
    return blocks;
}

TEST(StorePgTest, the_roles_of_the_readme_can_do_what_they_need_and_no_more) {
    const std::vector<std::string> sql = ReadmeSql();
    ASSERT_EQ(sql.size(), 3u);
    g_server->Psql("postgres", sql[0]);
    g_server->Psql("production", sql[1]);
    store::Store::Open(g_server->Url("production", "", "telvaro_owner"));  // makes the tables
    g_server->Psql("production", sql[2], "telvaro_owner");

    const std::unique_ptr<store::Store> station =
        store::Store::Open(g_server->Url("production", "", "telvaro_station"));
    const store::Reservation numbers =
        station->Reserve({store::NewKey(), "vtx9", 3, 100, "s", "j"});
    station->MarkSpent("vtx9", {numbers.first + 2}, "no device");
    store::Record record;
    record.attemptKey = store::NewKey();
    record.time = "2026-12-18T09:00:00Z";
    record.result = "ok";
    EXPECT_TRUE(station->AddRecord(record));
    EXPECT_EQ(g_server->Psql("production", "SELECT count(*) FROM records", "telvaro_station"),
              "1\n");  // psql reaches the store as the station: the refusals below are rights
    for (const char* forbidden :
         {"DELETE FROM records", "UPDATE records SET result = 'ok'", "DELETE FROM spent",
          "UPDATE reservations SET number_count = 0", "CREATE TABLE mine (x int)"})
        EXPECT_THROW(g_server->Psql("production", forbidden, "telvaro_station"), std::runtime_error)
            << forbidden;

    const std::unique_ptr<store::Store> report =
        store::Store::Open(g_server->Url("production", "", "telvaro_report"));
    EXPECT_EQ(report->Summarize({}).good, 1u);
    try {
        report->Reserve({store::NewKey(), "vtx9", 1, 1, "s", "j"});
        ADD_FAILURE() << "the report role reserved numbers";
    } catch (const store::Error& error) {
        EXPECT_EQ(error.kind(), store::ErrorKind::queryFailed) << error.what();
    }
    EXPECT_EQ(station->NextNumber("vtx9"), 103u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::PgServer server;
    if (!server.ok()) {
        std::printf("[  SKIPPED ] no PostgreSQL server for the store tests: %s\n",
                    server.problem().c_str());
        return 77;
    }
    g_server = &server;
    return RUN_ALL_TESTS();
}
