// The store on SQLite files, and what needs no database: URLs and their passwords, the
// report's arithmetic.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/store.h"
#include "store_backend.h"
#include "temp_files.h"

namespace storetest {
namespace {

class SqliteFiles : public Backend {
public:
    std::string NewUrl() override {
        return "sqlite:" + (m_dir / ("store" + std::to_string(m_next++) + ".sqlite")).string();
    }
    void Execute(const std::string& url, const std::string& sql) override {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(url.substr(7).c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    std::string DownUrl() override {
        return "sqlite:" + (m_dir / "no-such-directory/store.sqlite").string();
    }

private:
    testsupport::TempDir m_dir;
    int m_next = 0;
};

}  // namespace

Backend& TheBackend() {
    static SqliteFiles files;
    return files;
}

}  // namespace storetest

namespace {

TEST(StoreUrlTest, passwords_never_show_and_unknown_backends_are_refused) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"postgresql://line:s3cr3t@db.local:5432/prod", "postgresql://line:***@db.local:5432/prod"},
        {"postgres://line:p@ss@127.0.0.1/prod?sslmode=require",
         "postgres://line:***@127.0.0.1/prod?sslmode=require"},
        {"postgresql:///prod?host=/run/pg&password=s3cr3t&user=x",
         "postgresql:///prod?host=/run/pg&password=***&user=x"},
        {"postgresql://line@db.local/prod", "postgresql://line@db.local/prod"},
        {"sqlite:/var/lib/telvaro/store.sqlite", "sqlite:/var/lib/telvaro/store.sqlite"},
    };
    for (const auto& c : cases) EXPECT_EQ(store::RedactUrl(c.url), c.shown);
    for (const char* url : {"mysql://u:s3cr3t@h/db", "sqlite:", "store.sqlite", ""}) {
        try {
            store::Store::Open(url);
            ADD_FAILURE() << url;
        } catch (const store::Error& error) {
            EXPECT_EQ(error.kind(), store::ErrorKind::badUrl) << url;
            EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos);
        }
    }
}

TEST(StoreUrlTest, the_default_store_lives_under_the_users_data_directory) {
    setenv("HOME", "/home/op", 1);
    unsetenv("TELVARO_STORE_DIR");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(store::DefaultSqlitePath(), "/home/op/.local/share/telvaro/store.sqlite");
    setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(store::DefaultSqlitePath(), "/data/telvaro/store.sqlite");
    setenv("TELVARO_STORE_DIR", "/srv/line", 1);
    EXPECT_EQ(store::DefaultSqlitePath(), "/srv/line/store.sqlite");
}

store::Record Attempt(const std::string& device, const std::string& time, const char* result,
                      double seconds, const char* error = nullptr) {
    static int n = 0;
    store::Record r;
    r.attemptKey = "a" + std::to_string(n++);
    r.device = device;
    r.time = time;
    r.result = result;
    r.seconds = seconds;
    r.station = device < "d3" ? "st1" : "st2";
    r.port = "/dev/ttyUSB" + device.substr(1);
    r.image = "fw.hex";
    if (error) r.error = error;
    return r;
}

TEST(StoreReportTest, a_rerun_device_counts_once_and_times_take_the_nearest_rank) {
    std::vector<store::Record> records{
        Attempt("d1", "2026-12-18T09:05:00Z", "failed", 1, "noReply"),
        Attempt("d1", "2026-12-18T09:06:00Z", "ok", 2),
        Attempt("d2", "2026-12-18T09:59:59Z", "refused", 3, "wrongDevice"),
        Attempt("d3", "2026-12-18T10:00:00Z", "interrupted", 4),
        Attempt("d4", "2026-12-18T10:01:00Z", "failed", 5, "noReply"),
    };
    for (int i = 0; i < 15; ++i)
        records.push_back(Attempt("e" + std::to_string(i), "2026-12-18T10:02:00Z", "ok", 10 + i));
    const store::Report report = store::Summarize(records);
    EXPECT_EQ(report.attempts, 20u);
    EXPECT_EQ(report.good, 16u);
    EXPECT_EQ(report.failed, 4u);
    EXPECT_EQ(report.devices, 19u);
    EXPECT_EQ(report.devicesGood, 16u);
    EXPECT_DOUBLE_EQ(report.yield, 16.0 / 19.0);
    ASSERT_EQ(report.perHour.size(), 2u);
    EXPECT_EQ(report.perHour[0].key, "2026-12-18T09:00Z");
    EXPECT_EQ(report.perHour[0].good, 1u);
    EXPECT_EQ(report.perHour[0].failed, 2u);
    EXPECT_EQ(report.perHour[1].failed, 2u);
    using Kinds = std::vector<std::pair<std::string, uint64_t>>;
    EXPECT_EQ(report.failuresByKind,
              (Kinds{{"noReply", 2}, {"interrupted", 1}, {"wrongDevice", 1}}));
    // 20 times 1..5, 10..24: the 10th is 14, the 19th is 23.
    EXPECT_EQ(report.medianSeconds, 14);
    EXPECT_EQ(report.p95Seconds, 23);
    EXPECT_EQ(store::Summarize({}).yield, 0);
}

}  // namespace
